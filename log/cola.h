// The writer's queue: what the loop hands the writer to put on the disk
// (whole records of the log, with their header when one is due, and the
// recording's bytes), and what the writer has to say on the console, which
// only the loop prints. Fixed capacity, no allocation. The loop never waits
// for the writer: the one lock is held by either side only for a memcpy.
#pragma once

#include <limits.h>
#include <pthread.h>
#include <sys/types.h>

// An hour of records at the store interval: a disk stuck that long loses
// the newest records, and says so.
const int COLA_REGISTROS_MAX = 720;
// The recording's bytes waiting for the disk: at a receiver's 38400 baud,
// four minutes of them; sixteen of a drain's fullest buffer.
const int COLA_GRABACION_MAX = 1 << 20;
const int COLA_TROZO_MAX = 65536; // the longest piece: grabacion.h's GRABACION_BUFFER_MAX
// Flags of a piece of the recording: bytes were left out just before it,
// and they ended inside a line.
const int COLA_PERDIDA = 1;
const int COLA_PERDIDA_ABIERTA = 2;
const int COLA_AVISOS_MAX = 16;            // console lines waiting for the loop
const int COLA_AVISO_MAX = PATH_MAX + 256; // room for one, a file name in it
const int AYUDANTE_MIRA_MS = 100;          // it looks this often whether the process is gone
const int AYUDANTE_CIERRA_MAX = 256;       // descriptors closed at an end that leaves it the files
const int COLA_CABECERA_MAX = 96;          // an entry's header: log.h's CABECERA_MAX
const int COLA_LINEA_MAX = 256;            // an entry's record: log.h's LINEA_REGISTRO_MAX

// One entry of the log's queue: a header, a record, or both, each written
// whole or not at all.
struct EntradaRegistro {
    char cabecera[COLA_CABECERA_MAX]; // the header due before the record, or ""
    char linea[COLA_LINEA_MAX];       // the record's line with its end, or ""
    char nueva[COLA_CABECERA_MAX];    // ... the header it gets in a new file, dated as it, or ""
};

extern pthread_mutex_t colaCerrojo; // guards every queue below; held only for a memcpy
extern pthread_mutex_t colaSeccion; // held by the writer from a write to its repair
extern pthread_cond_t colaAviso;    // the writer is woken by it: work came, or the end
extern bool escritorEnMarcha;       // the writer's thread runs; else the caller writes at once
extern pthread_t escritorHilo;      // ... that thread
extern EntradaRegistro colaRegistros[COLA_REGISTROS_MAX]; // the log's entries, a ring
extern unsigned long colaPuestos;                         // entries ever put in (the loop's count)
extern unsigned long colaTomados;           // entries ever taken out (the writer's count)
extern unsigned long colaRegistrosHechos;   // records the writer finished, written or failed
extern unsigned long colaRegistrosPuestos;  // records (entries with a line) put in
extern unsigned long colaRegistrosPerdidos; // records the full queue could not take
extern unsigned char
    colaGrabacion[COLA_GRABACION_MAX]; // the recording's pieces, each behind its length, a ring
extern int colaGrabacionInicio;        // offset of the oldest byte in it
extern int colaGrabacionN;             // bytes held in it, the pieces' lengths included
extern int colaBytesEnCola;            // the recording's own bytes among them
extern int colaPerdida;                // the loop's: COLA_PERDIDA flags for the next piece put in
extern unsigned long
    colaTrozosPerdidos; // the loop's: recording pieces left out whole, not yet said
extern unsigned long long colaBytesPerdidos;             // ... their bytes
extern char colaAvisos[COLA_AVISOS_MAX][COLA_AVISO_MAX]; // console lines from the writer, a ring
extern int colaAvisosInicio;                             // the oldest of them
extern int colaAvisosN;                                  // how many wait
extern bool colaFin; // the end was asked: the writer finishes and stops

// Puts one log entry in (any part NULL or ""); false, with nothing put
// in, when the queue is full.
bool EncolaRegistro(const char *cabecera, const char *linea, const char *nueva = NULL);
// Takes the oldest log entry out into *e; false when there is none.
bool TomaRegistro(EntradaRegistro *e);
void RegistroHecho(); // the write of the record of the entry the writer took last returned
// Puts a piece of the recording in, n bytes up to COLA_TROZO_MAX, whole;
// false when it does not fit, and then it is counted as left out
// (colaTrozosPerdidos, colaBytesPerdidos) and the next piece put in carries
// COLA_PERDIDA. Records have a queue of their own: pieces never take their room.
bool EncolaGrabacion(const unsigned char *bytes, int n);
// Takes the oldest piece out into `destino` (room for COLA_TROZO_MAX) and
// its flags into *perdida: its length, or -1 when there is none.
int TomaGrabacion(unsigned char *destino, int *perdida);
// The writer's stretch from a write to the repair of a short one: the exit
// takes it and keeps it, so that no write is left half done.
void EntraSeccion();
void SaleSeccion();
// A console line, printf-style, ended by "\n" by the caller: printed at once
// on the loop's thread, kept for the loop when the writer says it.
void Dice(const char *formato, ...) __attribute__((format(printf, 1, 2)));
bool EnElEscritor(); // the caller is the writer's thread
void DiceAvisos();   // the loop prints the writer's console lines, oldest first
// The writes and syncs are done by a helper process that shares the process's table of
// descriptors: a write or a sync the disk holds for seconds sleeps in the
// kernel where no signal reaches it, and in a thread of the monitor's own it would hold
// the whole process at its end; the helper holds only itself, and the
// files stay open in it until it is done.
extern pid_t ayudanteDisco; // the helper; -1 without one, and then the caller syncs
void ArrancaAyudante();     // before the writer's thread starts; without it nothing changes
int FuerzaDisco(int fd);    // as fdatasync(fd), by the helper when there is one
// n bytes (up to COLA_TROZO_MAX) appended to fd by the helper: once, as
// write gives its result, or (entero) until all are in, giving how many
// are; *err is the errno of a failure, 0 else. A short write cuts the file
// back to `corte` (-1: never) when some of it went in or the file had grown
// past it since `inicio`, its size before; *cortado says whether it was.
ssize_t EscribeDisco(int fd, const void *datos, int n, bool entero, off_t corte, off_t inicio,
                     int *err, bool *cortado);
// The end: with `espera` the helper is told to go and waited for; without
// (a sync still under way), the process leaves its files to the helper and
// closes every other descriptor, so that nobody waits for its console.
void SueltaAyudante(bool espera);
// The queue emptied and every count back to 0, as the program starts; only
// with no writer running. Tests that drive it in process call it between cases.
void ReiniciaCola();
