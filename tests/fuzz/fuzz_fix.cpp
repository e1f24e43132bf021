// Fix processing of whatever the work buffer holds: the input fills it from
// position 0, the bytes behind it are those an earlier input left.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "reparto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        IniLuces();
        Inientradas();
        // Every talker, so a GGA of any of them reaches the fix branch.
        setenv("KESTREL_TALKERS", "*", 1);
        IniTalkers();
        ready = true;
    }
    size_t n = size < (size_t)VARI_MAX ? size : (size_t)VARI_MAX;
    memcpy(VARI, data, n);
    if (n < (size_t)VARI_MAX) VARI[n] = '\0';
    PideRegistro();
    ReparteLinea(VARI);
    return 0;
}
