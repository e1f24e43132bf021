// Network sources: a port name that is gpsd's address, a TCP server's or a
// UDP port to listen on. Their bytes go through the same drain and line
// assembler as a serial port's; only the open differs.
#pragma once

#include <sys/socket.h>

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
// A TCP or gpsd peer that stops answering (a Wi-Fi drop, a NAT that forgot
// the connection, a multiplexer's power cut) sends no FIN or RST: keepalive
// probes find it. After this many seconds of silence the first probe goes
// out, then one every interval; when none is answered the connection is
// lost, RED_VIVO_MS after the last byte. A live peer with nothing to send
// (gpsd without a receiver) answers them and is kept.
const int RED_VIVO_INACTIVO_S = 5;
const int RED_VIVO_INTERVALO_S = 2;
const int RED_VIVO_SONDEOS = 3;
const unsigned RED_VIVO_MS = (RED_VIVO_INACTIVO_S + RED_VIVO_SONDEOS * RED_VIVO_INTERVALO_S) * 1000;
// UDP: each sender's unfinished line is held apart from every other's.
const int UDP_REMITENTES_MAX = 16; // senders held at once; a new one takes the longest quiet
const int UDP_PARCIAL_MAX = 100; // longest unfinished line held: what a line of the assembler holds
const Uint32 UDP_PARCIAL_MS = 1000; // ... and how long it waits for its sender's next datagram
// Sent to gpsd once connected: its NMEA sentences as they arrive.
const char GPSD_WATCH[] = "?WATCH={\"enable\":true,\"nmea\":true}\n";

// A network port name taken apart.
struct DireccionRed {
    int tipo;                        // RED_* above
    char host[RED_HOST_MAX];         // without brackets; empty for every local address (udp only)
    char servicio[RED_SERVICIO_MAX]; // port number, 1 to 65535
};

// A UDP sender and the line its last datagram left unfinished.
struct Remitente {
    struct sockaddr_storage direccion; // its address and port
    socklen_t largo;                   // of direccion; 0 for a free slot
    char parcial[UDP_PARCIAL_MAX];     // the unfinished line
    int n;                             // its bytes; 0 when none is held
    Uint32 ultimo;                     // tick (RelojTicks) of its last datagram
    bool cerrada; // that datagram's last line was ended by its checksum, not by CR LF
};

extern int tipoRed; // what the port name in use is, RED_SERIE for a serial port
extern Remitente remitentes[UDP_REMITENTES_MAX]; // the UDP senders heard from since the bind

// After snprintf wrote a reason line of `escritos` characters into linea
// (capacidad bytes): a cut line still ends in its line end.
void CierraMotivo(char *linea, int capacidad, int escritos);

// Milliseconds of the monotonic clock: the time limits of one step or one
// drain, which no test's clock may stretch. In 64 bits: seconds times 1000
// overflow a 32-bit long after 24.8 days of uptime.
int64_t Milisegundos();

// Takes a port name apart; the result is also in d->tipo.
int AnalizaRed(const char *nombre, DireccionRed *d);
// AnalizaRed of the port name in use: tipoRed is then what it is.
int FijaTipoRed(const char *nombre, DireccionRed *d);

// One step of opening the network source `nombre`, never longer than
// RED_PASO_MS. Returns the connected (or, for udp, bound) non-blocking
// descriptor; RED_EN_CURSO while the name is being resolved or the
// connect is under way (call again next cycle); or RED_FALLO with the
// reason line in `motivo`.
const int RED_EN_CURSO = -2;
const int RED_FALLO = -1;
int AbreRed(const char *nombre, char *motivo, int capacidad);
// Reads the datagrams waiting on a UDP source and gives their bytes as lines:
// each ended by a line feed, a sender's unfinished line kept for its next
// datagram. Returns the bytes put in `destino`, or -1 with errno (EAGAIN
// when no datagram gave a whole line).
int LeeDatagramas(int fd, unsigned char *destino, int capacidad);
// "Connection to NAME lost: reason", for a network source whose read failed.
void MotivoPerdida(const char *nombre, int error, char *motivo, int capacidad);
// A line from a tcp:// source; the first one may show that gpsd is there.
void NotaLineaRed(const char *linea);
bool RedEnCurso();  // an attempt is under way: the next step should not wait for the retry interval
void AbandonaRed(); // drop an attempt under way (shutdown)
