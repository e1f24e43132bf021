// The NMEA checksum, apart from fix processing: a tool that writes or checks
// sentences (the simulator) builds suma.cpp alone, without the panel and SDL.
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
