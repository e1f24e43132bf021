// The upper bay: a bar per satellite in view, its constellation and number
// under it, a line with the fix mode, quality, DOP, ground speed and course,
// and a plot of the sky with a mark for every satellite that has a place. It draws only what it is
// given, and of that only what changed; sentence processing fills the record.
#pragma once

#include "SDL.h"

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
const int PUNTOS_MAX = 72;       // marks the plot shows at most: every satellite the sky keeps
const int BARRAS_X = 30;         // left edge of the first bar slot
const int BARRAS_ANCHO = 432;    // room for the bar slots, up to x 462
const int BARRAS_MAX = 26;       // bars shown at most; beyond, the strongest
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
const int LEYENDA_MAX = 96;                           // room for that line's text
const int DOP_ANCHO = 8;     // characters of a DOP as sent, its zero end included
const int BARRA_MARGEN = 3;  // blank between two bars
const int ROTULO_MAX = 8;    // characters of a bar's label, its zero end included
const int LETRAS_BAHIA = 16; // single letters the bay draws: constellations', N E S W, with room
// Rendered texts kept between repaints: twice what one repaint may draw (a
// number per bar and per mark, and the letters).
const int NUMEROS_HECHOS_MAX = 2 * (BARRAS_MAX + PUNTOS_MAX + LETRAS_BAHIA);
// The bay is dark, so what is drawn in it is light.
const SDL_Color COLOR_NUMERO = {196, 204, 214, 0};    // satellite numbers and the text line
const SDL_Color COLOR_LETRA = {206, 170, 104, 0};     // a satellite's constellation letter
const SDL_Color COLOR_USADO = {84, 214, 96, 0};       // a satellite used in the fix
const SDL_Color COLOR_VISTO = {92, 122, 164, 0};      // one only in view
const SDL_Color COLOR_MUNON = {120, 126, 136, 0};     // the stub of one without a signal
const SDL_Color COLOR_HORIZONTE = {104, 116, 134, 0}; // the plot's horizon circle, N E S W
const SDL_Color COLOR_ANILLO = {58, 68, 84, 0};       // its rings at 30 and 60 degrees

// Fix mode as GSA reports it.
enum { MODO_NINGUNO, MODO_SIN_FIJO, MODO_2D, MODO_3D };

// Constellation of a satellite, from the talker, GSA's system ID (1 to 6 as
// NMEA 4.10 numbers them) or the NMEA number ranges; SISTEMA_CUALQUIERA where
// none of them tells (GN, a number outside the ranges).
enum {
    SISTEMA_CUALQUIERA,
    SISTEMA_GPS,
    SISTEMA_GLONASS,
    SISTEMA_GALILEO,
    SISTEMA_BEIDOU,
    SISTEMA_QZSS,
    SISTEMA_NAVIC,
    SISTEMA_SBAS,
    SISTEMA_OTRO,
    SISTEMAS // how many
};
// The letter each stands for, by SISTEMA_...: "?" for a satellite of a GN
// sentence that no range places, "X" for one of a talker unknown.
const char LETRA_SISTEMA[SISTEMAS + 1] = "?GRECJISX";

// One bar: a satellite in view; also one mark of the plot.
struct BarraSat {
    Sint16 numero;    // satellite number, 1 to 999
    Sint16 snr;       // dB-Hz, or -1 when the receiver gives none
    Uint8 usado;      // 1 when a GSA of the epoch lists it as used in the fix
    Uint8 sistema;    // SISTEMA_...
    Sint16 elevacion; // degrees, 0 to 90; -1 when not sent (no mark in the plot)
    Sint16 azimut;    // degrees from north, 0 to 359; -1 when not sent
};

// Everything the bay shows. Compared whole with memcmp: fill it from a
// VaciaBahia'd record.
struct Bahia {
    int nbarras;                // bars in barra
    BarraSat barra[BARRAS_MAX]; // left to right: by constellation, in number order within each
    int modo;                   // MODO_NINGUNO when no GSA gave one
    int velocidad;              // ground speed, tenths of km/h; -1 when not sent
    int rumbo;                  // course over ground, whole degrees; -1 when not sent
    int calidad;                // GGA fix quality, 0 to 8; -1 when not sent
    char pdop[DOP_ANCHO];       // DOPs as the GSA gives them; empty when not sent
    char hdop[DOP_ANCHO];
    char vdop[DOP_ANCHO];
    int npuntos;                // marks in punto
    BarraSat punto[PUNTOS_MAX]; // every satellite in view with a place, bar or none
};

extern Bahia bahiaPintada; // what the bay shows, drawn again by every full repaint
extern bool numerosPlano;  // the plot writes each mark's satellite number beside it
extern const char
    *avisoBahia; // shown in place of the mode line while not empty: why there is no port

void VaciaBahia(Bahia *b);   // nothing to show: no bars, and every value not sent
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
void PintaBahia(const Bahia *b); // keep b as what the bay shows, and draw what changed of it
void BahiaTapada();   // the bay was painted over (a full repaint): the next PintaBahia draws all
void OlvidaNumeros(); // free the rendered labels (before SDL goes down)
// The "n" key: the plot's satellite numbers on or off, the bay drawn anew.
void AlternaNumeros();
