// Arbitrary byte streams through the line assembler and on into fix
// processing, with the store flag set so records are formed too.
#include <stddef.h>
#include <stdint.h>

#include "log.h"
#include "panel.h"
#include "reparto.h"
#include "serial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        IniLuces();
        Inientradas();
        entregaLinea = ReparteLinea;
        ready = true;
    }
    ContadorI = 0;
    descartando = false;
    for (size_t i = 0; i < size; i++) {
        almacen = (data[i] & 1) != 0;
        EntraByte(data[i]);
    }
    return 0;
}
