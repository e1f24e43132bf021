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
int conexionPantalla = -1;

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
    void *x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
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

bool PreparaEspera() {
    SDL_Event e;
    if (SDL_PeepEvents(&e, 1, SDL_PEEKEVENT, SDL_ALLEVENTS) > 0) return true;
    // Once SDL is down (clean_up) the display and libX11 may be gone.
    if (conexionPantalla < 0 || pantallaX == NULL) return false;
    xVacia(pantallaX);
    if (pantallaGrafica != NULL) xVacia(pantallaGrafica);
    return xEnColaModo(pantallaX, X_QUEUED_ALREADY) > 0;
}
