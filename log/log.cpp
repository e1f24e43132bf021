#include "log.h"

FILE *ficheroGPS = NULL;
time_t fecha = 0;
struct tm tiempofecha;
bool almacen = false;
Uint32 next_time = 0;
Uint32 (*RelojTicks)() = SDL_GetTicks;

Uint32 TimeLeft() {
    Uint32 now = RelojTicks();
    // The signed difference stays right across the 49.7-day wrap of the tick
    // count, where a plain comparison would report a run-out on every call.
    if ((Sint32)(next_time - now) <= 0) {
        next_time = now + TICK_INTERVAL;
        return 0;
    }
    return next_time - now;
}

void CompruebaAlmacen() {
    if (TimeLeft() == 0) almacen = true;
}

void AbreRegistro() {
    ficheroGPS = fopen(REGISTRO_NOMBRE, REGISTRO_MODO);
    if (ficheroGPS == NULL) printf("****Error registro salida****\n");
}

void CabeceraRegistro() {
    fecha = time(NULL);
    gmtime_r(&fecha, &tiempofecha);
    if (ficheroGPS == NULL) return;
    // The asctime layout, "Tue Dec 22 13:36:24 2026\n", built with a bounded call.
    char texto[FECHA_TEXTO_MAX];
    if (strftime(texto, sizeof texto, "%a %b %e %H:%M:%S %Y\n", &tiempofecha) == 0) texto[0] = '\0';
    fprintf(ficheroGPS, "\nFECHA %s\n", texto);
    fflush(ficheroGPS);
}

void RegistraHora(const char *hora) {
    if (almacen && ficheroGPS != NULL) fprintf(ficheroGPS, "%s  ", hora);
}

void RegistraCoordenadas(const char *coordenadas) {
    if (!almacen) return;
    if (ficheroGPS != NULL) {
        fprintf(ficheroGPS, "%s\n", coordenadas);
        // A record must survive a kill or a power cut once it is complete.
        fflush(ficheroGPS);
    }
    almacen = false;
    printf("%s\n", coordenadas);
}

void CierraRegistro() {
    if (ficheroGPS != NULL) fclose(ficheroGPS);
    ficheroGPS = NULL;
}
