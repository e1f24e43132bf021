// Where a receiver's epoch ends, read from what it sends: a receiver dates
// the sentences of one epoch with one UTC time, and the sentence type that
// came last before the time changed ends its epochs. Learnt per source, a
// line at a time, with no clock of its own and no SDL: the serial side
// keeps one record for the source it reads and starts it afresh on a new one.
#pragma once

#include <stdint.h>

const int EPOCA_TIPOS_MAX = 24;    // sentence types one source's record tells apart
const int EPOCA_CLAVE_MAX = 8;     // a type's key, its zero end included: "ZDA", "GLGSV", "PGRME"
const int EPOCA_LINEA_MAX = 128;   // a longer line is no sentence
const int EPOCA_CAMPOS = 8;        // fields read, up to the GLL's time
const int EPOCA_CAMPO_ANCHO = 16;  // characters per field, its zero end included
const int32_t EPOCA_SIN_HORA = -1; // no time read yet

// One sentence type seen from the source.
struct TipoEpoca {
    char clave[EPOCA_CLAVE_MAX]; // talker-free type ("GGA"), or talker and type where
                                 // each constellation has its own ("GLGSV"), or a
                                 // proprietary name ("PGRME")
    bool cierra;                 // came last before a time change, and never since followed
                                 // by a sentence of its own epoch
};

// What one source has shown of its epochs. A split-cycle receiver (one that
// sends half its sentences dated a second later) has an end for each half.
struct Epoca {
    TipoEpoca tipos[EPOCA_TIPOS_MAX];
    int n;                        // slots of tipos in use
    char ultimo[EPOCA_CLAVE_MAX]; // key of the last sentence read; empty before one
    int32_t hora; // milliseconds of the day of the epoch being read, or EPOCA_SIN_HORA
};

// A source not heard yet: nothing learnt.
void ReiniciaEpoca(Epoca *e);
// One whole line of the source, its line end cut: true when it ends the
// epoch it belongs to. Lines that are no sentence, or whose checksum is
// wrong, change nothing.
bool LeeEpoca(Epoca *e, const char *linea);
// Some type is known to end the source's epochs.
bool EsEpocaConocida(const Epoca *e);
// The UTC time a sentence carries, in milliseconds of the day, or
// EPOCA_SIN_HORA for a type that carries none or an empty or malformed time.
int32_t HoraSentencia(const char *linea);
