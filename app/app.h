// Application core: the display objects, display start-up, assets, blitting,
// and the entry function's start-up and shutdown.
#pragma once

#include "SDL.h"
#include "SDL_ttf.h"

const int SCREEN_WIDTH = 640;  // video mode, pixels
const int SCREEN_HEIGHT = 480;
const int SCREEN_BPP = 32;     // bits per pixel
const char CAPTION[] = "Veziviv ov IZA";
const char FONDO_FICHERO[] = "navpix2.jpg";   // background
const char SPRITES_FICHERO[] = "navpix1.png"; // sprite sheet
const char FUENTE_FICHERO[] = "seta.ttf";     // the one font
const int FUENTE_PUNTOS = 20;
const int SIGUE = -1; // result of a step after which the program goes on

extern const char MODEMDEVICEdefault[]; // "COM4", never written
extern const char *MODEMDEVICE;         // the port name in use for the whole run
extern SDL_Surface *screen;             // display surface; NULL while none could be set
extern SDL_Surface *background;         // navpix2.jpg in display format
extern SDL_Surface *dots;               // the sprite sheet in display format
extern TTF_Font *font;                  // seta.ttf at 20 points, never closed
extern SDL_Color textColor;             // colour of every text drawn

int init();
int load_files();
SDL_Surface *load_image(const char *filename);
void apply_surface(int x, int y, SDL_Surface *source, SDL_Surface *destination);
void apply_surfaceB(int x, int y, SDL_Surface *source, SDL_Surface *destination, SDL_Rect *clip);
void clean_up();

// The entry function's start-up to the first display update: SIGUE, or the
// exit status of a failure.
int Arranque(int argc, char *argv[]);
void Apagado(); // shutdown of the normal end
