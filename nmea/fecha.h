// The receiver's date: what an RMC or a ZDA sentence says of the calendar
// day, apart from the panel, SDL and the log, so that the log dates its
// records by the receiver's own clock and a tool may build it alone.
#pragma once

#include <stddef.h>

const int FECHA_ANIO_MIN = 1980;  // the first year of GPS time: anything earlier is no date
const int FECHA_SIGLO = 2000;     // an RMC's two-digit year yy is FECHA_SIGLO + yy ...
const int FECHA_SIGLO_DESDE = 80; // ... below this, 1900 + yy from it on

// What LeeFecha found.
enum {
    FECHA_NINGUNA, // not an RMC or a ZDA sentence
    FECHA_VACIA,   // an RMC or ZDA without a usable date: empty fields, an RMC of status V
    FECHA_DADA,    // a date: anio, mes, dia hold it
    FECHA_DANADA,  // an RMC or ZDA that cannot be read: a wrong checksum, a field of another shape
};

// A date sentence, read. The values hold only when LeeFecha says FECHA_DADA,
// the time only when conHora says so.
struct LecturaFecha {
    int anio, mes, dia; // the UTC day: 1980 on, 1 to 12, 1 to the month's last
    bool conHora;       // field 1 is hhmmss with optional decimals
    double segundos;    // ... its seconds of the UTC day
};

// Reads the RMC or ZDA sentence of any talker in the largo bytes of linea (a
// checksum "*HH" may end it). An RMC gives its date (field 9, ddmmyy) only
// with status A: a receiver without a fix may send a date of its own making.
int LeeFecha(const char *linea, size_t largo, LecturaFecha *fecha);

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar.
long DiasDesdeEpoca(int anio, int mes, int dia);
