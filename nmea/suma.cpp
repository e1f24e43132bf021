/*
 * Checks a sentence's XOR checksum, splits text into fixed-width slots and masks unprintable
 * bytes, keeping no state between calls.
 */
#include "suma.h"

#include <string.h>

static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

unsigned char SumaXor(const char *texto, size_t largo) {
    unsigned char suma = 0;
    for (size_t i = 0; i < largo; i++)
        suma ^= (unsigned char)texto[i];
    return suma;
}

int CompruebaSuma(const char *linea, size_t largo) {
    largo = strnlen(linea, largo);
    const char *estrella = (const char *)memchr(linea, '*', largo);
    if (estrella == NULL) return SUMA_AUSENTE;
    size_t fin = (size_t)(estrella - linea);
    // Exactly two characters must follow the '*': a trailing CR or LF gives SUMA_MAL.
    if (largo != fin + 3) return SUMA_MAL;
    // With the '*' first, fin - 1 would wrap to a huge length.
    unsigned char suma = fin > 0 ? SumaXor(linea + 1, fin - 1) : 0;
    // Hex gives -1 for a non-digit, which equals no nibble, so it fails here.
    if (Hex(estrella[1]) != (suma >> 4) || Hex(estrella[2]) != (suma & 0x0f)) return SUMA_MAL;
    return SUMA_BIEN;
}

int ParteCampos(const char *texto, size_t largo, char sep, char *campos, int n, int ancho,
                bool *cortado) {
    int k = 0;
    int j = 0;
    *cortado = false;
    for (size_t i = 0; i < largo; i++) {
        char *campo = campos + (size_t)k * (size_t)ancho;
        if (texto[i] == sep) {
            campo[j] = '\0';
            j = 0;
            // With n = 2, "a,b," returns 3 at its second comma, both slots ended.
            if (++k == n) return n + 1; // the rest of the text has no slot
            continue;
        }
        // The last byte is the zero's: ancho 16 keeps 15 characters.
        if (j < ancho - 1)
            campo[j++] = texto[i];
        else
            *cortado = true;
    }
    campos[(size_t)k * (size_t)ancho + j] = '\0';
    return k + 1;
}

size_t EnmascaraTexto(const char *texto, size_t largo, char *destino, size_t capacidad) {
    if (capacidad == 0) return 0;
    size_t n = 0;
    // Stopping at n + 1 < capacidad leaves room for the zero.
    for (; n < largo && n + 1 < capacidad && texto[n] != '\0'; n++)
        destino[n] = (texto[n] >= ' ' && texto[n] <= '~') ? texto[n] : '?';
    destino[n] = '\0';
    return n;
}
