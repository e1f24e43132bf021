// The writer: one thread of its own that puts the log's records and the
// recording's bytes on the disk, so that the loop never waits for a write
// or a sync. It takes over their files once they are open, works the queue
// (cola.h) and says what it has to say through it; the loop prints.
#pragma once

#include "SDL.h"

// While the writer has work or has something to say, the loop looks this
// often for its console lines.
const Uint32 ESCRITOR_MIRA_MS = 100;
const Uint32 ESCRITOR_GRACIA_MAX_MS = 1000; // the most the writer gets at the exit to finish

extern bool escritorQuieto;              // the writer waits: for work, or for a sync's time
extern bool escritorAcabado;             // ... it finished at the end and its thread is gone
extern unsigned long escritorNoEscritos; // at the end: records the writer did not finish

// Starts the writer's thread; without it (a failure, or a test in process)
// the log and the recording write as they are handed work, on the caller's thread.
void ArrancaEscritor();
// The end asked for: the writer finishes what is queued and stops, and has
// graciaMs from now for it (the loop shuts the display down meanwhile).
void PideFinEscritor(Uint32 graciaMs);
// The end: the writer finishes what is queued within graciaMs (at most
// ESCRITOR_GRACIA_MAX_MS), or what PideFinEscritor gave it; then what is left is said, "N records
// not written", and a writer still busy is left behind, never to write again, and ends with the
// process. True when it finished.
bool TerminaEscritor(Uint32 graciaMs);
void AtiendeEscritor(); // the loop's: the writer's console lines printed
// Milliseconds until AtiendeEscritor has something to do: ESCRITOR_MIRA_MS
// while the writer writes or syncs, or has lines waiting; PLAZO_NINGUNO
// while it waits (without a writer, the recording's sync: GrabacionEsperaMs).
Uint32 EscritorEsperaMs();
