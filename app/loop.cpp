#include "loop.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "app.h"
#include "bahia.h"
#include "baudios.h"
#include "consola.h"
#include "escritor.h"
#include "grabacion.h"
#include "cielo.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "reloj.h"
#include "serial.h"

// glibc before 2.37 sends the fortified ppoll to the entry of a 32-bit
// time_t even where time_t has 64 bits (a 32-bit build), which misreads the
// timeout and returns at once: there the 64-bit entry is called by name.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32 && __USE_FORTIFY_LEVEL > 0 &&                   \
    !__GLIBC_PREREQ(2, 37)
extern "C" int __ppoll64(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
#define EsperaEntradas __ppoll64
#else
#define EsperaEntradas ppoll
#endif

SDL_Event event;
SDL_Surface *(*PonModo)(int, int, int, Uint32) = SDL_SetVideoMode;

int PreBucle(bool *quit, int *pressed) {
    printf("MODO WINDOWS\n");
    PurgaSerie();
    // In short steps, each answering the window as the loop does, so that
    // Escape, the close control or a signal is not kept waiting. SDL_Delay
    // sleeps on SDL's own clock, so the pause is counted on it too.
    int64_t inicio = Milisegundos();
    while (!*quit && Milisegundos() - inicio < (int64_t)ARRANQUE_MS) {
        int estado = AtiendeEventos(quit, pressed);
        if (estado != SIGUE) return estado;
        if (!*quit) SDL_Delay(PAUSA_PASO_MS);
    }
    if (*quit) return SIGUE;
    EmpiezaLinea();
    PideRegistro();
    return SIGUE;
}

// Sets the video mode again; when that gives no surface, falls back to a
// window, and while neither can be had nothing is painted.
static void CambiaModo(Uint32 flags) {
    FijaPantalla(PonModo(SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_BPP, flags));
    if (screen == NULL && flags != 0) {
        fprintf(stderr, "Cannot switch to full screen: %s; back in a window\n", SDL_GetError());
        FijaPantalla(PonModo(SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_BPP, 0));
    }
    if (screen == NULL) NoHayModo("; nothing is shown until f or m sets a mode");
    HallaConexion(); // the events' connection, should the new mode have another
    if (screen != NULL) RepintarPantalla();
}

static Uint32 repasoDesde = 0;       // tick of the last events, looked at again REPASO_MS on
static bool repasoPendiente = false; // events came since that look

// What is left of a span of lapso ms begun at tick desde: as an unsigned
// difference, true across the wrap of the ticks and after any leap of them.
static Uint32 RestaLapso(Uint32 desde, Uint32 lapso, Uint32 ahora) {
    Uint32 pasado = ahora - desde;
    return pasado < lapso ? lapso - pasado : 0;
}

int AtiendeEventos(bool *quit, int *pressed) {
    // SDL2 acts on some events a while after they come (a window's focus
    // 200 ms later), at an event pump: one more cycle comes then.
    if (repasoPendiente && RelojTicks() - repasoDesde >= REPASO_MS) repasoPendiente = false;
    while (SDL_PollEvent(&event)) {
        repasoPendiente = true;
        repasoDesde = RelojTicks();
        Uint8 *keystates = SDL_GetKeyState(NULL);
        if (keystates[SDLK_ESCAPE]) *quit = true;
        if (event.type == SDL_QUIT) *quit = true;
        if (event.type == SDL_KEYDOWN) {
            // A quick tap is pressed and released within one pump, so the key
            // state alone would miss it.
            if (event.key.keysym.sym == SDLK_ESCAPE) *quit = true;
            if (event.key.keysym.sym == SDLK_f) CambiaModo(SDL_FULLSCREEN);
            if (event.key.keysym.sym == SDLK_m) CambiaModo(0);
            if (event.key.keysym.sym == SDLK_n) AlternaNumeros();
        }
        // Uncovered, mapped again or moved back on screen: the surface still
        // holds the panel, it only has to be shown. A silent receiver would
        // otherwise leave the window black or showing what covered it.
        if (event.type == SDL_VIDEOEXPOSE) ActualizaPantalla();
        if (event.type == SDL_MOUSEBUTTONDOWN) {
            *pressed = DetecBotones(event.button.x, event.button.y);
            if (*pressed == BOTON_EXIT) {
                Apagado();
                return 0;
            }
            if (*pressed != -1) {
                // The last line as it came off the wire, made printable.
                char visible[VARI_MAX + 1];
                EnmascaraTexto(VARI, VARI_MAX, visible, sizeof visible);
                printf("%s\n", visible);
                PaintBoton(*pressed, 1);
            }
            if (ActualizaPantalla() == -1) return NoSeMuestra();
        }
        if (event.type == SDL_MOUSEBUTTONUP) {
            if (*pressed != -1) {
                PaintBotones();
                PaintLuces();
                *pressed = -1;
            }
            if (ActualizaPantalla() == -1) return NoSeMuestra();
        }
    }
    if (finPedido) *quit = true;
    return SIGUE;
}

// Over a slow display link one update of the frame can take a second, and
// the port is not read meanwhile. The next update waits ACTUALIZA_PAUSA times
// as long as the last one took, so the display has at most a share of the
// loop's time and the drain runs in between; on a local display that wait is
// a few milliseconds, well inside one cycle.
// A drain that ran to its time limit left the receiver still sending: the
// rest of its epoch comes next cycle, and one update then shows the whole
// epoch instead of two halves, unless what is painted has waited too long.
static Uint32 actualizaDesde = 0; // tick at which the last update began
static Uint32 actualizaLapso = 0; // ms from then before the next one is made
static Uint32 drenajeFin = 0;     // tick at which the last drain ended
static void Actualiza(bool sigueLlegando) {
    if (nSucios == 0) return;
    Uint32 t0 = RelojTicks();
    if (sigueLlegando && t0 - suciosDesde < ACTUALIZA_ESPERA_MAX_MS) return;
    if (t0 - actualizaDesde < actualizaLapso) return;
    ActualizaCambios();
    Uint32 d = RelojTicks() - t0;
    actualizaDesde = t0;
    actualizaLapso = d + ACTUALIZA_PAUSA * d;
}

void PintaCielo() {
    MuestraAviso(motivoBahia);
    if (RepasaCielo() && memcmp(&bahiaCielo, &bahiaPintada, sizeof bahiaCielo) != 0)
        PintaBahia(&bahiaCielo);
}

// Milliseconds until a painted change held by Actualiza must be shown. Held
// for the rest of an epoch, it waits no longer than the silence that would
// end a drain: bytes that come sooner wake the cycle anyway, and their
// absence means the epoch is over.
static Uint32 FaltaActualizacion() {
    if (nSucios == 0) return PLAZO_NINGUNO;
    Uint32 ahora = RelojTicks();
    Uint32 queda = RestaLapso(actualizaDesde, actualizaLapso, ahora);
    if (drenajeCortado) {
        Uint32 resto = std::min(RestaLapso(drenajeFin, LECTURA_ESPERA_MS, ahora),
                                RestaLapso(suciosDesde, ACTUALIZA_ESPERA_MAX_MS, ahora));
        queda = std::max(queda, resto);
    }
    return queda;
}

static Uint32 FaltaRepaso() {
    if (!repasoPendiente) return PLAZO_NINGUNO;
    return RestaLapso(repasoDesde, REPASO_MS, RelojTicks());
}

// Every duty of the program that is due at a time rather than on an input
// has a function here giving the milliseconds until it is next due: 0 when
// it is due now, PLAZO_NINGUNO while nothing is due (its state then changes only
// on input, which wakes the cycle anyway). The wait takes the nearest. A
// module that adds a timed duty offers one more such function, named Falta
// and what is due, and adds it to this table; the duty itself runs in the
// cycle as before, and must end what made its function say 0.
static Uint32 (*const plazos[])() = {
    FaltaLampara,       // nmea: the fix lamp goes out GPS_CADUCA_MS after the last GGA
    FaltaCielo,         // nmea: the bay clears, and each of its sets, after the same span
    FaltaAlmacen,       // log: the store interval runs out
    FaltaReintento,     // serial: a missing port is tried again, a connect goes on
    FaltaCaza,          // serial: the speed hunt's next move, its hint, a burst's end
    EscritorEsperaMs,   // log: the writer's console lines (or the recording's sync, without it)
    FaltaActualizacion, // loop: a painted change held for the rest of its epoch
    FaltaRepaso,        // loop: SDL's delayed handling of the last events
};

Uint32 EsperaCiclo() {
    Uint32 plazo = PLAZO_NINGUNO;
    for (Uint32 (*falta)() : plazos) {
        Uint32 f = falta();
        if (f < plazo) plazo = f;
    }
    // Without a descriptor (the dummy driver, or another than X) the events
    // are looked at on the old clock.
    int pantalla = conexionPantalla;
    if (pantalla < 0 && plazo > CICLO_MS) plazo = CICLO_MS;
    // What SDL or Xlib already took off the connection would never wake the
    // wait; nor would bytes read ahead from the port.
    if (PreparaEspera() || QuedanBytes()) plazo = 0;
    // A deadline counted in whole ticks, on a clock SDL may take from
    // another source, is waited for one tick past, so that it is surely due.
    if (plazo > 0 && plazo < PLAZO_NINGUNO) plazo++;
    struct pollfd p[2];
    int n = 0;
    int puerto = -1;
    if (hSerial != PUERTO_INVALIDO && !QuedanBytes()) {
        puerto = n;
        p[n++] = {hSerial, POLLIN, 0};
    }
    if (pantalla >= 0) p[n++] = {pantalla, POLLIN, 0};
    struct timespec t = {(time_t)(plazo / 1000), (long)(plazo % 1000) * 1000000L};
    // A request to end that comes just before the sleep must not wait for
    // the deadline: the signals are let in only while it sleeps.
    sigset_t fin, antes;
    sigemptyset(&fin);
    sigaddset(&fin, SIGTERM);
    sigaddset(&fin, SIGINT);
    sigprocmask(SIG_BLOCK, &fin, &antes);
    int r = finPedido ? 0 : EsperaEntradas(p, n, plazo == PLAZO_NINGUNO ? NULL : &t, &antes);
    sigprocmask(SIG_SETMASK, &antes, NULL);
    AnotaSilencio(puerto >= 0 && (r <= 0 || p[puerto].revents == 0));
    return plazo;
}

// Without a port every read fails, and says so: once for each attempt to
// open it, not at every wake-up of the cycle.
static unsigned long intentosLeidos = 0; // intentosPuerto at the last drain without a port

int CorreCiclo(bool *quit, int *pressed) {
    Uint32 antes = RelojTicks();
    Uint32 plazo = EsperaCiclo();
    // A wait that woke long after its deadline: what the source gathered
    // meanwhile was sent while nothing read it. (A stop, SIGSTOP or Ctrl+Z,
    // the source learns of from SIGCONT itself, wherever it fell.)
    Uint32 espera = RelojTicks() - antes;
    if (plazo != PLAZO_NINGUNO && espera > plazo && espera - plazo > PAUSA_MS) AnotaPausa();
    Uint32 despierto = RelojTicks();
    VigilaPuerto();
    if (hSerial != PUERTO_INVALIDO || intentosLeidos != intentosPuerto) {
        intentosLeidos = intentosPuerto;
        DrenaSerie();
        drenajeFin = RelojTicks();
    }
    // What the writer has said; without it, the recording's sync, which
    // the drain may not have run.
    AtiendeEscritor();
    CaducaGps();
    // The span ran out, or the port was lost in the drain or its retry.
    if (!hayGga) ApagaLampara();
    CompruebaAlmacen();
    PintaCielo();
    // One update for everything the drain's lines and the bay painted, and
    // none when nothing changed.
    Actualiza(drenajeCortado);
    int estado = AtiendeEventos(quit, pressed);
    // Held up in the cycle itself (a display or a disk that took seconds):
    // the next read's bytes are as old.
    if (RelojTicks() - despierto > PAUSA_MS) AnotaPausa();
    return estado;
}

void ReiniciaBucle() {
    PonModo = SDL_SetVideoMode;
    repasoDesde = 0;
    repasoPendiente = false;
    actualizaDesde = 0;
    actualizaLapso = 0;
    drenajeFin = 0;
    intentosLeidos = 0;
}
