#include "reparto.h"

#include "baudios.h"
#include "cielo.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "serial.h"

void ReparteLinea(const char *linea) {
    NotaLinea(linea);
    LeeCielo(linea);
    TomaFecha(linea);
    FichaFijo ficha;
    ProcesoEntradas(linea, &ficha);
    // A fix the receiver sent while the monitor was not reading is shown,
    // never logged: the log's next record is of one sent after.
    if (!lineaRetrasada) RegistraFijo(&ficha);
    PintaFijo(&ficha);
}
