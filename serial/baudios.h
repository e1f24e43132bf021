// The line speed: KESTREL_BAUD, the sentence-shape check that tells a right
// speed from a wrong one, and the hunt for the receiver's speed.
#pragma once

#include <termios.h>

#include "SDL.h"

const int BAUDIOS_AUTO = 0;        // KESTREL_BAUD=auto: hunt for the receiver's speed
const int BAUDIOS_MALOS = -1;      // a KESTREL_BAUD that names no speed
const int BAUDIOS_DEFECTO = 38400; // unset or empty
const int BAUDIOS_TEXTO_MAX = 16;  // room for a speed in digits, its zero end included
// The no-sentence time runs from the first byte after a silence, or from
// the last sentence: the quiet between a slow receiver's epochs is no
// evidence of a wrong speed.
const Uint32 CAZA_MS = 2000;         // bytes but no sentence this long: try the next speed
const Uint32 CAZA_PERDIDA_MS = 5000; // ... this long once a speed was found: hunt again
const Uint32 PISTA_MS = 5000;        // at a fixed speed, this long before the wrong-speed hint
const Uint32 BYTES_RECIENTES_MS =
    1500; // no byte this long is a silence: a burst of bytes ended, and silence moves nothing
// A receiver that sends one epoch every few seconds never gives bytes for
// CAZA_MS on end; its bursts are weighed whole instead. A burst seen from
// its start that brought no sentence is evidence of a wrong speed.
const int RAFAGAS_CAZA = 1;         // such bursts in a row that move the hunt on
const int RAFAGAS_PERDIDA = 2;      // ... once a speed was found, or for the hint at a fixed speed
const int CAZA_SEGUIDAS = 2;        // right sentences in a row (SentenciaBuena) that find a speed
const int SENTENCIA_LETRAS_MIN = 3; // letters and digits of an address field, fewest
const int SENTENCIA_LETRAS_MAX = 6; // ... most
const int CAZA_PASOS = 7;           // speeds the hunt goes round
extern const int CAZA_VELOCIDADES[CAZA_PASOS]; // 4800 up to 230400, the order of the hunt
// A receiver set to a binary protocol and NMEA both may send several binary
// frames to each sentence: whole frames, their checksums right, prove the
// speed and hold it this long from the first of them without a sentence,
// where bytes alone would move the hunt or bring the hint.
const Uint32 CAZA_TRAMAS_MS = 15000;
const int TRAMA_MAX = 4096; // longest payload of a binary frame taken for one

extern int baudiosPedidos; // the speed KESTREL_BAUD asks for, or BAUDIOS_AUTO
extern int baudiosLinea;   // the speed a serial port is set to at its next open, and now

int LeeBaudios(const char *valor); // KESTREL_BAUD's text: a speed, BAUDIOS_AUTO or BAUDIOS_MALOS
bool IniBaudios(); // takes KESTREL_BAUD; false, with the console line, when it names no speed
speed_t VelocidadTermios(int baudios); // the termios constant of a speed from the list
bool FormaDeSentencia(
    const char *linea); // $ or !, 3 to 6 capitals or digits, a comma; printable throughout
bool SentenciaBuena(const char *linea); // shaped; checksum right, or none and a common type
void NotaLinea(const char *linea);      // each line the assembler hands on
void VigilaBaudios(int bytes);          // after each drain, with the bytes it took
// Milliseconds until the hunt has something to decide without a new byte
// (a burst's end), for a loop that sleeps until its next deadline; -1 when
// only bytes can move it.
int BaudiosEsperaMs();
Uint32 FaltaCaza(); // the same in the loop's terms: PLAZO_NINGUNO for -1
// Each byte the assembler takes: a whole UBX or SiRF binary frame among them
// counts for the hunt and the hint as CAZA_TRAMAS_MS says.
void BuscaTrama(unsigned char b);
