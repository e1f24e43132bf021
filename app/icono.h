// The window's icon: the desktop entry's, built into the program.
#pragma once

#include "SDL.h"

const int ICONO_LADO = 48; // pixels a side, as mkassets --icon-c draws it

extern SDL_Surface *icono; // over the built-in pixels; NULL before the first use
extern Uint8
    iconoMascara[ICONO_LADO * ICONO_LADO / 8]; // its opaque pixels, one bit each, rows from the top

void PonIcono(); // gives the window its icon; before the video mode is set
