/*
 * Empties a sky record, padding included, so whole-record comparisons hold.
 */
#include "satelites.h"

#include <string.h>

void VaciaBahia(Bahia *b) {
    memset(b, 0, sizeof *b);
    b->modo = MODO_NINGUNO;
    b->velocidad = -1;
    b->rumbo = -1;
    b->calidad = -1;
}
