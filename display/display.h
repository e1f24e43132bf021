// The display objects every painter draws with, the blit helpers, and the
// rectangles painted since the last update. Start-up (app) fills the objects;
// the painters only read them.
#pragma once

#include "SDL.h"
#include "SDL_ttf.h"

const int SCREEN_WIDTH = 640; // video mode, pixels
const int SCREEN_HEIGHT = 480;
const int SCREEN_BPP = 32; // bits per pixel

const int SUCIOS_MAX = 32; // changed rectangles kept between two updates

extern SDL_Surface *screen;         // display surface; NULL while none could be set
extern SDL_Surface *background;     // navpix2.jpg in display format
extern SDL_Surface *dots;           // the sprite sheet in display format
extern TTF_Font *font;              // seta.ttf at 20 points, never closed
extern TTF_Font *fuenteChica;       // seta.ttf at 9 points, the bay's numbers; never closed
extern SDL_Color textColor;         // colour of every text drawn
extern SDL_Rect Sucios[SUCIOS_MAX]; // screen rectangles painted since the last update
extern int NSucios;                 // how many; past SUCIOS_MAX when they did not fit
extern Uint32 SuciosDesde;          // tick at which the first of them was noted

void apply_surface(int x, int y, SDL_Surface *source, SDL_Surface *destination);
void apply_surfaceB(int x, int y, SDL_Surface *source, SDL_Surface *destination, SDL_Rect *clip);
// libX11 when SDL's X11 driver loaded it, else NULL; dlclose it after use.
// Looked up at run time, Xlib and its headers are no dependency of the build.
void *BuscaX11();
// On X, an opaque 32-bit window visual for the video mode to come, when the display has one.
void EligeVisual();

// Notes a rectangle painted for the next update, cut to the screen.
void MarcaSucio(int x, int y, int w, int h);
// Fills r, cut to the surface's clip rectangle, as SDL_FillRect does; r is left as it was.
void Rellena(SDL_Surface *s, const SDL_Rect *r, Uint32 color);

// SDL_Flip of the screen; 0 without doing anything while there is no screen.
int ActualizaPantalla();
// Shows only the rectangles painted since the last update: the cheap update
// that follows every received line.
void ActualizaCambios();
