// Kestrel: a monitor and fix logger for a GPS receiver on a serial port or
// on the network (TCP, UDP, gpsd).
#include "app.h"
#include "consola.h"
#include "loop.h"

int main(int argc, char *argv[]) {
    PreparaConsola();
    InstalaSenales();
    int status = Arranque(argc, argv);
    if (status != SIGUE) return status;
    bool quit = false;
    int pressed = 0;
    // A request to end in the pause skips the loop.
    status = PreBucle(&quit, &pressed);
    if (status != SIGUE) return status;
    while (!quit) {
        status = CorreCiclo(&quit, &pressed);
        if (status != SIGUE) return status;
    }
    Apagado();
    return 0;
}
