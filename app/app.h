// Application core: display start-up, assets, and the entry function's start-up and shutdown.
#pragma once

#include "SDL.h"
#include "SDL_ttf.h"
#include "display.h"

const char CAPTION[] = "Veziviv ov IZA";
const char FONDO_FICHERO[] = "navpix2.jpg";   // background
const char SPRITES_FICHERO[] = "navpix1.png"; // sprite sheet
const char FUENTE_FICHERO[] = "seta.ttf";     // the one font
const int FUENTE_PUNTOS = 20;
const int FUENTE_CHICA_PUNTOS =
    12;               // the bay's texts: the smallest size whose S and 5, 8 and B differ
const int SIGUE = -1; // result of a step after which the program goes on
// The writer's time to finish at the end: Escape, the close control and
// EXIT end the process within 0.3 s, a signal within 1 s (the watchdog's
// FIN_MAX_MS), whatever the disk does.
const Uint32 FIN_TECLA_GRACIA_MS = 100;
const Uint32 FIN_SENAL_GRACIA_MS = 500;

int init();
int load_files();
SDL_Surface *load_image(const char *filename);
void clean_up();
// One line on standard error: the video mode cannot be set, with SDL's
// reason and then `despues` (what follows from it, or "").
void NoHayModo(const char *despues);
int NoSeMuestra(); // a display update failed: one line with SDL's reason; ESTADO_PANTALLA

// The entry function's start-up to the first display update: SIGUE, or the
// exit status of a failure.
int Arranque(int argc, char *argv[]);
void Apagado(); // shutdown of the normal end
