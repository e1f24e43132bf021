// The display objects every painter draws with, and the two blit helpers.
// Start-up (app) fills them; the panel and the serial link only read them.
#pragma once

#include "SDL.h"
#include "SDL_ttf.h"

const int SCREEN_WIDTH = 640; // video mode, pixels
const int SCREEN_HEIGHT = 480;
const int SCREEN_BPP = 32; // bits per pixel

extern const char MODEMDEVICEdefault[]; // "COM4", never written
extern const char *MODEMDEVICE;         // the port name in use for the whole run
extern SDL_Surface *screen;             // display surface; NULL while none could be set
extern SDL_Surface *background;         // navpix2.jpg in display format
extern SDL_Surface *dots;               // the sprite sheet in display format
extern TTF_Font *font;                  // seta.ttf at 20 points, never closed
extern TTF_Font *fuenteChica;           // seta.ttf at 9 points, the bay's numbers; never closed
extern SDL_Color textColor;             // colour of every text drawn

void apply_surface(int x, int y, SDL_Surface *source, SDL_Surface *destination);
void apply_surfaceB(int x, int y, SDL_Surface *source, SDL_Surface *destination, SDL_Rect *clip);
extern int conexionPantalla; // the X connection's descriptor; -1 when the driver gives none

// SDL 1.2 as a layer over SDL2 (1.2.50 and later), not the classic library.
bool EsCompat();
// On X, an opaque 32-bit window visual for the video mode to come, when the
// display has one; only the SDL2 layer takes it.
void EligeVisual();
// After a video mode is set: the X connection the display's events come on.
void HallaConexion();
// Before the cycle sleeps on conexionPantalla: sends what Xlib holds back and
// says whether events already wait in SDL's or Xlib's queue, which no
// descriptor would announce.
bool PreparaEspera();
