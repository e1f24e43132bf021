// The line speed: KESTREL_BAUD, the sentence-shape check that tells a right
// speed from a wrong one, and the hunt for the receiver's speed.
#pragma once

#include <stdint.h>
#include <termios.h>

#include "SDL.h"

const int BAUDIOS_AUTO = 0;        // KESTREL_BAUD=auto: hunt for the receiver's speed
const int BAUDIOS_MALOS = -1;      // a KESTREL_BAUD that names no speed
const int BAUDIOS_DEFECTO = 38400; // unset or empty
const Uint32 CAZA_MS = 2000; // bytes but no sentence-shaped line this long: try the next speed
const Uint32 CAZA_PERDIDA_MS = 5000; // ... this long once a speed was found: hunt again
const Uint32 PISTA_MS = 5000;        // at a fixed speed, this long before the wrong-speed hint
const Uint32 BYTES_RECIENTES_MS =
    1500;                           // bytes this recent are still arriving; silence moves nothing
const int SENTENCIA_LETRAS_MIN = 3; // letters and digits of an address field, fewest
const int SENTENCIA_LETRAS_MAX = 6; // ... most
const int CAZA_PASOS = 6;           // speeds the hunt goes round
extern const int CAZA_VELOCIDADES[CAZA_PASOS]; // 4800 up to 115200, the order of the hunt

extern int BaudiosPedidos; // the speed KESTREL_BAUD asks for, or BAUDIOS_AUTO
extern int BaudiosLinea;   // the speed a serial port is set to at its next open, and now

int LeeBaudios(const char *valor); // KESTREL_BAUD's text: a speed, BAUDIOS_AUTO or BAUDIOS_MALOS
bool IniBaudios(); // takes KESTREL_BAUD; false, with the console line, when it names no speed
speed_t VelocidadTermios(int baudios); // the termios constant of a speed from the list
bool FormaDeSentencia(
    const char *linea); // $ or !, 3 to 6 capitals or digits, a comma; printable throughout
void NotaLinea(const char *linea); // each line the assembler hands on
void VigilaBaudios(int bytes);     // after each drain, with the bytes it took
// Milliseconds until the hunt's next move or the hint is due; UINT32_MAX while
// neither can come without more bytes.
Uint32 FaltaCaza();
