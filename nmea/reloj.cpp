#include "reloj.h"

#include <time.h>

uint32_t (*RelojTicks)() = TicksArranque;

static int64_t origen = -1; // Milisegundos at the first tick read

int64_t Milisegundos() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

uint32_t TicksArranque() {
    int64_t ahora = Milisegundos();
    if (origen < 0) origen = ahora;
    // Past 2^32 ms the count wraps, as every tick count does.
    return (uint32_t)(ahora - origen);
}

void ReiniciaReloj() {
    RelojTicks = TicksArranque;
}
