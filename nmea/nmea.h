// Sentence processing: the work buffer, the field table, and the turning of a
// GGA sentence into box texts, the coordinates text and the fix lamp.
#pragma once

#include <stdint.h>

#include "SDL.h"

const int VARI_MAX = 101;      // work-buffer window: positions 0 to 100
const int SPLIT_VENTANA = 100; // split examines positions 0 to 99
const int DATOS_CAMPOS = 22;   // slots of the field table
const int DATOS_ANCHO = 16;    // characters per slot, its zero end included
const int CADENA_CORTE = 42;   // the raw sentence is cut here into two boxes
const int TALKERS_MAX = 16;    // talkers KESTREL_TALKERS may name
const int TALKER_ANCHO = 2;    // characters of a talker, as "GP"
// The coordinates text of a GGA sentence with empty position fields, as a
// sentence without a fix is logged.
const char COORDENADAS_SIN_FIJO[] = "'  '";

// Work buffer shared with the line assembler. One spare byte past the window
// always stays zero, so its text is ended whatever the window holds.
extern char VARI[VARI_MAX + 1];
extern char datosgps[DATOS_CAMPOS][DATOS_ANCHO];    // fields of the last split text
extern char Talkers[TALKERS_MAX][TALKER_ANCHO + 1]; // talkers whose GGA is used; "GP" by default
extern int NTalkers;                                // how many of them
extern bool TodosTalkers;                           // KESTREL_TALKERS is "*": every talker
extern bool AvisoTalker;                            // the hint for an ignored talker was printed
extern bool AvisoSuma; // the line for a GGA whose checksum does not match was printed

// How long the fix lamp stays lit after the last GGA sentence. Receivers
// send one a second, a slow one every 5 s: 12 s lets such a receiver lose
// one sentence, with 2 s to spare for the cycle and a late drain, without
// the lamp flickering, and still shows a silent receiver as such soon.
// Whatever else shows a live fix clears after the same span.
const Uint32 GPS_CADUCA_MS = 12000;

extern Uint32 (*RelojGps)(); // tick source of the lamp's span and the port's retries
extern Uint32 UltimoGga;     // tick of the last GGA sentence taken
extern bool HayGga; // a GGA sentence was taken since start-up, or since the lamp last went out

// What a sentence's checksum says of it (CompruebaSuma).
enum { SUMA_AUSENTE, SUMA_BIEN, SUMA_MAL };

// SUMA_AUSENTE when linea has no '*'; SUMA_BIEN when the line ends in "*HH"
// after its first '*', HH (either case) being the XOR of every character
// between the leading '$' (or '!') and that '*'; SUMA_MAL otherwise. At most
// largo characters are read.
int CompruebaSuma(const char *linea, size_t largo);

void split(char sep);                   // work buffer -> datosgps, at sep
void insert(int pos, unsigned char ch); // put ch at pos, moving the rest on
// Reads KESTREL_TALKERS (unset, empty or nothing valid: GP) for a new run,
// whose once-a-run hints are then not yet said.
void IniTalkers();
bool EsGGA(const char *linea); // a GGA sentence of an accepted talker
void ProcesoEntradas();        // one received line, from VARI, to the panel
void NotaGga();                // a GGA sentence was taken just now
void CaducaGps();              // lamp off once GPS_CADUCA_MS passed without a GGA
void ApagaGps();               // lamp off at once: the receiver is gone
// Milliseconds until the lamp's span runs out; UINT32_MAX while it is not lit by a GGA.
Uint32 FaltaLampara();
