#include "grabacion.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cola.h"
#include "log.h"
#include "reloj.h"

static_assert(COLA_TROZO_MAX == GRABACION_BUFFER_MAX, "a drain's buffer goes to the writer whole");

int ficheroGrabacion = -1;
bool grabacionActiva = false;
bool grabacionFallando = false;
bool grabacionSana = false;
Uint32 grabacionSanaDesde = 0;
unsigned long grabacionLineasPerdidas = 0;
bool grabacionTuberia = false;
bool grabacionLineaAbierta = false;
char grabacionNombre[GRABACION_NOMBRE_MAX];
unsigned char grabacionBuffer[GRABACION_BUFFER_MAX];
int grabacionN = 0;
off_t grabacionFinLinea = 0;
bool grabacionSaltando = false;
off_t grabacionSaltados = 0;
bool grabacionDebeSync = false;
Uint32 grabacionSyncDesde = 0;
bool grabacionViva = false;
unsigned char grabacionEntrada[GRABACION_BUFFER_MAX];
int grabacionEntradaN = 0;
Uint32 grabacionDejadosDesde = 0;

static unsigned char trozo[GRABACION_BUFFER_MAX]; // the writer's: the piece it took last

// Why a name is no recording; the errno of a failure is positive.
const int GRABACION_ES_PUERTO = -1;      // the receiver's port
const int GRABACION_ES_REGISTRO = -2;    // the fix log
const int GRABACION_ES_DISPOSITIVO = -3; // a terminal or another device
const int GRABACION_OCUPADA = -4;        // another monitor records there

static const char *puertoGrabacion = NULL; // the port's device path, to be refused

// One console line when writing starts to fail; one when it has worked again
// for GRABACION_CALMA_MS, and only then is a new failure said. A reader
// that does not keep up (EAGAIN) is said as such: the system's text would
// speak of a resource.
static void AnotaResultado(int err) {
    if (err != 0) {
        grabacionSana = false;
        if (grabacionFallando) return;
        grabacionFallando = true;
        if (err == EAGAIN)
            Dice("Error writing %s: its reader is not keeping up; the receiver's bytes are not "
                 "recorded until it can be written again\n",
                 grabacionNombre);
        else
            Dice("Error writing %s: %s; the receiver's bytes are not recorded until it can be "
                 "written again\n",
                 grabacionNombre, strerror(err));
        return;
    }
    if (!grabacionFallando) return;
    Uint32 ahora = RelojTicks();
    if (!grabacionSana) {
        grabacionSana = true;
        grabacionSanaDesde = ahora;
    }
    if (ahora - grabacionSanaDesde < GRABACION_CALMA_MS) return;
    if (grabacionLineasPerdidas > 0)
        Dice("Recording to %s works again; %lu line%s left out\n", grabacionNombre,
             grabacionLineasPerdidas, grabacionLineasPerdidas == 1 ? " was" : "s were");
    else
        Dice("Recording to %s works again\n", grabacionNombre);
    grabacionFallando = false;
    grabacionSana = false;
    grabacionLineasPerdidas = 0;
}

static bool MismoFichero(const struct stat &a, const char *nombre) {
    struct stat b;
    return nombre != NULL && stat(nombre, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a file, as stat or fstat gave it, must not be: 0 when it may be the
// recording. Its bytes written back into the port would reach the
// receiver, which may take them as commands; in the log they would pass
// for records; a terminal would run their escape sequences.
static int Prohibida(const struct stat &st) {
    if (MismoFichero(st, puertoGrabacion)) return GRABACION_ES_PUERTO;
    if (MismoFichero(st, REGISTRO_NOMBRE)) return GRABACION_ES_REGISTRO;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return GRABACION_ES_DISPOSITIVO;
    return 0;
}

// Opens the recording at its name, a new one if there is none: 0, the errno
// of the failure, or why the name is refused. Never blocking: a FIFO without
// a reader fails instead of holding the loop.
static int AbreFichero() {
    // Looked at before the open: opening a serial device alone raises its
    // modem lines.
    struct stat st;
    if (stat(grabacionNombre, &st) == 0 && Prohibida(st) != 0) return Prohibida(st);
    int fd = open(grabacionNombre,
                  O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int motivo = fstat(fd, &st) == 0 ? Prohibida(st) : errno;
    // Two monitors recording to one file would interleave their lines.
    if (motivo == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK)
        motivo = GRABACION_OCUPADA;
    if (motivo != 0) {
        close(fd);
        return motivo;
    }
    grabacionTuberia = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    grabacionLineaAbierta = false;
    // What earlier runs left is taken as whole.
    grabacionFinLinea = S_ISREG(st.st_mode) ? st.st_size : 0;
    ficheroGrabacion = fd;
    return 0;
}

static void CierraFichero() {
    if (ficheroGrabacion >= 0) close(ficheroGrabacion);
    ficheroGrabacion = -1;
}

// A refused name ends the recording for the run, with the reason; true
// when `err` was one.
static bool Rechaza(int err) {
    static const struct {
        int motivo;
        const char *texto;
    } motivos[] = {
        {GRABACION_ES_PUERTO, "it is the port the receiver is read from"},
        {GRABACION_ES_REGISTRO, "it is the fix log"},
        {GRABACION_ES_DISPOSITIVO, "it is a terminal or another device, not a file"},
        {GRABACION_OCUPADA, "another monitor records there"},
    };
    for (const auto &m : motivos) {
        if (m.motivo != err) continue;
        Dice("Not recording to %s: %s\n", grabacionNombre, m.texto);
        // The loop's flag is its own: at a refusal found by the writer it
        // goes on handing bytes over, and the writer drops them.
        grabacionViva = false;
        if (!EnElEscritor()) grabacionActiva = false;
        grabacionN = 0;
        return true;
    }
    return false;
}

void AbreGrabacion(const char *nombre, const char *puerto) {
    CierraFichero();
    puertoGrabacion = puerto;
    grabacionN = 0;
    grabacionFallando = false;
    grabacionSana = false;
    grabacionLineasPerdidas = 0;
    grabacionSaltando = false;
    grabacionDebeSync = false;
    grabacionEntradaN = 0;
    grabacionActiva = nombre != NULL && nombre[0] != '\0';
    grabacionViva = grabacionActiva;
    if (!grabacionActiva) return;
    // Cut short, the name would be another file's.
    if (strlen(nombre) >= sizeof grabacionNombre) {
        grabacionActiva = grabacionViva = false;
        printf("Error writing %s: %s; the receiver's bytes are not recorded until it can be "
               "written again\n",
               nombre, strerror(ENAMETOOLONG));
        return;
    }
    snprintf(grabacionNombre, sizeof grabacionNombre, "%s", nombre);
    int err = AbreFichero();
    if (!Rechaza(err)) AnotaResultado(err);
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

static unsigned long CuentaLineas(const unsigned char *bytes, int n) {
    unsigned long k = 0;
    for (int i = 0; i < n; i++)
        if (bytes[i] == '\n') k++;
    return k;
}

// Lost bytes that ended inside a line: the rest of that line, when it
// comes, is left out too, so that no line in the file is glued together
// from two halves. Each line touched is counted once.
static void Pierde(const unsigned char *bytes, int n) {
    if (n <= 0) return;
    grabacionSaltando = bytes[n - 1] != '\n';
    grabacionSaltados = 0;
    grabacionLineasPerdidas += CuentaLineas(bytes, n) + (grabacionSaltando ? 1 : 0);
}

// A pipe took `hecho` of the n bytes, or none: what it holds of a line is
// finished first, so its reader never gets two halves glued together; the
// whole lines after that are left out. The line's rest is kept at the head
// of grabacionBuffer for the next write, up to GRABACION_LINEA_MAX: a longer
// run without a line end is no text.
static void GuardaResto(const unsigned char *bytes, int n, int hecho) {
    if (hecho > 0) grabacionLineaAbierta = bytes[hecho - 1] != '\n';
    int resto = 0;
    if (grabacionLineaAbierta) {
        const void *lf = memchr(bytes + hecho, '\n', (size_t)(n - hecho));
        resto = lf != NULL ? (int)((const unsigned char *)lf - (bytes + hecho)) + 1 : n - hecho;
        if (resto > GRABACION_LINEA_MAX) resto = 0;
    }
    Pierde(bytes + hecho + resto, n - hecho - resto);
    memmove(grabacionBuffer, bytes + hecho, (size_t)resto);
    grabacionN = resto;
}

// Appends the bytes with one write: 0, or the errno of the failure. The
// recording is kept in whole lines: after a short or failed write the file
// is cut back to the end of its last whole line, since a line whose tail
// is lost is of no use to a reader, and one glued to the next line's tail
// could pass for a sentence. A stream with no line ends for
// GRABACION_LINEA_MAX bytes is no text, and what of it is on the disk stays.
// A pipe cannot be cut back: GuardaResto keeps its lines whole instead, and
// its bytes wait in grabacionBuffer.
static int Escribe(const unsigned char *bytes, int n) {
    // The shutdown watchdog ends the process from a signal handler; held
    // back here, it cannot strike between a short write and its repair.
    sigset_t alarma, antes;
    sigemptyset(&alarma);
    sigaddset(&alarma, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarma, &antes);
    struct stat st;
    int err = SigueElFichero(&st);
    bool guardado = false;
    if (err == 0) {
        off_t inicio = st.st_size;
        if (grabacionFinLinea > inicio) grabacionFinLinea = inicio; // cut by someone else
        int errEscritura = 0;
        bool cortado = false;
        EntraSeccion();
        // A pipe or a device cannot be cut; what went in stays.
        ssize_t r = EscribeDisco(ficheroGrabacion, bytes, n, false,
                                 grabacionTuberia ? -1 : grabacionFinLinea, inicio, &errEscritura,
                                 &cortado);
        SaleSeccion();
        if (r == n) {
            grabacionLineaAbierta = bytes[n - 1] != '\n';
            const void *fin = memrchr(bytes, '\n', (size_t)n);
            if (fin != NULL)
                grabacionFinLinea = inicio + ((const unsigned char *)fin - bytes) + 1;
            else if (inicio + n - grabacionFinLinea > GRABACION_LINEA_MAX)
                grabacionFinLinea = inicio + n;
            if (!grabacionDebeSync) grabacionSyncDesde = RelojTicks();
            grabacionDebeSync = true;
        } else if (grabacionTuberia && (r >= 0 || errEscritura == EAGAIN)) {
            // A full pipe: its reader is slow, the disk is not full.
            err = EAGAIN;
            GuardaResto(bytes, n, r > 0 ? (int)r : 0);
            guardado = true;
        } else {
            err = r < 0 ? errEscritura : ENOSPC;
            if (cortado) FuerzaDisco(ficheroGrabacion);
            // A reader gone from a FIFO: the next write opens it again, and
            // waits for a new one.
            if (err == EPIPE) CierraFichero();
        }
    }
    sigprocmask(SIG_SETMASK, &antes, NULL);
    if (err != 0 && !guardado) {
        // Bytes owed to a pipe's open line are the first of these; they
        // were in it when this write failed, and go in ahead of the rest.
        if (grabacionTuberia && ficheroGrabacion >= 0)
            GuardaResto(bytes, n, 0);
        else
            Pierde(bytes, n);
    }
    return err;
}

// A refusal at a new file under the name ends the recording (Rechaza).
static void Anota(int err) {
    if (!Rechaza(err)) AnotaResultado(err);
}

static void Vuelca() {
    if (grabacionN == 0) return;
    int n = grabacionN;
    grabacionN = 0;
    // What a pipe did not take of its open line stays in the buffer.
    Anota(Escribe(grabacionBuffer, n));
}

// The writer's: a piece as the loop handed it, into grabacionBuffer.
static void Acoge(const unsigned char *bytes, int n) {
    if (!grabacionViva || n <= 0) return;
    if (n > GRABACION_BUFFER_MAX - grabacionN) Vuelca();
    if (!grabacionViva) return; // refused at a new file under the name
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
    if (n > GRABACION_BUFFER_MAX - grabacionN) {
        // Still held by a pipe that took nothing of the last write: these
        // go on from its owed line, or are left out whole.
        if (grabacionN > 0) {
            Pierde(bytes, n);
            return;
        }
        Anota(Escribe(bytes, n));
        return;
    }
    memcpy(grabacionBuffer + grabacionN, bytes, (size_t)n);
    grabacionN += n;
}

Uint32 GrabacionEsperaMs() {
    if (!grabacionDebeSync) return PLAZO_NINGUNO;
    // From the start, unsigned: right across the wrap and after a leap.
    Uint32 pasado = RelojTicks() - grabacionSyncDesde;
    return pasado < GRABACION_SYNC_MS ? GRABACION_SYNC_MS - pasado : 0;
}

static void Sincroniza() {
    grabacionDebeSync = false;
    // A FIFO or a device has nothing to sync.
    if (ficheroGrabacion >= 0 && FuerzaDisco(ficheroGrabacion) != 0 && errno != EINVAL &&
        errno != EROFS)
        AnotaResultado(errno);
}

// Bytes left out before a piece: what of their line is on the disk goes,
// and the rest of it, when it comes, is left out too, as after a write that
// failed. A pipe cannot be cut: its reader gets the line's head alone.
static void SaltaPerdidos(int perdida) {
    Vuelca();
    struct stat st;
    if (ficheroGrabacion >= 0 && !grabacionTuberia && grabacionLineaAbierta &&
        fstat(ficheroGrabacion, &st) == 0 && st.st_size > grabacionFinLinea) {
        EntraSeccion();
        if (ftruncate(ficheroGrabacion, grabacionFinLinea) == 0) grabacionLineaAbierta = false;
        SaleSeccion();
    }
    grabacionSaltando = (perdida & COLA_PERDIDA_ABIERTA) != 0;
    grabacionSaltados = 0;
}

bool TrabajaGrabacion() {
    int perdida = 0;
    int n = TomaGrabacion(trozo, &perdida);
    if (n < 0) return false;
    if (!grabacionViva) return true;
    if (perdida & COLA_PERDIDA) SaltaPerdidos(perdida);
    Acoge(trozo, n);
    Vuelca();
    return true;
}

void SincronizaGrabacion(bool ya) {
    if (grabacionDebeSync && (ya || GrabacionEsperaMs() == 0)) Sincroniza();
}

// The console hears of pieces left out once the queue has taken every piece
// for GRABACION_CALMA_MS, or at the end: one line for the whole stretch.
static void DiceDejados(bool fin) {
    if (colaTrozosPerdidos == 0) return;
    if (!fin && RelojTicks() - grabacionDejadosDesde < GRABACION_CALMA_MS) return;
    printf("Recording to %s fell behind the disk; %llu bytes in %lu piece%s left out\n",
           grabacionNombre, colaBytesPerdidos, colaTrozosPerdidos,
           colaTrozosPerdidos == 1 ? " was" : "s were");
    colaTrozosPerdidos = 0;
    colaBytesPerdidos = 0;
}

// Without a writer of its own running, the caller is the writer.
static void TrabajaSiSolo() {
    if (escritorEnMarcha) return;
    while (TrabajaGrabacion()) {
    }
}

// The loop's: n bytes handed to the writer, in pieces it takes whole.
static void Entrega(const unsigned char *bytes, int n) {
    while (n > 0) {
        int k = n < COLA_TROZO_MAX ? n : COLA_TROZO_MAX;
        if (!EncolaGrabacion(bytes, k)) grabacionDejadosDesde = RelojTicks();
        bytes += k;
        n -= k;
    }
    TrabajaSiSolo();
}

void EntregaGrabacion() {
    if (!grabacionActiva) return;
    int n = grabacionEntradaN;
    grabacionEntradaN = 0;
    Entrega(grabacionEntrada, n);
    DiceDejados(false);
}

void GrabaBytes(const unsigned char *bytes, int n) {
    if (!grabacionActiva || n <= 0) return;
    if (n > GRABACION_BUFFER_MAX - grabacionEntradaN) EntregaGrabacion();
    if (n > GRABACION_BUFFER_MAX) {
        Entrega(bytes, n);
        return;
    }
    memcpy(grabacionEntrada + grabacionEntradaN, bytes, (size_t)n);
    grabacionEntradaN += n;
}

void VuelcaGrabacion() {
    if (!grabacionActiva) return;
    EntregaGrabacion();
    if (!escritorEnMarcha) SincronizaGrabacion(false);
}

void CierraGrabacion() {
    if (grabacionActiva) {
        EntregaGrabacion();
        DiceDejados(true);
    }
    // A writer left running at the exit keeps the file; the exit closes it.
    if (escritorEnMarcha) return;
    if (grabacionActiva) {
        TrabajaSiSolo();
        Vuelca();
        SincronizaGrabacion(true);
    }
    CierraFichero();
    grabacionActiva = false;
    grabacionViva = false;
}
