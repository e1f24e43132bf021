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
char TextoEntrada[NENTRADAS][TEXTO_ENTRADA_MAX];
SDL_Rect Sucios[SUCIOS_MAX];
int NSucios = 0;
Uint32 SuciosDesde = 0;
// What each lamp shows on the screen: 0 not known (nothing drawn since the
// last full repaint), LUZ_MUESTRA_APAGADA or LUZ_MUESTRA_ENCENDIDA.
static Uint8 LuzMostrada[NLUCES];
static const Uint8 LUZ_MUESTRA_APAGADA = 1;
static const Uint8 LUZ_MUESTRA_ENCENDIDA = 2;
// Whether each entry box shows its TextoEntrada on this screen.
static bool EntradaPintada[NENTRADAS];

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
    Pon(&nboton[0], 1, "EXIT", 0, 10, 430, 89, 25);
    Pon(&nboton[1], FIN_TABLA, "STOP", 0, 150, 430, 89, 25);
    Pon(&nboton[2], 1, "START", 0, 500, 430, 89, 25);
    Pon(&nboton[3], FIN_TABLA, "nada", OCULTO, 10, 100, 89, 25);
}

void IniLuces() {
    memset(LuzMostrada, 0, sizeof LuzMostrada);
    Pon(&nluz[0], 3, "GPS ok", 0, 470, 277, 89, 25);
    Pon(&nluz[1], FIN_TABLA, " ", 0, 100, 40, 89, 25);
}

void Inientradas() {
    Pon(&nentrada[ENTRADA_CADENA], 4, "CADENA", 0, 15, 359, 525, 25);
    Pon(&nentrada[ENTRADA_HORA], 4, "HORA", 0, 190, 160, 110, 25);
    Pon(&nentrada[ENTRADA_ALTITUD], 4, "ALTITUD", 0, 190, 190, 90, 25);
    Pon(&nentrada[ENTRADA_LATITUD], 4, "LATITUD", 0, 190, 220, 160, 25);
    Pon(&nentrada[ENTRADA_LONGITUD], 4, "LONGITUD", 0, 190, 250, 160, 25);
    Pon(&nentrada[ENTRADA_SAT], 4, "SAT", 0, 190, 280, 40, 25);
    Pon(&nentrada[ENTRADA_CADENA2], 4, "CADENA2", 0, 110, 385, 430, 25);
    Pon(&nentrada[ENTRADA_COORDENADAS], 4, "COORDENADAS", 0, 190, 310, 350, 25);
    Pon(&nentrada[ENTRADA_PUERTO], 4, "Puerto", 0, 190, 430, 160, 25);
    nentrada[9].tipo = FIN_TABLA;
    memset(EntradaPintada, 0, sizeof EntradaPintada);
}

void Initextos() {
    static const char *const nombres[] = {"HORA UTC", "ALTITUD",     "LATITUD",
                                          "LONGITUD", "N.SATELITES", "COORDENADAS"};
    const int filas = (int)(sizeof nombres / sizeof nombres[0]);
    for (int i = 0; i < filas; i++)
        Pon(&ntexto[i], 5, nombres[i], 0, 10, 160 + 30 * i, 89, 25);
    ntexto[filas].tipo = FIN_TABLA;
}

// Notes a painted rectangle, cut to the screen, for the next update.
static void Marca(int x, int y, int w, int h) {
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    if (x + w > screen->w) w = screen->w - x;
    if (y + h > screen->h) h = screen->h - y;
    if (w <= 0 || h <= 0) return;
    if (NSucios == 0) SuciosDesde = SDL_GetTicks();
    // A box drawn again for each line of an epoch is one rectangle, not one
    // per line: every rectangle is copied out again at the update.
    for (int i = 0; i < NSucios && i < SUCIOS_MAX; i++) {
        const SDL_Rect &r = Sucios[i];
        if (r.x <= x && r.y <= y && x + w <= r.x + r.w && y + h <= r.y + r.h) return;
    }
    if (NSucios < SUCIOS_MAX)
        Sucios[NSucios] = SDL_Rect{(Sint16)x, (Sint16)y, (Uint16)w, (Uint16)h};
    if (NSucios <= SUCIOS_MAX) NSucios++;
}

void MarcaSucio(int x, int y, int w, int h) {
    if (screen != NULL) Marca(x, y, w, h);
}

// SDL's own fill writes a surface of four bytes a pixel with streaming stores,
// which for the narrow rectangles of the panel (a bar, a box) take ten to
// thirty times as long as ordinary ones on this machine class: 20 against
// 0.6 us for a 21 x 40 bar, 14 against 1.5 us for the widest box. The first
// row is written pixel by pixel, the others copied from it.
void Rellena(SDL_Surface *s, const SDL_Rect *r, Uint32 color) {
    if (s == NULL || r == NULL) return;
    if (s->format->BytesPerPixel != 4 || SDL_MUSTLOCK(s) || s->pixels == NULL) {
        SDL_Rect copia = *r;
        SDL_FillRect(s, &copia, color);
        return;
    }
    const SDL_Rect &c = s->clip_rect;
    int x0 = r->x > c.x ? r->x : c.x;
    int y0 = r->y > c.y ? r->y : c.y;
    int x1 = r->x + r->w < c.x + c.w ? r->x + r->w : c.x + c.w;
    int y1 = r->y + r->h < c.y + c.h ? r->y + r->h : c.y + c.h;
    if (x0 >= x1 || y0 >= y1) return;
    Uint8 *base = (Uint8 *)s->pixels + (size_t)x0 * 4;
    Uint32 *primera = (Uint32 *)(base + (size_t)y0 * s->pitch);
    for (int x = 0; x < x1 - x0; x++)
        primera[x] = color;
    for (int y = y0 + 1; y < y1; y++)
        memcpy(base + (size_t)y * s->pitch, primera, (size_t)(x1 - x0) * 4);
}

// Renders one text in the panel's colour and draws it with its top-left
// corner at (x, y); an empty text renders to nothing and draws nothing. With
// a box, only the part of the text inside it is drawn: a long value must not
// spill over the background, where no later, shorter text would erase it.
static void DibujaTexto(int x, int y, const char *text, const SDL_Rect *caja) {
    if (screen == NULL || font == NULL) return;
    SDL_Surface *s = TTF_RenderText_Solid(font, text, textColor);
    if (s == NULL) return;
    int x0 = x, y0 = y, x1 = x + s->w, y1 = y + s->h;
    if (caja != NULL) {
        if (x0 < caja->x) x0 = caja->x;
        if (y0 < caja->y) y0 = caja->y;
        if (x1 > caja->x + caja->w) x1 = caja->x + caja->w;
        if (y1 > caja->y + caja->h) y1 = caja->y + caja->h;
    }
    if (x1 > x0 && y1 > y0) {
        SDL_Rect parte = {(Sint16)(x0 - x), (Sint16)(y0 - y), (Uint16)(x1 - x0), (Uint16)(y1 - y0)};
        Marca(x0, y0, x1 - x0, y1 - y0);
        apply_surfaceB(x0, y0, s, screen, &parte);
    }
    SDL_FreeSurface(s);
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
    Marca(x, y, CELDA_W, CELDA_H);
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
    else if (tipo == 2)
        DibujaCelda(x, y, CELDA_TIPO2_X, CELDA_TIPO2_Y);
    else
        DibujaCelda(x, y, CELDA_TIPO3_X, CELDA_TIPO3_Y);
    DibujaTexto(x + ETIQUETA_DX, y + ETIQUETA_DY, text, NULL);
}

void PaintInput(int x, int y, int w, int h, const char *text, unsigned char) {
    if (screen == NULL) return;
    SDL_Rect r = {(Sint16)x, (Sint16)y, (Uint16)w, (Uint16)h};
    Rellena(screen, &r, SDL_MapRGB(screen->format, 255, 255, 255));
    Marca(x, y, w, h);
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
    if (screen != NULL && LuzMostrada[i] == muestra) return;
    PaintLight(e.x, e.y, e.w, e.h, e.nombre, on, e.tipo);
    LuzMostrada[i] = screen != NULL && font != NULL ? muestra : 0;
}

static void Recuerda(int i, const char *text) {
    snprintf(TextoEntrada[i], TEXTO_ENTRADA_MAX, "%s", text != NULL ? text : "");
}

void PaintEntrada(int i, unsigned char state) {
    const Elemento &e = nentrada[i];
    if (e.estado == OCULTO) return;
    Recuerda(i, e.nombre);
    PaintInput(e.x, e.y, e.w, e.h, e.nombre, state);
    EntradaPintada[i] = screen != NULL;
}

void TextEntrada(int i, const char *text) {
    const Elemento &e = nentrada[i];
    // The box already shows this text: drawing it again would only cost a
    // present.
    if (screen != NULL && EntradaPintada[i] &&
        strncmp(TextoEntrada[i], text != NULL ? text : "", TEXTO_ENTRADA_MAX) == 0)
        return;
    Recuerda(i, text);
    // The end of a long port name (a by-id path) is the part that tells ports apart.
    char fin[TEXTO_ENTRADA_MAX];
    if (i == ENTRADA_PUERTO) text = FinQueCabe(text, e.w - 2 * ENTRADA_DX, fin, (int)sizeof fin);
    PaintInput(e.x, e.y, e.w, e.h, text, e.estado);
    EntradaPintada[i] = screen != NULL;
}

void PaintTextos() {
    for (int i = 0; i < NTEXTOS && ntexto[i].tipo != FIN_TABLA; i++)
        PaintTex(i, ntexto[i].estado != 0 ? 1 : 0);
}

void PaintBotones() {
    for (int i = 0; i < NBOTONES && nboton[i].tipo != FIN_TABLA; i++)
        PaintBoton(i, 0);
}

void PaintLuces() {
    for (int i = 0; i < NLUCES && nluz[i].tipo != FIN_TABLA; i++)
        PaintLuz(i, nluz[i].estado != 0 ? 1 : 0);
}

void PaintEntradas() {
    for (int i = 0; i < NENTRADAS && nentrada[i].tipo != FIN_TABLA; i++)
        PaintEntrada(i, 0);
}

void RepintarPantalla() {
    apply_surface(0, 0, background, screen);
    memset(LuzMostrada, 0, sizeof LuzMostrada);
    memset(EntradaPintada, 0, sizeof EntradaPintada);
    SDL_FreeSurface(message);
    message = font != NULL ? TTF_RenderText_Solid(font, TITULO, textColor) : NULL;
    apply_surface(TITULO_X, TITULO_Y, message, screen);
    PaintBotones();
    PaintLuces();
    PaintEntradas();
    PaintTextos();
    TextEntrada(ENTRADA_PUERTO, MODEMDEVICE);
    BahiaTapada();
    PaintBahia(&bahiaPintada);
    ActualizaPantalla();
}

int DetecBotones(int x, int y) {
    for (int i = 0; i < NBOTONES && nboton[i].tipo != FIN_TABLA; i++) {
        const Elemento &e = nboton[i];
        if (e.estado == OCULTO) continue;
        if (e.x < x && e.y < y && x < e.x + e.w && y < e.y + e.h) return i;
    }
    return -1;
}

// What the window was last sent, where rectangles are sent (classic SDL).
static Uint32 enviado[SCREEN_HEIGHT][SCREEN_WIDTH];
static bool enviadoValido = false; // enviado holds the whole of the last full update

static bool Comparable(SDL_Surface *s) {
    return s != NULL && s->format->BytesPerPixel == 4 && !SDL_MUSTLOCK(s) && s->pixels != NULL &&
           s->w <= SCREEN_WIDTH && s->h <= SCREEN_HEIGHT;
}

void GuardaEnviado(SDL_Surface *s) {
    enviadoValido = Comparable(s);
    if (!enviadoValido) return;
    for (int y = 0; y < s->h; y++)
        memcpy(enviado[y], (Uint8 *)s->pixels + (size_t)y * s->pitch, (size_t)s->w * 4);
}

int RecortaCambios(SDL_Surface *s, const SDL_Rect *r, int n, SDL_Rect *cambios, int cap) {
    if (!enviadoValido || !Comparable(s)) return -1;
    static bool tocada[TESELAS_Y][TESELAS_X];
    memset(tocada, 0, sizeof tocada);
    for (int i = 0; i < n; i++) {
        int x0 = r[i].x < 0 ? 0 : r[i].x, y0 = r[i].y < 0 ? 0 : r[i].y;
        int x1 = r[i].x + r[i].w, y1 = r[i].y + r[i].h;
        if (x1 > s->w) x1 = s->w;
        if (y1 > s->h) y1 = s->h;
        for (int ty = y0 / TESELA; ty * TESELA < y1; ty++)
            for (int tx = x0 / TESELA; tx * TESELA < x1; tx++)
                tocada[ty][tx] = true;
    }
    int k = 0;
    bool caben = true;
    for (int ty = 0; ty < TESELAS_Y; ty++) {
        int desde = -1; // first square of the run of changed ones being joined
        for (int tx = 0; tx <= TESELAS_X; tx++) {
            bool cambia = false;
            if (tx < TESELAS_X && tocada[ty][tx]) {
                int x = tx * TESELA, w = s->w - x < TESELA ? s->w - x : TESELA;
                for (int y = ty * TESELA; y < (ty + 1) * TESELA && y < s->h; y++) {
                    const Uint8 *fila = (const Uint8 *)s->pixels + (size_t)y * s->pitch + x * 4;
                    if (w > 0 && memcmp(fila, &enviado[y][x], (size_t)w * 4) != 0) {
                        memcpy(&enviado[y][x], fila, (size_t)w * 4);
                        cambia = true;
                    }
                }
            }
            if (cambia && desde < 0) desde = tx;
            if (cambia || desde < 0) continue;
            if (k < cap) {
                int x = desde * TESELA, y = ty * TESELA;
                int w = tx * TESELA > s->w ? s->w - x : (tx - desde) * TESELA;
                int h = y + TESELA > s->h ? s->h - y : TESELA;
                cambios[k++] = SDL_Rect{(Sint16)x, (Sint16)y, (Uint16)w, (Uint16)h};
            } else {
                caben = false;
            }
            desde = -1;
        }
    }
    // Some of what was compared is noted as sent without being sent: nothing
    // is compared again until the next full update.
    if (!caben) enviadoValido = false;
    return caben ? k : -1;
}

int ActualizaPantalla() {
    NSucios = 0;
    if (screen == NULL) return 0;
    if (!EsCompat()) GuardaEnviado(screen);
    return SDL_Flip(screen);
}

void ActualizaCambios() {
    // Nothing painted, nothing to show: a present costs the whole frame.
    if (screen != NULL && NSucios > 0) {
        // Classic SDL sends each rectangle it is given through the X
        // connection, which to a remote display is the cost of the update:
        // it is given only the squares whose pixels changed (in a box, the
        // glyphs that did). SDL2 copies the whole frame whatever it is given.
        static SDL_Rect cambios[CAMBIOS_MAX];
        int m = -1;
        if (NSucios > SUCIOS_MAX) {
            if (!EsCompat()) GuardaEnviado(screen);
            SDL_UpdateRect(screen, 0, 0, 0, 0);
        } else if (!EsCompat() &&
                   (m = RecortaCambios(screen, Sucios, NSucios, cambios, CAMBIOS_MAX)) >= 0) {
            if (m > 0) SDL_UpdateRects(screen, m, cambios);
        } else {
            SDL_UpdateRects(screen, NSucios, Sucios);
        }
    }
    NSucios = 0;
}
