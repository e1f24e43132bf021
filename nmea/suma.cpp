#include "nmea.h"

#include <string.h>

// Apart from fix processing, so a tool that checks sentences links this
// alone, without the panel and SDL that fix processing draws with.

static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int CompruebaSuma(const char *linea, size_t largo) {
    largo = strnlen(linea, largo);
    const char *estrella = (const char *)memchr(linea, '*', largo);
    if (estrella == NULL) return SUMA_AUSENTE;
    size_t fin = (size_t)(estrella - linea);
    if (largo != fin + 3) return SUMA_MAL;
    unsigned char suma = 0;
    for (size_t i = 1; i < fin; i++)
        suma ^= (unsigned char)linea[i];
    if (Hex(estrella[1]) != (suma >> 4) || Hex(estrella[2]) != (suma & 0x0f)) return SUMA_MAL;
    return SUMA_BIEN;
}
