#include "consola.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "display.h"
#include "escritor.h"
#include "grabacion.h"
#include "log.h"
#include "serial.h"

volatile sig_atomic_t finPedido = 0;
static volatile sig_atomic_t finEstado = 0; // exit status should the watchdog end the process
static bool vigilanteListo = false;         // the watchdog's handler is in place

static const int RUTA_FD_MAX = 32; // "/proc/self/fd/N"

// How a console stream reaches its console.
enum ModoConsola {
    CONSOLA_DIRECTA, // a description of its own that never blocks, or a file
    CONSOLA_ENCHUFE, // a socket (a service manager's journal): sends that never wait
    CONSOLA_SONDEO,  // the shared description: written only while it has room
    CONSOLA_PERDIDA, // closed for good: everything is dropped
};

struct Consola {
    int fd;
    ModoConsola modo;
};

static Consola salida;  // standard output's console
static Consola errores; // standard error's console
static char bufferSalida[CONSOLA_BUFFER];
static volatile sig_atomic_t vigilando = 0; // the watchdog is armed

// Whatever the console cannot take now is dropped: a console nobody reads
// (a pipe, a terminal paused with Ctrl-S) or one that went away must never
// hold a cycle, and the records that matter go to the log, not here.
static ssize_t EscribeConsola(void *cookie, const char *buf, size_t n) {
    Consola *c = (Consola *)cookie;
    size_t hecho = 0;
    while (c->modo != CONSOLA_PERDIDA && hecho < n) {
        if (c->modo == CONSOLA_SONDEO) {
            struct pollfd p = {c->fd, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) break;
        }
        ssize_t r = c->modo == CONSOLA_ENCHUFE
                        ? send(c->fd, buf + hecho, n - hecho, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : write(c->fd, buf + hecho, n - hecho);
        if (r > 0) {
            hecho += (size_t)r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            if (r < 0 && errno == EPIPE) c->modo = CONSOLA_PERDIDA;
            break;
        }
    }
    return (ssize_t)n;
}

// A pipe or terminal is opened again through /proc, so that O_NONBLOCK is
// set on a description of the program's own and never on the one the
// user's shell shares.
static void AbreConsola(int fd, Consola *c) {
    c->fd = fd;
    c->modo = CONSOLA_DIRECTA;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        c->modo = CONSOLA_PERDIDA;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        c->modo = CONSOLA_ENCHUFE;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
    char ruta[RUTA_FD_MAX];
    snprintf(ruta, sizeof ruta, "/proc/self/fd/%d", fd);
    int propio = open(ruta, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (propio >= 0) {
        c->fd = propio;
    } else if (errno == ENXIO) {
        c->modo = CONSOLA_PERDIDA; // a pipe whose reader is gone
    } else {
        c->modo = CONSOLA_SONDEO;
    }
}

void PreparaConsola() {
    // Started with a standard descriptor closed, the next open would take
    // it, and console lines would go down the serial line or into the
    // display's connection.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int nulo = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nulo >= 0 && nulo != fd) {
            dup2(nulo, fd);
            close(nulo);
        }
    }
    // A console that was closed (`kestrel PORT | head -1`) is ignored.
    signal(SIGPIPE, SIG_IGN);
    cookie_io_functions_t funciones = {NULL, EscribeConsola, NULL, NULL};
    AbreConsola(1, &salida);
    AbreConsola(2, &errores);
    FILE *s = fopencookie(&salida, "w", funciones);
    FILE *e = fopencookie(&errores, "w", funciones);
    if (s != NULL) {
        fflush(stdout);
        stdout = s;
        setvbuf(stdout, bufferSalida, _IOLBF, sizeof bufferSalida);
    } else {
        // Line buffering keeps each console line timely when it is piped.
        setvbuf(stdout, NULL, _IOLBF, 0);
    }
    if (e != NULL) {
        fflush(stderr);
        stderr = e;
        setvbuf(stderr, NULL, _IONBF, 0);
    }
}

static void AlVencer(int) {
    // Left set, the exclusive mode would keep every ordinary user out of a
    // pty after this process is gone.
    SueltaExclusivo();
    _exit(finEstado);
}

void VigilaFin(int estado) {
    if (!vigilanteListo || vigilando) return;
    finEstado = estado;
    vigilando = 1;
    struct itimerval t = {};
    t.it_value.tv_sec = FIN_MAX_MS / 1000;
    t.it_value.tv_usec = (FIN_MAX_MS % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, NULL);
}

void SueltaFin() {
    if (!vigilando) return;
    struct itimerval t = {};
    setitimer(ITIMER_REAL, &t, NULL);
    vigilando = 0;
}

// The loop sees the request at the end of its cycle; the watchdog ends the
// process should the way there be blocked (a dead display, a stuck clean-up).
static void AlPedirFin(int) {
    finPedido = 1;
    VigilaFin(0);
}

void InstalaSenales() {
    VigilaReanudacion();
    // SDL would turn the signals into a quit event that only the next event
    // drain sees: too late in the start-up pause, and never when the
    // display is gone.
    setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = AlVencer;
    sigaction(SIGALRM, &sa, NULL);
    vigilanteListo = true;
    sa.sa_handler = AlPedirFin;
    static const int senales[] = {SIGTERM, SIGINT};
    for (int sig : senales) {
        struct sigaction antes;
        // A background job of a shell script is started with SIGINT ignored.
        if (sigaction(sig, NULL, &antes) == 0 && antes.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, NULL);
    }
}

// Xlib calls this when the connection to the X server breaks. Its own
// handler would call exit(), whose SDL_Quit then spins on the dead
// connection; this one must not return either.
static int PantallaPerdida(void *) {
    VigilaFin(1);
    const char *nombre = getenv("DISPLAY");
    printf("Lost the connection to the display %s; the monitor ends\n", nombre ? nombre : "");
    fflush(stdout);
    CierraSerie();
    // The records and bytes the writer holds are finished or counted, as at
    // any other end.
    EntregaGrabacion();
    TerminaEscritor(FIN_PANTALLA_GRACIA_MS);
    CierraGrabacion();
    CierraRegistro();
    _exit(ESTADO_ARRANQUE);
}

void VigilaPantalla() {
    void *x11 = BuscaX11();
    if (x11 == NULL) return;
    typedef int (*ManejadorX)(void *);
    typedef ManejadorX (*FijaManejadorX)(ManejadorX);
    FijaManejadorX fija = (FijaManejadorX)dlsym(x11, "XSetIOErrorHandler");
    if (fija != NULL) fija(PantallaPerdida);
    dlclose(x11);
}
