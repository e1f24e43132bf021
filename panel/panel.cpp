#include "panel.h"

#include <stdio.h>
#include <string.h>

#include "SDL_ttf.h"
#include "bahia.h"
#include "display.h"

Elemento nboton[NBOTONES];
Elemento nluz[NLUCES];
Elemento nentrada[NENTRADAS];
Elemento ntexto[NTEXTOS];
SDL_Surface *message = NULL;
char textoEntrada[NENTRADAS][TEXTO_ENTRADA_MAX];
// What each lamp shows on the screen: 0 not known (nothing drawn since the
// last full repaint), LUZ_MUESTRA_APAGADA or LUZ_MUESTRA_ENCENDIDA.
static Uint8 luzMostrada[NLUCES];
static const Uint8 LUZ_MUESTRA_APAGADA = 1;
static const Uint8 LUZ_MUESTRA_ENCENDIDA = 2;
// Whether each entry box shows its textoEntrada on this screen.
static bool entradaPintada[NENTRADAS];

static void Pon(Elemento *e, Sint32 tipo, const char *nombre, Uint8 estado, Sint32 x, Sint32 y,
                Sint32 w, Sint32 h) {
    e->tipo = tipo;
    e->nombre = nombre;
    e->estado = estado;
    e->x = x;
    e->y = y;
    e->w = w;
    e->h = h;
}

void Inibotones() {
    // Record 1 ends the table: "STOP", "START" and the hidden record after
    // it are written as they always were, and never drawn or hit.
    Pon(&nboton[0], TIPO_BOTON, "EXIT", 0, 10, 430, 89, 25);
    Pon(&nboton[1], FIN_TABLA, "STOP", 0, 150, 430, 89, 25);
    Pon(&nboton[2], TIPO_BOTON, "START", 0, 500, 430, 89, 25);
    Pon(&nboton[3], FIN_TABLA, "nada", OCULTO, 10, 100, 89, 25);
}

void IniLuces() {
    memset(luzMostrada, 0, sizeof luzMostrada);
    Pon(&nluz[0], TIPO_LUZ3, "GPS ok", 0, 470, 277, 89, 25);
    Pon(&nluz[1], FIN_TABLA, " ", 0, 100, 40, 89, 25);
}

void Inientradas() {
    Pon(&nentrada[ENTRADA_CADENA], TIPO_ENTRADA, "CADENA", 0, 15, 359, 525, 25);
    Pon(&nentrada[ENTRADA_HORA], TIPO_ENTRADA, "HORA", 0, 190, 160, 110, 25);
    Pon(&nentrada[ENTRADA_ALTITUD], TIPO_ENTRADA, "ALTITUD", 0, 190, 190, 90, 25);
    Pon(&nentrada[ENTRADA_LATITUD], TIPO_ENTRADA, "LATITUD", 0, 190, 220, 160, 25);
    Pon(&nentrada[ENTRADA_LONGITUD], TIPO_ENTRADA, "LONGITUD", 0, 190, 250, 160, 25);
    Pon(&nentrada[ENTRADA_SAT], TIPO_ENTRADA, "SAT", 0, 190, 280, 40, 25);
    Pon(&nentrada[ENTRADA_CADENA2], TIPO_ENTRADA, "CADENA2", 0, 110, 385, 430, 25);
    Pon(&nentrada[ENTRADA_COORDENADAS], TIPO_ENTRADA, "COORDENADAS", 0, 190, 310, 350, 25);
    Pon(&nentrada[ENTRADA_PUERTO], TIPO_ENTRADA, "Puerto", 0, 190, 430, 160, 25);
    nentrada[ENTRADAS_USADAS].tipo = FIN_TABLA;
    memset(entradaPintada, 0, sizeof entradaPintada);
}

void Initextos() {
    static const char *const nombres[] = {"HORA UTC", "ALTITUD",     "LATITUD",
                                          "LONGITUD", "N.SATELITES", "COORDENADAS"};
    const int filas = (int)(sizeof nombres / sizeof nombres[0]);
    for (int i = 0; i < filas; i++)
        Pon(&ntexto[i], TIPO_TEXTO, nombres[i], 0, 10, 160 + 30 * i, 89, 25);
    ntexto[filas].tipo = FIN_TABLA;
}

// Draws one text in the panel's colour with its top-left corner at (x, y);
// an empty text draws nothing. With a box, only the part of the text inside
// it is drawn: a long value must not spill over the background, where no
// later, shorter text would erase it.
static void DibujaTexto(int x, int y, const char *text, const SDL_Rect *caja) {
    if (screen == NULL || font == NULL) return;
    SDL_Rect r = EscribeTexto(font, textColor, x, y, text, caja);
    if (r.w > 0) MarcaSucio(r.x, r.y, r.w, r.h);
}

static int AnchoTexto(const char *text) {
    int w = 0, h = 0;
    if (font == NULL || TTF_SizeText(font, text, &w, &h) != 0) return -1;
    return w;
}

const char *FinQueCabe(const char *text, int ancho, char *buf, int cap) {
    if (text == NULL) return "";
    int w = AnchoTexto(text);
    // Unmeasurable (no font), it is not drawn anyway.
    if (w < 0 || w <= ancho || cap <= (int)sizeof CORTE_MARCA) return text;
    int largo = (int)strlen(text);
    const int marca = (int)sizeof CORTE_MARCA - 1;
    // Only as much of the end as the buffer holds behind the mark can be shown.
    int desde = largo - (cap - 1 - marca);
    if (desde < 1) desde = 1;
    for (; desde < largo; desde++) {
        snprintf(buf, cap, "%s%s", CORTE_MARCA, text + desde);
        w = AnchoTexto(buf);
        if (w >= 0 && w <= ancho) return buf;
    }
    snprintf(buf, cap, "%s", CORTE_MARCA);
    return buf;
}

static void DibujaCelda(int x, int y, int cx, int cy) {
    if (screen == NULL) return;
    SDL_Rect clip = {(Sint16)cx, (Sint16)cy, CELDA_W, CELDA_H};
    MarcaSucio(x, y, CELDA_W, CELDA_H);
    // The cells are cyan where they let the panel through, so the cell drawn
    // before (a lit lens, a pressed button) must not show there.
    SDL_Rect fondo = {(Sint16)x, (Sint16)y, CELDA_W, CELDA_H};
    apply_surfaceB(x, y, background, screen, &fondo);
    apply_surfaceB(x, y, dots, screen, &clip);
}

void PaintText(int x, int y, int, int, const char *text, unsigned char, int) {
    DibujaTexto(x + ETIQUETA_DX, y + ETIQUETA_DY, text, NULL);
}

void Paintbutton(int x, int y, int, int, const char *text, unsigned char pressed) {
    if (screen == NULL || font == NULL) return;
    if (pressed)
        DibujaCelda(x, y, CELDA_PULSADO_X, CELDA_PULSADO_Y);
    else
        DibujaCelda(x, y, CELDA_BOTON_X, CELDA_BOTON_Y);
    int izquierda = x;
    int tw = 0;
    int th = 0;
    if (TTF_SizeText(font, text, &tw, &th) != 0) {
        printf("Error tamaño texto");
    } else if (BOTON_CENTRO - tw / 2 > 0) {
        izquierda = x + (BOTON_CENTRO - tw / 2);
    }
    DibujaTexto(izquierda, y + ETIQUETA_DY, text, NULL);
}

void PaintLight(int x, int y, int, int, const char *text, unsigned char on, int tipo) {
    // A lit lamp of a kind without a cell of its own shows the kind-3 cell.
    if (!on)
        DibujaCelda(x, y, CELDA_APAGADA_X, CELDA_APAGADA_Y);
    else if (tipo == TIPO_LUZ2)
        DibujaCelda(x, y, CELDA_TIPO2_X, CELDA_TIPO2_Y);
    else
        DibujaCelda(x, y, CELDA_TIPO3_X, CELDA_TIPO3_Y);
    DibujaTexto(x + ETIQUETA_DX, y + ETIQUETA_DY, text, NULL);
}

void PaintInput(int x, int y, int w, int h, const char *text, unsigned char) {
    if (screen == NULL) return;
    SDL_Rect r = {(Sint16)x, (Sint16)y, (Uint16)w, (Uint16)h};
    RellenaRecuadro(screen, &r, SDL_MapRGB(screen->format, 255, 255, 255));
    MarcaSucio(x, y, w, h);
    DibujaTexto(x + ENTRADA_DX, y + ENTRADA_DY, text, &r);
}

void PaintTex(int i, unsigned char state) {
    const Elemento &e = ntexto[i];
    PaintText(e.x, e.y, e.w, e.h, e.nombre, state, e.tipo);
}

void PaintBoton(int i, unsigned char pressed) {
    const Elemento &e = nboton[i];
    if (e.estado == OCULTO) return;
    Paintbutton(e.x, e.y, e.w, e.h, e.nombre, pressed);
}

void PaintLuz(int i, unsigned char on) {
    const Elemento &e = nluz[i];
    // Every line repaints the lamps; one already showing its state is left
    // alone, so an unchanged panel has nothing to present.
    Uint8 muestra = on ? LUZ_MUESTRA_ENCENDIDA : LUZ_MUESTRA_APAGADA;
    if (screen != NULL && luzMostrada[i] == muestra) return;
    PaintLight(e.x, e.y, e.w, e.h, e.nombre, on, e.tipo);
    luzMostrada[i] = screen != NULL && font != NULL ? muestra : 0;
}

static void Recuerda(int i, const char *text) {
    snprintf(textoEntrada[i], TEXTO_ENTRADA_MAX, "%s", text != NULL ? text : "");
}

void PaintEntrada(int i, unsigned char state) {
    const Elemento &e = nentrada[i];
    if (e.estado == OCULTO) return;
    Recuerda(i, e.nombre);
    PaintInput(e.x, e.y, e.w, e.h, e.nombre, state);
    entradaPintada[i] = screen != NULL;
}

void TextEntrada(int i, const char *text) {
    const Elemento &e = nentrada[i];
    // The box already shows this text: drawing it again would only cost a
    // present.
    if (screen != NULL && entradaPintada[i] &&
        strncmp(textoEntrada[i], text != NULL ? text : "", TEXTO_ENTRADA_MAX) == 0)
        return;
    Recuerda(i, text);
    // The end of a long port name (a by-id path) is the part that tells ports apart.
    char fin[TEXTO_ENTRADA_MAX];
    if (i == ENTRADA_PUERTO) text = FinQueCabe(text, e.w - 2 * ENTRADA_DX, fin, (int)sizeof fin);
    PaintInput(e.x, e.y, e.w, e.h, text, e.estado);
    entradaPintada[i] = screen != NULL;
}

// Records of a table before the one that ends it, capacidad at most: every
// walk of a table stops at both.
static int CuentaRegistros(const Elemento *tabla, int capacidad) {
    int n = 0;
    while (n < capacidad && tabla[n].tipo != FIN_TABLA)
        n++;
    return n;
}

void PaintTextos() {
    for (int i = 0, n = CuentaRegistros(ntexto, NTEXTOS); i < n; i++)
        PaintTex(i, ntexto[i].estado != 0 ? 1 : 0);
}

void PaintBotones() {
    for (int i = 0, n = CuentaRegistros(nboton, NBOTONES); i < n; i++)
        PaintBoton(i, 0);
}

void PaintLuces() {
    for (int i = 0, n = CuentaRegistros(nluz, NLUCES); i < n; i++)
        PaintLuz(i, nluz[i].estado != 0 ? 1 : 0);
}

void PintaFijo(const FichaFijo *ficha) {
    if (ficha->gga) {
        TextEntrada(ENTRADA_CADENA, ficha->cadena);
        TextEntrada(ENTRADA_CADENA2, ficha->cadena2);
        TextEntrada(ENTRADA_HORA, ficha->hora);
        TextEntrada(ENTRADA_ALTITUD, ficha->altitud);
        TextEntrada(ENTRADA_LATITUD, ficha->latitud);
        TextEntrada(ENTRADA_LONGITUD, ficha->longitud);
        TextEntrada(ENTRADA_SAT, ficha->satelites);
        TextEntrada(ENTRADA_COORDENADAS, ficha->coordenadas);
        nluz[LUZ_GPS].estado = ficha->lectura == FIJO_DADO ? 1 : 0;
    }
    PaintLuces();
    // What this line painted is shown once per cycle, with the rest of the
    // drain's lines: a slow display must not hold the port's reading.
}

void ApagaLampara() {
    if (nluz[LUZ_GPS].estado == 0) return;
    nluz[LUZ_GPS].estado = 0;
    PaintLuces(); // shown with the cycle's one update
}

void PaintEntradas() {
    for (int i = 0, n = CuentaRegistros(nentrada, NENTRADAS); i < n; i++)
        PaintEntrada(i, 0);
}

static const char *const *puertoMostrado = NULL; // where the port box's name is read

void EnlazaPuerto(const char *const *nombre) {
    puertoMostrado = nombre;
}

void RepintarPantalla() {
    apply_surface(0, 0, background, screen);
    memset(luzMostrada, 0, sizeof luzMostrada);
    memset(entradaPintada, 0, sizeof entradaPintada);
    SDL_FreeSurface(message);
    message = font != NULL ? TTF_RenderText_Solid(font, TITULO, textColor) : NULL;
    apply_surface(TITULO_X, TITULO_Y, message, screen);
    PaintBotones();
    PaintLuces();
    PaintEntradas();
    PaintTextos();
    if (puertoMostrado != NULL) TextEntrada(ENTRADA_PUERTO, *puertoMostrado);
    NotaBahiaTapada();
    PintaBahia(&bahiaPintada);
    ActualizaPantalla();
}

int DetecBotones(int x, int y) {
    for (int i = 0, n = CuentaRegistros(nboton, NBOTONES); i < n; i++) {
        const Elemento &e = nboton[i];
        if (e.estado == OCULTO) continue;
        if (e.x < x && e.y < y && x < e.x + e.w && y < e.y + e.h) return i;
    }
    return -1;
}
