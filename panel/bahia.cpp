#include "bahia.h"

#include <stdio.h>

#include "SDL_ttf.h"
#include "display.h"
#include "panel.h"

Bahia bahiaPintada = {0, {}, MODO_NINGUNO, -1, -1};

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

void PaintBahia(const Bahia *b) {
    // Kept even without a screen, so the next full repaint shows it.
    if (b != &bahiaPintada) bahiaPintada = *b;
    b = &bahiaPintada;
    if (screen == NULL) return;
    // The background's own bay, scale and grille first: what was drawn there
    // before is gone.
    SDL_Rect fondo = {(Sint16)BAHIA_X, (Sint16)BAHIA_Y, (Uint16)BAHIA_W, (Uint16)BAHIA_H};
    apply_surfaceB(BAHIA_X, BAHIA_Y, background, screen, &fondo);

    char leyenda[LEYENDA_MAX];
    TextoLeyenda(b, leyenda, LEYENDA_MAX);
    Texto(LEYENDA_X, LEYENDA_Y, leyenda);

    int n = b->nbarras < BARRAS_MAX ? b->nbarras : BARRAS_MAX;
    int hueco = AnchoBarra(n);
    for (int i = 0; i < n; i++) {
        const BarraSat &s = b->barra[i];
        int x = BARRAS_X + i * hueco;
        int h = AltoBarra(s.snr);
        SDL_Rect r = {(Sint16)(x + BARRA_MARGEN / 2), (Sint16)(BARRA_BASE_Y - h + 1),
                      (Uint16)(hueco - BARRA_MARGEN), (Uint16)h};
        const SDL_Color &c = s.snr < 0 ? COLOR_MUNON : s.usado ? COLOR_USADO : COLOR_VISTO;
        SDL_FillRect(screen, &r, SDL_MapRGB(screen->format, c.r, c.g, c.b));

        char numero[8];
        snprintf(numero, sizeof numero, "%d", s.numero);
        int tw = 0, th = 0;
        if (fuenteChica != NULL && TTF_SizeText(fuenteChica, numero, &tw, &th) == 0)
            Texto(x + (hueco - tw) / 2, NUMERO_Y, numero);
    }
    // The bay is one rectangle for the next update, whatever changed in it.
    MarcaSucio(BAHIA_X, BAHIA_Y, BAHIA_W, BAHIA_H);
}
