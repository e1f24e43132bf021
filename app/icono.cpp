#include "icono.h"

#include "icono_datos.h"

const int ICONO_BYTES = 4;             // RGBA
const unsigned char ICONO_OPACO = 128; // alpha from which a pixel is in the mask

static_assert(sizeof ICONO_RGBA == ICONO_LADO * ICONO_LADO * ICONO_BYTES,
              "the drawn icon is not ICONO_LADO pixels a side");

// Kept for the whole run: SDL may hold on to the surface it was given.
SDL_Surface *icono = NULL;
Uint8 iconoMascara[ICONO_LADO * ICONO_LADO / 8];

void PonIcono() {
    if (icono == NULL) {
        // The bytes are R, G, B, A in memory whatever the byte order.
        bool lil = SDL_BYTEORDER == SDL_LIL_ENDIAN;
        icono = SDL_CreateRGBSurfaceFrom(
            (void *)ICONO_RGBA, ICONO_LADO, ICONO_LADO, ICONO_BYTES * 8, ICONO_LADO * ICONO_BYTES,
            lil ? 0x000000ffu : 0xff000000u, lil ? 0x0000ff00u : 0x00ff0000u,
            lil ? 0x00ff0000u : 0x0000ff00u, lil ? 0xff000000u : 0x000000ffu);
        if (icono == NULL) return; // a window without its icon is still the monitor
        // Classic SDL 1.2 shows no alpha: the mask cuts the rounded corners.
        for (int i = 0; i < ICONO_LADO * ICONO_LADO; i++)
            if (ICONO_RGBA[i * ICONO_BYTES + 3] >= ICONO_OPACO)
                iconoMascara[i / 8] |= (Uint8)(0x80 >> (i % 8));
    }
    SDL_WM_SetIcon(icono, iconoMascara);
}
