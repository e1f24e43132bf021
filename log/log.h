// Fix log: "gpsreg.txt", its date header, its records and the store interval
// that paces them.
#pragma once

#include <stdio.h>
#include <time.h>

#include "SDL.h"

const char REGISTRO_NOMBRE[] = "gpsreg.txt"; // the log, in the working folder
const char REGISTRO_MODO[] = "aw";           // append; glibc ignores the 'w'
const Uint32 TICK_INTERVAL = 5000;           // store interval, ms
const int FECHA_TEXTO_MAX = 64;              // room for the header's date text

extern FILE *ficheroGPS;         // the log's stream; NULL when it did not open
extern time_t fecha;             // calendar time of start-up
extern struct tm tiempofecha;    // fecha broken down as UTC, for the header
extern bool almacen;             // set while the next GGA sentence is to be logged
extern Uint32 next_time;         // tick at which the store interval next runs out
extern Uint32 (*RelojTicks)();   // tick source: SDL_GetTicks, or a test's clock

// 0 when the store interval has run out (and starts the next one),
// otherwise the milliseconds left.
Uint32 TimeLeft();

void CompruebaAlmacen(); // sets almacen when the store interval has run out
void AbreRegistro();                               // open for appending, or report
void CabeceraRegistro();                           // "\nFECHA <asctime>\n"
void RegistraHora(const char *hora);               // first half of a record
void RegistraCoordenadas(const char *coordenadas); // second half; clears almacen
void CierraRegistro();
