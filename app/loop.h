// Main loop: the sequence before it, its cycles, and the keyboard, mouse and
// quit events. Each step is a function of its own so a test can drive it.
#pragma once

#include <stdint.h>

#include "SDL.h"

const Uint32 CICLO_MS = 100; // longest wait between cycles where the display gives no descriptor
const Uint32 REPASO_MS =
    250; // after events, SDL's delayed handling of them (focus) is looked at again
const Uint32 ARRANQUE_MS = 1500;  // pause before the first cycle
const Uint32 PAUSA_PASO_MS = 10;  // step of that pause, between looks for a request to end
const Uint32 ACTUALIZA_PAUSA = 3; // after a display update, wait this many times its length
const Uint32 ACTUALIZA_ESPERA_MAX_MS = 300; // longest a painted change waits for its epoch's end
// Kept from reading longer than this (a wait that overran its deadline, a
// cycle held up), the monitor missed what the receiver sent meanwhile: what
// the source holds then is a backlog, shown but never logged (AnotaPausa).
const Uint32 PAUSA_MS = 3000;

extern SDL_Event event; // the event being handled
// Sets the video mode for the f and m keys: SDL_SetVideoMode, or a test's
// that refuses a mode the display at hand would grant.
extern SDL_Surface *(*PonModo)(int width, int height, int bpp, Uint32 flags);

// The sequence just before the loop, its pause answering the window as the
// loop does: SIGUE (with quit set when the end was asked for), or a status.
int PreBucle(bool *quit, int *pressed);
int AtiendeEventos(bool *quit, int *pressed); // drain the event queue once: SIGUE or a status
// The cycle's bay step: the port's reason (motivoBahia) shown in it, the
// sky's own step (RepasaCielo), and the bay painted when what it is to show
// changed.
void PintaCielo();
int CorreCiclo(bool *quit, int *pressed); // one cycle: SIGUE or an exit status
// The wait at the top of each cycle: until bytes come on the port, input on
// the display's connection, or the nearest deadline. Returns the milliseconds
// it was allowed to take, PLAZO_NINGUNO for as long as needed.
Uint32 EsperaCiclo();
// The module as the program starts: no events pending a second look, no
// update held back, the video mode set by SDL_SetVideoMode. Tests that drive
// the loop in process call it between cases.
void ReiniciaBucle();
