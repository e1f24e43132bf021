// The reading of a GGA sentence, alone: whatever the bytes, it stays inside
// them and says one of its three answers.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "fijo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LecturaFijo f;
    int kind = LeeFijo((const char *)data, size, &f);
    if (kind != FIJO_NINGUNO && kind != FIJO_DADO && kind != FIJO_DANADO) abort();
    if (kind == FIJO_DADO && (!f.conPosicion || f.calidad < 1 || f.calidad > 9)) abort();
    return 0;
}
