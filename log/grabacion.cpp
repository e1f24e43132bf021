#include "grabacion.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

int ficheroGrabacion = -1;
bool grabacionActiva = false;
bool grabacionFallando = false;
char grabacionNombre[GRABACION_NOMBRE_MAX];
unsigned char grabacionBuffer[GRABACION_BUFFER_MAX];
int grabacionN = 0;
off_t grabacionFinLinea = 0;
bool grabacionSaltando = false;
off_t grabacionSaltados = 0;
bool grabacionDebeSync = false;
Uint32 grabacionSyncDesde = 0;

// One console line when writing starts to fail, one when it works again.
static void AnotaResultado(int err) {
    if (err != 0 && !grabacionFallando)
        printf("Error writing %s: %s; the receiver's bytes are not recorded until it can be "
               "written again\n",
               grabacionNombre, strerror(err));
    else if (err == 0 && grabacionFallando)
        printf("Recording to %s works again\n", grabacionNombre);
    grabacionFallando = err != 0;
}

// Opens the recording at its name, a new one if there is none: 0, or the
// errno of the failure. Never blocking: a FIFO without a reader fails
// instead of holding the loop.
static int AbreFichero() {
    int fd = open(grabacionNombre,
                  O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    struct stat st;
    // What earlier runs left is taken as whole.
    grabacionFinLinea = fstat(fd, &st) == 0 ? st.st_size : 0;
    ficheroGrabacion = fd;
    return 0;
}

static void CierraFichero() {
    if (ficheroGrabacion >= 0) close(ficheroGrabacion);
    ficheroGrabacion = -1;
}

void AbreGrabacion(const char *nombre) {
    CierraFichero();
    grabacionN = 0;
    grabacionFallando = false;
    grabacionSaltando = false;
    grabacionDebeSync = false;
    grabacionActiva = nombre != NULL && nombre[0] != '\0';
    if (!grabacionActiva) return;
    // Cut short, the name would be another file's.
    if (strlen(nombre) >= sizeof grabacionNombre) {
        grabacionActiva = false;
        printf("Error writing %s: %s; the receiver's bytes are not recorded until it can be "
               "written again\n",
               nombre, strerror(ENAMETOOLONG));
        return;
    }
    snprintf(grabacionNombre, sizeof grabacionNombre, "%s", nombre);
    AnotaResultado(AbreFichero());
}

// The recording renamed or removed under the program (rotation, a user
// cleaning up): the bytes go on in a new file at the name. 0 with `st` the
// open file's, or the errno of the failure to open one.
static int SigueElFichero(struct stat *st) {
    struct stat nombre;
    if (ficheroGrabacion >= 0 && stat(grabacionNombre, &nombre) == 0 &&
        fstat(ficheroGrabacion, st) == 0 && nombre.st_dev == st->st_dev &&
        nombre.st_ino == st->st_ino)
        return 0;
    CierraFichero();
    int err = AbreFichero();
    if (err == 0 && fstat(ficheroGrabacion, st) != 0) err = errno;
    return err;
}

// Lost bytes that ended inside a line: the rest of that line, when it
// comes, is left out too, so that no line in the file is glued together
// from two halves.
static void Pierde(const unsigned char *bytes, int n) {
    grabacionSaltando = bytes[n - 1] != '\n';
    grabacionSaltados = 0;
}

// Appends the bytes with one write: 0, or the errno of the failure. The
// recording is kept in whole lines: after a short or failed write the file
// is cut back to the end of its last whole line, since a line whose tail
// is lost is of no use to a reader, and one glued to the next line's tail
// could pass for a sentence. A stream with no line ends for
// GRABACION_LINEA_MAX bytes is no text, and what of it is on the disk stays.
static int Escribe(const unsigned char *bytes, int n) {
    // The shutdown watchdog ends the process from a signal handler; held
    // back here, it cannot strike between a short write and its repair.
    sigset_t alarma, antes;
    sigemptyset(&alarma);
    sigaddset(&alarma, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarma, &antes);
    struct stat st;
    int err = SigueElFichero(&st);
    if (err == 0) {
        off_t inicio = st.st_size;
        if (grabacionFinLinea > inicio) grabacionFinLinea = inicio; // cut by someone else
        ssize_t r;
        do
            r = write(ficheroGrabacion, bytes, (size_t)n);
        while (r < 0 && errno == EINTR);
        if (r == n) {
            const void *fin = memrchr(bytes, '\n', (size_t)n);
            if (fin != NULL)
                grabacionFinLinea = inicio + ((const unsigned char *)fin - bytes) + 1;
            else if (inicio + n - grabacionFinLinea > GRABACION_LINEA_MAX)
                grabacionFinLinea = inicio + n;
            if (!grabacionDebeSync) grabacionSyncDesde = RelojTicks();
            grabacionDebeSync = true;
        } else {
            err = r < 0 ? errno : ENOSPC;
            if (r > 0 || grabacionFinLinea < inicio) {
                // A pipe or a device cannot be cut; what went in stays.
                if (ftruncate(ficheroGrabacion, grabacionFinLinea) == 0)
                    fdatasync(ficheroGrabacion);
            }
        }
    }
    sigprocmask(SIG_SETMASK, &antes, NULL);
    if (err != 0) Pierde(bytes, n);
    return err;
}

static void Vuelca() {
    if (grabacionN == 0) return;
    AnotaResultado(Escribe(grabacionBuffer, grabacionN));
    grabacionN = 0;
}

void GrabaBytes(const unsigned char *bytes, int n) {
    if (!grabacionActiva || n <= 0) return;
    if (n > GRABACION_BUFFER_MAX - grabacionN) Vuelca();
    if (grabacionSaltando) {
        const void *lf = memchr(bytes, '\n', (size_t)n);
        off_t hastaFin = lf != NULL ? (const unsigned char *)lf - bytes + 1 : -1;
        off_t salta = lf != NULL ? hastaFin : n;
        off_t queda = GRABACION_LINEA_MAX - grabacionSaltados;
        if (salta > queda) salta = queda;
        grabacionSaltados += salta;
        // At the line's end; or no line is that long: no text, and the rest is kept.
        if (salta == hastaFin || grabacionSaltados >= GRABACION_LINEA_MAX)
            grabacionSaltando = false;
        bytes += salta;
        n -= salta;
        if (n == 0) return;
    }
    if (n > GRABACION_BUFFER_MAX) {
        AnotaResultado(Escribe(bytes, n));
        return;
    }
    memcpy(grabacionBuffer + grabacionN, bytes, (size_t)n);
    grabacionN += n;
}

Uint32 GrabacionEsperaMs() {
    if (!grabacionDebeSync) return GRABACION_SIN_SYNC;
    // From the start, unsigned: right across the wrap and after a leap.
    Uint32 pasado = RelojTicks() - grabacionSyncDesde;
    return pasado < GRABACION_SYNC_MS ? GRABACION_SYNC_MS - pasado : 0;
}

static void Sincroniza() {
    grabacionDebeSync = false;
    // A FIFO or a device has nothing to sync.
    if (ficheroGrabacion >= 0 && fdatasync(ficheroGrabacion) != 0 && errno != EINVAL &&
        errno != EROFS)
        AnotaResultado(errno);
}

void VuelcaGrabacion() {
    if (!grabacionActiva) return;
    Vuelca();
    if (grabacionDebeSync && GrabacionEsperaMs() == 0) Sincroniza();
}

void CierraGrabacion() {
    if (grabacionActiva) {
        Vuelca();
        if (grabacionDebeSync) Sincroniza();
    }
    CierraFichero();
    grabacionActiva = false;
}
