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

// Text from the wire made printable before it reaches a terminal, a panel or
// a log: each of the first largo bytes of texto (it ends at a zero) outside
// ' ' to '~' becomes '?', so no byte of it can steer a terminal (ESC, BEL)
// or pass for a line end. Into destino, of capacidad bytes, ended by its
// zero and cut to fit; texto and destino may be the same buffer. Returns the
// characters written.
size_t EnmascaraTexto(const char *texto, size_t largo, char *destino, size_t capacidad);
