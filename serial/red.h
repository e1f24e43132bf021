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
const int RED_UDP = 3;   // udp://[ADDRESS]:PORT[@INTERFACE], datagrams of raw NMEA
const int RED_MALA = -1; // one of those schemes, but no address that can be used

const int RED_HOST_MAX = 256;        // a host name or address literal, its zero end included
const int RED_SERVICIO_MAX = 6;      // a port number as text, its zero end included
const int RED_INTERFAZ_MAX = 46;     // an interface's name or address, its zero end included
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
const int UDP_REMITENTES_MAX = 16; // senders with an unfinished line held at once
// Longest line held, its line end left out: what a line of the assembler holds.
const int UDP_PARCIAL_MAX = 100;
const Uint32 UDP_PARCIAL_MS = 1000;  // ... and how long it waits for its sender's next datagram
const int UDP_DATAGRAMA_MAX = 65536; // room for the largest datagram, read whole
// The receive queue holds a second of the fastest source: a bridge sending a
// datagram every 2 ms. A small datagram costs the queue far more than its
// bytes (832 on loopback, up to 2 KB from a network card).
const int UDP_FUENTE_DPS = 500;
const int UDP_DATAGRAMA_COSTE = 2048;
const int UDP_COLA_BYTES = UDP_FUENTE_DPS * UDP_DATAGRAMA_COSTE;
// Sent to gpsd once connected: its NMEA sentences as they arrive.
const char GPSD_WATCH[] = "?WATCH={\"enable\":true,\"nmea\":true}\n";
const int GPSD_INICIO_MAX = 40; // the start of each line from gpsd looked at: its JSON class
// JSON reports of fixes (TPV) or satellites (SKY) with no NMEA sentence
// before them: two epochs or more, this gpsd sends no NMEA on the watch.
const int GPSD_INFORMES_SIN_NMEA = 3;

// A network port name taken apart.
struct DireccionRed {
    int tipo;                        // RED_* above
    char host[RED_HOST_MAX];         // without brackets; empty for every local address (udp only)
    char servicio[RED_SERVICIO_MAX]; // port number, 1 to 65535
    // The interface (name or address) a multicast group is joined on; empty:
    // the one of the route to the group (udp only)
    char interfaz[RED_INTERFAZ_MAX];
};

// A UDP sender whose last datagram left a line unfinished, and that line.
struct Remitente {
    struct sockaddr_storage direccion; // its address and port
    socklen_t largo;                   // of direccion; 0 for a free slot
    char parcial[UDP_PARCIAL_MAX];     // the unfinished line, from its '$' or '!'
    int n;                             // its bytes; 0 when none is held
    Uint32 ultimo;                     // tick (RelojTicks) of its last datagram
    Uint32 turno;                      // datagrams taken in before its last one: its place in line
};

extern int tipoRed; // what the port name in use is, RED_SERIE for a serial port
extern Remitente remitentes[UDP_REMITENTES_MAX]; // the UDP senders with an unfinished line

// After snprintf wrote a reason line of `escritos` characters into linea
// (capacidad bytes): a cut line still ends in its line end.
void CierraMotivo(char *linea, int capacidad, int escritos);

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
// Reads every datagram waiting on a UDP source (as many as `destino` has
// room for) and gives their sentences as lines: each from its '$' or '!' to
// its line end (LF, CR) or its right checksum, ended by a line feed; a
// sender's unfinished line is kept for its next datagram. Returns the bytes
// put in `destino`, or -1 with errno (EAGAIN when no datagram gave a whole
// line).
int LeeDatagramas(int fd, unsigned char *destino, int capacidad);
// "Connection to NAME lost: reason", for a network source whose read failed;
// error 0: "Connection to NAME closed by the peer", for one that ended.
void MotivoPerdida(const char *nombre, int error, char *motivo, int capacidad);
// Bytes read from a gpsd:// source: says once a connection what gpsd
// reports when no sentence can come (no receiver attached, no NMEA sent).
void NotaBytesGpsd(const unsigned char *bytes, int n);
// A line from a tcp:// source; the first one may show that gpsd is there.
void NotaLineaRed(const char *linea);
bool RedEnCurso();  // an attempt is under way: the next step should not wait for the retry interval
void AbandonaRed(); // drop an attempt under way (shutdown)
// The module as the program starts: no attempt under way (AbandonaRed), a
// serial source, no sender heard and no hint said. A look-up still running
// keeps its request, as AbandonaRed leaves it. ReiniciaSerie calls it.
void ReiniciaRed();
