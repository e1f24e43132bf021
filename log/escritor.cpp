#include "escritor.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "cola.h"
#include "grabacion.h"
#include "log.h"
#include "reloj.h"

bool escritorQuieto = true;
bool escritorAcabado = false;
unsigned long escritorNoEscritos = 0;

static pthread_cond_t escritorTermina = PTHREAD_COND_INITIALIZER; // the writer's thread is done
static struct timespec escritorPlazo;              // when the writer's time at the end runs out
static const int SECCION_PASOS = 5;                // looks for the writer to leave a write's repair
static const long SECCION_PASO_NS = 10 * 1000000L; // ... this far apart

static struct timespec Plazo(Uint32 ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

static bool HayTrabajo() {
    return colaTomados != colaPuestos || colaGrabacionN > 0;
}

// Records first: a record waits for no recording piece, and a sync of the
// recording is done only when nothing else waits.
static void *Escritor(void *) {
    pthread_mutex_lock(&colaCerrojo);
    for (;;) {
        if (HayTrabajo()) {
            escritorQuieto = false;
            pthread_mutex_unlock(&colaCerrojo);
            if (!TrabajaRegistro()) TrabajaGrabacion();
            pthread_mutex_lock(&colaCerrojo);
            continue;
        }
        bool fin = colaFin;
        pthread_mutex_unlock(&colaCerrojo);
        Uint32 espera = GrabacionEsperaMs();
        if (espera == 0 || (fin && espera != PLAZO_NINGUNO)) {
            SincronizaGrabacion(true);
            pthread_mutex_lock(&colaCerrojo);
            continue;
        }
        pthread_mutex_lock(&colaCerrojo);
        if (HayTrabajo()) continue;
        // An end asked for since: the owed sync first.
        if (colaFin && espera != PLAZO_NINGUNO) continue;
        if (colaFin) break;
        // Waiting, it has nothing to say: the loop need not look.
        escritorQuieto = true;
        if (espera == PLAZO_NINGUNO) {
            pthread_cond_wait(&colaAviso, &colaCerrojo);
        } else {
            struct timespec t = Plazo(espera);
            pthread_cond_timedwait(&colaAviso, &colaCerrojo, &t);
        }
    }
    escritorQuieto = true;
    escritorAcabado = true;
    pthread_cond_broadcast(&escritorTermina);
    pthread_mutex_unlock(&colaCerrojo);
    return NULL;
}

// A failure exit (a display update that failed) ends the process without
// Apagado: the writer gets its time there too.
// A writer left behind leaves the files to the helper at the very end, once
// the console has said all.
static bool escritorDejado = false;
static void AlSalir() {
    if (escritorEnMarcha && !colaFin) TerminaEscritor(ESCRITOR_GRACIA_MAX_MS / 4);
    if (escritorDejado) SueltaAyudante(false);
}

void ArrancaEscritor() {
    if (escritorEnMarcha) return;
    // The process's signals are the loop's: the watchdog, SIGTERM.
    sigset_t todas, antes;
    sigfillset(&todas);
    ArrancaAyudante();
    pthread_sigmask(SIG_BLOCK, &todas, &antes);
    pthread_condattr_t atributos;
    pthread_condattr_init(&atributos);
    pthread_condattr_setclock(&atributos, CLOCK_MONOTONIC);
    pthread_cond_init(&colaAviso, &atributos);
    pthread_cond_init(&escritorTermina, &atributos);
    pthread_condattr_destroy(&atributos);
    pthread_mutex_lock(&colaCerrojo);
    colaFin = false;
    escritorAcabado = false;
    escritorQuieto = false;
    // Set before the thread can ask whom it is.
    escritorEnMarcha = pthread_create(&escritorHilo, NULL, Escritor, NULL) == 0;
    pthread_mutex_unlock(&colaCerrojo);
    pthread_sigmask(SIG_SETMASK, &antes, NULL);
    static bool registrado = false;
    if (escritorEnMarcha && !registrado) registrado = atexit(AlSalir) == 0;
}

void PideFinEscritor(Uint32 graciaMs) {
    if (!escritorEnMarcha) return;
    if (graciaMs > ESCRITOR_GRACIA_MAX_MS) graciaMs = ESCRITOR_GRACIA_MAX_MS;
    pthread_mutex_lock(&colaCerrojo);
    if (!colaFin) {
        colaFin = true;
        escritorPlazo = Plazo(graciaMs);
        pthread_cond_signal(&colaAviso);
    }
    pthread_mutex_unlock(&colaCerrojo);
}

bool TerminaEscritor(Uint32 graciaMs) {
    if (!escritorEnMarcha) return true;
    PideFinEscritor(graciaMs);
    pthread_mutex_lock(&colaCerrojo);
    while (!escritorAcabado &&
           pthread_cond_timedwait(&escritorTermina, &colaCerrojo, &escritorPlazo) != ETIMEDOUT) {
    }
    bool acabado = escritorAcabado;
    escritorNoEscritos = colaRegistrosPuestos - colaRegistrosHechos + colaRegistrosPerdidos;
    int bytes = colaBytesEnCola;
    pthread_mutex_unlock(&colaCerrojo);
    DiceAvisos();
    if (escritorNoEscritos > 0) printf("%lu records not written\n", escritorNoEscritos);
    if (bytes > 0) printf("%d bytes not recorded to %s\n", bytes, grabacionNombre);
    if (acabado) {
        pthread_join(escritorHilo, NULL);
        escritorEnMarcha = false;
        SueltaAyudante(true);
        return true;
    }
    // Stuck in a write or a sync: it is left to the end of the process. The
    // stretch from a write to its repair is taken from it, and kept, so
    // that the exit cuts no write in half; a write that itself never
    // returns is left to the system.
    for (int i = 0; i < SECCION_PASOS && pthread_mutex_trylock(&colaSeccion) != 0; i++) {
        struct timespec paso = {0, SECCION_PASO_NS};
        nanosleep(&paso, NULL);
    }
    escritorDejado = true;
    return false;
}

void AtiendeEscritor() {
    if (escritorEnMarcha) {
        DiceAvisos();
        return;
    }
    // With no writer the recording's sync is the loop's, as its bytes are.
    if (GrabacionEsperaMs() == 0) VuelcaGrabacion();
}

Uint32 EscritorEsperaMs() {
    if (!escritorEnMarcha) return GrabacionEsperaMs();
    pthread_mutex_lock(&colaCerrojo);
    bool quieto = escritorQuieto && !HayTrabajo() && colaAvisosN == 0;
    pthread_mutex_unlock(&colaCerrojo);
    return quieto ? PLAZO_NINGUNO : ESCRITOR_MIRA_MS;
}
