// The upper bay: a bar per satellite in view, its number under it, and a line
// with the fix mode, ground speed and course. It draws only what it is given;
// sentence processing fills the record.
#pragma once

#include "SDL.h"

// Where the bay is and what it holds, in screen pixels. The bars stay left of
// the vent grille the background draws from x 470.
const int BAHIA_X = 23; // the recess
const int BAHIA_Y = 41;
const int BAHIA_W = 596;        // x 23 to 618
const int BAHIA_H = 98;         // y 41 to 138
const int REJILLA_X = 470;      // the grille, which nothing drawn in the bay reaches
const int BARRAS_X = 30;        // left edge of the first bar slot
const int BARRAS_ANCHO = 432;   // room for the bar slots, up to x 462
const int BARRAS_MAX = 26;      // bars shown at most; beyond, the strongest
const int BARRA_HUECO_MAX = 24; // widest slot a few satellites get
const int BARRA_BASE_Y = 117;   // bottom row of every bar
const int BARRA_PX_DB = 1;      // bar height per dB-Hz
const int BARRA_SNR_MAX = 55;   // signal drawn at full height and above
const int BARRA_MUNON = 2;      // height of the stub of a satellite with no signal
const int NUMERO_Y = 120;       // top of the satellite numbers
const int LEYENDA_X = 30;       // the mode, speed and course line
const int LEYENDA_Y = 43;
const int LEYENDA_MAX = 64;                    // room for that line's text
const int BARRA_MARGEN = 3;                    // blank between two bars
const int NUMEROS_HECHOS_MAX = 2 * BARRAS_MAX; // rendered satellite numbers kept between repaints
// The bay is dark, so what is drawn in it is light.
const SDL_Color COLOR_NUMERO = {196, 204, 214, 0}; // numbers and the mode line
const SDL_Color COLOR_USADO = {84, 214, 96, 0};    // a satellite used in the fix
const SDL_Color COLOR_VISTO = {92, 122, 164, 0};   // one only in view
const SDL_Color COLOR_MUNON = {120, 126, 136, 0};  // the stub of one without a signal

// Fix mode as GSA reports it.
enum { MODO_NINGUNO, MODO_SIN_FIJO, MODO_2D, MODO_3D };

// One bar: a satellite in view.
struct BarraSat {
    Sint16 numero; // satellite number, 1 to 999
    Sint16 snr;    // dB-Hz, or -1 when the receiver gives none
    Uint8 usado;   // 1 when a GSA of the epoch lists it as used in the fix
};

// Everything the bay shows.
struct Bahia {
    int nbarras;                // bars in barra
    BarraSat barra[BARRAS_MAX]; // left to right
    int modo;                   // MODO_NINGUNO when no GSA gave one
    int velocidad;              // ground speed, tenths of km/h; -1 when not sent
    int rumbo;                  // course over ground, whole degrees; -1 when not sent
};

extern Bahia bahiaPintada; // what the bay shows, drawn again by every full repaint
extern const char
    *avisoBahia; // shown in place of the mode line while not empty: why there is no port

int AnchoBarra(int nbarras); // slot width for that many bars
int AltoBarra(int snr);      // bar height for a signal, stub included
// The mode, speed and course line, as in "3D  12.3 km/h  84\xb0" (Latin-1 degree sign).
void TextoLeyenda(const Bahia *b, char *texto, int capacidad);
void PaintBahia(const Bahia *b); // keep b as what the bay shows, and draw it
void OlvidaNumeros();            // free the rendered satellite numbers (before SDL goes down)
