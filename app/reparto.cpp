#include "reparto.h"

#include "baudios.h"
#include "cielo.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "reloj.h"
#include "serial.h"

void ReparteLinea(const char *linea) {
    uint32_t ahora = RelojTicks();
    NotaLinea(linea);
    // A GGA is read once, here: the sky takes its quality, the fix record the rest.
    LecturaGga gga;
    LeeGga(linea, &gga);
    if (gga.gga)
        TomaCalidad(&gga.fijo, gga.resultado, ahora);
    else
        LeeCielo(linea, ahora);
    TomaFecha(linea);
    FichaFijo ficha;
    ProcesoEntradas(linea, &gga, &ficha);
    // A fix the receiver sent while the monitor was not reading is shown,
    // never logged: the log's next record is of one sent after.
    if (!lineaRetrasada) RegistraFijo(&ficha);
    PintaFijo(&ficha);
}
