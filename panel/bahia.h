// The upper bay: a bar per satellite in view, its constellation and number
// under it, a line with the fix mode, quality, DOP, ground speed and course,
// and a plot of the sky with a mark for every satellite that has a place. It draws only what it is
// given, and of that only what changed; sentence processing fills the record.
#pragma once

#include "SDL.h"
#include "satelites.h"

// Where the bay is and what it holds, in screen pixels. The bars stay left of
// the sky plot, which takes the bay's right quarter from x 470.
const int BAHIA_X = 23; // the recess
const int BAHIA_Y = 41;
const int BAHIA_W = 596;  // x 23 to 618
const int BAHIA_H = 98;   // y 41 to 138
const int PLANO_X = 470;  // the sky plot, x 470 to 617, the bay's whole height
const int PLANO_W = 148;  // ... its width; nothing else drawn in the bay reaches it
const int PLANO_CX = 544; // centre of the plot's horizon circle
const int PLANO_CY = 89;  // ... the bay's middle row
// Radius of the horizon circle, elevation 0: as large as the bay's height
// allows with N and S outside it, a blank row between them and a dot on
// the horizon (9 rows of capital, 1 blank, 2 of dot and 1 of circle each side).
const int PLANO_RADIO = 36;
const int PLANO_PUNTO = 2;       // a satellite's mark reaches this far from its centre
const int ROSA_HUECO = 1;        // blank between the horizon's farthest dot and N, E, S or W
const int BARRAS_X = 30;         // left edge of the first bar slot
const int BARRAS_ANCHO = 432;    // room for the bar slots, up to x 462
const int BARRA_HUECO_MAX = 28;  // widest slot a few satellites get: room for "G12" and a gap
const int BARRA_BASE_Y = 117;    // bottom row of every bar
const int BARRA_PX_DB = 1;       // bar height per dB-Hz
const int BARRA_SNR_MAX = 55;    // signal drawn at full height and above
const int BARRA_MUNON = 2;       // height of the stub of a satellite with no signal
const int BARRA_MUNON_USADO = 4; // ... of one used in the fix all the same: an outline
// First row of the satellite labels' ink, a blank row under the baseline;
// their height is a digit's, 9 rows.
const int NUMERO_Y = 119;
const int NUMERO_Y2 =
    129; // ... of the second row, where every other number goes when they do not fit
// Where labels do not fit their slots, a letter's ink ends this far above its bar.
const int LETRA_ENCIMA = 2;
const int ROTULO_HUECO = 3; // blank at least between two labels: more than between two digits
const int LEYENDA_X = 30;   // the mode, quality, DOP, speed and course line
const int LEYENDA_Y = 43;
const int LEYENDA_ALTO = 15;                          // rows of that line: the face's height
const int LEYENDA_ANCHO = BARRAS_ANCHO;               // pixels it may take
const int LETRA_ANCHO_MAX = 12;                       // no glyph of the bay's face is wider
const int BARRAS_ARRIBA_Y = LEYENDA_Y + LEYENDA_ALTO; // first row of the bars' part, under the line
const int AVISO_BAHIA_MAX = 48; // room for the reason shown in its place, its zero end included
const int LEYENDA_CIFRA_MAX =
    24;                     // room for the line's speed or course in digits, its zero end included
const int LEYENDA_MAX = 96; // room for that line's text
const int BARRA_MARGEN = 3; // blank between two bars
const int ROTULO_MAX = 8;   // characters of a bar's label, its zero end included
// The bay is dark, so what is drawn in it is light.
const SDL_Color COLOR_NUMERO = {196, 204, 214, 0};    // satellite numbers and the text line
const SDL_Color COLOR_LETRA = {206, 170, 104, 0};     // a satellite's constellation letter
const SDL_Color COLOR_USADO = {84, 214, 96, 0};       // a satellite used in the fix
const SDL_Color COLOR_VISTO = {92, 122, 164, 0};      // one only in view
const SDL_Color COLOR_MUNON = {120, 126, 136, 0};     // the stub of one without a signal
const SDL_Color COLOR_HORIZONTE = {104, 116, 134, 0}; // the plot's horizon circle, N E S W
const SDL_Color COLOR_ANILLO = {58, 68, 84, 0};       // its rings at 30 and 60 degrees

extern Bahia bahiaPintada;               // what the bay shows, drawn again by every full repaint
extern bool numerosPlano;                // the plot writes each mark's satellite number beside it
extern char avisoBahia[AVISO_BAHIA_MAX]; // shown in place of the mode line while not empty

int AnchoBarra(int nbarras); // slot width for that many bars
int AltoBarra(int snr);      // bar height for a signal, stub included
// Where a satellite's mark goes in the plot; false when it has none (no
// elevation or azimuth).
bool PuntoPlano(const BarraSat &s, int *x, int *y);
// The bay's text line, as in "3D  DGPS  PDOP 1.7  HDOP 1.0  VDOP 1.3  12.3 km/h  84\xb0"
// (UTF-8, as every text of the bay); HDOP alone when the three do not fit.
// A DOP the receiver sends as a placeholder (0.0, 99.0 and the like) shows
// as a dash.
void TextoLeyenda(const Bahia *b, char *texto, int capacidad);
// A bar's label: its constellation's letter and its number, as in "G12".
void TextoRotulo(const BarraSat &s, char *texto, int capacidad);
// Why there is no port, in short, to show in place of the mode line (empty
// while there is one); the line is drawn again when it changed.
void MuestraAviso(const char *texto);
void PintaBahia(const Bahia *b); // keep b as what the bay shows, and draw what changed of it
void NotaBahiaTapada(); // the bay was painted over (a full repaint): the next PintaBahia draws all
void OlvidaNumeros();   // free the rendered labels (before SDL goes down)
// The module as the program starts: nothing shown or known on screen, no
// reason, the plot's numbers off. Tests that paint the bay in process call
// it between cases.
void ReiniciaBahia();
// The "n" key: the plot's satellite numbers on or off, the bay drawn anew.
void AlternaNumeros();
