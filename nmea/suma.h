// The text of a sentence: its checksum and its fields, apart from fix
// processing, so a tool that writes or checks sentences (the simulator)
// builds suma.cpp alone, without the panel and SDL.
#pragma once

#include <stddef.h>

// What a sentence's checksum says of it (CompruebaSuma).
enum { SUMA_AUSENTE, SUMA_BIEN, SUMA_MAL };

// The XOR of largo characters of texto: the checksum of what they hold.
unsigned char SumaXor(const char *texto, size_t largo);

// SUMA_AUSENTE when linea has no '*'; SUMA_BIEN when the line ends in "*HH"
// after its first '*', HH (either case) being the XOR of every character
// between the leading '$' (or '!') and that '*'; SUMA_MAL otherwise. At most
// largo characters are read.
int CompruebaSuma(const char *linea, size_t largo);

// The one field splitter: largo characters of texto, split at sep, into the
// n slots of ancho bytes each that start at campos, each field ended by its
// zero. A field longer than ancho - 1 keeps its first characters and sets
// *cortado. Returns the number of fields; n + 1 when there are more than n,
// the first n of them in the slots.
int ParteCampos(const char *texto, size_t largo, char sep, char *campos, int n, int ancho,
                bool *cortado);
