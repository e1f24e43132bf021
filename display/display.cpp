#include "display.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reloj.h"

SDL_Surface *screen = NULL;
SDL_Surface *background = NULL;
SDL_Surface *dots = NULL;
TTF_Font *font = NULL;
TTF_Font *fuenteChica = NULL;
SDL_Color textColor = {25, 25, 25, 0};
SDL_Rect sucios[SUCIOS_MAX];
int nSucios = 0;
Uint32 suciosDesde = 0;
int conexionPantalla = -1;
bool teselasComparadas = false;

static void *pantallaX = NULL;       // the X display events come on, while conexionPantalla is set
static void *pantallaGrafica = NULL; // classic SDL draws through a second connection
typedef int (*FuncionX)(void *);
static int (*xEnColaModo)(void *, int) = NULL; // XEventsQueued
static FuncionX xVacia = NULL;                 // XFlush
static const int X_QUEUED_ALREADY = 0;
static const SDL_version *versionEnlazada = NULL;

void apply_surface(int x, int y, SDL_Surface *source, SDL_Surface *destination) {
    apply_surfaceB(x, y, source, destination, NULL);
}

void apply_surfaceB(int x, int y, SDL_Surface *source, SDL_Surface *destination, SDL_Rect *clip) {
    if (source == NULL || destination == NULL) return;
    SDL_Rect offset = {(Sint16)x, (Sint16)y, 0, 0};
    SDL_UpperBlit(source, clip, destination, &offset);
}

// Notes a painted rectangle, cut to the screen, for the next update.
static void Marca(int x, int y, int w, int h) {
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    if (x + w > screen->w) w = screen->w - x;
    if (y + h > screen->h) h = screen->h - y;
    if (w <= 0 || h <= 0) return;
    if (nSucios == 0) suciosDesde = RelojTicks();
    // A box drawn again for each line of an epoch is one rectangle, not one
    // per line: every rectangle is copied out again at the update.
    for (int i = 0; i < nSucios && i < SUCIOS_MAX; i++) {
        const SDL_Rect &r = sucios[i];
        if (r.x <= x && r.y <= y && x + w <= r.x + r.w && y + h <= r.y + r.h) return;
    }
    if (nSucios < SUCIOS_MAX)
        sucios[nSucios] = SDL_Rect{(Sint16)x, (Sint16)y, (Uint16)w, (Uint16)h};
    if (nSucios <= SUCIOS_MAX) nSucios++;
}

void MarcaSucio(int x, int y, int w, int h) {
    if (screen != NULL) Marca(x, y, w, h);
}

// SDL's own fill writes a surface of four bytes a pixel with streaming stores,
// which for the narrow rectangles of the panel (a bar, a box) take ten to
// thirty times as long as ordinary ones on this machine class: 20 against
// 0.6 us for a 21 x 40 bar, 14 against 1.5 us for the widest box. The first
// row is written pixel by pixel, the others copied from it.
void RellenaRecuadro(SDL_Surface *s, const SDL_Rect *r, Uint32 color) {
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

// ---- Texts from glyphs rendered once ----

// One glyph of a face in a colour: the character alone as SDL_ttf renders
// it, and the metrics that place it within a longer text.
struct Letra {
    bool sabida;    // its metrics looked up already
    bool valida;    // the face has metrics for it
    bool hecha;     // rendered already
    SDL_Surface *s; // the rendering; NULL where it renders to nothing
    SDL_Rect tinta; // the part of s that holds its ink; w 0 for none
    int minx, maxx; // TTF_GlyphMetrics'
    int avance;
    int indice; // the face's glyph index, 0 where it has none: kerning pairs name these
};
// A glyph's place in an entry: a Latin-1 character's own number, then the
// characters beyond Latin-1 in the order they first came.
const int RANURAS = LETRAS + OTRAS_MAX;
struct Tinta {
    TTF_Font *fuente; // NULL for a free entry
    SDL_Color color;
    int alto, ascenso; // the face's, so a face opened anew at the same address is told apart
    bool kerning;      // TTF_GetFontKerning's
    bool ceros;        // its zero has a dash down its middle
    Uint32 uso;        // the text drawn last with it
    Letra letra[RANURAS];
    Uint16 otra[OTRAS_MAX]; // the character at place LETRAS + i
    int notras;             // how many of those are taken
    // The kerning of each pair of glyphs as SDL_ttf applies it, plus
    // KERNING_CERO; 0 where not yet looked up (a pair's look-up in the face
    // costs more than drawing a glyph).
    Uint8 par[RANURAS][RANURAS];
};
static const int KERNING_CERO = 128;
static Tinta tintas[TINTAS_MAX];
static Uint32 textosEscritos = 0; // texts drawn so far, for the entry used longest ago

static void SueltaTinta(Tinta *t) {
    for (Letra &l : t->letra)
        SDL_FreeSurface(l.s);
    memset(t, 0, sizeof *t);
}

void OlvidaLetras() {
    for (Tinta &t : tintas)
        SueltaTinta(&t);
}

static bool EsTinta(const Tinta &t, TTF_Font *f) {
    return t.fuente == f && t.alto == TTF_FontHeight(f) && t.ascenso == TTF_FontAscent(f);
}

// The entry of face f in colour c, its zeros crossed or not, taken anew (the
// one used longest ago let go) when there is none.
static Tinta *BuscaTinta(TTF_Font *f, SDL_Color c, bool ceros) {
    Tinta *libre = &tintas[0];
    for (Tinta &t : tintas) {
        if (EsTinta(t, f) && t.ceros == ceros && t.color.r == c.r && t.color.g == c.g &&
            t.color.b == c.b) {
            t.uso = textosEscritos;
            return &t;
        }
        if (libre->fuente != NULL && (t.fuente == NULL || t.uso < libre->uso)) libre = &t;
    }
    SueltaTinta(libre);
    libre->fuente = f;
    libre->color = c;
    libre->alto = TTF_FontHeight(f);
    libre->ascenso = TTF_FontAscent(f);
    libre->kerning = TTF_GetFontKerning(f) != 0;
    libre->ceros = ceros;
    libre->uso = textosEscritos;
    return libre;
}

static Uint16 Codigo(const Tinta *t, int r) {
    return r < LETRAS ? (Uint16)r : t->otra[r - LETRAS];
}

// The place of the character p points at, p moved past it; -1 where the
// glyphs kept cannot draw it as SDL_ttf would: UTF-8 it decodes otherwise
// (malformed, overlong, a surrogate), a character beyond 16 bits, the byte
// order marks it skips, or no place left.
static int Ranura(Tinta *t, const unsigned char **p, bool utf8) {
    const unsigned char *c = *p;
    if (!utf8 || c[0] < 0x80) {
        (*p)++;
        return c[0];
    }
    Uint32 u;
    if (c[0] >= 0xc2 && c[0] <= 0xdf && (c[1] & 0xc0) == 0x80) {
        u = (Uint32)(c[0] & 0x1f) << 6 | (c[1] & 0x3f);
        *p += 2;
    } else if (c[0] >= 0xe0 && c[0] <= 0xef && (c[1] & 0xc0) == 0x80 && (c[2] & 0xc0) == 0x80) {
        u = (Uint32)(c[0] & 0x0f) << 12 | (Uint32)(c[1] & 0x3f) << 6 | (c[2] & 0x3f);
        if (u < 0x800 || (u >= 0xd800 && u <= 0xdfff) || u == 0xfeff || u == 0xfffe) return -1;
        *p += 3;
    } else {
        return -1;
    }
    if (u < LETRAS) return (int)u;
    for (int i = 0; i < t->notras; i++)
        if (t->otra[i] == u) return LETRAS + i;
    if (t->notras == OTRAS_MAX) return -1;
    t->otra[t->notras] = (Uint16)u;
    return LETRAS + t->notras++;
}

// What SDL_ttf moves glyph b by when it follows glyph a.
static int Kerning(Tinta *t, int a, int b) {
    if (!t->kerning || t->letra[a].indice == 0 || t->letra[b].indice == 0) return 0;
    Uint8 &k = t->par[a][b];
    if (k != 0) return k - KERNING_CERO;
    int d = TTF_GetFontKerningSize(t->fuente, t->letra[a].indice, t->letra[b].indice);
    if (d > -KERNING_CERO && d < 256 - KERNING_CERO) k = (Uint8)(d + KERNING_CERO);
    return d;
}

static const Letra *TomaLetra(Tinta *t, int r) {
    Letra &l = t->letra[r];
    if (!l.sabida) {
        l.sabida = true;
        int miny = 0, maxy = 0;
        Uint16 u = Codigo(t, r);
        l.valida = TTF_GlyphMetrics(t->fuente, u, &l.minx, &l.maxx, &miny, &maxy, &l.avance) == 0;
        // The face's glyph index, which SDL_ttf gives as whether it has one.
        l.indice = TTF_GlyphIsProvided(t->fuente, u);
    }
    return l.valida ? &l : NULL;
}

const int CEROS_TEXTO_MAX = 256; // bytes of a text rendered whole whose zeros are crossed

// A short dash down the middle of each zero of texto (UTF-8) as rendered in
// s, so that 0 reads apart from D and O in any face at the bay's size; a
// zero too narrow to hold one is left as it is. A glyph kept is crossed as
// the text "0", the same dash as in any text.
static void CruzaCeros(SDL_Surface *s, TTF_Font *f, const char *texto) {
    int minx, maxx, miny, maxy, avance;
    if (s->format->BytesPerPixel != 1) return;
    if (TTF_GlyphMetrics(f, '0', &minx, &maxx, &miny, &maxy, &avance) != 0) return;
    if (SDL_LockSurface(s) != 0) return;
    Uint8 *px = (Uint8 *)s->pixels;
    auto Tinta = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < s->w && y < s->h && px[y * s->pitch + x] != 0;
    };
    char antes[CEROS_TEXTO_MAX];
    for (int i = 0; texto[i] != '\0' && i < CEROS_TEXTO_MAX - 1; i++) {
        if (texto[i] != '0') continue;
        memcpy(antes, texto, (size_t)i);
        antes[i] = '\0';
        int x0 = 0, h = 0;
        if (i > 0 && TTF_SizeUTF8(f, antes, &x0, &h) != 0) continue;
        // The zero's ink: its columns, and its rows in them.
        int l = s->w, r = -1, t = s->h, b = -1;
        for (int x = x0 + minx; x < x0 + maxx; x++)
            for (int y = 0; y < s->h; y++)
                if (Tinta(x, y)) {
                    l = x < l ? x : l;
                    r = x > r ? x : r;
                    t = y < t ? y : t;
                    b = y > b ? y : b;
                }
        if (r - l < 3 || b - t < 4) continue;
        int cx = (l + r) / 2, largo = (b - t + 1) / 3;
        int ya = t + (b - t + 1 - largo) / 2;
        bool cabe = true;
        for (int y = ya - 1; y <= ya + largo && cabe; y++)
            cabe = !Tinta(cx - 1, y) && !Tinta(cx, y) && !Tinta(cx + 1, y);
        if (!cabe) continue;
        for (int y = ya; y < ya + largo; y++)
            px[y * s->pitch + cx] = 1; // the face's colour in a Solid rendering
    }
    SDL_UnlockSurface(s);
}

static SDL_Surface *Dibujo(Tinta *t, int r) {
    Letra &l = t->letra[r];
    if (!l.hecha) {
        l.hecha = true;
        if (r < LETRAS) {
            char solo[2] = {(char)r, '\0'};
            l.s = TTF_RenderText_Solid(t->fuente, solo, t->color);
        } else {
            Uint16 u = Codigo(t, r);
            char solo[4] = {(char)(0xe0 | u >> 12), (char)(0x80 | (u >> 6 & 0x3f)),
                            (char)(0x80 | (u & 0x3f)), '\0'};
            if (u < 0x800) solo[0] = (char)(0xc0 | u >> 6), solo[1] = solo[2], solo[2] = '\0';
            l.s = TTF_RenderUTF8_Solid(t->fuente, solo, t->color);
        }
        l.tinta = SDL_Rect{0, 0, 0, 0};
        SDL_Surface *g = l.s;
        if (g != NULL && t->ceros && r == '0') CruzaCeros(g, t->fuente, "0");
        // Only the ink is drawn: a glyph's rendering is the face's whole
        // height and mostly blank.
        if (g != NULL && g->format->BytesPerPixel == 1 && !SDL_MUSTLOCK(g)) {
            int x0 = g->w, y0 = g->h, x1 = -1, y1 = -1;
            for (int y = 0; y < g->h; y++)
                for (int x = 0; x < g->w; x++)
                    if (((const Uint8 *)g->pixels)[y * g->pitch + x] != 0) {
                        if (x < x0) x0 = x;
                        if (x > x1) x1 = x;
                        if (y < y0) y0 = y;
                        y1 = y;
                    }
            if (x1 >= 0)
                l.tinta =
                    SDL_Rect{(Sint16)x0, (Sint16)y0, (Uint16)(x1 - x0 + 1), (Uint16)(y1 - y0 + 1)};
        } else if (g != NULL) {
            l.tinta = SDL_Rect{0, 0, (Uint16)g->w, (Uint16)g->h};
        }
    }
    return l.s;
}

// Where each glyph of a text stands, as SDL_ttf lays a text out: its origin
// from the left of the rendering. The first is where it stands alone.
static int Origen(const Letra *l) {
    return l->minx < 0 ? -l->minx : 0;
}

const int ANCHO_SIN_LETRA = -1; // a glyph has no metrics: SDL_ttf renders nothing
const int ANCHO_ENTERO = -2;    // a character the glyphs kept do not draw: rendered whole

// The text's rendering's width, as TTF_SizeText (TTF_SizeUTF8) sums it.
static int Ancho(Tinta *t, const unsigned char *texto, bool utf8) {
    int x = 0, minx = 0, maxx = 0, antes = -1;
    for (const unsigned char *p = texto; *p != '\0';) {
        int r = Ranura(t, &p, utf8);
        if (r < 0) return ANCHO_ENTERO;
        const Letra *l = TomaLetra(t, r);
        if (l == NULL) return ANCHO_SIN_LETRA;
        if (antes >= 0) x += Kerning(t, antes, r);
        if (x + l->minx < minx) minx = x + l->minx;
        int derecha = x + (l->avance > l->maxx ? l->avance : l->maxx);
        if (derecha > maxx) maxx = derecha;
        x += l->avance;
        antes = r;
    }
    return maxx - minx;
}

static int Mide(TTF_Font *f, const char *texto, bool utf8) {
    if (f == NULL || texto == NULL) return -1;
    // The metrics are the face's, whatever the colour: any of its entries
    // has them.
    Tinta *t = NULL;
    for (Tinta &e : tintas)
        if (EsTinta(e, f)) t = &e;
    if (t == NULL) t = BuscaTinta(f, textColor, false);
    int w = Ancho(t, (const unsigned char *)texto, utf8);
    if (w == ANCHO_ENTERO) {
        int h = 0;
        if (TTF_SizeUTF8(f, texto, &w, &h) != 0) w = -1;
    }
    return w < 0 ? -1 : w;
}

int MideTexto(TTF_Font *f, const char *texto) {
    return Mide(f, texto, false);
}

int MideTextoUTF8(TTF_Font *f, const char *texto) {
    return Mide(f, texto, true);
}

static SDL_Rect Corta(const SDL_Rect &a, const SDL_Rect &b) {
    int x0 = a.x > b.x ? a.x : b.x, y0 = a.y > b.y ? a.y : b.y;
    int x1 = a.x + a.w < b.x + b.w ? a.x + a.w : b.x + b.w;
    int y1 = a.y + a.h < b.y + b.h ? a.y + a.h : b.y + b.h;
    if (x1 <= x0 || y1 <= y0) return SDL_Rect{0, 0, 0, 0};
    return SDL_Rect{(Sint16)x0, (Sint16)y0, (Uint16)(x1 - x0), (Uint16)(y1 - y0)};
}

static SDL_Rect TextoEntero(TTF_Font *f, SDL_Color c, int x, int y, const char *texto,
                            const SDL_Rect *caja, bool utf8, bool ceros) {
    SDL_Surface *s = utf8 ? TTF_RenderUTF8_Solid(f, texto, c) : TTF_RenderText_Solid(f, texto, c);
    if (s == NULL) return SDL_Rect{0, 0, 0, 0};
    if (ceros && strchr(texto, '0') != NULL) CruzaCeros(s, f, texto);
    SDL_Rect corte = {(Sint16)x, (Sint16)y, (Uint16)s->w, (Uint16)s->h};
    if (caja != NULL) corte = Corta(corte, *caja);
    if (corte.w > 0) {
        SDL_Rect parte = {(Sint16)(corte.x - x), (Sint16)(corte.y - y), corte.w, corte.h};
        SDL_Rect d = corte;
        SDL_UpperBlit(s, &parte, screen, &d);
    }
    SDL_FreeSurface(s);
    return corte;
}

static SDL_Rect Escribe(TTF_Font *f, SDL_Color c, int x, int y, const char *texto,
                        const SDL_Rect *caja, bool utf8, bool ceros) {
    const SDL_Rect nada = {0, 0, 0, 0};
    if (screen == NULL || f == NULL || texto == NULL || texto[0] == '\0') return nada;
    // A bold, italic or outlined face lays its glyphs out otherwise: rendered whole.
    if (TTF_GetFontStyle(f) != TTF_STYLE_NORMAL || TTF_GetFontOutline(f) != 0)
        return TextoEntero(f, c, x, y, texto, caja, utf8, ceros);
    textosEscritos++;
    Tinta *t = BuscaTinta(f, c, ceros);
    const unsigned char *p = (const unsigned char *)texto;
    int ancho = Ancho(t, p, utf8);
    if (ancho == ANCHO_ENTERO) return TextoEntero(f, c, x, y, texto, caja, utf8, ceros);
    // SDL_ttf renders no text of width 0.
    if (ancho <= 0) return nada;
    SDL_Rect corte = {(Sint16)x, (Sint16)y, (Uint16)ancho, (Uint16)t->alto};
    if (caja != NULL) corte = Corta(corte, *caja);
    if (corte.w == 0) return nada;
    // Drawn straight into a surface of four bytes a pixel: the glyphs are
    // small, and a blit's own set-up costs as much as one's pixels.
    bool directo =
        screen->format->BytesPerPixel == 4 && !SDL_MUSTLOCK(screen) && screen->pixels != NULL;
    SDL_Rect dentro = directo ? Corta(corte, screen->clip_rect) : corte;
    Uint32 tinta = SDL_MapRGB(screen->format, c.r, c.g, c.b);
    // The glyphs overlap where the face says so; the colour key keeps what
    // one put down from the next's blank.
    int origen = 0, antes = -1;
    while (*p != '\0') {
        int r = Ranura(t, &p, utf8);
        const Letra *l = TomaLetra(t, r);
        if (antes < 0)
            origen = Origen(l);
        else
            origen += Kerning(t, antes, r);
        antes = r;
        SDL_Surface *g = Dibujo(t, r);
        if (g != NULL && l->tinta.w > 0) {
            int gx = x + origen - Origen(l);
            SDL_Rect donde = {(Sint16)(gx + l->tinta.x), (Sint16)(y + l->tinta.y), l->tinta.w,
                              l->tinta.h};
            SDL_Rect d = Corta(donde, dentro);
            if (d.w > 0 && directo && g->format->BytesPerPixel == 1 && !SDL_MUSTLOCK(g)) {
                // Index 0 is the rendering's colour key, every other its ink.
                for (int fy = d.y; fy < d.y + d.h; fy++) {
                    const Uint8 *de = (const Uint8 *)g->pixels + (fy - y) * g->pitch + (d.x - gx);
                    Uint32 *a = (Uint32 *)((Uint8 *)screen->pixels + fy * screen->pitch) + d.x;
                    for (int i = 0; i < d.w; i++)
                        if (de[i] != 0) a[i] = tinta;
                }
            } else if (d.w > 0) {
                SDL_Rect parte = {(Sint16)(d.x - gx), (Sint16)(d.y - y), d.w, d.h};
                SDL_UpperBlit(g, &parte, screen, &d);
            }
        }
        origen += l->avance;
    }
    return corte;
}

SDL_Rect EscribeTexto(TTF_Font *f, SDL_Color c, int x, int y, const char *texto,
                      const SDL_Rect *caja) {
    return Escribe(f, c, x, y, texto, caja, false, false);
}

SDL_Rect EscribeTextoUTF8(TTF_Font *f, SDL_Color c, int x, int y, const char *texto,
                          const SDL_Rect *caja, bool ceros) {
    return Escribe(f, c, x, y, texto, caja, true, ceros);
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
    nSucios = 0;
    if (screen == NULL) return 0;
    if (teselasComparadas) GuardaEnviado(screen);
    return SDL_Flip(screen);
}

// The parts of SDL2's SDL_Surface and SDL_PixelFormat that are read here, as
// SDL2 lays them out; its headers are no dependency of the build.
struct FormatoSdl2 {
    Uint32 format;
    void *palette;
    Uint8 BitsPerPixel;
    Uint8 BytesPerPixel;
    Uint8 padding[2];
    Uint32 Rmask, Gmask, Bmask, Amask;
};
struct SuperficieSdl2 {
    Uint32 flags;
    FormatoSdl2 *format;
    int w, h;
    int pitch;
    void *pixels;
};
struct RectSdl2 {
    int x, y, w, h;
};
// Where the SDL2 layer draws with its software renderer, the window's own
// surface (SDL_GetWindowSurface of the window SDL12COMPAT_GetWindow gives)
// is what its presents copy the frame into; SDL_UpdateWindowSurfaceRects
// then sends the rectangles given, and no more, to the X server.
static void *(*ventanaCompat)() = NULL;                           // SDL12COMPAT_GetWindow
static SuperficieSdl2 *(*superficieVentana)(void *) = NULL;       // SDL_GetWindowSurface
static int (*envioVentana)(void *, const RectSdl2 *, int) = NULL; // SDL_UpdateWindowSurfaceRects

static void BuscaVentana() {
    ventanaCompat = NULL;
    superficieVentana = NULL;
    envioVentana = NULL;
    // The user's own renderer (OpenGL, say) draws elsewhere.
    const char *r = getenv("SDL_RENDER_DRIVER");
    if (!EsCompat() || r == NULL || strcmp(r, "software") != 0) return;
    void *sdl2 = dlopen("libSDL2-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (sdl2 == NULL) return;
    ventanaCompat = (void *(*)())dlsym(RTLD_DEFAULT, "SDL12COMPAT_GetWindow");
    superficieVentana = (SuperficieSdl2 * (*)(void *)) dlsym(sdl2, "SDL_GetWindowSurface");
    envioVentana =
        (int (*)(void *, const RectSdl2 *, int))dlsym(sdl2, "SDL_UpdateWindowSurfaceRects");
    // Left loaded: the layer holds it open for as long as it is loaded.
    dlclose(sdl2);
    if (superficieVentana == NULL || envioVentana == NULL) ventanaCompat = NULL;
}

// The n rectangles of the screen copied into the SDL2 layer's window surface
// and sent from there; false, with nothing done, where that surface is not
// the screen's size and colour layout (a full screen the layer scales, a
// renderer of another kind), and the layer's own update is to be used.
static bool EnviaPorVentana(const SDL_Rect *r, int n) {
    if (ventanaCompat == NULL || screen == NULL || screen->pixels == NULL || SDL_MUSTLOCK(screen))
        return false;
    void *ventana = ventanaCompat();
    SuperficieSdl2 *v = ventana != NULL ? superficieVentana(ventana) : NULL;
    const SDL_PixelFormat *f = screen->format;
    if (v == NULL || v->pixels == NULL || v->format == NULL || v->w != screen->w ||
        v->h != screen->h || f->BytesPerPixel != 4 || v->format->BytesPerPixel != 4 ||
        v->format->Rmask != f->Rmask || v->format->Gmask != f->Gmask ||
        v->format->Bmask != f->Bmask)
        return false;
    // The layer's frame is opaque; so are the pixels put in its place.
    Uint32 opaco = v->format->Amask & ~(f->Rmask | f->Gmask | f->Bmask);
    static RectSdl2 enviados[CAMBIOS_MAX];
    int k = 0;
    for (int i = 0; i < n && k < CAMBIOS_MAX; i++) {
        SDL_Rect c = Corta(r[i], SDL_Rect{0, 0, (Uint16)screen->w, (Uint16)screen->h});
        if (c.w == 0) continue;
        for (int y = c.y; y < c.y + c.h; y++) {
            const Uint8 *de = (const Uint8 *)screen->pixels + y * screen->pitch + c.x * 4;
            Uint8 *a = (Uint8 *)v->pixels + y * v->pitch + c.x * 4;
            if (opaco == 0) {
                memcpy(a, de, (size_t)c.w * 4);
                continue;
            }
            // Two pixels at a time: a wide box's rows are most of an update.
            const Uint64 opacos = ((Uint64)opaco << 32) | opaco;
            int x = 0;
            for (; x + 2 <= c.w; x += 2) {
                Uint64 par;
                memcpy(&par, de + x * 4, sizeof par);
                par |= opacos;
                memcpy(a + x * 4, &par, sizeof par);
            }
            for (; x < c.w; x++)
                ((Uint32 *)a)[x] = ((const Uint32 *)de)[x] | opaco;
        }
        enviados[k++] = RectSdl2{c.x, c.y, c.w, c.h};
    }
    if (k < n) return false;
    return k == 0 || envioVentana(ventana, enviados, k) == 0;
}

void ActualizaCambios() {
    // Nothing painted, nothing to show: a present costs the whole frame.
    if (screen != NULL && nSucios > 0) {
        // Classic SDL sends each rectangle it is given through the X
        // connection, which to a display without shared memory is the cost
        // of the update: it is given only the squares whose pixels changed
        // (in a box, the glyphs that did). Through shared memory the
        // comparison would cost more than it saves. The SDL2 layer's own
        // update clears and copies the whole frame and sends all of it,
        // whatever it is given: the rectangles go through its window's
        // surface instead, where it has one.
        static SDL_Rect cambios[CAMBIOS_MAX];
        int m = -1;
        if (nSucios > SUCIOS_MAX) {
            if (teselasComparadas) GuardaEnviado(screen);
            SDL_UpdateRect(screen, 0, 0, 0, 0);
        } else if (teselasComparadas &&
                   (m = RecortaCambios(screen, sucios, nSucios, cambios, CAMBIOS_MAX)) >= 0) {
            if (m > 0 && !EnviaPorVentana(cambios, m)) SDL_UpdateRects(screen, m, cambios);
        } else if (!EnviaPorVentana(sucios, nSucios)) {
            SDL_UpdateRects(screen, nSucios, sucios);
        }
    }
    nSucios = 0;
}

void *BuscaX11() {
    return dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
}

// The parts of Xlib's XVisualInfo that are read here; Xlib is looked up at
// run time and its headers are no dependency of the build.
struct InfoVisual {
    void *visual;
    unsigned long visualid;
    int screen;
    int depth;
    int clase;
    unsigned long red_mask;
    unsigned long green_mask;
    unsigned long blue_mask;
    int colormap_size;
    int bits_per_rgb;
};
static const int X_TRUECOLOR = 4;
static const int VISUAL_NOMBRE_MAX = 24; // "0x" and a visual id in hex

bool EsCompat() {
    static const int COMPAT_DESDE = 50; // the SDL2 layer numbers its releases 1.2.50 on
    if (versionEnlazada == NULL) versionEnlazada = SDL_Linked_Version();
    return versionEnlazada != NULL && versionEnlazada->patch >= COMPAT_DESDE;
}

void EligeVisual() {
    // SDL keeps the panel in a texture of four bytes a pixel with alpha and
    // copies all of it into the window at every update: into a window of
    // depth 24 pixel by pixel, masking out the alpha (a quarter of a
    // millisecond a frame on this machine class), into one of depth 32 row
    // by row. The pixels it copies are opaque. The user's own choice wins.
    // Classic SDL 1.2 sends the rectangles it is given in the display's own
    // format and reads no such variable: for it the look-up would only cost
    // one more connection to the X server.
    if (!EsCompat()) return;
    if (getenv("SDL_VIDEO_X11_WINDOW_VISUALID") != NULL || getenv("SDL_VIDEO_X11_VISUALID") != NULL)
        return;
    char driver[DRIVER_NOMBRE_MAX];
    if (SDL_VideoDriverName(driver, sizeof driver) == NULL || strcmp(driver, "x11") != 0) return;
    void *x11 = BuscaX11();
    if (x11 == NULL) return;
    typedef void *(*Abre)(const char *);
    typedef int (*Cierra)(void *);
    typedef int (*Pantalla)(void *);
    typedef int (*Busca)(void *, int, int, int, InfoVisual *);
    Abre abre = (Abre)dlsym(x11, "XOpenDisplay");
    Cierra cierra = (Cierra)dlsym(x11, "XCloseDisplay");
    Pantalla pantalla = (Pantalla)dlsym(x11, "XDefaultScreen");
    Busca busca = (Busca)dlsym(x11, "XMatchVisualInfo");
    void *dpy = abre && cierra && pantalla && busca ? abre(NULL) : NULL;
    InfoVisual v = {};
    if (dpy != NULL && busca(dpy, pantalla(dpy), 32, X_TRUECOLOR, &v) != 0 &&
        v.red_mask == 0xff0000 && v.green_mask == 0xff00 && v.blue_mask == 0xff) {
        char id[VISUAL_NOMBRE_MAX];
        snprintf(id, sizeof id, "0x%lx", v.visualid);
        setenv("SDL_VIDEO_X11_WINDOW_VISUALID", id, 0);
    }
    if (dpy != NULL) cierra(dpy);
    dlclose(x11);
}

// The parts of SDL 1.2's SDL_SysWMinfo that are read here, as both libraries
// lay it out on X; its header would bring Xlib's into the build.
struct InfoVentana {
    SDL_version version;
    int subsystem; // SDL_SYSWM_X11, the only kind on X
    void *display; // where events come
    unsigned long window;
    void (*lock_func)(void);
    void (*unlock_func)(void);
    unsigned long fswindow;
    unsigned long wmwindow;
    void *gfxdisplay; // where drawing goes
};
extern "C" int SDL_GetWMInfo(InfoVentana *info);

// Whether the X display takes images through shared memory, as classic SDL
// decides it: a local display (named ":N" or "unix:N") with MIT-SHM.
static bool Compartida(void *x11, void *dpy) {
    typedef char *(*Nombre)(void *);
    typedef int (*Extension)(void *, const char *, int *, int *, int *);
    Nombre nombre = (Nombre)dlsym(x11, "XDisplayString");
    Extension extension = (Extension)dlsym(x11, "XQueryExtension");
    if (nombre == NULL || extension == NULL) return false;
    const char *n = nombre(dpy);
    if (n == NULL || (strncmp(n, ":", 1) != 0 && strncmp(n, "unix:", 5) != 0)) return false;
    int codigo = 0, evento = 0, error = 0;
    return extension(dpy, "MIT-SHM", &codigo, &evento, &error) != 0;
}

void HallaConexion() {
    conexionPantalla = -1;
    pantallaX = pantallaGrafica = NULL;
    teselasComparadas = false;
    ventanaCompat = NULL;
    char driver[DRIVER_NOMBRE_MAX];
    if (SDL_VideoDriverName(driver, sizeof driver) == NULL || strcmp(driver, "x11") != 0) return;
    void *x11 = BuscaX11();
    if (x11 == NULL) return;
    FuncionX numero = (FuncionX)dlsym(x11, "XConnectionNumber");
    xEnColaModo = (int (*)(void *, int))dlsym(x11, "XEventsQueued");
    xVacia = (FuncionX)dlsym(x11, "XFlush");
    InfoVentana info = {};
    SDL_VERSION(&info.version);
    bool hay = numero != NULL && xEnColaModo != NULL && xVacia != NULL &&
               SDL_GetWMInfo(&info) == 1 && info.display != NULL;
    if (hay) {
        pantallaX = info.display;
        pantallaGrafica = info.gfxdisplay != info.display ? info.gfxdisplay : NULL;
        conexionPantalla = numero(pantallaX);
        void *dibujo = pantallaGrafica != NULL ? pantallaGrafica : pantallaX;
        BuscaVentana();
        teselasComparadas = (!EsCompat() || ventanaCompat != NULL) && !Compartida(x11, dibujo);
    }
    // Left loaded: SDL holds it open for as long as the display is up.
    dlclose(x11);
}

void OlvidaConexion() {
    conexionPantalla = -1;
    teselasComparadas = false;
    ventanaCompat = NULL;
    pantallaX = pantallaGrafica = NULL;
}

bool PreparaEspera() {
    SDL_Event e;
    if (SDL_PeepEvents(&e, 1, SDL_PEEKEVENT, SDL_ALLEVENTS) > 0) return true;
    // Once SDL is down (clean_up) the display and libX11 may be gone.
    if (conexionPantalla < 0 || pantallaX == NULL) return false;
    xVacia(pantallaX);
    if (pantallaGrafica != NULL) xVacia(pantallaGrafica);
    return xEnColaModo(pantallaX, X_QUEUED_ALREADY) > 0;
}

void FijaPantalla(SDL_Surface *s) {
    screen = s;
}

void ReiniciaPantalla() {
    OlvidaConexion();
    screen = NULL;
    background = NULL;
    dots = NULL;
    font = NULL;
    fuenteChica = NULL;
    OlvidaLetras();
    textosEscritos = 0;
    nSucios = 0;
    suciosDesde = 0;
    teselasComparadas = false;
    enviadoValido = false;
}
