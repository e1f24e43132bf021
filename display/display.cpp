#include "display.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static Uint32 (*const *relojSucios)() = NULL; // where the tick source of suciosDesde is read

void EnlazaReloj(Uint32 (*const *reloj)()) {
    relojSucios = reloj;
}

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
    if (nSucios == 0) suciosDesde = relojSucios != NULL ? (*relojSucios)() : SDL_GetTicks();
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
    if (!EsCompat()) GuardaEnviado(screen);
    return SDL_Flip(screen);
}

void ActualizaCambios() {
    // Nothing painted, nothing to show: a present costs the whole frame.
    if (screen != NULL && nSucios > 0) {
        // Classic SDL sends each rectangle it is given through the X
        // connection, which to a remote display is the cost of the update:
        // it is given only the squares whose pixels changed (in a box, the
        // glyphs that did). SDL2 copies the whole frame whatever it is given.
        static SDL_Rect cambios[CAMBIOS_MAX];
        int m = -1;
        if (nSucios > SUCIOS_MAX) {
            if (!EsCompat()) GuardaEnviado(screen);
            SDL_UpdateRect(screen, 0, 0, 0, 0);
        } else if (!EsCompat() &&
                   (m = RecortaCambios(screen, sucios, nSucios, cambios, CAMBIOS_MAX)) >= 0) {
            if (m > 0) SDL_UpdateRects(screen, m, cambios);
        } else {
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
    char driver[16];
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

void HallaConexion() {
    conexionPantalla = -1;
    pantallaX = pantallaGrafica = NULL;
    char driver[16];
    if (SDL_VideoDriverName(driver, sizeof driver) == NULL || strcmp(driver, "x11") != 0) return;
    void *x11 = BuscaX11();
    if (x11 == NULL) return;
    FuncionX numero = (FuncionX)dlsym(x11, "XConnectionNumber");
    xEnColaModo = (int (*)(void *, int))dlsym(x11, "XEventsQueued");
    xVacia = (FuncionX)dlsym(x11, "XFlush");
    // Left loaded: SDL holds it open for as long as the display is up.
    dlclose(x11);
    InfoVentana info = {};
    SDL_VERSION(&info.version);
    if (numero == NULL || xEnColaModo == NULL || xVacia == NULL || SDL_GetWMInfo(&info) != 1 ||
        info.display == NULL)
        return;
    pantallaX = info.display;
    pantallaGrafica = info.gfxdisplay != info.display ? info.gfxdisplay : NULL;
    conexionPantalla = numero(pantallaX);
}

void OlvidaConexion() {
    conexionPantalla = -1;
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
