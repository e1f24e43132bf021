#include "reparto.h"

#include "baudios.h"
#include "cielo.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"

void ReparteLinea(const char *linea) {
    NotaLinea(linea);
    LeeCielo(linea);
    FichaFijo ficha;
    ProcesoEntradas(linea, &ficha);
    RegistraFijo(&ficha);
    PintaFijo(&ficha);
}
