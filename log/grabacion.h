// Recording: every byte the receiver's source delivers, appended as it came
// to the file KESTREL_RECORD names, for a replay or any other NMEA tool.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include "SDL.h"

const char GRABACION_VARIABLE[] = "KESTREL_RECORD"; // names the recording; unset or empty: none
const int GRABACION_NOMBRE_MAX = PATH_MAX;          // room for its name, the zero end included
const int GRABACION_BUFFER_MAX =
    65536; // a drain's bytes for one write; holds a read's whole datagram
const Uint32 GRABACION_SYNC_MS = 1000;  // written bytes reach the disk within this
const off_t GRABACION_LINEA_MAX = 1024; // past this without a line end it is no text
// After a failure, writing must work this long before it is said to work
// again: a full disk takes a few bytes into its last page now and then, and
// the console would say so at each of them.
const Uint32 GRABACION_CALMA_MS = 10000;

extern int ficheroGrabacion;      // the recording's descriptor; -1 while none is open
extern bool grabacionActiva;      // this run records: KESTREL_RECORD named a file
extern bool grabacionFallando;    // a failure was said; writing has not worked long enough since
extern bool grabacionSana;        // ... writing has worked since grabacionSanaDesde
extern Uint32 grabacionSanaDesde; // tick of the first write that worked after it
extern unsigned long grabacionLineasPerdidas; // lines left out since the failure was said
extern bool grabacionTuberia; // the recording is a pipe or a socket: what went in cannot be cut
extern bool grabacionLineaAbierta; // ... and holds the start of a line whose end it has not had
extern char grabacionNombre[GRABACION_NOMBRE_MAX]; // the name as given
extern unsigned char
    grabacionEntrada[GRABACION_BUFFER_MAX]; // the loop's: bytes of this drain, not yet handed over
extern int grabacionEntradaN;               // ... how many
extern Uint32
    grabacionDejadosDesde; // the loop's: tick of the last piece the writer's full queue left out
// Once the writer runs (escritor.h), the file and everything below are its own.
extern bool grabacionViva; // the writer writes: no refusal of a new file under the name since
extern unsigned char
    grabacionBuffer[GRABACION_BUFFER_MAX]; // bytes taken from the queue, not yet written
extern int grabacionN;                     // bytes held in grabacionBuffer
extern off_t grabacionFinLinea;            // file offset just past the last whole line on the disk
extern bool grabacionSaltando;    // bytes were lost mid-line: the rest of that line is left out
extern off_t grabacionSaltados;   // bytes left out so far of that line
extern bool grabacionDebeSync;    // written bytes still wait for fdatasync
extern Uint32 grabacionSyncDesde; // tick of the first of them: GRABACION_SYNC_MS on, on the disk

// Starts recording to `nombre` (NULL or empty: no recording); a file that
// cannot be opened is reported and tried again at each write. A terminal or
// another device, the port (`puerto`, the device path of a serial port, or
// NULL), the fix log, or a file another monitor records to is refused with
// a console line, and nothing is recorded.
void AbreGrabacion(const char *nombre, const char *puerto = NULL);
void GrabaBytes(const unsigned char *bytes, int n); // bytes as the source gave them
// End of a drain: its bytes handed to the writer as one piece (and, with no
// writer running, written, and synced when due). A piece the writer's full
// queue cannot take is left out whole, and the console told once.
void VuelcaGrabacion();
void EntregaGrabacion(); // the drain's bytes held so far handed to the writer
// Milliseconds until the writer has a sync to do, 0 when it is due,
// PLAZO_NINGUNO when nothing waits for one.
Uint32 GrabacionEsperaMs();
// The writer's: the oldest piece of the queue written with one write
// (false when none waits), and the sync when due, or at once (ya).
bool TrabajaGrabacion();
void SincronizaGrabacion(bool ya);
// Hands over what is left, and with no writer running writes and syncs it,
// and closes; a writer left running at the exit keeps the file.
void CierraGrabacion();
