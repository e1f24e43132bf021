#include "display.h"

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
