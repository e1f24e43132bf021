#include "loop.h"

#include <stdio.h>

#include "app.h"
#include "consola.h"
#include "cielo.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "serial.h"

SDL_Event event;
Mix_Chunk *sonido = NULL;
SDL_Surface *(*PonModo)(int, int, int, Uint32) = SDL_SetVideoMode;

int PreBucle(bool *quit, int *pressed) {
    printf("MODO WINDOWS\n");
    PurgaSerie();
    // In short steps, each answering the window as the loop does, so that
    // Escape, the close control or a signal is not kept waiting.
    Uint32 inicio = SDL_GetTicks();
    while (!*quit && SDL_GetTicks() - inicio < ARRANQUE_MS) {
        int estado = Eventos(quit, pressed);
        if (estado != SIGUE) return estado;
        if (!*quit) SDL_Delay(PAUSA_PASO_MS);
    }
    if (*quit) return SIGUE;
    // No audio device is ever opened and nothing loads the chunk, so this
    // request fails quietly; a null chunk is the one SDL_mixer takes safely.
    Mix_PlayChannelTimed(-1, sonido, 0, -1);
    ContadorI = 0;
    almacen = true;
    return SIGUE;
}

// Sets the video mode again; when that gives no surface, falls back to a
// window, and while neither can be had nothing is painted.
static void CambiaModo(Uint32 flags) {
    screen = PonModo(SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_BPP, flags);
    if (screen == NULL && flags != 0) {
        fprintf(stderr, "Cannot switch to full screen: %s; back in a window\n", SDL_GetError());
        screen = PonModo(SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_BPP, 0);
    }
    if (screen == NULL) NoHayModo("; nothing is shown until f or m sets a mode");
    if (screen != NULL) RepintarPantalla();
}

int Eventos(bool *quit, int *pressed) {
    while (SDL_PollEvent(&event)) {
        Uint8 *keystates = SDL_GetKeyState(NULL);
        if (keystates[SDLK_ESCAPE]) *quit = true;
        if (event.type == SDL_QUIT) *quit = true;
        if (event.type == SDL_KEYDOWN) {
            // A quick tap is pressed and released within one pump, so the key
            // state alone would miss it.
            if (event.key.keysym.sym == SDLK_ESCAPE) *quit = true;
            if (event.key.keysym.sym == SDLK_f) CambiaModo(SDL_FULLSCREEN);
            if (event.key.keysym.sym == SDLK_m) CambiaModo(0);
        }
        // Uncovered, mapped again or moved back on screen: the surface still
        // holds the panel, it only has to be shown. A silent receiver would
        // otherwise leave the window black or showing what covered it.
        if (event.type == SDL_VIDEOEXPOSE) ActualizaPantalla();
        if (event.type == SDL_MOUSEBUTTONDOWN) {
            *pressed = DetecBotones(event.button.x, event.button.y);
            if (*pressed == BOTON_EXIT) {
                Apagado();
                return 0;
            }
            if (*pressed != -1) {
                printf("%s\n", VARI);
                PaintBoton(*pressed, 1);
            }
            if (ActualizaPantalla() == -1) return NoSeMuestra();
        }
        if (event.type == SDL_MOUSEBUTTONUP) {
            if (*pressed != -1) {
                PaintBotones();
                PaintLuces();
                *pressed = -1;
            }
            if (ActualizaPantalla() == -1) return NoSeMuestra();
        }
    }
    if (finPedido) *quit = true;
    return SIGUE;
}

// Over a slow display link one update of the frame can take a second, and
// the port is not read meanwhile. The next update waits ACTUALIZA_PAUSA times
// as long as the last one took, so the display has at most a share of the
// loop's time and the drain runs in between; on a local display that wait is
// a few milliseconds, well inside one cycle.
// A drain that ran to its time limit left the receiver still sending: the
// rest of its epoch comes next cycle, and one update then shows the whole
// epoch instead of two halves, unless what is painted has waited too long.
static Uint32 actualizaLibre = 0; // tick before which no update is made
static void Actualiza(bool sigueLlegando) {
    if (NSucios == 0) return;
    Uint32 t0 = SDL_GetTicks();
    if (sigueLlegando && t0 - SuciosDesde < ACTUALIZA_ESPERA_MAX_MS) return;
    if ((Sint32)(t0 - actualizaLibre) < 0) return;
    ActualizaCambios();
    Uint32 d = SDL_GetTicks() - t0;
    actualizaLibre = t0 + d + ACTUALIZA_PAUSA * d;
}

int Ciclo(bool *quit, int *pressed) {
    PausaCiclo(CICLO_MS);
    VigilaPuerto();
    DrenaSerie();
    CaducaGps();
    CompruebaAlmacen();
    CieloCiclo();
    // One update for everything the drain's lines and the bay painted, and
    // none when nothing changed.
    Actualiza(DrenajeCortado);
    return Eventos(quit, pressed);
}
