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
// The interval runs from the last record, and runs out this much before its
// end: the sentence sent one interval after the logged one may be read a
// cycle's pause and a burst's gather earlier in its cycle than that one was,
// and must not wait for the next.
const Uint32 REGISTRO_HOLGURA_MS = 250;
// A record is the first GGA whose time is at least TICK_INTERVAL after the
// last record's by the receiver's own clock. A time that went back, or ran
// ahead of the monitor's clocks by more than REGISTRO_ADELANTO_MS (a jump, a
// replay faster than the receiver sent it), and one that stood still while
// they ran REGISTRO_PARADO_MS, are no measure: then the store interval
// paces, as it does a GGA without a time. The allowance ahead takes in a
// logged sentence read late (the start-up pause held it 1.5 s).
const Uint32 REGISTRO_ADELANTO_MS = 2000;
const Uint32 REGISTRO_PARADO_MS = 2 * TICK_INTERVAL;
const int DIA_MS = 24 * 3600 * 1000; // a UTC day, ms
const int HORA_NINGUNA = -1;         // horaRegistro, horaFecha: no time of day
const long DIA_NINGUNO = -1;         // diaReceptor: no date yet
// More than this between two records, by the tick count or the calendar
// clock, and the day of the next could be mistaken: a header goes first.
const Uint32 REGISTRO_HUECO_MS = 12 * 3600 * 1000u;
// A receiver's date dates the records for this long after it was sent, by
// both clocks: an hour old it is still the day of a record read now, within
// the half day either way its time of day tells apart.
const Uint32 FECHA_VIGENCIA_MS = 3600 * 1000u;
const int FECHA_TEXTO_MAX = 64;     // room for the header's date text
const int CABECERA_MAX = 96;        // room for the whole header
const int HORA_MAX = 128;           // room for a record's time half
const int LINEA_REGISTRO_MAX = 256; // room for a whole record

// Once the writer runs (escritor.h), the log's file and what is known of it
// (ficheroGPS, registroFallando, registroHasta) are its own.
extern FILE *ficheroGPS; // the log's stream; NULL when it is not open
// Calendar time of the last header the loop made: start-up, a new day, and
// without a writer the log's re-creation.
extern time_t fecha;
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
extern int horaRegistro; // receiver's time of the last record, ms of the day; HORA_NINGUNA: none
extern long diaReceptor; // the receiver's last date, days from 1970-01-01; DIA_NINGUNO: none
extern int horaFecha;    // ... the time of day of the sentence that gave it, ms

// 0 when the store interval has run out (and starts the next one),
// otherwise the milliseconds left.
Uint32 TimeLeft();

void CompruebaAlmacen(); // sets almacen when the store interval has run out
void PideRegistro(); // sets almacen: the next GGA sentence is logged, whatever the interval or pace
// Milliseconds until the store interval runs out, without starting another;
// PLAZO_NINGUNO while the flag is set already.
Uint32 FaltaAlmacen();
void AbreRegistro();                               // open, lock, or report
void CabeceraRegistro();                           // "\nFECHA <asctime>\n"
void RegistraHora(const char *hora);               // first half of a record
void RegistraCoordenadas(const char *coordenadas); // second half: queues it; clears almacen
// One received line's fix record: a GGA's time and, when it reads as a fix,
// its coordinates (COORDENADAS_SIN_FIJO when not), logged when it is
// TICK_INTERVAL after the last record by the receiver's clock (or by the
// store interval when that clock has no time or jumped), behind a header of
// its day when that day could be mistaken.
void RegistraFijo(const FichaFijo *ficha);
// One received line: an RMC's or a ZDA's date is kept, with its time, to
// date the records.
void TomaFecha(const char *linea);
// The writer's: the oldest entry of the log's queue written (a header, a
// record, or both), and its result said; false when none waits. Without a
// writer running, the module calls it itself as each entry is queued.
bool TrabajaRegistro();
void CierraRegistro(); // closes the log, unless a writer left running at the exit holds it
// The module as the program starts: the log closed (CierraRegistro) and
// every value above back to its first, the clocks TicksArranque (ReiniciaReloj) and time again.
// Tests that drive the module in process call it between cases.
void ReiniciaRegistro();
