// Panel widgets: the four fixed tables of on-screen elements, their painting
// from the sprite sheet and the font, the full repaint and the button hit test.
#pragma once

#include "SDL.h"
#include "display.h"
#include "fijo.h"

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
// tipo of the records of each table; a lamp's picks its lit cell.
const Sint32 TIPO_BOTON = 1;
const Sint32 TIPO_LUZ2 = 2; // a lamp lit in the kind-2 cell
const Sint32 TIPO_LUZ3 = 3; // ... in the kind-3 cell, as every other kind
const Sint32 TIPO_ENTRADA = 4;
const Sint32 TIPO_TEXTO = 5;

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
    ENTRADA_PUERTO,
    ENTRADAS_USADAS // records in use; the next one ends the table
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
const char CORTE_MARCA[] = "...";  // stands before the end of a text cut to fit

extern Elemento nboton[NBOTONES];    // buttons
extern Elemento nluz[NLUCES];        // lamps; record 0 is the fix lamp
extern Elemento nentrada[NENTRADAS]; // entry boxes
extern Elemento ntexto[NTEXTOS];     // text labels
extern SDL_Surface *message;         // the rendered title of the last repaint
// The text each entry box was last given, cut to TEXTO_ENTRADA_MAX; the box
// itself shows what of it fits (a long port name, its end).
extern char textoEntrada[NENTRADAS][TEXTO_ENTRADA_MAX];

void Inibotones();
void IniLuces();
void Inientradas();
void Initextos();

// The painters keep the parameters they were given from the first, a record's
// fields as the table holds them, although the cell and label positions are
// fixed: w, h, state and tipo of PaintText, w and h of Paintbutton and state
// of PaintInput change nothing.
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
// One received line's fix record: a GGA's texts to the boxes and its reading
// to the fix lamp; the lamps painted for every line.
void PintaFijo(const FichaFijo *ficha);
void ApagaLampara(); // the fix lamp out, painted, unless it is out already
void PaintEntradas();

// The port name the port box shows at every full repaint: *nombre then (the
// port module's MODEMDEVICE, which start-up links here); none while unlinked.
void EnlazaPuerto(const char *const *nombre);
void RepintarPantalla();
int DetecBotones(int x, int y);
