// Arbitrary text, cut into lines, through the sky's parsing and the building
// of what the bay shows, with a clock that runs on by each line's first byte
// so the silence clear and the sets' ages are reached too.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cielo.h"
#include "reloj.h"

static uint32_t reloj = 0;
static uint32_t Reloj() {
    return reloj;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    RelojTicks = Reloj;
    char linea[CIELO_LINEA_MAX + 8];
    size_t i = 0;
    while (i < size) {
        size_t n = 0;
        // Lines longer than the buffer are cut: the sky must take any length.
        while (i < size && data[i] != '\n' && n < sizeof linea - 1)
            linea[n++] = (char)data[i++];
        linea[n] = '\0';
        if (i < size && data[i] == '\n') i++;
        reloj += n > 0 ? (uint32_t)(unsigned char)linea[0] * 40u : 1u;
        // A GGA reaches the sky read, as the dispatcher hands it on.
        if (n > 6 && memcmp(linea + 3, "GGA", 3) == 0) {
            LecturaFijo fijo;
            int resultado = LeeFijo(linea, n, &fijo);
            TomaCalidad(&fijo, resultado, reloj);
        } else {
            LeeCielo(linea, reloj);
        }
        RepasaCielo();
    }
    return 0;
}
