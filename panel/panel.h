// Panel widgets: the four fixed tables of on-screen elements, their painting
// from the sprite sheet and the font, the full repaint and the button hit test.
#pragma once

#include "SDL.h"
#include "display.h"

// One on-screen element. A table ends at the first record whose tipo is -1.
struct Elemento {
    Sint32 tipo;        // kind; -1 ends the table; a lamp's kind picks its lit cell
    const char *nombre; // label, or an entry box's text until a value replaces it
    Uint8 estado;       // lamp: 0 off, else on; button/entry box: 255 hides it
    Sint32 x;           // left edge, pixels
    Sint32 y;           // top edge, pixels
    Sint32 w;           // width, pixels
    Sint32 h;           // height, pixels
};

const int NBOTONES = 24;     // capacity of nboton
const int NLUCES = 20;       // capacity of nluz
const int NENTRADAS = 13;    // capacity of nentrada
const int NTEXTOS = 13;      // capacity of ntexto
const Sint32 FIN_TABLA = -1; // tipo of the record that ends a table
const Uint8 OCULTO = 255;    // estado of a button or entry box left out

// Records the rest of the program refers to by name.
const int BOTON_EXIT = 0;
const int LUZ_GPS = 0;
enum {
    ENTRADA_CADENA,
    ENTRADA_HORA,
    ENTRADA_ALTITUD,
    ENTRADA_LATITUD,
    ENTRADA_LONGITUD,
    ENTRADA_SAT,
    ENTRADA_CADENA2,
    ENTRADA_COORDENADAS,
    ENTRADA_PUERTO
};

// Sprite-sheet cells, all CELDA_W x CELDA_H.
const int CELDA_W = 89;
const int CELDA_H = 25;
const int CELDA_BOTON_X = 0, CELDA_BOTON_Y = 0;      // button up
const int CELDA_PULSADO_X = 89, CELDA_PULSADO_Y = 0; // button pressed
const int CELDA_APAGADA_X = 0, CELDA_APAGADA_Y = 25; // lamp off
const int CELDA_TIPO2_X = 89, CELDA_TIPO2_Y = 25;    // lamp on, kind 2
const int CELDA_TIPO3_X = 0, CELDA_TIPO3_Y = 75;     // lamp on, kind 3

const int ETIQUETA_DX = 28; // a label beside a sprite, or a text label
const int ETIQUETA_DY = 2;
const int ENTRADA_DX = 2; // a text inside an entry box
const int ENTRADA_DY = 2;
const int BOTON_CENTRO = 45; // button labels are centred this far from the left
const char TITULO[] = "KESTREL";
const int TITULO_X = 270;
const int TITULO_Y = 1;
const int TEXTO_ENTRADA_MAX = 128; // room kept for the last text of each box
const int SUCIOS_MAX = 32;         // changed rectangles kept between two updates
const int TESELA = 8; // side of the squares an update is cut into where rectangles are sent
const int TESELAS_X = SCREEN_WIDTH / TESELA;
const int TESELAS_Y = SCREEN_HEIGHT / TESELA;
const int CAMBIOS_MAX = 512;      // rectangles one such update sends at most
const char CORTE_MARCA[] = "..."; // stands before the end of a text cut to fit

extern Elemento nboton[NBOTONES];    // buttons
extern Elemento nluz[NLUCES];        // lamps; record 0 is the fix lamp
extern Elemento nentrada[NENTRADAS]; // entry boxes
extern Elemento ntexto[NTEXTOS];     // text labels
extern SDL_Surface *message;         // the rendered title of the last repaint
// The text each entry box was last given, cut to TEXTO_ENTRADA_MAX; the box
// itself shows what of it fits (a long port name, its end).
extern char TextoEntrada[NENTRADAS][TEXTO_ENTRADA_MAX];
extern SDL_Rect Sucios[SUCIOS_MAX]; // screen rectangles painted since the last update
extern int NSucios;                 // how many; past SUCIOS_MAX when they did not fit
extern Uint32 SuciosDesde;          // tick at which the first of them was noted

void Inibotones();
void IniLuces();
void Inientradas();
void Initextos();

void PaintText(int x, int y, int w, int h, const char *text, unsigned char state, int tipo);
void Paintbutton(int x, int y, int w, int h, const char *text, unsigned char pressed);
void PaintLight(int x, int y, int w, int h, const char *text, unsigned char on, int tipo);
void PaintInput(int x, int y, int w, int h, const char *text, unsigned char state);

void PaintTex(int i, unsigned char state);
void PaintBoton(int i, unsigned char pressed);
void PaintLuz(int i, unsigned char on);
void PaintEntrada(int i, unsigned char state);
void TextEntrada(int i, const char *text);
// The text when it fits ancho pixels; else its longest end that fits behind
// CORTE_MARCA, built in buf (cap bytes).
const char *FinQueCabe(const char *text, int ancho, char *buf, int cap);

void PaintTextos();
void PaintBotones();
void PaintLuces();
void PaintEntradas();

void RepintarPantalla();
int DetecBotones(int x, int y);

// Notes a rectangle painted outside the widget painters for the next update.
void MarcaSucio(int x, int y, int w, int h);
// Fills r, cut to the surface's clip rectangle, as SDL_FillRect does; r is left as it was.
void Rellena(SDL_Surface *s, const SDL_Rect *r, Uint32 color);

// SDL_Flip of the screen; 0 without doing anything while there is no screen.
int ActualizaPantalla();
// Shows only the rectangles painted since the last update: the cheap update
// that follows every received line.
void ActualizaCambios();
// What the window was last sent is kept (surfaces of four bytes a pixel, the
// screen's size at most): the whole surface, after a full update.
void GuardaEnviado(SDL_Surface *s);
// The squares of TESELA pixels within the n rectangles given whose pixels
// differ from what was last sent, as rectangles in cambios (at most cap),
// joined along each row of squares; they are kept as sent. Returns how many,
// or -1 when nothing was kept to compare with or they did not fit (then the
// rectangles given are to be sent as they are, and nothing is compared until
// the next full update).
int RecortaCambios(SDL_Surface *s, const SDL_Rect *r, int n, SDL_Rect *cambios, int cap);
