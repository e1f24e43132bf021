#include "app.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SDL_image.h"
#include "consola.h"
#include "escritor.h"
#include "grabacion.h"
#include "icono.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "bahia.h"
#include "baudios.h"
#include "red.h"
#include "reparto.h"
#include "serial.h"

// A display to show the panel on: a driver chosen outright, or an X or
// Wayland session. Without one SDL would fall back to an off-screen driver
// and the monitor would run invisibly, for good.
static bool HayPantalla() {
    static const char *const variables[] = {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"};
    for (const char *v : variables) {
        const char *valor = getenv(v);
        if (valor != NULL && valor[0] != '\0') return true;
    }
    return false;
}

int init() {
    EnlazaPuerto(&MODEMDEVICE);
    // SDL 1.2 over SDL2 would draw the window through OpenGL, which on a
    // desktop without a GPU means Mesa's software rasteriser: five times the
    // CPU and a hundred megabytes more for the same 640 x 480 panel. The
    // user's own settings win.
    setenv("SDL_RENDER_DRIVER", "software", 0);
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 0);
    // Only the video subsystem is ever used. The timer subsystem of classic
    // SDL 1.2 runs a thread that wakes every millisecond, SDL2's joystick
    // subsystem polls its device monitors on every event pump, and the
    // monitor plays no sound. The tick count and SDL_Delay work without any
    // of them.
    if (SDL_Init(SDL_INIT_VIDEO) == -1) {
        fprintf(stderr, "Cannot start SDL: %s\n", SDL_GetError());
        return 0;
    }
    if (!HayPantalla()) {
        // As a video mode that cannot be set.
        fprintf(stderr,
                "No display to show the panel on: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
        return 0;
    }
    EligeVisual();
    PonIcono();
    FijaPantalla(SDL_SetVideoMode(SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_BPP, 0));
    if (screen == NULL) {
        NoHayModo("");
        return 0;
    }
    VigilaPantalla();
    HallaConexion();
    if (TTF_Init() == -1) {
        printf("TTF_Init: %s\n", SDL_GetError());
        return 0;
    }
    SDL_WM_SetCaption(CAPTION, NULL);
    AbreRegistro();
    // From here on the log and the recording are written off the loop, the
    // header too: a slow disk holds up neither the start nor the end.
    ArrancaEscritor();
    CabeceraRegistro();
    return 1;
}

SDL_Surface *load_image(const char *filename) {
    SDL_Surface *loaded = IMG_Load(filename);
    if (loaded == NULL) {
        printf("Error al cargar %s\n", filename);
        fprintf(stderr, "Cannot load %s: %s\n", filename, IMG_GetError());
        exit(ESTADO_ARRANQUE);
    }
    SDL_Surface *optimized = SDL_DisplayFormat(loaded);
    SDL_FreeSurface(loaded);
    if (optimized != NULL)
        SDL_SetColorKey(optimized, SDL_SRCCOLORKEY, SDL_MapRGB(optimized->format, 0, 255, 255));
    else
        fprintf(stderr, "Cannot convert %s for the display: %s\n", filename, SDL_GetError());
    return optimized;
}

int load_files() {
    background = load_image(FONDO_FICHERO);
    if (background == NULL) return 0;
    // The background is the bottom layer: nothing lies under it to show
    // through, and a keyed blit tests every pixel, which for the bay's and the
    // cells' repaints costs more than the rest of an epoch's drawing.
    SDL_SetColorKey(background, 0, 0);
    dots = load_image(SPRITES_FICHERO);
    if (dots == NULL) return 0;
    font = TTF_OpenFont(FUENTE_FICHERO, FUENTE_PUNTOS);
    if (font == NULL) {
        printf("Error cargando Font\n");
        fprintf(stderr, "Cannot open the font %s: %s\n", FUENTE_FICHERO, TTF_GetError());
        return 0;
    }
    // The same file opened a moment ago; should it fail now, the bay goes
    // without its numbers rather than the program without its panel.
    fuenteChica = TTF_OpenFont(FUENTE_FICHERO, FUENTE_CHICA_PUNTOS);
    return 1;
}

void NoHayModo(const char *despues) {
    fprintf(stderr, "Cannot set the video mode %dx%dx%d: %s%s\n", SCREEN_WIDTH, SCREEN_HEIGHT,
            SCREEN_BPP, SDL_GetError(), despues);
}

int NoSeMuestra() {
    fprintf(stderr, "Cannot show the panel: %s\n", SDL_GetError());
    return ESTADO_PANTALLA;
}

void clean_up() {
    SDL_FreeSurface(background);
    SDL_FreeSurface(dots);
    background = NULL;
    dots = NULL;
    OlvidaNumeros();
    OlvidaLetras();
    OlvidaConexion();
    SDL_Quit();
    FijaPantalla(NULL);
}

void Apagado() {
    // A clean-up that cannot finish (a display that died) must not hold the exit.
    VigilaFin(0);
    // The writer finishes while the display goes down; what a stuck disk
    // keeps it from is counted, not waited for.
    EntregaGrabacion();
    PideFinEscritor(finPedido ? FIN_SENAL_GRACIA_MS : FIN_TECLA_GRACIA_MS);
    clean_up();
    CierraSerie();
    TerminaEscritor(0);
    CierraGrabacion();
    CierraRegistro();
    // What is left of the exit (the sanitizers' leak check included) may
    // take its time.
    SueltaFin();
}

static const char USO[] =
    "Usage: kestrel [PORT]\n"
    "       kestrel --help | --version\n"
    "Shows the fixes of the GPS receiver on PORT and logs them to gpsreg.txt in the\n"
    "working folder, which must hold navpix2.jpg, navpix1.png and seta.ttf.\n"
    "PORT is a serial device (/dev/ttyUSB0, COMn for /dev/ttyS(n-1); COM4 when\n"
    "absent) or gpsd://HOST[:PORT], tcp://HOST:PORT, udp://[ADDRESS]:PORT.\n"
    "Escape, the window's close box or EXIT end it. See kestrel(1).\n";

// --help and --version, answered without starting anything; SIGUE for any
// other argument, which names the port.
static int Opcion(const char *arg) {
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
        fputs(USO, stdout);
        return 0;
    }
    if (strcmp(arg, "--version") == 0) {
        printf("kestrel %s\n", KESTREL_VERSION);
        return 0;
    }
    return SIGUE;
}

int Arranque(int argc, char *argv[]) {
    if (argc == 2 && Opcion(argv[1]) != SIGUE) return 0;
    // SDL goes down on every way out of the process, exit(1) included; so
    // does the port, opened below: every way out after it, a failed start-up
    // among them, clears its exclusive mark and closes it, or every ordinary
    // user would find it busy. The handlers run last registered first.
    static bool registrado = false;
    if (!registrado) registrado = atexit(SDL_Quit) == 0 && atexit(CierraSerie) == 0;
    printf("%s\n", argc > 0 ? argv[0] : "");
    if (argc == 2) {
        printf("%s\n", argv[1]);
        MODEMDEVICE = argv[1];
    } else {
        MODEMDEVICE = MODEMDEVICEdefault;
    }
    printf("Monitorizar GPS %s\n", MODEMDEVICE);
    if (!IniBaudios()) return ESTADO_ARRANQUE;
    // The recording must not be the port itself, under whatever name.
    static char rutaPuerto[PUERTO_NOMBRE_MAX];
    DireccionRed red;
    bool serie = AnalizaRed(MODEMDEVICE, &red) == RED_SERIE &&
                 RutaPuerto(MODEMDEVICE, rutaPuerto, sizeof rutaPuerto) == RUTA_OK;
    AbreGrabacion(getenv(GRABACION_VARIABLE), serie ? rutaPuerto : NULL);
    EnlazaLineas(ReparteLinea);
    Inirs232();
    IniTalkers();
    Inibotones();
    IniLuces();
    Inientradas();
    Initextos();
    if (!init()) return ESTADO_ARRANQUE;
    if (!load_files()) return ESTADO_RECURSOS;
    RepintarPantalla();
    if (SDL_Flip(screen) == -1) return NoSeMuestra();
    return SIGUE;
}
