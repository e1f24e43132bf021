// Fix log: "gpsreg.txt", its date header, its records and the store interval
// that paces them.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "SDL.h"
#include "fijo.h"
#include "reloj.h"

const char REGISTRO_NOMBRE[] = "gpsreg.txt"; // the log, in the working folder
const char REGISTRO_MODO[] = "aw";           // append; glibc ignores the 'w'
// A track of where the user has been: a log the monitor makes is its user's
// alone. One that is there already keeps the mode it has.
const mode_t REGISTRO_PERMISOS = 0600;
const Uint32 TICK_INTERVAL = 5000; // store interval, ms
// The interval runs from the last record, and a record is due this much
// before its end: the sentence sent one interval after the logged one may be
// read a cycle's pause and a burst's gather earlier in its cycle than that one
// was, and must not wait for the next. Less than the half second between the
// sentences of a 2 Hz receiver, so its records stay 5 s apart.
const Uint32 REGISTRO_HOLGURA_MS = 250;
const int FECHA_TEXTO_MAX = 64;     // room for the header's date text
const int CABECERA_MAX = 96;        // room for the whole header
const int HORA_MAX = 128;           // room for a record's time half
const int LINEA_REGISTRO_MAX = 256; // room for a whole record

// Once the writer runs (escritor.h), the log's file and what is known of it
// (ficheroGPS, registroFallando, registroHasta) are its own.
extern FILE *ficheroGPS; // the log's stream; NULL when it is not open
extern time_t fecha; // calendar time of start-up (or of the log's re-creation, without a writer)
extern struct tm tiempofecha;               // fecha broken down as UTC, for the header
extern bool almacen;                        // set while the next GGA sentence is to be logged
extern Uint32 next_time;                    // tick at which the store interval next runs out
extern time_t (*RelojCalendario)(time_t *); // the header's calendar time: time, or a test's
extern bool registroActivo;                 // this run logs: the log opened at start-up and is ours
extern bool registroFallando;               // the last write failed; the next success says so
extern bool cabeceraPendiente;              // the header has not been handed to the writer yet
extern char cabecera[CABECERA_MAX];         // the header text, kept until it is handed over
extern char horaPendiente[HORA_MAX];        // the time half of the record being made
extern off_t registroHasta;                 // the log's size after this run's last write to it

// 0 when the store interval has run out (and starts the next one),
// otherwise the milliseconds left.
Uint32 TimeLeft();

void CompruebaAlmacen(); // sets almacen when the store interval has run out
void PideRegistro();     // sets almacen: the next GGA sentence is logged, whatever the interval
// Milliseconds until the store interval runs out, without starting another;
// PLAZO_NINGUNO while the flag is set already.
Uint32 FaltaAlmacen();
void AbreRegistro();                               // open, lock, or report
void CabeceraRegistro();                           // "\nFECHA <asctime>\n"
void RegistraHora(const char *hora);               // first half of a record
void RegistraCoordenadas(const char *coordenadas); // second half: queues it; clears almacen
// One received line's fix record: a GGA's time and, when it reads as a fix,
// its coordinates (COORDENADAS_SIN_FIJO when not), logged when the store
// interval has run out.
void RegistraFijo(const FichaFijo *ficha);
// The writer's: the oldest entry of the log's queue written (a header, a
// record, or both), and its result said; false when none waits. Without a
// writer running, the module calls it itself as each entry is queued.
bool TrabajaRegistro();
void CierraRegistro(); // closes the log, unless a writer left running at the exit holds it
// The module as the program starts: the log closed (CierraRegistro) and
// every value above back to its first, the clocks TicksArranque (ReiniciaReloj) and time again.
// Tests that drive the module in process call it between cases.
void ReiniciaRegistro();
