#include "serial.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "cola.h"
#include "grabacion.h"
#include "reloj.h"
#include "log.h"
#include "nmea.h"
#include "baudios.h"
#include "red.h"

static unsigned char adelanto[ADELANTO_MAX]; // bytes read from the port, not yet handed out
static int adelantoN = 0;                    // bytes held in adelanto
static int adelantoI = 0;                    // the next of them to hand out
static bool enRafaga = false;                // the last read took bytes: more are on their way
static bool lineaEnRafaga = false; // a line end came in this burst: its first line is whole
static bool silencioVisto = false; // the cycle's wait saw the port silent just before this read
static bool pausaVista = false; // AnotaPausa found bytes waiting: the next read's are the backlog
static int retrasados = 0;      // bytes of the backlog not yet handed to the line assembler
static bool retrasoSigue =
    false; // the last read was of the backlog, and may not have been all of it
static bool lineaConRetraso = false; // the line being gathered holds some of them
unsigned char Binput[BINPUT_MAX];
int ContadorI = 0;
unsigned char Binput2[1];
bool descartando = false;
void (*entregaLinea)(const char *linea) = NULL;
unsigned long lineasEntregadas = 0;
bool drenajeCortado = false;
bool lineaRetrasada = false;
volatile sig_atomic_t reanudado = 0;
bool epocaCerrada = false;
Epoca epocaFuente = {{}, 0, {}, EPOCA_SIN_HORA};
int largoEpoca = 0;
static int bytesEpoca = 0; // bytes handed to the line assembler since the last epoch ended
unsigned long intentosPuerto = 0;
char motivoBahia[MOTIVO_BAHIA_MAX];

static bool reintentable = true;    // the name may yet open as a serial port
static bool exclusivo = false;      // this program set TIOCEXCL on hSerial
static bool modosGuardados = false; // modosPrevios holds the modes hSerial had at its open
static struct termios modosPrevios; // put back on every way out, the port not being ours to keep
static Uint32 ultimoIntento = 0;    // tick of the last attempt to open
static char
    ultimoMotivo[PUERTO_MOTIVO_MAX]; // the reason line printed last, so a retry repeats none

// One link of a chain as it stands: which inode it is (its number, and its
// birth where the file system keeps it, as a freed number may be given to
// the next link made) and what it names.
struct Eslabon {
    dev_t dev;
    ino_t ino;
    struct statx_timestamp nacido; // zero where the file system keeps no birth
    char destino[PUERTO_NOMBRE_MAX];
};
// A name's chain of links, from the name itself on. A link made anew is
// another link, even to the same pseudo-terminal: some link of the chain has
// another inode or another target. Its times say nothing: `touch -h`, or a
// move away and back, leaves the same link.
struct Enlace {
    bool es; // the name is a symbolic link
    int n;   // links held in eslabones
    Eslabon eslabones[ENLACES_MAX];
};
// Why a pseudo-terminal's name waits for a link made anew.
enum { ESPERA_NADA, ESPERA_COLGADO, ESPERA_TERMINAL };
static Enlace enlaceAbierto = {}; // the name at the last open, or refusal, of a pty through it
static bool esPty = false;        // the open port is a pseudo-terminal
static int espera = ESPERA_NADA;  // a pty hung up or was refused: why the name waits

int RutaPuerto(const char *nombre, char *ruta, int capacidad) {
    const char *cifras = nombre + 3;
    bool com = strncasecmp(nombre, "COM", 3) == 0 && strspn(cifras, "0123456789") == strlen(cifras);
    if (com) {
        // Only a real port number maps; COM0 or COM alone is no file of the
        // working folder either.
        long n = strlen(cifras) <= (size_t)PUERTO_COM_CIFRAS ? strtol(cifras, NULL, 10) : 0;
        if (n < 1) {
            snprintf(ruta, capacidad, "%s", "");
            return RUTA_NO_COM;
        }
        snprintf(ruta, capacidad, "/dev/ttyS%ld", n - 1);
        return RUTA_OK;
    }
    // Cut short, the name could be another device's: such a name is refused.
    if (strlen(nombre) >= (size_t)capacidad) {
        snprintf(ruta, capacidad, "%s", "");
        return RUTA_LARGA;
    }
    snprintf(ruta, capacidad, "%s", nombre);
    return RUTA_OK;
}

bool PuertoReintentable() {
    return reintentable;
}

// A reason line, printed unless it is the one printed last: a port that
// keeps failing the same way says so once, not once a second.
static void DiceMotivo(const char *linea) {
    if (strcmp(linea, ultimoMotivo) == 0) return;
    snprintf(ultimoMotivo, sizeof ultimoMotivo, "%s", linea);
    fputs(linea, stdout);
}

// The bay's short reason, cut to its room; the loop shows it in the bay.
static void AvisaBahia(const char *texto) {
    size_t n = strnlen(texto, sizeof motivoBahia - 1);
    memcpy(motivoBahia, texto, n);
    motivoBahia[n] = '\0';
}

// The system's reason in short, as the bay writes its other reasons.
static void AvisaBahiaDe(const char *razon, size_t largo) {
    char texto[MOTIVO_BAHIA_MAX];
    if (largo >= sizeof texto) largo = sizeof texto - 1;
    memcpy(texto, razon, largo);
    texto[largo] = '\0';
    texto[0] = (char)tolower((unsigned char)texto[0]);
    AvisaBahia(texto);
}

// "Cannot open port NAME: reason (hint)"; NAME is the path too when a COMn
// name maps to one.
static void NoAbre(const char *ruta, const char *razon, const char *consejo) {
    static char linea[PUERTO_MOTIVO_MAX];
    bool otra = ruta[0] != '\0' && strcmp(ruta, MODEMDEVICE) != 0;
    int n = snprintf(linea, sizeof linea, "Cannot open port %s%s%s%s: %s%s%s%s\n", MODEMDEVICE,
                     otra ? " (" : "", otra ? ruta : "", otra ? ")" : "", razon,
                     consejo[0] ? " (" : "", consejo, consejo[0] ? ")" : "");
    // A name far past any path's length still gives one whole line.
    CierraMotivo(linea, (int)sizeof linea, n);
    DiceMotivo(linea);
}

void SueltaExclusivo() {
    if (hSerial == PUERTO_INVALIDO) return;
    // A terminal left raw would take a shell's typing as it comes, unechoed.
    if (modosGuardados) tcsetattr(hSerial, TCSANOW, &modosPrevios);
    if (exclusivo) ioctl(hSerial, TIOCNXCL);
}

static void OlvidaEpoca() {
    ReiniciaEpoca(&epocaFuente);
    largoEpoca = 0;
    bytesEpoca = 0;
}

static void Cierra() {
    // TIOCEXCL belongs to the tty, not to this descriptor: left set, it
    // outlives the close and keeps every ordinary user out of a pty.
    SueltaExclusivo();
    exclusivo = false;
    modosGuardados = false;
    esPty = false;
    close(hSerial);
    hSerial = PUERTO_INVALIDO;
    adelantoN = adelantoI = 0;
    enRafaga = false;
    silencioVisto = false;
    pausaVista = false;
    retrasoSigue = false;
    retrasados = 0;
    // Whatever opens next may be another receiver, with epochs of its own.
    OlvidaEpoca();
}

// Why an open failed, as one line. A socket gives ENXIO like a device node
// with nothing behind it, so what stands at the name tells them apart.
static void FalloApertura(const char *ruta, int error) {
    struct stat st;
    bool existe = stat(ruta, &st) == 0;
    bool nada = error == ENOENT || error == ENOTDIR ||
                ((error == ENXIO || error == ENODEV) && (!existe || S_ISCHR(st.st_mode)));
    if (nada) {
        DiceMotivo("PUERTO NO EXISTE !! \n");
        AvisaBahia("no such port");
    } else if (error == EACCES || error == EPERM) {
        NoAbre(ruta, strerror(error),
               "serial ports belong to the dialout group: sudo adduser $USER dialout, then log in "
               "again");
        AvisaBahia("permission: join dialout");
    } else if (error == EBUSY) {
        NoAbre(ruta, strerror(error), "another program holds it");
        AvisaBahia("busy");
    } else if (existe && !S_ISCHR(st.st_mode)) {
        // A directory, a socket: nothing that could become a port.
        reintentable = false;
        NoAbre(ruta, strerror(error), "not a serial device; not retried");
        AvisaBahia("not a serial device");
    } else {
        NoAbre(ruta, strerror(error), "");
        AvisaBahiaDe(strerror(error), strlen(strerror(error)));
    }
}

// A network source: no device, no line settings, no lock; the socket reads
// like the tty through poll and read.
static int AbreFuenteRed() {
    static char motivo[RED_MOTIVO_MAX];
    int fd = AbreRed(MODEMDEVICE, motivo, sizeof motivo);
    if (fd == RED_EN_CURSO) return 0;
    if (fd == RED_FALLO) {
        if (tipoRed == RED_MALA) reintentable = false;
        DiceMotivo(motivo);
        // What follows "NAME: ", up to a hint after ';'.
        const char *en = strstr(motivo, MODEMDEVICE);
        const char *razon = en != NULL ? en + strlen(MODEMDEVICE) : motivo;
        if (strncmp(razon, ": ", 2) == 0) razon += 2;
        AvisaBahiaDe(razon, strcspn(razon, ";\n"));
        return 0;
    }
    hSerial = fd;
    ultimoMotivo[0] = '\0';
    AvisaBahia("");
    return 1;
}

// The chain of links at `ruta`, link by link up to ENLACES_MAX; a target
// that is no absolute path is read from the folder of the link naming it.
static void MiraEnlace(const char *ruta, Enlace *e) {
    static char paso[PUERTO_NOMBRE_MAX];
    e->es = false;
    e->n = 0;
    snprintf(paso, sizeof paso, "%s", ruta);
    while (e->n < ENLACES_MAX) {
        struct statx sx;
        if (statx(AT_FDCWD, paso, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) !=
                0 ||
            !S_ISLNK(sx.stx_mode))
            break;
        Eslabon &l = e->eslabones[e->n];
        l.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        l.ino = sx.stx_ino;
        l.nacido = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : statx_timestamp{};
        ssize_t largo = readlink(paso, l.destino, sizeof l.destino - 1);
        if (largo < 0) break;
        l.destino[largo] = '\0';
        e->n++;
        e->es = true;
        // The next name: the target, or the target beside the link.
        const char *barra = strrchr(paso, '/');
        if (l.destino[0] == '/' || barra == NULL) {
            snprintf(paso, sizeof paso, "%s", l.destino);
        } else {
            static char siguiente[PUERTO_NOMBRE_MAX];
            int n = snprintf(siguiente, sizeof siguiente, "%.*s/%s", (int)(barra - paso), paso,
                             l.destino);
            if (n < 0 || n >= (int)sizeof siguiente) break;
            memcpy(paso, siguiente, (size_t)n + 1);
        }
    }
}

static bool MismoEnlace(const Enlace &a, const Enlace &b) {
    if (!a.es || !b.es || a.n != b.n) return false;
    for (int i = 0; i < a.n; i++) {
        const Eslabon &x = a.eslabones[i], &y = b.eslabones[i];
        if (x.dev != y.dev || x.ino != y.ino || x.nacido.tv_sec != y.nacido.tv_sec ||
            x.nacido.tv_nsec != y.nacido.tv_nsec || strcmp(x.destino, y.destino) != 0)
            return false;
    }
    return true;
}

// A line naming the port, whole however long the name.
static void LineaPuerto(const char *antes, const char *despues) {
    static char linea[PUERTO_MOTIVO_MAX];
    int n = snprintf(linea, sizeof linea, "%s%s%s\n", antes, MODEMDEVICE, despues);
    CierraMotivo(linea, (int)sizeof linea, n);
    DiceMotivo(linea);
}

// A freed pseudo-terminal's number goes to the next one made, whoever makes
// it: a new terminal, another program's pty. So a pty that hung up, or was
// refused, is opened again only through a link made since (a simulator or a
// bridge started anew makes its link anew); its own name, or a link left as
// it was, would lead to whatever took the number.
static bool PuedeVolver(const Enlace &ahora) {
    if (!enlaceAbierto.es) {
        // Only a hang-up gets here: a terminal named by its number is not retried.
        reintentable = false;
        LineaPuerto("Port ", " hung up; a pseudo-terminal named by its number is not opened "
                             "again, since the next terminal made may get that number; not "
                             "retried");
        AvisaBahia("pty hung up; not reopened");
        return false;
    }
    if (!MismoEnlace(ahora, enlaceAbierto)) return true;
    // A terminal refused through this link said so already.
    if (espera == ESPERA_COLGADO) {
        LineaPuerto("Port ", " hung up and its link still names the same pseudo-terminal, which "
                             "the next terminal made may get; it is opened again once the link is "
                             "made anew");
        AvisaBahia("pty hung up; waiting for a new link");
    }
    return false;
}

// A process's name as /proc gives it, made printable: any program may name
// itself with any bytes, and the name goes to the console.
static void NombreProceso(const char *pid, char *nombre, int capacidad) {
    char ruta[PROC_RUTA_MAX];
    snprintf(ruta, sizeof ruta, "/proc/%.16s/comm", pid);
    snprintf(nombre, capacidad, "%s", "?");
    int fd = open(ruta, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, nombre, capacidad - 1);
    close(fd);
    if (n <= 0) n = 0;
    while (n > 0 && nombre[n - 1] == '\n')
        n--;
    nombre[n] = '\0';
    for (ssize_t i = 0; i < n; i++)
        if (!isprint((unsigned char)nombre[i])) nombre[i] = '?';
    if (n == 0) snprintf(nombre, capacidad, "%s", "?");
}

// The pty index a master descriptor of process `pid` serves, from its
// fdinfo; -1 where the kernel does not say.
static long IndiceMaestro(const char *pid, const char *fd) {
    char ruta[PROC_RUTA_MAX];
    snprintf(ruta, sizeof ruta, "/proc/%.16s/fdinfo/%.16s", pid, fd);
    int f = open(ruta, O_RDONLY | O_CLOEXEC);
    if (f < 0) return -1;
    char texto[PROC_FDINFO_MAX];
    ssize_t n = read(f, texto, sizeof texto - 1);
    close(f);
    if (n <= 0) return -1;
    texto[n] = '\0';
    const char *linea = strstr(texto, "tty-index:");
    return linea != NULL ? strtol(linea + strlen("tty-index:"), NULL, 10) : -1;
}

// The process other than this one that holds the terminal `yo` open, its
// name in `nombre`; 0 when none is seen. A descriptor names that very
// terminal when what it leads to has the same device and inode: another
// devpts instance's terminal with the same number is another inode. Each
// user may read the descriptors of their own processes, and root of all:
// every terminal one can open without root is one's own or a group's, so
// what is held by a process one cannot look at is left as it is, as before.
// The pty's maker (a simulator, a bridge), which holds its master, keeps the
// serial end open only so that it does not hang up between readers: it
// hands the port out, and holds it for nobody.
static pid_t BuscaDueno(const struct stat &yo, char *nombre, int capacidad) {
    bool pty = major(yo.st_rdev) >= PTY_MAYOR && major(yo.st_rdev) < PTY_MAYOR + PTY_MAYORES;
    long indice =
        pty ? (long)(major(yo.st_rdev) - PTY_MAYOR) * PTY_MENORES + minor(yo.st_rdev) : -1;
    DIR *d = opendir("/proc");
    if (d == NULL) return 0;
    pid_t propio = getpid(), dueno = 0;
    struct dirent *e;
    while (dueno == 0 && (e = readdir(d)) != NULL) {
        // The writer's sync helper shares this process's descriptors.
        if (!isdigit((unsigned char)e->d_name[0]) || atoi(e->d_name) == propio ||
            atoi(e->d_name) == ayudanteDisco)
            continue;
        char ruta[PROC_RUTA_MAX];
        snprintf(ruta, sizeof ruta, "/proc/%.16s/fd", e->d_name);
        DIR *fds = opendir(ruta);
        if (fds == NULL) continue; // another user's, or gone
        bool tiene = false, maestro = false;
        struct dirent *f;
        while ((f = readdir(fds)) != NULL) {
            if (!isdigit((unsigned char)f->d_name[0])) continue;
            snprintf(ruta, sizeof ruta, "/proc/%.16s/fd/%.16s", e->d_name, f->d_name);
            // Sockets, pipes and the like name no file: nothing to look at.
            char destino[2];
            if (readlink(ruta, destino, sizeof destino) < 1 || destino[0] != '/') continue;
            struct stat st;
            if (stat(ruta, &st) != 0) continue;
            if (st.st_dev == yo.st_dev && st.st_ino == yo.st_ino) tiene = true;
            if (pty && S_ISCHR(st.st_mode) && st.st_rdev == makedev(PTMX_MAYOR, PTMX_MENOR)) {
                long suyo = IndiceMaestro(e->d_name, f->d_name);
                // An older kernel that does not say gives the benefit of the doubt.
                if (suyo == indice || suyo < 0) maestro = true;
            }
        }
        closedir(fds);
        if (!tiene || maestro) continue;
        dueno = (pid_t)atoi(e->d_name);
        NombreProceso(e->d_name, nombre, capacidad);
    }
    closedir(d);
    return dueno;
}

// This program's own controlling terminal (the console it was started
// from, /dev/tty, its number) belongs to the shell that started it: its
// modes and the lines typed there are not this program's to take. Refused
// with its reason; true when it was.
static bool EsPropiaTerminal(const char *ruta, const Enlace &enlace) {
    pid_t sesion = tcgetsid(hSerial);
    if (sesion < 0 || sesion != getsid(0)) return false;
    char quien[PROCESO_NOMBRE_MAX];
    char pid[PROCESO_NOMBRE_MAX];
    snprintf(pid, sizeof pid, "%d", (int)getpid());
    NombreProceso(pid, quien, sizeof quien);
    char consejo[2 * PROCESO_NOMBRE_MAX + CONSEJO_PALABRAS_MAX];
    snprintf(consejo, sizeof consejo, "the controlling terminal of %s, process %s; %s", quien, pid,
             enlace.es ? "tried again once the link is made anew" : "not retried");
    NoAbre(ruta, "it is a terminal, not a receiver", consejo);
    AvisaBahia("a terminal, not a receiver");
    if (enlace.es) {
        enlaceAbierto = enlace;
        espera = ESPERA_TERMINAL;
    } else {
        reintentable = false;
    }
    return true;
}

// A terminal another process holds open is that process's: a shell's, a
// getty's, gpsd's, a terminal program's. Refused naming it, and tried again
// as a busy port is, since it may let go. True when it was refused.
static bool EnUso(const char *ruta, const struct stat &st) {
    char quien[PROCESO_NOMBRE_MAX];
    pid_t pid = BuscaDueno(st, quien, sizeof quien);
    if (pid == 0) return false;
    char razon[PROCESO_NOMBRE_MAX + CONSEJO_PALABRAS_MAX];
    snprintf(razon, sizeof razon, "it is in use by %s", quien);
    char consejo[CONSEJO_PALABRAS_MAX];
    snprintf(consejo, sizeof consejo, "process %d%s", (int)pid,
             strcmp(quien, "gpsd") == 0 ? "; read it through gpsd://localhost" : "");
    NoAbre(ruta, razon, consejo);
    AvisaBahia(razon + strlen("it is "));
    return true;
}

int AbrePuerto() {
    static char ruta[PUERTO_NOMBRE_MAX];
    ultimoIntento = RelojTicks();
    adelantoN = adelantoI = 0;
    DireccionRed red;
    FijaTipoRed(MODEMDEVICE, &red);
    if (tipoRed != RED_SERIE) return AbreFuenteRed();
    int como = RutaPuerto(MODEMDEVICE, ruta, sizeof ruta);
    if (como == RUTA_NO_COM) {
        reintentable = false;
        DiceMotivo("PUERTO NO EXISTE !! \n");
        AvisaBahia("no such port");
        return 0;
    }
    if (como == RUTA_LARGA) {
        reintentable = false;
        NoAbre("", strerror(ENAMETOOLONG), "");
        AvisaBahia("name too long");
        return 0;
    }
    static Enlace enlace;
    MiraEnlace(ruta, &enlace);
    if (espera != ESPERA_NADA && !PuedeVolver(enlace)) return 0;

    // Not blocking on carrier: a receiver's adapter may never raise DCD. It
    // stays non-blocking: another program reading the same tty may take the
    // bytes between poll and read, and a blocking read would then wait for
    // the next byte, for good on a quiet line.
    hSerial = open(ruta, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (hSerial < 0) {
        int error = errno;
        hSerial = PUERTO_INVALIDO;
        FalloApertura(ruta, error);
        return 0;
    }
    // A plain file or /dev/null opens too, and never becomes a port; it is
    // not locked either, as one lock on /dev/null would bar every other user.
    struct termios tio;
    bool leido_ok = tcgetattr(hSerial, &tio) == 0;
    int error = errno;
    if (!leido_ok && error == ENOTTY) {
        reintentable = false;
        static char linea[PUERTO_MOTIVO_MAX];
        int n = snprintf(linea, sizeof linea,
                         "Error get Status!!\nPort %s is not a serial device (%s); not retried\n",
                         MODEMDEVICE, strerror(error));
        CierraMotivo(linea, (int)sizeof linea, n);
        DiceMotivo(linea);
        AvisaBahia("not a serial device");
        return 1;
    }
    struct stat st;
    if (fstat(hSerial, &st) != 0) st = {};
    bool pty = S_ISCHR(st.st_mode) && major(st.st_rdev) >= PTY_MAYOR &&
               major(st.st_rdev) < PTY_MAYOR + PTY_MAYORES;
    // Nothing of the terminal is touched before these.
    if (EsPropiaTerminal(ruta, enlace) || (S_ISCHR(st.st_mode) && EnUso(ruta, st))) {
        Cierra();
        return 0;
    }
    // Keeps out another Kestrel and any program that locks the port or sets
    // TIOCEXCL (root passes TIOCEXCL, not the lock). A program that merely
    // opened the port first is not detected: it reads beside this one.
    if (flock(hSerial, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        Cierra();
        NoAbre(ruta, strerror(EBUSY), "another program holds it");
        AvisaBahia("busy");
        return 0;
    }
    exclusivo = ioctl(hSerial, TIOCEXCL) == 0;
    modosGuardados = leido_ok;
    if (leido_ok) modosPrevios = tio;
    esPty = pty;
    enlaceAbierto = enlace;
    espera = ESPERA_NADA;
    if (!leido_ok) {
        DiceMotivo("Error get Status!!\n");
        AvisaBahia("");
        return 1;
    }
    // Raw 8N1 at the chosen speed; flow control and the special characters
    // stay as the driver had them.
    speed_t velocidad = VelocidadTermios(baudiosLinea);
    cfsetispeed(&tio, velocidad);
    cfsetospeed(&tio, velocidad);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    struct termios leido;
    // tcsetattr succeeds when any one change took, so the settings are read back.
    if (tcsetattr(hSerial, TCSANOW, &tio) != 0 || tcgetattr(hSerial, &leido) != 0 ||
        cfgetispeed(&leido) != velocidad || (leido.c_cflag & (CSIZE | PARENB | CSTOPB)) != CS8) {
        Cierra();
        DiceMotivo("Error get Status2!!\n");
        AvisaBahia("line settings refused");
        return 0;
    }
    // The read time-out itself comes from poll in ReadSerie; the read that
    // follows takes what is waiting and never waits.
    leido.c_cc[VMIN] = 1;
    leido.c_cc[VTIME] = 0;
    if (tcsetattr(hSerial, TCSANOW, &leido) != 0)
        DiceMotivo("Error SetCommTimeouts \n");
    else
        ultimoMotivo[0] = '\0';
    AvisaBahia("");
    return 1;
}

int Inirs232() {
    reintentable = true;
    ultimoMotivo[0] = '\0';
    esPty = false;
    espera = ESPERA_NADA;
    enlaceAbierto = Enlace{};
    AvisaBahia("");
    AbrePuerto();
    if (!RedEnCurso()) intentosPuerto++;
    return 0;
}

void VigilaPuerto() {
    if (hSerial != PUERTO_INVALIDO || !reintentable) return;
    // The open never waits (O_NONBLOCK), so a try costs the cycle nothing.
    // A connect or look-up under way goes on each cycle, a step at a time.
    if (RelojTicks() - ultimoIntento < PUERTO_REINTENTO_MS && !RedEnCurso()) return;
    if (AbrePuerto() && reintentable) {
        // What waited in the driver before this open is old: dropped, as at start-up.
        PurgaSerie();
        printf("Port %s is back\n", MODEMDEVICE);
    }
    if (!RedEnCurso()) intentosPuerto++;
}

Uint32 FaltaReintento() {
    if (hSerial != PUERTO_INVALIDO || !reintentable) return PLAZO_NINGUNO;
    // Each step of a look-up or connect waits for it up to RED_PASO_MS itself.
    if (RedEnCurso()) return 0;
    Uint32 pasado = RelojTicks() - ultimoIntento;
    return pasado >= PUERTO_REINTENTO_MS ? 0 : PUERTO_REINTENTO_MS - pasado;
}

// A port that failed is closed, so VigilaPuerto takes over; what was half
// received from it must not be glued to what the next one sends.
static void PierdePuerto() {
    if (esPty) espera = ESPERA_COLGADO;
    if (motivoBahia[0] == '\0') AvisaBahia("port lost");
    Cierra();
    ultimoIntento = RelojTicks();
    ContadorI = 0;
    descartando = false;
    ApagaGps();
}

static int FalloLectura() {
    printf("Error leyendo Bytes %u \n", 0u);
    return LECTURA_FALLO;
}

// Hands out what an earlier read took from the driver.
static int DelAdelanto(unsigned char *buffer, int count) {
    int n = adelantoN - adelantoI < count ? adelantoN - adelantoI : count;
    memcpy(buffer, adelanto + adelantoI, n);
    adelantoI += n;
    return n;
}

// A later read's gather that brings nothing is the silence itself.
static_assert(RAFAGA_SIGUE_US == LECTURA_ESPERA_MS * 1000, "a gather as long as the silence");

// The bytes a gather waits for: the rest of the epoch where its length is
// known and it is not yet over, else a sentence's worth.
static int Deseados() {
    int falta = largoEpoca - bytesEpoca;
    return EsEpocaConocida(&epocaFuente) && largoEpoca > 0 && falta > 0 ? falta : RAFAGA_BYTES;
}

// Microseconds a gather waits for n more bytes, at most tope: on a serial
// line as long as they take at its speed, with a little to spare; from a
// network source, whose pace is unknown, the whole tope.
static int Reunion(int n, int tope) {
    if (tipoRed != RED_SERIE || baudiosLinea <= 0) return tope;
    int64_t us = (int64_t)n * BITS_BYTE * 1000000 / baudiosLinea + HOLGURA_US;
    return us < tope ? (int)us : tope;
}

int ReadSerie(int handle, unsigned char *buffer, int count) {
    if (handle < 0) return FalloLectura();
    if (count <= 0) return LECTURA_SILENCIO;
    // One system call for all the bytes waiting, however many the caller
    // asks for: a drain asks for one at a time.
    if (adelantoI < adelantoN) return DelAdelanto(buffer, count);
    if (silencioVisto) {
        silencioVisto = false;
        enRafaga = false;
        return LECTURA_SILENCIO;
    }
    // A backlog larger than one read takes (a terminal hands out 4 KB at a
    // time) goes on for as long as the source holds more between reads.
    if (retrasoSigue) {
        int quedan = 0;
        retrasoSigue = ioctl(handle, FIONREAD, &quedan) == 0 && quedan > 0;
        if (retrasoSigue) pausaVista = true;
    }
    // Bytes come a quarter of a millisecond apart within a sentence, and on
    // this machine class each wake-up costs more than the bytes it reads.
    // Within a burst the rest is let gather first, one wake-up per read. A
    // later read of a burst gathers as long as the silence that ends one,
    // so a gather that brings nothing is that silence, without a poll after
    // it; where the receiver's epochs are known, it gathers only as long as
    // the rest of the epoch takes to come, and then waits for it by poll,
    // so the epoch's last line is read as soon as it is in. At 38400 baud a
    // first gather takes in a whole sentence of up to 82 characters, so the
    // first line of an epoch is read as early as with shorter gathers. A
    // datagram source has nothing to gather: each datagram is whole when it
    // comes, and one wake-up reads every one waiting; a wait per datagram
    // would let the queue overflow.
    bool reune = tipoRed != RED_UDP;
    int espera = LECTURA_ESPERA_MS;
    int esperando = 0;
    bool junto = false; // the gather has been slept already
    int deseados = Deseados();
    if (reune && enRafaga && ioctl(handle, FIONREAD, &esperando) == 0 && esperando < deseados) {
        int junta = Reunion(deseados - esperando, lineaEnRafaga ? RAFAGA_SIGUE_US : RAFAGA_US);
        usleep(junta);
        espera -= junta / 1000;
        junto = true;
        if (espera <= 0 && ioctl(handle, FIONREAD, &esperando) == 0 && esperando == 0) {
            enRafaga = false;
            return LECTURA_SILENCIO;
        }
    }
    if (!enRafaga) lineaEnRafaga = false;
    enRafaga = false;
    struct pollfd p = {handle, POLLIN, 0};
    int r = poll(&p, 1, espera > 0 ? espera : 0);
    if (r == 0) return LECTURA_SILENCIO;
    if (r < 0) return errno == EINTR ? LECTURA_SILENCIO : FalloLectura();
    // A hung-up or vanished device is a failure, never a busy silence.
    if (!(p.revents & POLLIN)) return FalloLectura();
    // The first bytes after a silence: the burst they begin gathers too.
    // Where the epoch's end is known nothing is shown before it, so its
    // first line need not be read early: the gather may be a later one's.
    int primera = EsEpocaConocida(&epocaFuente) ? RAFAGA_SIGUE_US : RAFAGA_US;
    if (reune && !junto && ioctl(handle, FIONREAD, &esperando) == 0 && esperando < deseados)
        usleep(Reunion(deseados - esperando, primera));
    // Stopped before this read, in the cycle's wait or in the gather just
    // now: what it takes was sent meanwhile.
    if (reanudado) pausaVista = true;
    reanudado = 0;
    ssize_t n = tipoRed == RED_UDP ? LeeDatagramas(handle, adelanto, ADELANTO_MAX)
                                   : read(handle, adelanto, ADELANTO_MAX);
    if (n > 0) {
        if (tipoRed != RED_UDP) GrabaBytes(adelanto, (int)n); // datagrams are kept as they came
        if (tipoRed == RED_GPSD) NotaBytesGpsd(adelanto, (int)n);
        adelantoN = (int)n;
        adelantoI = 0;
        if (pausaVista) retrasados = (int)n;
        retrasoSigue = pausaVista;
        pausaVista = false;
        enRafaga = true;
        if (memchr(adelanto, '\n', (size_t)n) != NULL) lineaEnRafaga = true;
        return DelAdelanto(buffer, count);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return LECTURA_SILENCIO;
    // An empty datagram is no end of anything.
    if (n == 0 && tipoRed == RED_UDP) return LECTURA_SILENCIO;
    // A network peer's end of the stream is said as plainly as a failure.
    if (n <= 0 && tipoRed != RED_SERIE) {
        static char motivo[RED_MOTIVO_MAX];
        MotivoPerdida(MODEMDEVICE, n < 0 ? errno : 0, motivo, sizeof motivo);
        DiceMotivo(motivo);
    }
    return FalloLectura();
}

void WriteSerie(int handle, const unsigned char *buffer, int count) {
    ssize_t n = handle >= 0 ? write(handle, buffer, count) : -1;
    if (n < 0) printf("Error mandado Bytes %u   \n", 0u);
}

void PurgaSerie() {
    // A network source has no queues of its own to purge.
    if (tipoRed != RED_SERIE) return;
    tcflush(hSerial, TCIOFLUSH);
    adelantoN = adelantoI = 0;
    enRafaga = false;
    pausaVista = false;
    retrasoSigue = false;
    retrasados = 0;
}

void CierraSerie() {
    AbandonaRed();
    if (hSerial != PUERTO_INVALIDO) Cierra();
}

void ReiniciaSerie() {
    CierraSerie();
    ReiniciaRed();
    MODEMDEVICE = MODEMDEVICEdefault;
    ContadorI = 0;
    descartando = false;
    lineasEntregadas = 0;
    drenajeCortado = false;
    epocaCerrada = false;
    OlvidaEpoca();
    // Stopped before this read, in the cycle's wait or in the gather just
    // now: what it takes was sent meanwhile.
    if (reanudado) pausaVista = true;
    reanudado = 0;
    motivoBahia[0] = '\0';
    ultimoMotivo[0] = '\0';
}

void EnlazaLineas(void (*toma)(const char *linea)) {
    entregaLinea = toma;
}

void EmpiezaLinea() {
    ContadorI = 0;
}

// The line just handed on ended its epoch: the drain stops there, and the
// next read is the first of a burst again.
static void CierraEpoca() {
    epocaCerrada = true;
    largoEpoca = bytesEpoca;
    bytesEpoca = 0;
    enRafaga = false;
    lineaEnRafaga = false;
}

void EntraByte(unsigned char b) {
    BuscaTrama(b);
    bool retrasado = retrasados > 0;
    if (retrasado) retrasados--;
    // A receiver that dates nothing never ends an epoch: the count stops.
    if (bytesEpoca < INT_MAX) bytesEpoca++;
    // '$' and '!' only ever begin a sentence. One behind a receiver's binary
    // frame, or behind line noise, starts a line of its own, and what came
    // before it on the line (a frame's zero bytes, an over-long run of them)
    // is dropped as noise rather than taking the sentence down with it.
    if (b == '$' || b == '!') {
        ContadorI = 0;
        descartando = false;
        lineaConRetraso = false;
    }
    // Begun in the backlog, a line was sent while nothing read, wherever it ends.
    if (retrasado) lineaConRetraso = true;
    if (descartando) {
        // An over-long line is dropped whole; the next one starts after its LF
        // (or at a sentence start, above).
        if (b == '\n') descartando = false;
        return;
    }
    // With LF CR endings every line would begin with the CR of the one before.
    if (ContadorI == 0 && b == '\r') return;
    Binput[ContadorI] = b;
    ContadorI++;
    if (b == '\n') {
        int fin = ContadorI - 1;
        ContadorI = 0;
        // Only the CRs ahead of the LF belong to the line end: a bare LF keeps
        // the checksum's last digit, CR CR LF leaves no CR to draw.
        while (fin > 0 && Binput[fin - 1] == '\r')
            fin--;
        // A zero byte would cut the text there and hand on half a sentence.
        if (memchr(Binput, 0, fin) != NULL) return;
        Binput[fin] = 0;
        lineasEntregadas++;
        lineaRetrasada = lineaConRetraso;
        lineaConRetraso = false;
        if (entregaLinea != NULL) entregaLinea((const char *)Binput);
        lineaRetrasada = false;
        if (LeeEpoca(&epocaFuente, (const char *)Binput)) CierraEpoca();
        return;
    }
    if (ContadorI == BINPUT_MAX) {
        ContadorI = 0;
        descartando = true;
    }
}

bool QuedanBytes() {
    return adelantoI < adelantoN;
}

void AnotaSilencio(bool silencio) {
    // Used by exactly one read: the drain that follows ends at once instead
    // of waiting LECTURA_ESPERA_MS for bytes the wait just found absent.
    silencioVisto = silencio && hSerial != PUERTO_INVALIDO;
}

static void AlReanudar(int) {
    reanudado = 1;
}

void VigilaReanudacion() {
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = AlReanudar;
    sigaction(SIGCONT, &sa, NULL);
}

void AnotaPausa() {
    int esperando = 0;
    if (hSerial == PUERTO_INVALIDO || ioctl(hSerial, FIONREAD, &esperando) != 0) esperando = 0;
    if (esperando > 0) pausaVista = true;
}

void DrenaSerie() {
    // A receiver that never pauses must not keep the loop from its events;
    // what arrives meanwhile waits in the driver for the next cycle.
    int64_t inicio = Milisegundos();
    int r;
    int bytes = 0;
    epocaCerrada = false;
    while ((r = ReadSerie(hSerial, Binput2, 1)) > 0) {
        bytes++;
        EntraByte(Binput2[0]);
        // The rest of that read straight from the read-ahead: a call per
        // byte cost as much as the line assembler itself. The index moves
        // before each byte is handed on, so a line that closes or purges the
        // port stops the hand-out as a failed read did.
        while (hSerial != PUERTO_INVALIDO && adelantoI < adelantoN) {
            unsigned char b = adelanto[adelantoI++];
            bytes++;
            EntraByte(b);
        }
        // The epoch is whole: shown now, without waiting for a silence.
        // What the same read took beyond it (a backlog, a datagram source's
        // queue) costs no wait and is shown with it. Where the source holds
        // more already (a backlog after a stop, a feed faster than the
        // receiver's pace), the epoch shown would be old at once: the drain
        // goes on to the newest, within its time limit.
        if (epocaCerrada) {
            int quedan = 0;
            if (hSerial == PUERTO_INVALIDO || ioctl(hSerial, FIONREAD, &quedan) != 0 ||
                quedan <= 0) {
                // Nothing held back any more: what comes next was sent now.
                retrasoSigue = false;
                break;
            }
            epocaCerrada = false;
        }
        // The clock is read once a read's bytes are all handed out, not for
        // every byte: out of time, what the last read took is still finished,
        // or an epoch that only just outlasts the limit would leave its last
        // few bytes to a cycle of their own, three more wake-ups. Nothing is
        // waited for.
        if (adelantoI >= adelantoN && Milisegundos() - inicio >= DRENAJE_MAX_MS) break;
    }
    // Still bringing bytes when time ran out: the rest waits for the next cycle.
    drenajeCortado = r > 0 && !epocaCerrada;
    if (r == LECTURA_FALLO && hSerial != PUERTO_INVALIDO) PierdePuerto();
    VigilaBaudios(bytes);
    VuelcaGrabacion();
}
