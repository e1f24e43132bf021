// Kestrel: a monitor and fix logger for a GPS receiver on a serial port.
#include "app.h"
#include "loop.h"

int main(int argc, char *argv[]) {
    int status = Arranque(argc, argv);
    if (status != SIGUE) return status;
    PreBucle();
    bool quit = false;
    int pressed = 0;
    while (!quit) {
        status = Ciclo(&quit, &pressed);
        if (status != SIGUE) return status;
    }
    Apagado();
    return 0;
}
