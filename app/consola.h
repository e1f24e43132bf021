// The console and the process's signals: standard streams that can neither
// block the monitor nor kill it, the requests to end from outside, and a
// shutdown that cannot hang.
#pragma once

#include <signal.h>

// The process's exit statuses besides 0.
const int ESTADO_ARRANQUE =
    1; // no SDL, no video mode, no line speed, an image or the X display lost
const int ESTADO_RECURSOS = 2; // an asset other than the images (the font) cannot be loaded
const int ESTADO_PANTALLA = 3; // a display update failed

const int FIN_MAX_MS = 800;             // longest the process lives once its end is under way
const int FIN_PANTALLA_GRACIA_MS = 100; // the writer's time to finish once the display is lost
const int CONSOLA_BUFFER = 1024;        // line buffer of the console's output stream

extern volatile sig_atomic_t finPedido; // SIGTERM or SIGINT arrived

void PreparaConsola();      // descriptors 0-2 taken, SIGPIPE ignored, streams that never block
void InstalaSenales();      // SIGTERM and SIGINT ask for the end; SIGALRM is the watchdog
void VigilaFin(int estado); // from now on the process ends within FIN_MAX_MS, with estado
void SueltaFin();           // the clean-up finished: the rest of the exit is not cut short
void VigilaPantalla();      // a lost X display ends the process with status 1
