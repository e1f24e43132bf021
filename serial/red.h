// Network sources: a port name that is gpsd's address, a TCP server's or a
// UDP port to listen on. Their bytes go through the same drain and line
// assembler as a serial port's; only the open differs.
#pragma once

#include "SDL.h"

// What a port name is.
const int RED_SERIE = 0; // no network name: a serial port
const int RED_GPSD = 1;  // gpsd://HOST[:PORT], asked for its NMEA stream
const int RED_TCP = 2;   // tcp://HOST:PORT, raw NMEA
const int RED_UDP = 3;   // udp://[ADDRESS]:PORT, datagrams of raw NMEA
const int RED_MALA = -1; // one of those schemes, but no address that can be used

const int RED_HOST_MAX = 256;        // a host name or address literal, its zero end included
const int RED_SERVICIO_MAX = 6;      // a port number as text, its zero end included
const char GPSD_SERVICIO[] = "2947"; // gpsd's own port
const Uint32 RED_PASO_MS = 100;      // longest one attempt may hold a cycle
const Uint32 RED_ESPERA_MS = 5000;   // a resolution or connect still going after this has failed
const int RED_MOTIVO_MAX = 2 * RED_HOST_MAX + 512; // room for one reason line
// Sent to gpsd once connected: its NMEA sentences as they arrive.
const char GPSD_WATCH[] = "?WATCH={\"enable\":true,\"nmea\":true}\n";

// A network port name taken apart.
struct DireccionRed {
    int tipo;                        // RED_* above
    char host[RED_HOST_MAX];         // without brackets; empty for every local address (udp only)
    char servicio[RED_SERVICIO_MAX]; // port number, 1 to 65535
};

extern int TipoRed; // what the port name in use is, RED_SERIE for a serial port

// Takes a port name apart; the result is also in d->tipo.
int AnalizaRed(const char *nombre, DireccionRed *d);

// One step of opening the network source `nombre`, never longer than
// RED_PASO_MS. Returns the connected (or, for udp, bound) non-blocking
// descriptor; RED_EN_CURSO while the name is being resolved or the
// connect is under way (call again next cycle); or RED_FALLO with the
// reason line in `motivo`.
const int RED_EN_CURSO = -2;
const int RED_FALLO = -1;
int AbreRed(const char *nombre, char *motivo, int capacidad);
bool RedEnCurso();  // an attempt is under way: the next step should not wait for the retry interval
void AbandonaRed(); // drop an attempt under way (shutdown)
