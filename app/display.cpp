#include "display.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char MODEMDEVICEdefault[] = "COM4";
const char *MODEMDEVICE = MODEMDEVICEdefault;
SDL_Surface *screen = NULL;
SDL_Surface *background = NULL;
SDL_Surface *dots = NULL;
TTF_Font *font = NULL;
TTF_Font *fuenteChica = NULL;
SDL_Color textColor = {25, 25, 25, 0};

void apply_surface(int x, int y, SDL_Surface *source, SDL_Surface *destination) {
    apply_surfaceB(x, y, source, destination, NULL);
}

void apply_surfaceB(int x, int y, SDL_Surface *source, SDL_Surface *destination, SDL_Rect *clip) {
    if (source == NULL || destination == NULL) return;
    SDL_Rect offset = {(Sint16)x, (Sint16)y, 0, 0};
    SDL_UpperBlit(source, clip, destination, &offset);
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
    void *x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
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
