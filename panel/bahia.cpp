#include "bahia.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "SDL_ttf.h"
#include "display.h"

Bahia bahiaPintada = {0, {}, MODO_NINGUNO, -1, -1, -1, "", "", ""};
const char *avisoBahia = "";

// What the screen's bay holds now, so a repaint draws only what differs.
static Bahia bahiaEnPantalla;
static bool enPantallaSabida = false;       // false until drawn whole, and after BahiaTapada
static bool letrasEncimaEnPantalla = false; // the bars on screen have their letters above them
static char leyendaEnPantalla[LEYENDA_MAX];

void VaciaBahia(Bahia *b) {
    memset(b, 0, sizeof *b);
    b->modo = MODO_NINGUNO;
    b->velocidad = -1;
    b->rumbo = -1;
    b->calidad = -1;
}

void BahiaTapada() {
    enPantallaSabida = false;
}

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

bool PuntoPlano(const BarraSat &s, int *x, int *y) {
    if (s.elevacion < 0 || s.elevacion > 90 || s.azimut < 0) return false;
    // The zenith in the middle, the horizon on the circle; north up, east right.
    double r = PLANO_RADIO * (90 - s.elevacion) / 90.0;
    double a = s.azimut * M_PI / 180.0;
    *x = PLANO_CX + (int)lround(r * sin(a));
    *y = PLANO_CY - (int)lround(r * cos(a));
    return true;
}

// Mode, quality, DOP (all three or HDOP alone), speed and course, each only
// when sent; quality is left out where it would only say the mode again.
static void Compone(const Bahia *b, bool tresDop, char *texto, int capacidad) {
    static const char *const modos[] = {"", "no fix", "2D", "3D"};
    static const char *const calidades[] = {"no fix",    "GPS",       "DGPS",
                                            "PPS",       "RTK fixed", "RTK float",
                                            "estimated", "manual",    "simulated"};
    const int ncalidades = (int)(sizeof calidades / sizeof calidades[0]);
    int n = 0;
    texto[0] = '\0';
    // One item: what names it, its value and its unit, two blanks from the last.
    auto Pon = [&](const char *nombre, const char *valor, const char *unidad) {
        if (n >= capacidad) return;
        n += snprintf(texto + n, (size_t)(capacidad - n), "%s%s%s%s", n > 0 ? "  " : "", nombre,
                      valor, unidad);
    };
    const char *modo = b->modo > MODO_NINGUNO && b->modo <= MODO_3D ? modos[b->modo] : "";
    if (modo[0] != '\0') Pon("", modo, "");
    if (b->calidad >= 0 && b->calidad < ncalidades && strcmp(calidades[b->calidad], modo) != 0)
        Pon("", calidades[b->calidad], "");
    if (tresDop && b->pdop[0] != '\0') Pon("PDOP ", b->pdop, "");
    if (b->hdop[0] != '\0') Pon("HDOP ", b->hdop, "");
    if (tresDop && b->vdop[0] != '\0') Pon("VDOP ", b->vdop, "");
    char cifra[24];
    if (b->velocidad >= 0) {
        snprintf(cifra, sizeof cifra, "%d.%d", b->velocidad / 10, b->velocidad % 10);
        Pon("", cifra, " km/h");
    }
    if (b->rumbo >= 0) {
        snprintf(cifra, sizeof cifra, "%d", b->rumbo);
        Pon("", cifra, "\xb0");
    }
}

void TextoLeyenda(const Bahia *b, char *texto, int capacidad) {
    if (capacidad <= 0) return;
    Compone(b, true, texto, capacidad);
    // Measured only when it may not fit: no glyph of the face is wider than
    // LETRA_ANCHO_MAX.
    int w = 0, h = 0;
    if (fuenteChica != NULL && (int)strlen(texto) * LETRA_ANCHO_MAX > LEYENDA_ANCHO &&
        TTF_SizeText(fuenteChica, texto, &w, &h) == 0 && w > LEYENDA_ANCHO)
        Compone(b, false, texto, capacidad);
}

void TextoRotulo(const BarraSat &s, char *texto, int capacidad) {
    char letra = s.sistema < SISTEMAS ? LETRA_SISTEMA[s.sistema] : LETRA_SISTEMA[SISTEMA_OTRO];
    snprintf(texto, (size_t)capacidad, "%c%d", letra, s.numero);
}

// Labels as rendered, kept from one repaint to the next: the sky keeps its
// satellites for minutes while the bay is drawn every second, and rendering a
// label costs more than drawing its bar. The surfaces are SDL's; the table
// bounds how many there are.
struct NumeroHecho {
    char texto[ROTULO_MAX]; // what was rendered; empty for a free entry
    Uint32 vuelta;          // the repaint that drew it last
    SDL_Surface *s;         // its rendering in fuenteChica
};
static NumeroHecho hechos[NUMEROS_HECHOS_MAX];
static TTF_Font *hechosFuente = NULL; // the face they were rendered in
static Uint32 vueltaBahia = 0;        // repaints of the bay so far
static SDL_Surface *norte = NULL;     // "N" as rendered, for the plot's north
static TTF_Font *norteFuente = NULL;  // the face it was rendered in

void OlvidaNumeros() {
    for (NumeroHecho &h : hechos) {
        SDL_FreeSurface(h.s);
        h = NumeroHecho{"", 0, NULL};
    }
    hechosFuente = NULL;
    SDL_FreeSurface(norte);
    norte = NULL;
    norteFuente = NULL;
}

// The rendering of a number or a constellation's letter (the two never share
// a text), NULL when there is none to be had.
static SDL_Surface *Rotulo(const char *texto, const SDL_Color &color) {
    if (fuenteChica == NULL) return NULL;
    // Another face (the font opened again) draws other glyphs.
    if (hechosFuente != fuenteChica) {
        OlvidaNumeros();
        hechosFuente = fuenteChica;
    }
    NumeroHecho *libre = &hechos[0];
    for (NumeroHecho &h : hechos) {
        if (h.s != NULL && strcmp(h.texto, texto) == 0) {
            h.vuelta = vueltaBahia;
            return h.s;
        }
        // A free entry, else the one drawn longest ago; there are three times
        // as many entries as bars, of which each takes a number and there are
        // few letters, so none drawn in this repaint is taken.
        if (libre->texto[0] != '\0' && (h.texto[0] == '\0' || h.vuelta < libre->vuelta)) libre = &h;
    }
    SDL_Surface *s = TTF_RenderText_Solid(fuenteChica, texto, color);
    if (s == NULL) return NULL;
    SDL_FreeSurface(libre->s);
    libre->vuelta = vueltaBahia;
    libre->s = s;
    snprintf(libre->texto, sizeof libre->texto, "%s", texto);
    return s;
}

static Uint32 Color(const SDL_Color &c) {
    return SDL_MapRGB(screen->format, c.r, c.g, c.b);
}

static const SDL_Color &ColorSat(const BarraSat &s) {
    return s.snr < 0 ? COLOR_MUNON : s.usado ? COLOR_USADO : COLOR_VISTO;
}

// The background's own bay over r: what was drawn there before is gone.
static void Fondo(const SDL_Rect &r) {
    SDL_Rect c = r;
    apply_surfaceB(r.x, r.y, background, screen, &c);
}

static SDL_Rect Une(const SDL_Rect &a, const SDL_Rect &b) {
    if (a.w == 0) return b;
    if (b.w == 0) return a;
    int x0 = a.x < b.x ? a.x : b.x, y0 = a.y < b.y ? a.y : b.y;
    int x1 = a.x + a.w > b.x + b.w ? a.x + a.w : b.x + b.w;
    int y1 = a.y + a.h > b.y + b.h ? a.y + a.h : b.y + b.h;
    return SDL_Rect{(Sint16)x0, (Sint16)y0, (Uint16)(x1 - x0), (Uint16)(y1 - y0)};
}

static void Marca(const SDL_Rect &r) {
    if (r.w > 0) MarcaSucio(r.x, r.y, r.w, r.h);
}

// ---- The bars ----

static SDL_Rect Hueco(int i, int hueco) {
    return SDL_Rect{(Sint16)(BARRAS_X + i * hueco), (Sint16)BARRAS_ARRIBA_Y, (Uint16)hueco,
                    (Uint16)(BAHIA_Y + BAHIA_H - BARRAS_ARRIBA_Y)};
}

// The two renderings of a bar's label: its number, and its constellation's
// letter in a colour of its own, so that "S46" never reads as 546.
static void Rotulos(const BarraSat &s, SDL_Surface **letra, SDL_Surface **numero) {
    char rotulo[ROTULO_MAX];
    TextoRotulo(s, rotulo, ROTULO_MAX);
    char l[2] = {rotulo[0], '\0'};
    *letra = Rotulo(l, COLOR_LETRA);
    *numero = Rotulo(rotulo + 1, COLOR_NUMERO);
}

// Whether the letters stand above the bars: when one label of the frame does
// not fit its slot with a blank pixel either side, all of them, so the bay
// reads the same way across.
static bool LetrasEncima(const Bahia *b, int n, int hueco) {
    for (int i = 0; i < n; i++) {
        SDL_Surface *l, *numero;
        Rotulos(b->barra[i], &l, &numero);
        // A rendering is exactly as wide as TTF_SizeText measures the text.
        if (l != NULL && numero != NULL && l->w + numero->w + 2 > hueco) return true;
    }
    return false;
}

// Bar i of a slot hueco wide, over the background, with its label: the
// letter before the number under the bar, or above the bar.
static void Barra(const BarraSat &s, int i, int hueco, bool encima) {
    int x = BARRAS_X + i * hueco;
    int h = AltoBarra(s.snr);
    SDL_Rect r = {(Sint16)(x + BARRA_MARGEN / 2), (Sint16)(BARRA_BASE_Y - h + 1),
                  (Uint16)(hueco - BARRA_MARGEN), (Uint16)h};
    Rellena(screen, &r, Color(ColorSat(s)));

    SDL_Surface *l, *numero;
    Rotulos(s, &l, &numero);
    if (l == NULL || numero == NULL) return;
    if (!encima) {
        int x0 = x + (hueco - l->w - numero->w) / 2;
        apply_surface(x0, NUMERO_Y, l, screen);
        apply_surface(x0 + l->w, NUMERO_Y, numero, screen);
        return;
    }
    apply_surface(x + (hueco - numero->w) / 2, NUMERO_Y, numero, screen);
    int y = BARRA_BASE_Y - h + 1 - LETRA_ENCIMA;
    apply_surface(x + (hueco - l->w) / 2, y > BARRAS_ARRIBA_Y ? y : BARRAS_ARRIBA_Y, l, screen);
}

static bool MismaBarra(const BarraSat &a, const BarraSat &b) {
    return a.numero == b.numero && a.snr == b.snr && a.usado == b.usado && a.sistema == b.sistema;
}

// The bars that differ from what the screen shows; the part drawn.
static SDL_Rect PintaBarras(const Bahia *b, bool entera) {
    const Bahia &antes = bahiaEnPantalla;
    int n = b->nbarras < BARRAS_MAX ? b->nbarras : BARRAS_MAX;
    int hueco = AnchoBarra(n);
    int nantes = entera ? 0 : antes.nbarras;
    // The same satellites as on screen need no measuring again.
    bool mismos = nantes == n;
    for (int i = 0; i < n && mismos; i++)
        mismos = b->barra[i].numero == antes.barra[i].numero &&
                 b->barra[i].sistema == antes.barra[i].sistema;
    bool encima = mismos ? letrasEncimaEnPantalla : LetrasEncima(b, n, hueco);
    SDL_Rect hecho = {0, 0, 0, 0};
    if (entera || AnchoBarra(nantes) != hueco || encima != letrasEncimaEnPantalla) {
        // Another slot width or label layout moves every bar.
        letrasEncimaEnPantalla = encima;
        hecho = SDL_Rect{(Sint16)BAHIA_X, (Sint16)BARRAS_ARRIBA_Y, (Uint16)(PLANO_X - BAHIA_X),
                         (Uint16)(BAHIA_Y + BAHIA_H - BARRAS_ARRIBA_Y)};
        Fondo(hecho);
        for (int i = 0; i < n; i++)
            Barra(b->barra[i], i, hueco, encima);
        return hecho;
    }
    int hasta = n > nantes ? n : nantes;
    for (int i = 0; i < hasta; i++) {
        if (i < n && i < nantes && MismaBarra(b->barra[i], antes.barra[i])) continue;
        SDL_Rect r = Hueco(i, hueco);
        Fondo(r);
        if (i < n) Barra(b->barra[i], i, hueco, encima);
        hecho = Une(hecho, r);
    }
    return hecho;
}

// ---- The sky plot ----

// One pixel of the plot, kept inside the screen's clip rectangle.
static void Punto(int x, int y, Uint32 color) {
    const SDL_Rect &c = screen->clip_rect;
    if (x < c.x || y < c.y || x >= c.x + c.w || y >= c.y + c.h) return;
    SDL_Rect r = {(Sint16)x, (Sint16)y, 1, 1};
    Rellena(screen, &r, color);
}

// A circle of radius r round the plot's centre (midpoint algorithm); none
// of it when it passes clear of the clip rectangle, as for a dot drawn again.
static void Circulo(int r, Uint32 color) {
    const SDL_Rect &c = screen->clip_rect;
    int dx0 = c.x - PLANO_CX, dx1 = c.x + c.w - 1 - PLANO_CX;
    int dy0 = c.y - PLANO_CY, dy1 = c.y + c.h - 1 - PLANO_CY;
    int cx = dx0 > 0 ? dx0 : dx1 < 0 ? dx1 : 0; // the clip's point nearest the centre
    int cy = dy0 > 0 ? dy0 : dy1 < 0 ? dy1 : 0;
    int fx = -dx0 > dx1 ? dx0 : dx1; // ... and farthest from it
    int fy = -dy0 > dy1 ? dy0 : dy1;
    if ((r + 1) * (r + 1) < cx * cx + cy * cy || (r - 1) * (r - 1) > fx * fx + fy * fy) return;
    int x = r, y = 0, e = 1 - r;
    while (x >= y) {
        const int px[8] = {x, y, -y, -x, -x, -y, y, x};
        const int py[8] = {y, x, x, y, -y, -x, -x, -y};
        for (int k = 0; k < 8; k++)
            Punto(PLANO_CX + px[k], PLANO_CY + py[k], color);
        y++;
        if (e < 0) {
            e += 2 * y + 1;
        } else {
            x--;
            e += 2 * (y - x) + 1;
        }
    }
}

// The plot without its dots, inside the clip rectangle: the background,
// rings at 60 and 30 degrees, the horizon, and north marked above the centre.
static void PlanoVacio() {
    SDL_Rect r = {(Sint16)PLANO_X, (Sint16)BAHIA_Y, (Uint16)PLANO_W, (Uint16)BAHIA_H};
    Fondo(r);
    Circulo(PLANO_RADIO / 3, Color(COLOR_ANILLO));
    Circulo(2 * PLANO_RADIO / 3, Color(COLOR_ANILLO));
    Circulo(PLANO_RADIO, Color(COLOR_HORIZONTE));
    // A tick inward from the horizon's north point, with an N beside it.
    SDL_Rect tic = {(Sint16)PLANO_CX, (Sint16)(PLANO_CY - PLANO_RADIO), 1, 4};
    Rellena(screen, &tic, Color(COLOR_HORIZONTE));
    if (fuenteChica == NULL) return;
    if (norte == NULL || norteFuente != fuenteChica) {
        SDL_FreeSurface(norte);
        norte = TTF_RenderText_Solid(fuenteChica, "N", COLOR_HORIZONTE);
        norteFuente = fuenteChica;
    }
    if (norte != NULL) apply_surface(PLANO_CX + 3, PLANO_CY - PLANO_RADIO, norte, screen);
}

// A dot: a disc of radius PLANO_PUNTO (a square with its corners cut).
static void Lunar(int x, int y, Uint32 color) {
    const int d = PLANO_PUNTO;
    SDL_Rect ancho = {(Sint16)(x - d), (Sint16)(y - d + 1), (Uint16)(2 * d + 1),
                      (Uint16)(2 * d - 1)};
    SDL_Rect alto = {(Sint16)(x - d + 1), (Sint16)(y - d), (Uint16)(2 * d - 1),
                     (Uint16)(2 * d + 1)};
    Rellena(screen, &ancho, color);
    Rellena(screen, &alto, color);
}

static SDL_Rect Cuadro(int x, int y) {
    return SDL_Rect{(Sint16)(x - PLANO_PUNTO), (Sint16)(y - PLANO_PUNTO),
                    (Uint16)(2 * PLANO_PUNTO + 1), (Uint16)(2 * PLANO_PUNTO + 1)};
}

static bool Cruzan(const SDL_Rect &a, const SDL_Rect &b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// A satellite's dot as the plot draws it.
struct LunarPlano {
    bool hay;             // it has one: an elevation and an azimuth
    Sint16 x, y;          // its middle
    const SDL_Color *col; // the bar's colour
};

// The dots of b's bars, in bar order. Places move slowly: one the screen
// shows for the same elevation and azimuth is taken from there.
static LunarPlano lunaresEnPantalla[BARRAS_MAX];
static void Lunares(const Bahia *b, LunarPlano *l) {
    const Bahia &antes = bahiaEnPantalla;
    for (int i = 0; i < b->nbarras && i < BARRAS_MAX; i++) {
        const BarraSat &s = b->barra[i];
        l[i].col = &ColorSat(s);
        if (enPantallaSabida && i < antes.nbarras && antes.barra[i].elevacion == s.elevacion &&
            antes.barra[i].azimut == s.azimut) {
            l[i].hay = lunaresEnPantalla[i].hay;
            l[i].x = lunaresEnPantalla[i].x;
            l[i].y = lunaresEnPantalla[i].y;
            continue;
        }
        int x = 0, y = 0;
        l[i].hay = PuntoPlano(s, &x, &y);
        l[i].x = (Sint16)x;
        l[i].y = (Sint16)y;
    }
}

// A dot of the n in l at x, y in colour c.
static bool Tiene(const LunarPlano *l, int n, const LunarPlano &d) {
    for (int i = 0; i < n; i++)
        if (l[i].hay && l[i].x == d.x && l[i].y == d.y && l[i].col == d.col) return true;
    return false;
}

// The plot inside r: empty, then every dot of the n in l that reaches it.
static void PlanoEn(const LunarPlano *l, int n, const SDL_Rect *r) {
    SDL_Rect antes;
    SDL_GetClipRect(screen, &antes);
    SDL_Rect c = *r;
    SDL_SetClipRect(screen, &c);
    PlanoVacio();
    for (int i = 0; i < n; i++)
        if (l[i].hay && Cruzan(Cuadro(l[i].x, l[i].y), *r)) Lunar(l[i].x, l[i].y, Color(*l[i].col));
    SDL_SetClipRect(screen, &antes);
}

// The dots that came, went or changed colour, each square drawn again with
// whatever else reaches it; the part drawn.
static SDL_Rect PintaPlano(const Bahia *b, bool entera) {
    LunarPlano nuevos[BARRAS_MAX];
    Lunares(b, nuevos);
    int n = b->nbarras < BARRAS_MAX ? b->nbarras : BARRAS_MAX;
    int nantes = bahiaEnPantalla.nbarras < BARRAS_MAX ? bahiaEnPantalla.nbarras : BARRAS_MAX;
    SDL_Rect hecho = {0, 0, 0, 0};
    if (entera) {
        hecho = SDL_Rect{(Sint16)PLANO_X, (Sint16)BAHIA_Y, (Uint16)PLANO_W, (Uint16)BAHIA_H};
        PlanoEn(nuevos, n, &hecho);
    } else {
        for (int pasada = 0; pasada < 2; pasada++) {
            const LunarPlano *de = pasada == 0 ? lunaresEnPantalla : nuevos;
            const LunarPlano *en = pasada == 0 ? nuevos : lunaresEnPantalla;
            int nde = pasada == 0 ? nantes : n, nen = pasada == 0 ? n : nantes;
            for (int i = 0; i < nde; i++) {
                if (!de[i].hay || Tiene(en, nen, de[i])) continue;
                SDL_Rect r = Cuadro(de[i].x, de[i].y);
                PlanoEn(nuevos, n, &r);
                hecho = Une(hecho, r);
            }
        }
    }
    memcpy(lunaresEnPantalla, nuevos, sizeof(LunarPlano) * (size_t)n);
    return hecho;
}

// ---- The text line ----

static SDL_Rect PintaLeyenda(const Bahia *b, bool entera) {
    char leyenda[LEYENDA_MAX];
    // While there is no port, why there is none says more than an empty sky.
    if (avisoBahia[0] != '\0')
        snprintf(leyenda, sizeof leyenda, "%s", avisoBahia);
    else
        TextoLeyenda(b, leyenda, LEYENDA_MAX);
    if (!entera && strcmp(leyenda, leyendaEnPantalla) == 0) return SDL_Rect{0, 0, 0, 0};
    snprintf(leyendaEnPantalla, sizeof leyendaEnPantalla, "%s", leyenda);
    SDL_Rect r = {(Sint16)LEYENDA_X, (Sint16)LEYENDA_Y, (Uint16)LEYENDA_ANCHO,
                  (Uint16)LEYENDA_ALTO};
    Fondo(r);
    if (fuenteChica != NULL && leyenda[0] != '\0') {
        SDL_Surface *s = TTF_RenderText_Solid(fuenteChica, leyenda, COLOR_NUMERO);
        // Cut to the line's room, as the bars' part starts right under it.
        SDL_Rect corte = {0, 0, (Uint16)LEYENDA_ANCHO, (Uint16)LEYENDA_ALTO};
        if (s != NULL) apply_surfaceB(LEYENDA_X, LEYENDA_Y, s, screen, &corte);
        SDL_FreeSurface(s);
    }
    return r;
}

void PintaBahia(const Bahia *b) {
    // Kept even without a screen, so the next full repaint shows it.
    if (b != &bahiaPintada) bahiaPintada = *b;
    b = &bahiaPintada;
    if (screen == NULL) return;
    bool entera = !enPantallaSabida;
    vueltaBahia++;
    if (entera) {
        // The strip left of the bars and under the line, and the line's
        // right end, belong to no part: the background alone. The bay is
        // then one rectangle for the next update.
        SDL_Rect bahia = {(Sint16)BAHIA_X, (Sint16)BAHIA_Y, (Uint16)(PLANO_X - BAHIA_X),
                          (Uint16)BAHIA_H};
        Fondo(bahia);
        MarcaSucio(BAHIA_X, BAHIA_Y, BAHIA_W, BAHIA_H);
    }
    Marca(PintaLeyenda(b, entera));
    Marca(PintaBarras(b, entera));
    Marca(PintaPlano(b, entera));
    bahiaEnPantalla = *b;
    enPantallaSabida = true;
}
