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
static char pilaAyudante[AYUDANTE_PILA];

static void Copia(char *destino, size_t n, const char *texto) {
    snprintf(destino, n, "%s", texto != NULL ? texto : "");
}

bool EncolaRegistro(const char *cabecera, const char *linea) {
    bool hay = linea != NULL && linea[0] != '\0';
    pthread_mutex_lock(&colaCerrojo);
    bool cabe = colaPuestos - colaTomados < (unsigned long)COLA_REGISTROS_MAX;
    if (cabe) {
        EntradaRegistro *e = &colaRegistros[colaPuestos % COLA_REGISTROS_MAX];
        Copia(e->cabecera, sizeof e->cabecera, cabecera);
        Copia(e->linea, sizeof e->linea, linea);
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

// The helper: one fd in, its sync's errno out, until the writer's end is
// closed or the process is gone. Only calls that are safe after a fork.
static int Ayudante(void *) {
    int mio = enchufeAyudante[1];
    for (;;) {
        if (getppid() != padreAyudante) _exit(0);
        struct pollfd p = {mio, POLLIN, 0};
        if (poll(&p, 1, AYUDANTE_MIRA_MS) <= 0) continue;
        int fd;
        ssize_t n = read(mio, &fd, sizeof fd);
        // Its descriptors closed by the writer (they are one table): done.
        if (n == 0 || (n < 0 && errno != EINTR)) _exit(0);
        if (n != (ssize_t)sizeof fd) continue;
        int err = fdatasync(fd) == 0 ? 0 : errno;
        if (write(mio, &err, sizeof err) < 0 && errno == EPIPE) _exit(0);
    }
}

void ArrancaAyudante() {
    if (ayudanteDisco >= 0) return;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, enchufeAyudante) != 0) return;
    padreAyudante = getpid();
    // CLONE_FILES: the files the writer opens later are the helper's too,
    // and the process's end does not close them under a sync.
    ayudanteDisco =
        clone(Ayudante, pilaAyudante + sizeof pilaAyudante, CLONE_FILES | SIGCHLD, NULL);
    if (ayudanteDisco < 0) {
        close(enchufeAyudante[0]);
        close(enchufeAyudante[1]);
        enchufeAyudante[0] = enchufeAyudante[1] = -1;
    }
}

int FuerzaDisco(int fd) {
    if (ayudanteDisco < 0) return fdatasync(fd);
    int err = EIO;
    ssize_t r;
    do
        r = write(enchufeAyudante[0], &fd, sizeof fd);
    while (r < 0 && errno == EINTR);
    if (r == (ssize_t)sizeof fd) {
        do
            r = read(enchufeAyudante[0], &err, sizeof err);
        while (r < 0 && errno == EINTR);
        if (r != (ssize_t)sizeof err) err = EIO;
    }
    if (err == 0) return 0;
    errno = err;
    return -1;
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
    // Regular files are the log's and the recording's, and what the
    // console may be redirected to: the helper closes them as it goes. Their
    // locks go now: a monitor started next in the folder is no other's.
    int cierra[AYUDANTE_CIERRA_MAX];
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL) return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL && n < AYUDANTE_CIERRA_MAX) {
        int fd = atoi(e->d_name);
        struct stat st;
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == dirfd(d) ||
            fd == enchufeAyudante[0] || fd == enchufeAyudante[1] || fstat(fd, &st) != 0 ||
            S_ISREG(st.st_mode)) {
            if (S_ISREG(st.st_mode)) flock(fd, LOCK_UN);
            continue;
        }
        cierra[n++] = fd;
    }
    closedir(d);
    for (int i = 0; i < n; i++)
        close(cierra[i]);
}
