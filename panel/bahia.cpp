#include "bahia.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SDL_ttf.h"
#include "display.h"

Bahia bahiaPintada = {0, {}, MODO_NINGUNO, -1, -1, -1, "", "", "", 0, {}};
char avisoBahia[AVISO_BAHIA_MAX];
bool numerosPlano = false;

// What the screen's bay holds now, so a repaint draws only what differs.
static Bahia bahiaEnPantalla;
static bool enPantallaSabida = false; // false until drawn whole, and after NotaBahiaTapada
// How the labels of the bars on screen stand.
enum { ROTULO_JUNTO, ROTULO_ENCIMA, ROTULO_TURNOS };
static int disposicionEnPantalla = ROTULO_JUNTO;
static char leyendaEnPantalla[LEYENDA_MAX];

void MuestraAviso(const char *texto) {
    char nuevo[AVISO_BAHIA_MAX];
    snprintf(nuevo, sizeof nuevo, "%s", texto);
    if (strcmp(nuevo, avisoBahia) == 0) return;
    memcpy(avisoBahia, nuevo, sizeof nuevo);
    PintaBahia(&bahiaPintada);
}

void NotaBahiaTapada() {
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

// A DOP receivers send for none: 0, or 99 and above (99.0, 99.99).
static bool DopDeRelleno(const char *dop) {
    double v = strtod(dop, NULL);
    return v <= 0.0 || v >= 99.0;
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
    // The en dash, in UTF-8.
    auto Valor = [](const char *dop) { return DopDeRelleno(dop) ? "\xe2\x80\x93" : dop; };
    if (tresDop && b->pdop[0] != '\0') Pon("PDOP ", Valor(b->pdop), "");
    if (b->hdop[0] != '\0') Pon("HDOP ", Valor(b->hdop), "");
    if (tresDop && b->vdop[0] != '\0') Pon("VDOP ", Valor(b->vdop), "");
    char cifra[LEYENDA_CIFRA_MAX];
    if (b->velocidad >= 0) {
        snprintf(cifra, sizeof cifra, "%d.%d", b->velocidad / 10, b->velocidad % 10);
        Pon("", cifra, " km/h");
    }
    if (b->rumbo >= 0) {
        snprintf(cifra, sizeof cifra, "%d", b->rumbo);
        Pon("", cifra, "\xc2\xb0");
    }
}

void TextoLeyenda(const Bahia *b, char *texto, int capacidad) {
    if (capacidad <= 0) return;
    Compone(b, true, texto, capacidad);
    // Measured only when it may not fit: no glyph of the face is wider than
    // LETRA_ANCHO_MAX.
    if (fuenteChica != NULL && (int)strlen(texto) * LETRA_ANCHO_MAX > LEYENDA_ANCHO &&
        MideTextoUTF8(fuenteChica, texto) > LEYENDA_ANCHO)
        Compone(b, false, texto, capacidad);
}

void TextoRotulo(const BarraSat &s, char *texto, int capacidad) {
    char letra = s.sistema < SISTEMAS ? LETRA_SISTEMA[s.sistema] : LETRA_SISTEMA[SISTEMA_OTRO];
    snprintf(texto, (size_t)capacidad, "%c%d", letra, s.numero);
}

// ---- Text ----
// Every text of the bay is drawn from the glyphs display keeps of its face
// and colours (EscribeTextoUTF8), its zeros crossed: the sky keeps its
// satellites for minutes while the bay is drawn every second, and rendering
// a label whole costs more than drawing its bar.

// Lets the glyphs the bay's texts are drawn from go.
void OlvidaNumeros() {
    OlvidaLetras();
}

static void Escribe(const char *texto, const SDL_Color &color, int x, int y) {
    EscribeTextoUTF8(fuenteChica, color, x, y, texto, NULL, true);
}

static Uint32 Color(const SDL_Color &c) {
    return SDL_MapRGB(screen->format, c.r, c.g, c.b);
}

// Used in the fix, with a signal or without; else only in view, with one or without.
static const SDL_Color &ColorSat(const BarraSat &s) {
    return s.usado ? COLOR_USADO : s.snr < 0 ? COLOR_MUNON : COLOR_VISTO;
}

// The background's own bay over r: what was drawn there before is gone.
static void PintaFondo(const SDL_Rect &r) {
    SDL_Rect c = r;
    apply_surfaceB(r.x, r.y, background, screen, &c);
}

static SDL_Rect UneRectangulos(const SDL_Rect &a, const SDL_Rect &b) {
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

// The ink of a capital of the bay's face, from the top-left of its rendering.
struct Tinta {
    int x, y, w, h;
};
static Tinta TintaDe(char letra) {
    int minx, maxx, miny, maxy, avance;
    if (TTF_GlyphMetrics(fuenteChica, (Uint16)letra, &minx, &maxx, &miny, &maxy, &avance) != 0)
        return Tinta{0, 0, 0, 0};
    return Tinta{minx, TTF_FontAscent(fuenteChica) - maxy, maxx - minx, maxy - miny};
}

// ---- The bars ----

static SDL_Rect Hueco(int i, int hueco) {
    return SDL_Rect{(Sint16)(BARRAS_X + i * hueco), (Sint16)BARRAS_ARRIBA_Y, (Uint16)hueco,
                    (Uint16)(BAHIA_Y + BAHIA_H - BARRAS_ARRIBA_Y)};
}

// A bar's label in two texts: its number, and its constellation's letter in
// a colour of its own, so that "S46" never reads as 546; with their widths,
// -1 when there is no face to draw them in.
struct Rotulo {
    char letra[2];
    char numero[ROTULO_MAX];
    int wl, wn;
};
static Rotulo Rotulos(const BarraSat &s) {
    char rotulo[ROTULO_MAX];
    TextoRotulo(s, rotulo, ROTULO_MAX);
    Rotulo r = {{rotulo[0], '\0'}, "", 0, 0};
    snprintf(r.numero, sizeof r.numero, "%s", rotulo + 1);
    r.wl = MideTextoUTF8(fuenteChica, r.letra);
    r.wn = MideTextoUTF8(fuenteChica, r.numero);
    return r;
}

// How the labels stand, the same way across so the bay reads alike: the
// letter before the number under each bar while every label fits its slot
// with ROTULO_HUECO to spare; else the letters above the bars and the
// numbers under them, in one row while they fit so, else in two rows in
// turns, every other number in the lower one.
static int Disposicion(const Bahia *b, int n, int hueco) {
    int disposicion = ROTULO_JUNTO;
    for (int i = 0; i < n; i++) {
        Rotulo r = Rotulos(b->barra[i]);
        if (r.wl < 0 || r.wn < 0) continue;
        if (r.wn + ROTULO_HUECO > hueco) return ROTULO_TURNOS;
        if (r.wl + r.wn + ROTULO_HUECO > hueco) disposicion = ROTULO_ENCIMA;
    }
    return disposicion;
}

// Bar i of a slot hueco wide, over the background, with its label laid out
// as disposicion says. A satellite used without a signal shows an outlined
// stub in the used colour: apart from one only in view, and from any bar.
static void Barra(const BarraSat &s, int i, int hueco, int disposicion) {
    int x = BARRAS_X + i * hueco;
    bool contorno = s.usado && s.snr < 0;
    int h = contorno ? BARRA_MUNON_USADO : AltoBarra(s.snr);
    SDL_Rect r = {(Sint16)(x + BARRA_MARGEN / 2), (Sint16)(BARRA_BASE_Y - h + 1),
                  (Uint16)(hueco - BARRA_MARGEN), (Uint16)h};
    RellenaRecuadro(screen, &r, Color(ColorSat(s)));
    if (contorno && r.w > 2) {
        SDL_Rect dentro = {(Sint16)(r.x + 1), (Sint16)(r.y + 1), (Uint16)(r.w - 2),
                           (Uint16)(r.h - 2)};
        SDL_Rect c = dentro;
        apply_surfaceB(dentro.x, dentro.y, background, screen, &c);
    }

    Rotulo l = Rotulos(s);
    if (l.wl < 0 || l.wn < 0) return;
    // Rows by the ink of a digit, whatever the face leaves above it.
    int sobre = TintaDe('0').y;
    if (disposicion == ROTULO_JUNTO) {
        int x0 = x + (hueco - l.wl - l.wn) / 2;
        Escribe(l.letra, COLOR_LETRA, x0, NUMERO_Y - sobre);
        Escribe(l.numero, COLOR_NUMERO, x0 + l.wl, NUMERO_Y - sobre);
        return;
    }
    int fila = disposicion == ROTULO_TURNOS && i % 2 == 1 ? NUMERO_Y2 : NUMERO_Y;
    Escribe(l.numero, COLOR_NUMERO, x + (hueco - l.wn) / 2, fila - sobre);
    Tinta t = TintaDe(LETRA_SISTEMA[s.sistema < SISTEMAS ? (int)s.sistema : (int)SISTEMA_OTRO]);
    int y = BARRA_BASE_Y - h + 1 - LETRA_ENCIMA - t.h - t.y;
    Escribe(l.letra, COLOR_LETRA, x + (hueco - l.wl) / 2,
            y > BARRAS_ARRIBA_Y - t.y ? y : BARRAS_ARRIBA_Y - t.y);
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
    int disposicion = mismos ? disposicionEnPantalla : Disposicion(b, n, hueco);
    SDL_Rect hecho = {0, 0, 0, 0};
    // Another slot width or label layout moves every bar; numbers in turns
    // reach into their neighbours' slots, so any change draws them all.
    bool cambia = nantes != n;
    for (int i = 0; i < n && !cambia; i++)
        cambia = !MismaBarra(b->barra[i], antes.barra[i]);
    if (entera || AnchoBarra(nantes) != hueco || disposicion != disposicionEnPantalla ||
        (disposicion == ROTULO_TURNOS && cambia)) {
        disposicionEnPantalla = disposicion;
        hecho = SDL_Rect{(Sint16)BAHIA_X, (Sint16)BARRAS_ARRIBA_Y, (Uint16)(PLANO_X - BAHIA_X),
                         (Uint16)(BAHIA_Y + BAHIA_H - BARRAS_ARRIBA_Y)};
        PintaFondo(hecho);
        for (int i = 0; i < n; i++)
            Barra(b->barra[i], i, hueco, disposicion);
        return hecho;
    }
    int hasta = n > nantes ? n : nantes;
    for (int i = 0; i < hasta; i++) {
        if (i < n && i < nantes && MismaBarra(b->barra[i], antes.barra[i])) continue;
        SDL_Rect r = Hueco(i, hueco);
        PintaFondo(r);
        if (i < n) Barra(b->barra[i], i, hueco, disposicion);
        hecho = UneRectangulos(hecho, r);
    }
    return hecho;
}

// ---- The sky plot ----

// One pixel of the plot, kept inside the screen's clip rectangle.
static void Punto(int x, int y, Uint32 color) {
    const SDL_Rect &c = screen->clip_rect;
    if (x < c.x || y < c.y || x >= c.x + c.w || y >= c.y + c.h) return;
    SDL_Rect r = {(Sint16)x, (Sint16)y, 1, 1};
    RellenaRecuadro(screen, &r, color);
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

// N, E, S and W just outside the horizon, clear of any mark on it.
static void Rosa() {
    if (fuenteChica == NULL) return;
    const int fuera = PLANO_RADIO + PLANO_PUNTO + ROSA_HUECO + 1; // first free pixel out
    const struct {
        char letra;
        int dx, dy; // -1, 0, 1: which side of the plot
    } rosa[] = {{'N', 0, -1}, {'E', 1, 0}, {'S', 0, 1}, {'W', -1, 0}};
    for (const auto &p : rosa) {
        char texto[2] = {p.letra, '\0'};
        Tinta t = TintaDe(p.letra);
        int x = p.dx > 0   ? PLANO_CX + fuera
                : p.dx < 0 ? PLANO_CX - fuera - t.w + 1
                           : PLANO_CX - t.w / 2;
        int y = p.dy > 0   ? PLANO_CY + fuera
                : p.dy < 0 ? PLANO_CY - fuera - t.h + 1
                           : PLANO_CY - t.h / 2;
        Escribe(texto, COLOR_HORIZONTE, x - t.x, y - t.y);
    }
}

// The plot without its marks, inside the clip rectangle: the background,
// rings at 60 and 30 degrees, the horizon, and N, E, S, W outside it.
static void PlanoVacio() {
    SDL_Rect r = {(Sint16)PLANO_X, (Sint16)BAHIA_Y, (Uint16)PLANO_W, (Uint16)BAHIA_H};
    PintaFondo(r);
    Circulo(PLANO_RADIO / 3, Color(COLOR_ANILLO));
    Circulo(2 * PLANO_RADIO / 3, Color(COLOR_ANILLO));
    Circulo(PLANO_RADIO, Color(COLOR_HORIZONTE));
    Rosa();
}

// A satellite's mark, PLANO_PUNTO about its middle, its shape by
// constellation: GPS a disc, SBAS a plus, GLONASS a square, Galileo a
// diamond, BeiDou a triangle up, QZSS one down, any other a cross.
static bool EnMarca(Uint8 sistema, int dx, int dy) {
    int ax = abs(dx), ay = abs(dy);
    switch (sistema) {
    case SISTEMA_GPS:
        return ax + ay <= 2 * PLANO_PUNTO - 1;
    case SISTEMA_SBAS:
        return dx == 0 || dy == 0;
    case SISTEMA_GLONASS:
        return true;
    case SISTEMA_GALILEO:
        return ax + ay <= PLANO_PUNTO;
    case SISTEMA_BEIDOU:
        return 2 * ax <= dy + PLANO_PUNTO;
    case SISTEMA_QZSS:
        return 2 * ax <= PLANO_PUNTO - dy;
    default:
        return ax == ay;
    }
}

static void PintaLunar(int x, int y, Uint8 sistema, Uint32 color) {
    for (int dy = -PLANO_PUNTO; dy <= PLANO_PUNTO; dy++)
        for (int dx = -PLANO_PUNTO; dx <= PLANO_PUNTO; dx++)
            if (EnMarca(sistema, dx, dy)) Punto(x + dx, y + dy, color);
}

static SDL_Rect Cuadro(int x, int y) {
    return SDL_Rect{(Sint16)(x - PLANO_PUNTO), (Sint16)(y - PLANO_PUNTO),
                    (Uint16)(2 * PLANO_PUNTO + 1), (Uint16)(2 * PLANO_PUNTO + 1)};
}

static bool Cruzan(const SDL_Rect &a, const SDL_Rect &b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// A satellite's mark as the plot draws it.
struct LunarPlano {
    bool hay;             // it has one: an elevation and an azimuth
    Sint16 x, y;          // its middle
    Uint8 sistema;        // its shape
    Sint16 numero;        // written beside it while numerosPlano
    const SDL_Color *col; // the bar's colour
};

// The marks of b, in order. Places move slowly: one the screen shows for
// the same elevation and azimuth is taken from there.
static LunarPlano lunaresEnPantalla[PUNTOS_MAX];
static bool numerosEnPantalla = false; // the plot on screen has its numbers
static void Lunares(const Bahia *b, LunarPlano *l) {
    const Bahia &antes = bahiaEnPantalla;
    for (int i = 0; i < b->npuntos && i < PUNTOS_MAX; i++) {
        const BarraSat &s = b->punto[i];
        l[i].col = &ColorSat(s);
        l[i].sistema = s.sistema;
        l[i].numero = s.numero;
        if (enPantallaSabida && i < antes.npuntos && antes.punto[i].elevacion == s.elevacion &&
            antes.punto[i].azimut == s.azimut) {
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

// A mark of the n in l drawn as d is.
static bool Tiene(const LunarPlano *l, int n, const LunarPlano &d) {
    for (int i = 0; i < n; i++)
        if (l[i].hay && l[i].x == d.x && l[i].y == d.y && l[i].col == d.col &&
            l[i].sistema == d.sistema && (!numerosPlano || l[i].numero == d.numero))
            return true;
    return false;
}

// The plot inside r: empty, then while numerosPlano each mark's number right
// of it, then every mark that reaches r, over the numbers, so that none
// hides a mark.
static void PlanoEn(const LunarPlano *l, int n, const SDL_Rect *r) {
    SDL_Rect antes;
    SDL_GetClipRect(screen, &antes);
    SDL_Rect c = *r;
    SDL_SetClipRect(screen, &c);
    PlanoVacio();
    for (int i = 0; i < n && numerosPlano && fuenteChica != NULL; i++) {
        if (!l[i].hay) continue;
        char texto[ROTULO_MAX];
        snprintf(texto, sizeof texto, "%d", l[i].numero);
        Tinta t = TintaDe('0');
        Escribe(texto, COLOR_NUMERO, l[i].x + PLANO_PUNTO + 2 - t.x, l[i].y - t.y - t.h / 2);
    }
    for (int i = 0; i < n; i++)
        if (l[i].hay && Cruzan(Cuadro(l[i].x, l[i].y), *r))
            PintaLunar(l[i].x, l[i].y, l[i].sistema, Color(*l[i].col));
    SDL_SetClipRect(screen, &antes);
}

// The marks that came, went or changed, each square drawn again with
// whatever else reaches it; the part drawn. With the numbers shown, which
// reach past their marks, any change draws the plot whole.
static SDL_Rect PintaPlano(const Bahia *b, bool entera) {
    LunarPlano nuevos[PUNTOS_MAX];
    Lunares(b, nuevos);
    int n = b->npuntos < PUNTOS_MAX ? b->npuntos : PUNTOS_MAX;
    int nantes = bahiaEnPantalla.npuntos < PUNTOS_MAX ? bahiaEnPantalla.npuntos : PUNTOS_MAX;
    SDL_Rect todo = {(Sint16)PLANO_X, (Sint16)BAHIA_Y, (Uint16)PLANO_W, (Uint16)BAHIA_H};
    SDL_Rect hecho = {0, 0, 0, 0};
    bool numeros = numerosPlano || numerosEnPantalla;
    for (int pasada = 0; pasada < 2 && !entera; pasada++) {
        const LunarPlano *de = pasada == 0 ? lunaresEnPantalla : nuevos;
        const LunarPlano *en = pasada == 0 ? nuevos : lunaresEnPantalla;
        int nde = pasada == 0 ? nantes : n, nen = pasada == 0 ? n : nantes;
        for (int i = 0; i < nde; i++) {
            if (!de[i].hay || Tiene(en, nen, de[i])) continue;
            if (numeros) {
                entera = true;
                break;
            }
            SDL_Rect r = Cuadro(de[i].x, de[i].y);
            PlanoEn(nuevos, n, &r);
            hecho = UneRectangulos(hecho, r);
        }
    }
    if (entera) {
        hecho = todo;
        PlanoEn(nuevos, n, &hecho);
    }
    numerosEnPantalla = numerosPlano;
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
    PintaFondo(r);
    // Cut to the line's room, as the bars' part starts right under it.
    EscribeTextoUTF8(fuenteChica, COLOR_NUMERO, LEYENDA_X, LEYENDA_Y, leyenda, &r, true);
    return r;
}

void PintaBahia(const Bahia *b) {
    // Kept even without a screen, so the next full repaint shows it.
    if (b != &bahiaPintada) bahiaPintada = *b;
    b = &bahiaPintada;
    if (screen == NULL) return;
    bool entera = !enPantallaSabida;
    if (entera) {
        // The strip left of the bars and under the line, and the line's
        // right end, belong to no part: the background alone. The bay is
        // then one rectangle for the next update.
        SDL_Rect bahia = {(Sint16)BAHIA_X, (Sint16)BAHIA_Y, (Uint16)(PLANO_X - BAHIA_X),
                          (Uint16)BAHIA_H};
        PintaFondo(bahia);
        MarcaSucio(BAHIA_X, BAHIA_Y, BAHIA_W, BAHIA_H);
    }
    Marca(PintaLeyenda(b, entera));
    Marca(PintaBarras(b, entera));
    Marca(PintaPlano(b, entera));
    bahiaEnPantalla = *b;
    enPantallaSabida = true;
}

void AlternaNumeros() {
    numerosPlano = !numerosPlano;
    NotaBahiaTapada();
    PintaBahia(&bahiaPintada);
}

void ReiniciaBahia() {
    VaciaBahia(&bahiaPintada);
    avisoBahia[0] = '\0';
    numerosPlano = false;
    memset(&bahiaEnPantalla, 0, sizeof bahiaEnPantalla);
    enPantallaSabida = false;
    disposicionEnPantalla = ROTULO_JUNTO;
    leyendaEnPantalla[0] = '\0';
    memset(lunaresEnPantalla, 0, sizeof lunaresEnPantalla);
    numerosEnPantalla = false;
}
