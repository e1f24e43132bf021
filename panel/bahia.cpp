#include "bahia.h"

#include <stdio.h>

#include "SDL_ttf.h"
#include "display.h"
#include "panel.h"

Bahia bahiaPintada = {0, {}, MODO_NINGUNO, -1, -1};
const char *avisoBahia = "";

int AnchoBarra(int nbarras) {
    if (nbarras <= 0) return BARRA_HUECO_MAX;
    int w = BARRAS_ANCHO / nbarras;
    return w < BARRA_HUECO_MAX ? w : BARRA_HUECO_MAX;
}

int AltoBarra(int snr) {
    if (snr < 0) return BARRA_MUNON;
    if (snr > BARRA_SNR_MAX) snr = BARRA_SNR_MAX;
    // A signal of 0 still shows the satellite is there.
    return snr * BARRA_PX_DB > 0 ? snr * BARRA_PX_DB : 1;
}

void TextoLeyenda(const Bahia *b, char *texto, int capacidad) {
    static const char *const modos[] = {"", "no fix", "2D", "3D"};
    int n = 0;
    if (capacidad <= 0) return;
    texto[0] = '\0';
    if (b->modo > MODO_NINGUNO && b->modo <= MODO_3D)
        n += snprintf(texto + n, capacidad - n, "%s", modos[b->modo]);
    if (n < capacidad && b->velocidad >= 0)
        n += snprintf(texto + n, capacidad - n, "%s%d.%d km/h", n > 0 ? "  " : "",
                      b->velocidad / 10, b->velocidad % 10);
    if (n < capacidad && b->rumbo >= 0)
        snprintf(texto + n, capacidad - n, "%s%d\xb0", n > 0 ? "  " : "", b->rumbo);
}

static void Texto(int x, int y, const char *text) {
    if (fuenteChica == NULL || text[0] == '\0') return;
    SDL_Surface *s = TTF_RenderText_Solid(fuenteChica, text, COLOR_NUMERO);
    apply_surface(x, y, s, screen);
    SDL_FreeSurface(s);
}

// Satellite numbers as rendered, kept from one repaint to the next: the sky
// keeps its satellites for minutes while the bay is drawn every second, and
// rendering a number costs more than drawing its bar. The surfaces are SDL's;
// the table bounds how many there are.
struct NumeroHecho {
    int numero;     // satellite number; 0 for a free entry
    Uint32 vuelta;  // the repaint that drew it last
    SDL_Surface *s; // its rendering in fuenteChica
};
static NumeroHecho hechos[NUMEROS_HECHOS_MAX];
static TTF_Font *hechosFuente = NULL; // the face they were rendered in
static Uint32 vueltaBahia = 0;        // repaints of the bay so far

void OlvidaNumeros() {
    for (NumeroHecho &h : hechos) {
        SDL_FreeSurface(h.s);
        h = NumeroHecho{0, 0, NULL};
    }
    hechosFuente = NULL;
}

// The rendering of one satellite number, NULL when there is none to be had.
static SDL_Surface *Numero(int numero) {
    if (fuenteChica == NULL) return NULL;
    // Another face (the font opened again) draws other glyphs.
    if (hechosFuente != fuenteChica) {
        OlvidaNumeros();
        hechosFuente = fuenteChica;
    }
    NumeroHecho *libre = &hechos[0];
    for (NumeroHecho &h : hechos) {
        if (h.numero == numero && h.s != NULL) {
            h.vuelta = vueltaBahia;
            return h.s;
        }
        // A free entry, else the one drawn longest ago; there are twice as
        // many entries as bars, so none drawn in this repaint is taken.
        if (libre->numero != 0 && (h.numero == 0 || h.vuelta < libre->vuelta)) libre = &h;
    }
    char texto[8];
    snprintf(texto, sizeof texto, "%d", numero);
    SDL_Surface *s = TTF_RenderText_Solid(fuenteChica, texto, COLOR_NUMERO);
    if (s == NULL) return NULL;
    SDL_FreeSurface(libre->s);
    *libre = NumeroHecho{numero, vueltaBahia, s};
    return s;
}

void PaintBahia(const Bahia *b) {
    // Kept even without a screen, so the next full repaint shows it.
    if (b != &bahiaPintada) bahiaPintada = *b;
    b = &bahiaPintada;
    if (screen == NULL) return;
    // The background's own bay and scale first: what was drawn there before
    // is gone. The grille right of the bars is never drawn over, so neither
    // it nor its share of the next update is done again.
    SDL_Rect fondo = {(Sint16)BAHIA_X, (Sint16)BAHIA_Y, (Uint16)(REJILLA_X - BAHIA_X),
                      (Uint16)BAHIA_H};
    apply_surfaceB(BAHIA_X, BAHIA_Y, background, screen, &fondo);

    char leyenda[LEYENDA_MAX];
    TextoLeyenda(b, leyenda, LEYENDA_MAX);
    Texto(LEYENDA_X, LEYENDA_Y, avisoBahia[0] != '\0' ? avisoBahia : leyenda);

    vueltaBahia++;
    int n = b->nbarras < BARRAS_MAX ? b->nbarras : BARRAS_MAX;
    int hueco = AnchoBarra(n);
    for (int i = 0; i < n; i++) {
        const BarraSat &s = b->barra[i];
        int x = BARRAS_X + i * hueco;
        int h = AltoBarra(s.snr);
        SDL_Rect r = {(Sint16)(x + BARRA_MARGEN / 2), (Sint16)(BARRA_BASE_Y - h + 1),
                      (Uint16)(hueco - BARRA_MARGEN), (Uint16)h};
        const SDL_Color &c = s.snr < 0 ? COLOR_MUNON : s.usado ? COLOR_USADO : COLOR_VISTO;
        Rellena(screen, &r, SDL_MapRGB(screen->format, c.r, c.g, c.b));

        // A rendering is exactly as wide as TTF_SizeText measures the text.
        SDL_Surface *numero = Numero(s.numero);
        if (numero != NULL) apply_surface(x + (hueco - numero->w) / 2, NUMERO_Y, numero, screen);
    }
    // The bay is one rectangle for the next update, whatever changed in it.
    MarcaSucio(fondo.x, fondo.y, fondo.w, fondo.h);
}
