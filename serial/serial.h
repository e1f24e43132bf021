// The source: the receiver's serial port (POSIX termios), or a TCP, UDP or
// gpsd source (red.h), and the line assembler that turns its bytes into
// lines for fix processing.
#pragma once

#include <limits.h>
#include <signal.h>
#include <stdint.h>

#include "SDL.h"
#include "epoca.h"
#include "puerto.h"

const int PUERTO_NOMBRE_MAX =
    PATH_MAX;                    // room for the device path a name maps to, its zero end included
const int PUERTO_COM_CIFRAS = 9; // most digits a COMn name may have
const int PUERTO_MOTIVO_MAX = 2 * PATH_MAX + 256; // room for one reason line, both names in it
const Uint32 PUERTO_REINTENTO_MS = 1000; // a missing or failed port is tried again this often
// What RutaPuerto made of a name.
const int RUTA_OK = 0;             // a device path, whole
const int RUTA_NO_COM = 1;         // COM and digits, but no serial port's number: it names nothing
const int RUTA_LARGA = 2;          // longer than any path the system takes
const int LECTURA_ESPERA_MS = 52;  // a one-byte read gives up after this silence
const int DRENAJE_MAX_MS = 100;    // longest one cycle's drain may run
const int BINPUT_MAX = 101;        // receive buffer, bytes
const int ADELANTO_MAX = 65536;    // bytes taken from the driver by one read: whole UDP datagrams
const int RAFAGA_US = 24000;       // a burst's bytes gather this long before a read: a sentence
const int RAFAGA_SIGUE_US = 52000; // ... and each later read of it: the silence, which it then is
const int RAFAGA_BYTES = 48;       // ... unless at least this many are waiting already
const int HOLGURA_US = 1000;       // a gather timed to the rest of an epoch waits this much more
const int BITS_BYTE = 10;          // 8N1 on the line: a start bit, 8 data bits, a stop bit
const int MOTIVO_BAHIA_MAX = 48;   // room for the short reason the bay shows, its zero end included
const unsigned PTY_MAYOR = 136;    // first device major of the pseudo-terminals' serial ends
const unsigned PTY_MAYORES = 8;    // how many majors they have
const unsigned PTY_MENORES = 256;  // pseudo-terminals under each of those majors
const unsigned PTMX_MAYOR = 5;     // the device number of /dev/ptmx, every pty's master end
const unsigned PTMX_MENOR = 2;
const int PROC_FDINFO_MAX = 512;   // the head of /proc/PID/fdinfo/N read: its tty-index line
const int PROC_RUTA_MAX = 64;      // "/proc/PID/fd/N", "/proc/PID/fdinfo/N", "/proc/PID/comm"
const int PROCESO_NOMBRE_MAX = 32; // a process's name as /proc gives it, its zero end included
const int CONSEJO_PALABRAS_MAX =
    96;                    // room for the terminal hint's own words, beside two process names
const int ENLACES_MAX = 8; // links of a chain compared to tell a link made anew

extern unsigned char Binput[BINPUT_MAX]; // bytes of the line being received
extern int ContadorI;                    // bytes held in Binput
extern unsigned char Binput2[1];         // one-byte read buffer
extern bool descartando;                 // an over-long line is being skipped to its end
// Takes each complete line, its line end cut: the program's dispatcher
// (ReparteLinea), linked at start-up; while none is, lines are only counted.
extern void (*entregaLinea)(const char *linea);
extern unsigned long lineasEntregadas; // lines handed on since start-up
extern bool drenajeCortado;            // the last drain ended at its time limit, bytes still coming
// The line being handed on holds bytes of the backlog: what the source held
// when the monitor went on after not reading (AnotaPausa, SIGCONT), read at
// the first read after that and at each one that finds more still waiting.
extern bool lineaRetrasada;
extern volatile sig_atomic_t reanudado; // SIGCONT came since the last read: the process was stopped
extern bool epocaCerrada;               // the last drain ended with the line that ends an epoch
extern Epoca epocaFuente;               // what the source has shown of where its epochs end
extern int largoEpoca;                  // bytes of the source's last whole epoch; 0 while unknown
// Why there is no port, in short for the bay ("no such port", "busy", ...);
// empty while the port is open.
extern char motivoBahia[MOTIVO_BAHIA_MAX];
extern unsigned long intentosPuerto; // attempts to open the port that came to an end

// Device path for a port name: "COMn" (n from 1) is /dev/ttyS(n-1); anything
// else is a path used as given. Returns RUTA_OK, or why there is no path.
int RutaPuerto(const char *nombre, char *ruta, int capacidad);

// What ReadSerie gives besides a count of bytes.
const int LECTURA_FALLO = -1;    // the read failed: the port is lost
const int LECTURA_SILENCIO = -2; // nothing came within LECTURA_ESPERA_MS

// Open and configure MODEMDEVICE at start-up; always 0, as it always was:
// start-up goes on whatever it gave.
int Inirs232();
int AbrePuerto();          // one attempt to open and configure MODEMDEVICE: 1 open, 0 not
void VigilaPuerto();       // each cycle: while there is no port, try it again now and then
bool PuertoReintentable(); // the name may yet open: no other kind of file stands there
// The bytes read (>0), LECTURA_SILENCIO or LECTURA_FALLO.
int ReadSerie(int handle, unsigned char *buffer, int count);
// One write to the port. The monitor only listens, so nothing calls it; it is
// kept as the write half of the port's interface, with its console line.
void WriteSerie(int handle, const unsigned char *buffer, int count);
void PurgaSerie();  // discard both queues
void CierraSerie(); // close at shutdown, the modes put back and the exclusive mode cleared first
// The module as the program starts: the source closed (CierraSerie) and
// the network's state too (ReiniciaRed), the name "COM4", the line
// assembler empty, no reason said; the taker of its
// lines stays as linked. Tests that drive the module in process
// call it between cases.
void ReiniciaSerie();
// Puts back the modes the port had when it was opened and clears the
// exclusive mode this program set, without closing: safe in a signal
// handler, for an exit that cannot wait for the clean-up.
void SueltaExclusivo();

void EnlazaLineas(void (*toma)(const char *linea)); // who takes each line from now on
void EmpiezaLinea(); // the bytes of a line gathered so far dropped: the next byte starts one
void EntraByte(unsigned char b); // one received byte into the line assembler
bool QuedanBytes();              // bytes already taken from the port wait to be handed out
// What the cycle's wait saw on the port: silent, the next read does not wait for bytes again.
void AnotaSilencio(bool silencio);
// The monitor was held up for a while: what the source holds now was sent
// meanwhile, and the lines of the next read's bytes are the backlog
// (lineaRetrasada). Nothing waiting, no backlog.
void AnotaPausa();
// From now on SIGCONT (the end of a stop, SIGSTOP or Ctrl+Z) makes the bytes
// of the next read the backlog, whether the stop fell in the cycle's wait or
// in a drain's.
void VigilaReanudacion();
// Milliseconds until the next try of a missing port; PLAZO_NINGUNO while none is due.
Uint32 FaltaReintento();
// Read the port until the line that ends the receiver's epoch (epocaFuente)
// is whole, or, where that is not known, until the port falls silent.
void DrenaSerie();
