// Sentence processing: the work buffer, the field table, and the turning of a
// GGA sentence into the fix record (FichaFijo): box texts, the coordinates
// text and whether it is a fix.
#pragma once

#include <stdint.h>

#include "cielo.h"
#include "fijo.h"
#include "suma.h"

const int VARI_MAX = 101;      // work-buffer window: positions 0 to 100
const int SPLIT_VENTANA = 100; // split examines positions 0 to 99
const int DATOS_CAMPOS = 22;   // slots of the field table
const int DATOS_ANCHO = 16;    // characters per slot, its zero end included
const int CADENA_CORTE = 42;   // the raw sentence is cut here into two boxes
// The time box and the log: "hhmmss.sss" becomes "hh:mm:ss".
const int HORA_DOS_PUNTOS_1 = 2; // where the first ':' goes
const int HORA_DOS_PUNTOS_2 = 5; // ... the second, after the first went in
const int HORA_LARGO = 8;        // characters kept
// Where the blank after the degrees goes in the coordinates text when a
// field has fewer than two characters before its point: after "dd" of the
// latitude, and after "ddmm.mmmm'N ddd" of the longitude.
const int LATITUD_GRADOS_FIJA = 2;
const int LONGITUD_GRADOS_FIJA = 16;
const int TALKERS_MAX = 16; // talkers KESTREL_TALKERS may name

// Work buffer shared with the line assembler. One spare byte past the window
// always stays zero, so its text is ended whatever the window holds.
extern char VARI[VARI_MAX + 1];
extern char datosgps[DATOS_CAMPOS][DATOS_ANCHO]; // fields of the last split text
extern char talkersUsados[TALKERS_MAX]
                         [TALKER_ANCHO + 1]; // talkers whose GGA is used; "GP" by default
extern int nTalkers;                         // how many of them
extern bool todosTalkers;                    // KESTREL_TALKERS is "*": every talker
extern bool avisoTalker;                     // the hint for an ignored talker was printed
extern bool avisoSuma; // the line for a GGA whose checksum does not match was printed

extern uint32_t ultimoGga; // tick of the last GGA sentence taken
// A GGA sentence was taken since start-up and its span has not run out: the
// fix lamp may be lit; while false it is out.
extern bool hayGga;

// A received line read once as a GGA sentence, for whoever needs it: the
// sky (its fix quality) and the fix record.
struct LecturaGga {
    bool gga;         // "$", a talker's two letters, "GG": a GGA sentence of some talker
    int resultado;    // FIJO_...: what LeeFijo said of it
    LecturaFijo fijo; // its fields, its checksum's word among them
};

void split(char sep);                   // work buffer -> datosgps, at sep
void insert(int pos, unsigned char ch); // put ch at pos, moving the rest on
// Reads KESTREL_TALKERS (unset, empty or nothing valid: GP) for a new run,
// whose once-a-run hints are then not yet said.
void IniTalkers();
bool EsGGA(const char *linea); // a GGA sentence of an accepted talker
// The one reading of a GGA sentence of any talker (LeeFijo), of as much of
// the line as the work buffer takes; gga->gga false for any other line.
void LeeGga(const char *linea, LecturaGga *gga);
// One received line and LeeGga's reading of it: the line becomes the work
// buffer, and a GGA sentence of an accepted talker fills ficha with what the
// panel shows and the log writes of it (ficha->gga false for any other line).
void ProcesoEntradas(const char *linea, const LecturaGga *gga, FichaFijo *ficha);
void NotaGga();   // a GGA sentence was taken just now
void CaducaGps(); // hayGga cleared once GPS_CADUCA_MS passed without a GGA: the lamp goes out
void ApagaGps();  // hayGga cleared at once: the receiver is gone
// The module as the program starts: the work buffer and the field table
// empty, no GGA taken, the talkers "GP" alone and no hint said. Tests that
// drive the module in process call it between cases.
void ReiniciaNmea();
// Milliseconds until the lamp's span runs out; PLAZO_NINGUNO while it is not lit by a GGA.
uint32_t FaltaLampara();
