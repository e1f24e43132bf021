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
SDL_Rect Sucios[SUCIOS_MAX];
int NSucios = 0;
Uint32 SuciosDesde = 0;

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

int ActualizaPantalla() {
    NSucios = 0;
    return screen != NULL ? SDL_Flip(screen) : 0;
}

void ActualizaCambios() {
    // Nothing painted, nothing to show: a present costs the whole frame.
    if (screen != NULL && NSucios > 0) {
        if (NSucios > SUCIOS_MAX)
            SDL_UpdateRect(screen, 0, 0, 0, 0);
        else
            SDL_UpdateRects(screen, NSucios, Sucios);
    }
    NSucios = 0;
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

void EligeVisual() {
    // SDL keeps the panel in a texture of four bytes a pixel with alpha and
    // copies all of it into the window at every update: into a window of
    // depth 24 pixel by pixel, masking out the alpha (a quarter of a
    // millisecond a frame on this machine class), into one of depth 32 row
    // by row. The pixels it copies are opaque. The user's own choice wins.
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
