#include "cola.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

pthread_mutex_t colaCerrojo = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t colaSeccion = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t colaAviso = PTHREAD_COND_INITIALIZER;
bool escritorEnMarcha = false;
pthread_t escritorHilo;
EntradaRegistro colaRegistros[COLA_REGISTROS_MAX];
unsigned long colaPuestos = 0;
unsigned long colaTomados = 0;
unsigned long colaRegistrosHechos = 0;
unsigned long colaRegistrosPuestos = 0;
unsigned char colaGrabacion[COLA_GRABACION_MAX];
int colaGrabacionInicio = 0;
int colaGrabacionN = 0;
int colaBytesEnCola = 0;
int colaPerdida = 0;
unsigned long colaTrozosPerdidos = 0;
unsigned long colaRegistrosPerdidos = 0;
unsigned long long colaBytesPerdidos = 0;
char colaAvisos[COLA_AVISOS_MAX][COLA_AVISO_MAX];
int colaAvisosInicio = 0;
int colaAvisosN = 0;
bool colaFin = false;
pid_t ayudanteDisco = -1;

static int enchufeAyudante[2] = {-1, -1}; // the writer's end, the helper's end
static pid_t padreAyudante = -1;          // the process the helper serves

static void Copia(char *destino, size_t n, const char *texto) {
    snprintf(destino, n, "%s", texto != NULL ? texto : "");
}

bool EncolaRegistro(const char *cabecera, const char *linea, const char *nueva) {
    bool hay = linea != NULL && linea[0] != '\0';
    pthread_mutex_lock(&colaCerrojo);
    bool cabe = colaPuestos - colaTomados < (unsigned long)COLA_REGISTROS_MAX;
    if (cabe) {
        EntradaRegistro *e = &colaRegistros[colaPuestos % COLA_REGISTROS_MAX];
        Copia(e->cabecera, sizeof e->cabecera, cabecera);
        Copia(e->linea, sizeof e->linea, linea);
        Copia(e->nueva, sizeof e->nueva, nueva);
        colaPuestos++;
        if (hay) colaRegistrosPuestos++;
        pthread_cond_signal(&colaAviso);
    }
    pthread_mutex_unlock(&colaCerrojo);
    if (!cabe && hay) colaRegistrosPerdidos++;
    return cabe;
}

bool TomaRegistro(EntradaRegistro *e) {
    pthread_mutex_lock(&colaCerrojo);
    bool hay = colaTomados != colaPuestos;
    if (hay) {
        memcpy(e, &colaRegistros[colaTomados % COLA_REGISTROS_MAX], sizeof *e);
        colaTomados++;
    }
    pthread_mutex_unlock(&colaCerrojo);
    return hay;
}

void RegistroHecho() {
    pthread_mutex_lock(&colaCerrojo);
    colaRegistrosHechos++;
    pthread_mutex_unlock(&colaCerrojo);
}

// Each piece goes in behind a header of its own: its length, and whether
// bytes were left out just before it.
struct CabezaTrozo {
    int n;
    int perdida; // COLA_PERDIDA_... flags
};

static void Mete(const void *datos, int n) {
    const unsigned char *b = (const unsigned char *)datos;
    int fin = (colaGrabacionInicio + colaGrabacionN) % COLA_GRABACION_MAX;
    int primero = n < COLA_GRABACION_MAX - fin ? n : COLA_GRABACION_MAX - fin;
    memcpy(colaGrabacion + fin, b, (size_t)primero);
    memcpy(colaGrabacion, b + primero, (size_t)(n - primero));
    colaGrabacionN += n;
}

static void Saca(void *destino, int n) {
    unsigned char *d = (unsigned char *)destino;
    int primero =
        n < COLA_GRABACION_MAX - colaGrabacionInicio ? n : COLA_GRABACION_MAX - colaGrabacionInicio;
    memcpy(d, colaGrabacion + colaGrabacionInicio, (size_t)primero);
    memcpy(d + primero, colaGrabacion, (size_t)(n - primero));
    colaGrabacionInicio = (colaGrabacionInicio + n) % COLA_GRABACION_MAX;
    colaGrabacionN -= n;
}

bool EncolaGrabacion(const unsigned char *bytes, int n) {
    if (n <= 0) return true;
    if (n > COLA_TROZO_MAX) return false;
    CabezaTrozo cabeza = {n, colaPerdida};
    int total = (int)sizeof cabeza + n;
    pthread_mutex_lock(&colaCerrojo);
    bool cabe = total <= COLA_GRABACION_MAX - colaGrabacionN;
    if (cabe) {
        Mete(&cabeza, (int)sizeof cabeza);
        Mete(bytes, n);
        colaBytesEnCola += n;
        pthread_cond_signal(&colaAviso);
    }
    pthread_mutex_unlock(&colaCerrojo);
    if (cabe) {
        colaPerdida = 0;
    } else {
        // Left out whole; what follows them is told where they were.
        colaTrozosPerdidos++;
        colaBytesPerdidos += (unsigned long long)n;
        colaPerdida = COLA_PERDIDA | (bytes[n - 1] != '\n' ? COLA_PERDIDA_ABIERTA : 0);
    }
    return cabe;
}

int TomaGrabacion(unsigned char *destino, int *perdida) {
    pthread_mutex_lock(&colaCerrojo);
    int n = -1;
    if (colaGrabacionN > 0) {
        CabezaTrozo cabeza;
        Saca(&cabeza, (int)sizeof cabeza);
        Saca(destino, cabeza.n);
        n = cabeza.n;
        *perdida = cabeza.perdida;
        colaBytesEnCola -= n;
    }
    pthread_mutex_unlock(&colaCerrojo);
    return n;
}

bool EnElEscritor() {
    return escritorEnMarcha && pthread_equal(pthread_self(), escritorHilo);
}

void Dice(const char *formato, ...) {
    va_list args;
    va_start(args, formato);
    if (!EnElEscritor()) {
        vprintf(formato, args);
        va_end(args);
        return;
    }
    // Formatted outside the lock. Should the loop not have printed sixteen
    // lines yet, this one is dropped: each failure is said once anyway.
    char texto[COLA_AVISO_MAX];
    vsnprintf(texto, sizeof texto, formato, args);
    va_end(args);
    pthread_mutex_lock(&colaCerrojo);
    if (colaAvisosN < COLA_AVISOS_MAX) {
        memcpy(colaAvisos[(colaAvisosInicio + colaAvisosN) % COLA_AVISOS_MAX], texto, sizeof texto);
        colaAvisosN++;
    }
    pthread_mutex_unlock(&colaCerrojo);
}

void DiceAvisos() {
    char texto[COLA_AVISO_MAX];
    for (;;) {
        pthread_mutex_lock(&colaCerrojo);
        bool hay = colaAvisosN > 0;
        if (hay) {
            memcpy(texto, colaAvisos[colaAvisosInicio], sizeof texto);
            colaAvisosInicio = (colaAvisosInicio + 1) % COLA_AVISOS_MAX;
            colaAvisosN--;
        }
        pthread_mutex_unlock(&colaCerrojo);
        if (!hay) return;
        fputs(texto, stdout);
    }
}

void ReiniciaCola() {
    colaPuestos = colaTomados = 0;
    colaRegistrosHechos = colaRegistrosPuestos = 0;
    colaGrabacionInicio = colaGrabacionN = 0;
    colaBytesEnCola = 0;
    colaPerdida = 0;
    colaTrozosPerdidos = 0;
    colaRegistrosPerdidos = 0;
    colaBytesPerdidos = 0;
    colaAvisosInicio = colaAvisosN = 0;
    colaFin = false;
}

void EntraSeccion() {
    pthread_mutex_lock(&colaSeccion);
}

void SaleSeccion() {
    pthread_mutex_unlock(&colaSeccion);
}

// What the helper is asked: a sync, or a write whole or in one go with the
// repair of a short one, so that the end of the process can never come
// between the two.
enum OrdenDisco { ORDEN_SYNC, ORDEN_ESCRIBE };
struct PedidoDisco {
    int orden;
    int fd;
    int n;        // bytes that follow the request
    int entero;   // write until all are in, not once
    off_t corte;  // cut back to here after a short write; -1: never
    off_t inicio; // the file's size before it
};
struct RespuestaDisco {
    ssize_t r;   // as write gives it (all written, for a whole write)
    int err;     // errno of the failure, 0
    int cortado; // the file was cut back
};

static unsigned char mensajeAyudante[sizeof(PedidoDisco) + COLA_TROZO_MAX];

static void Cumple(const PedidoDisco *p, const unsigned char *datos, RespuestaDisco *res) {
    res->err = 0;
    res->cortado = 0;
    if (p->orden == ORDEN_SYNC) {
        res->r = fdatasync(p->fd);
        if (res->r != 0) res->err = errno;
        return;
    }
    size_t hecho = 0;
    ssize_t r;
    for (;;) {
        r = write(p->fd, datos + hecho, (size_t)p->n - hecho);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) hecho += (size_t)r;
        if (r < 0) res->err = errno;
        if (!p->entero || r <= 0 || hecho == (size_t)p->n) break;
    }
    if (p->entero) {
        if (hecho < (size_t)p->n && res->err == 0) res->err = ENOSPC;
        r = (ssize_t)hecho;
    }
    res->r = r;
    bool corto = p->entero ? hecho < (size_t)p->n : r != p->n;
    if (corto && p->corte >= 0 && (r > 0 || p->corte < p->inicio))
        res->cortado = ftruncate(p->fd, p->corte) == 0;
}

// The helper: a request in, its answer out, until the writer's end is
// closed or the process is gone. Only calls that are safe after a fork.
[[noreturn]] static void Ayudante() {
    int mio = enchufeAyudante[1];
    for (;;) {
        if (getppid() != padreAyudante) _exit(0);
        struct pollfd p = {mio, POLLIN, 0};
        if (poll(&p, 1, AYUDANTE_MIRA_MS) <= 0) continue;
        ssize_t n = read(mio, mensajeAyudante, sizeof mensajeAyudante);
        // Its descriptors closed by the writer (they are one table): done.
        if (n == 0 || (n < 0 && errno != EINTR)) _exit(0);
        if (n < (ssize_t)sizeof(PedidoDisco)) continue;
        PedidoDisco pedido;
        memcpy(&pedido, mensajeAyudante, sizeof pedido);
        if (pedido.n < 0 || pedido.n > n - (ssize_t)sizeof pedido) continue;
        RespuestaDisco res;
        Cumple(&pedido, mensajeAyudante + sizeof pedido, &res);
        if (write(mio, &res, sizeof res) < 0 && errno == EPIPE) _exit(0);
    }
}

void ArrancaAyudante() {
    if (ayudanteDisco >= 0) return;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, enchufeAyudante) != 0) return;
    // A whole piece in one message.
    int tam = (int)sizeof mensajeAyudante * 2;
    setsockopt(enchufeAyudante[0], SOL_SOCKET, SO_SNDBUF, &tam, sizeof tam);
    setsockopt(enchufeAyudante[1], SOL_SOCKET, SO_RCVBUF, &tam, sizeof tam);
    padreAyudante = getpid();
    // CLONE_FILES: the files the writer opens later are the helper's too,
    // and the process's end does not close them under a sync.
    // As fork does, on a copy of this stack, with nothing else run in the
    // child: no handlers of fork's.
    ayudanteDisco = (pid_t)syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0);
    if (ayudanteDisco == 0) Ayudante();
    if (ayudanteDisco < 0) {
        close(enchufeAyudante[0]);
        close(enchufeAyudante[1]);
        enchufeAyudante[0] = enchufeAyudante[1] = -1;
    }
}

// The request done by the helper, or here when there is none or it fails.
static void Pide(const PedidoDisco *p, const void *datos, RespuestaDisco *res) {
    if (ayudanteDisco >= 0) {
        memcpy(mensajeAyudante, p, sizeof *p);
        if (p->n > 0) memcpy(mensajeAyudante + sizeof *p, datos, (size_t)p->n);
        ssize_t r;
        do
            r = write(enchufeAyudante[0], mensajeAyudante, sizeof *p + (size_t)p->n);
        while (r < 0 && errno == EINTR);
        if (r == (ssize_t)(sizeof *p + (size_t)p->n)) {
            do
                r = read(enchufeAyudante[0], res, sizeof *res);
            while (r < 0 && errno == EINTR);
            if (r == (ssize_t)sizeof *res) return;
        }
    }
    Cumple(p, (const unsigned char *)datos, res);
}

int FuerzaDisco(int fd) {
    PedidoDisco p = {ORDEN_SYNC, fd, 0, 0, -1, 0};
    RespuestaDisco res;
    Pide(&p, NULL, &res);
    if (res.err == 0) return 0;
    errno = res.err;
    return -1;
}

ssize_t EscribeDisco(int fd, const void *datos, int n, bool entero, off_t corte, off_t inicio,
                     int *err, bool *cortado) {
    PedidoDisco p = {ORDEN_ESCRIBE, fd, n, entero ? 1 : 0, corte, inicio};
    RespuestaDisco res;
    Pide(&p, datos, &res);
    *err = res.err;
    *cortado = res.cortado != 0;
    return res.r;
}

void SueltaAyudante(bool espera) {
    if (ayudanteDisco < 0) return;
    if (espera) {
        close(enchufeAyudante[0]);
        close(enchufeAyudante[1]);
        while (waitpid(ayudanteDisco, NULL, 0) < 0 && errno == EINTR) {
        }
        ayudanteDisco = -1;
        enchufeAyudante[0] = enchufeAyudante[1] = -1;
        return;
    }
    fflush(stdout);
    fflush(stderr);
    // Files open for writing are the log's and the recording's, and what
    // the console may be redirected to: the helper may still be writing,
    // cutting back or syncing them, and closes them as it goes. Their locks
    // go now: a monitor started next in the folder is no other's. Files only
    // read (the font, the images) are not the helper's to keep, nor is
    // anything else.
    int cierra[AYUDANTE_CIERRA_MAX];
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL) return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL && n < AYUDANTE_CIERRA_MAX) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = atoi(e->d_name);
        if (fd == dirfd(d) || fd == enchufeAyudante[0] || fd == enchufeAyudante[1]) continue;
        struct stat st;
        int modo = fcntl(fd, F_GETFL);
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && modo >= 0 &&
            (modo & O_ACCMODE) != O_RDONLY) {
            flock(fd, LOCK_UN);
            continue;
        }
        cierra[n++] = fd;
    }
    closedir(d);
    for (int i = 0; i < n; i++)
        close(cierra[i]);
}
