#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cola.h"
#include "fecha.h"

static_assert(COLA_CABECERA_MAX == CABECERA_MAX && COLA_LINEA_MAX == LINEA_REGISTRO_MAX,
              "the writer's queue holds a header and a record whole");

FILE *ficheroGPS = NULL;
time_t fecha = 0;
struct tm tiempofecha;
bool almacen = false;
Uint32 next_time = 0;
time_t (*RelojCalendario)(time_t *) = time;
bool registroActivo = false;
bool registroFallando = false;
bool cabeceraPendiente = false;
char cabecera[CABECERA_MAX];
char horaPendiente[HORA_MAX];
off_t registroHasta = 0;
int horaRegistro = HORA_NINGUNA;
long diaReceptor = DIA_NINGUNO;
int horaFecha = HORA_NINGUNA;

static Uint32 intervaloDesde = 0;     // tick at which the store interval ending at next_time began
static bool hayRegistro = false;      // this run made a record: the two below hold
static bool cabeceraSola = false;     // no record has followed the loop's last header yet
static Uint32 registroTick = 0;       // tick of the last record
static time_t registroCalendario = 0; // calendar time of the last record
static Uint32 fechaTick = 0;          // tick at which diaReceptor came
static time_t fechaCalendario = 0;    // calendar time at which it came
// The receiver's date and time of the record being made, for a header the
// record needs; 0 when it has none.
static time_t momentoRegistro = 0;
// The writer's: the header owed to the file (its write failed, or the file
// is a new one), and whether another monitor took the log from this one.
static char cabeceraDebida[CABECERA_MAX];
static bool cabeceraDebidaPendiente = false;
static bool registroCedido = false;
static bool registroContado = false; // the writer's: the entry's record was counted as done
// The writer's: the header the entry's record gets in a new file, "" none.
static const char *cabeceraNueva = "";

// Whether the interval ran out by now. Measured from its start, unsigned:
// right across the 49.7-day wrap of the tick count, and after a leap of
// more than half of it, where a signed difference from next_time would put
// the end 24.9 days ahead again.
static bool IntervaloCumplido(Uint32 now) {
    return now - intervaloDesde >= next_time - intervaloDesde;
}

Uint32 TimeLeft() {
    Uint32 now = RelojTicks();
    if (IntervaloCumplido(now)) {
        intervaloDesde = now;
        next_time = now + TICK_INTERVAL;
        return 0;
    }
    return next_time - now;
}

Uint32 FaltaAlmacen() {
    // A flag still set waits for its sentence, which comes on input.
    if (almacen) return PLAZO_NINGUNO;
    Uint32 now = RelojTicks();
    return IntervaloCumplido(now) ? 0 : next_time - now;
}

void PideRegistro() {
    almacen = true;
    // A new pace: the receiver's clock is measured from the record it asks for.
    horaRegistro = HORA_NINGUNA;
}

void CompruebaAlmacen() {
    // A flag still set waits for its sentence: the next interval starts at
    // the record, not at a check that found nothing to log.
    if (!almacen && TimeLeft() == 0) almacen = true;
}

// Opens gpsreg.txt and takes its lock: 0, or the errno of the failure
// (EWOULDBLOCK when another monitor holds it). The records bypass the
// stream's buffer, so it holds nothing a failed write could leave behind.
static int AbreFichero() {
    // As fopen's append mode opens it, with the log's own permissions.
    int fd = open(REGISTRO_NOMBRE, O_WRONLY | O_APPEND | O_CREAT, REGISTRO_PERMISOS);
    if (fd < 0) return errno;
    FILE *f = fdopen(fd, REGISTRO_MODO);
    if (f == NULL) {
        int err = errno;
        close(fd);
        return err;
    }
    // Two monitors in one folder would interleave their records. A log
    // linked to a device (/dev/null, /dev/full) holds no records to keep
    // apart, and every folder may link to the same one.
    struct stat st;
    bool fichero = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fichero && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        fclose(f);
        return EWOULDBLOCK;
    }
    registroHasta = fichero ? st.st_size : 0;
    ficheroGPS = f;
    return 0;
}

static void InformaOcupado() {
    Dice("****Error registro salida****\n");
    Dice("%s is held by another monitor in this folder; this one runs without a log\n",
         REGISTRO_NOMBRE);
}

void AbreRegistro() {
    registroFallando = false;
    cabeceraPendiente = false;
    cabeceraDebidaPendiente = false;
    registroCedido = false;
    int err = AbreFichero();
    registroActivo = err == 0;
    if (err == EWOULDBLOCK)
        InformaOcupado();
    else if (err != 0)
        printf("****Error registro salida****\n");
}

// Appends the text whole or not at all, and forces it to the disk: 0, or the
// errno of the failure. After a short or failed write the file is cut back
// to where it ended, so it never holds a partial line. A record is counted
// as done once its write returned: a sync the end cuts short leaves it in
// the file all the same.
static int EscribeEntero(const char *texto, size_t n, bool registro = false) {
    int fd = fileno(ficheroGPS);
    // The shutdown watchdog ends the process from a signal handler; held
    // back here, it cannot strike between a short write and its repair.
    sigset_t alarma, antes;
    sigemptyset(&alarma);
    sigaddset(&alarma, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarma, &antes);
    struct stat st;
    off_t inicio = fstat(fd, &st) == 0 ? st.st_size : -1;
    int err = 0;
    bool cortado = false;
    EntraSeccion();
    EscribeDisco(fd, texto, (int)n, true, inicio, inicio, &err, &cortado);
    SaleSeccion();
    if (registro) {
        RegistroHecho();
        registroContado = true;
    }
    // A file that cannot be synced at all (a device) has nothing to keep.
    if (err == 0 && FuerzaDisco(fd) != 0 && errno != EINVAL && errno != EROFS) {
        err = errno;
        EntraSeccion();
        cortado = inicio >= 0 && ftruncate(fd, inicio) == 0;
        SaleSeccion();
    }
    if (cortado) FuerzaDisco(fd);
    if (err == 0 && inicio >= 0) registroHasta = inicio + (off_t)n;
    sigprocmask(SIG_SETMASK, &antes, NULL);
    return err;
}

// One console line when writing starts to fail, one when it works again.
static void AnotaResultado(int err) {
    if (err != 0 && !registroFallando)
        Dice("Error writing %s: %s; fixes are not logged until it can be written again\n",
             REGISTRO_NOMBRE, strerror(err));
    else if (err == 0 && registroFallando)
        Dice("Logging to %s works again\n", REGISTRO_NOMBRE);
    registroFallando = err != 0;
}

static int EscribeCabecera() {
    int err = EscribeEntero(cabeceraDebida, strlen(cabeceraDebida));
    cabeceraDebidaPendiente = err != 0;
    return err;
}

// The header of calendar time t into texto, its time broken down into *tm.
static void FormaCabecera(time_t t, struct tm *tm, char *texto, size_t n) {
    gmtime_r(&t, tm);
    // The asctime layout, "Tue Dec 22 13:36:24 2026\n", built with a bounded call.
    char fechaTexto[FECHA_TEXTO_MAX];
    if (strftime(fechaTexto, sizeof fechaTexto, "%a %b %e %H:%M:%S %Y\n", tm) == 0)
        fechaTexto[0] = '\0';
    snprintf(texto, n, "\nFECHA %s\n", fechaTexto);
}

// The header's time: the receiver's, for the record being made, when its
// date is known; the calendar clock's otherwise.
static time_t MomentoCabecera() {
    return momentoRegistro != 0 ? momentoRegistro : RelojCalendario(NULL);
}

static void PreparaCabecera(time_t cuando) {
    fecha = cuando;
    cabeceraSola = true;
    FormaCabecera(fecha, &tiempofecha, cabecera, sizeof cabecera);
}

// Without a writer of its own running, the caller is the writer: what it
// queued is written before it goes on.
static void TrabajaSiSolo() {
    if (escritorEnMarcha) return;
    while (TrabajaRegistro()) {
    }
}

void CabeceraRegistro() {
    PreparaCabecera(RelojCalendario(NULL));
    if (!registroActivo) return;
    // Should the queue be full, the header goes with the next record.
    cabeceraPendiente = !EncolaRegistro(cabecera, NULL);
    TrabajaSiSolo();
}

// gpsreg.txt renamed or removed under the program (log rotation, a user
// cleaning up): the records go on in a new one with a header of its own.
// Cut in place instead (logrotate's copytruncate), it is found shorter than
// this run left it, and its records go on behind a header too.
// 0 when the open log is still the one at that name, or is a new one.
// The writer's: the new header is its own, dated as it finds the file.
// fecha and tiempofecha are the loop's: the writer's thread leaves them be.
static void DebeCabecera() {
    if (EnElEscritor()) {
        // Dated as the record was made, by the receiver's day when known:
        // a slow disk or a PC clock set wrong must not date what follows.
        struct tm tm;
        if (cabeceraNueva[0] != '\0')
            snprintf(cabeceraDebida, sizeof cabeceraDebida, "%s", cabeceraNueva);
        else
            FormaCabecera(RelojCalendario(NULL), &tm, cabeceraDebida, sizeof cabeceraDebida);
    } else {
        PreparaCabecera(MomentoCabecera());
        snprintf(cabeceraDebida, sizeof cabeceraDebida, "%s", cabecera);
    }
    cabeceraDebidaPendiente = true;
}

static int SigueElFichero() {
    struct stat nombre, abierto;
    if (ficheroGPS != NULL && stat(REGISTRO_NOMBRE, &nombre) == 0 &&
        fstat(fileno(ficheroGPS), &abierto) == 0 && nombre.st_dev == abierto.st_dev &&
        nombre.st_ino == abierto.st_ino) {
        if (abierto.st_size < registroHasta) {
            DebeCabecera();
            registroHasta = abierto.st_size;
        }
        return 0;
    }
    if (ficheroGPS != NULL) fclose(ficheroGPS);
    ficheroGPS = NULL;
    int err = AbreFichero();
    if (err == EWOULDBLOCK) {
        registroCedido = true;
        if (!EnElEscritor()) registroActivo = false;
        InformaOcupado();
        return err;
    }
    if (err == 0) DebeCabecera();
    return err;
}

// One entry of the queue as the writer puts it on the disk: the header it
// carries or one owed, then the record, each whole; the result said as
// AnotaResultado says it.
static void EscribeEntrada(const EntradaRegistro *e) {
    if (registroCedido) return;
    bool esRegistro = e->linea[0] != '\0';
    // A header alone comes at start-up, at a log just opened.
    if (!esRegistro && ficheroGPS == NULL) return;
    cabeceraNueva = e->nueva;
    int err = esRegistro ? SigueElFichero() : 0;
    cabeceraNueva = "";
    if (registroCedido) return;
    if (e->cabecera[0] != '\0') {
        snprintf(cabeceraDebida, sizeof cabeceraDebida, "%s", e->cabecera);
        cabeceraDebidaPendiente = true;
    }
    if (err == 0 && cabeceraDebidaPendiente) err = EscribeCabecera();
    // Each record on the disk once written: a vehicle PC loses power
    // without warning.
    if (err == 0 && esRegistro) err = EscribeEntero(e->linea, strlen(e->linea), true);
    AnotaResultado(err);
}

bool TrabajaRegistro() {
    EntradaRegistro e;
    if (!TomaRegistro(&e)) return false;
    registroContado = false;
    EscribeEntrada(&e);
    if (e.linea[0] != '\0' && !registroContado) RegistroHecho();
    return true;
}

void RegistraHora(const char *hora) {
    // Asked at the sentence itself as well as each cycle, so the pace does
    // not depend on where in its cycle a sentence is read.
    CompruebaAlmacen();
    if (almacen) snprintf(horaPendiente, sizeof horaPendiente, "%s", hora);
}

// Seconds between two calendar times, either way round.
static time_t Distancia(time_t a, time_t b) {
    return a > b ? a - b : b - a;
}

static long DiaDe(time_t t) {
    const time_t dia = DIA_MS / 1000;
    return (long)(t >= 0 ? t / dia : (t - (dia - 1)) / dia);
}

// Whether the GGA at horaMs (HORA_NINGUNA: it has no time) is the next
// record.
static bool EsDebido(int horaMs) {
    if (horaMs == HORA_NINGUNA || horaRegistro == HORA_NINGUNA) return almacen;
    int paso = ((horaMs - horaRegistro) % DIA_MS + DIA_MS) % DIA_MS;
    // Midnight is a step forward like any other (23:59:58 to 00:00:03 is
    // five seconds); a clock that went back is no measure of the interval.
    if (paso >= DIA_MS / 2) return almacen;
    // Nor is one that ran ahead of the monitor's clocks: a jump, or a feed
    // faster than a live receiver (a replay). The tick count stands still
    // while the machine sleeps, the calendar does not.
    Uint32 pasado = RelojTicks() - registroTick;
    time_t segundos = Distancia(RelojCalendario(NULL), registroCalendario);
    Uint32 porCalendario =
        segundos < (time_t)(REGISTRO_HUECO_MS / 1000) ? (Uint32)segundos * 1000 : REGISTRO_HUECO_MS;
    if (porCalendario > pasado) pasado = porCalendario;
    if ((Uint32)paso > pasado && (Uint32)paso - pasado > REGISTRO_ADELANTO_MS) return almacen;
    if (paso >= (int)TICK_INTERVAL) return true;
    // A receiver repeating one time (a stuck clock) must not stop the log.
    return pasado >= REGISTRO_PARADO_MS && almacen;
}

// The receiver's day of a GGA at horaMs, DIA_NINGUNO when there is no fresh
// date to tell it. The date came with a time of its own: a time of day more
// than half a day before that one is the next day (the GGA of an epoch past
// midnight read before that epoch's RMC), more than half a day after it the
// day before.
static long DiaDelFijo(int horaMs) {
    if (horaMs == HORA_NINGUNA || diaReceptor == DIA_NINGUNO) return DIA_NINGUNO;
    if (RelojTicks() - fechaTick >= FECHA_VIGENCIA_MS ||
        Distancia(RelojCalendario(NULL), fechaCalendario) >= (time_t)(FECHA_VIGENCIA_MS / 1000))
        return DIA_NINGUNO;
    int paso = horaMs - horaFecha;
    if (paso < -DIA_MS / 2) return diaReceptor + 1;
    if (paso > DIA_MS / 2) return diaReceptor - 1;
    return diaReceptor;
}

// A header goes ahead of the record when the day of the record could be
// mistaken: the receiver's day is not the last header's (midnight, a clock
// set wrong at start-up), or the log was silent for more than half a day
// (an outage: a reader would date the records after it on the day before).
// It bears the receiver's date and time when known, the calendar clock's
// otherwise.
static void DecideCabecera(int horaMs) {
    long dia = DiaDelFijo(horaMs);
    momentoRegistro = dia != DIA_NINGUNO ? (time_t)dia * (DIA_MS / 1000) + horaMs / 1000 : 0;
    bool hueco = hayRegistro && (RelojTicks() - registroTick >= REGISTRO_HUECO_MS ||
                                 Distancia(RelojCalendario(NULL), registroCalendario) >=
                                     (time_t)(REGISTRO_HUECO_MS / 1000));
    // A reader dates the first record behind a header by the header's time
    // of day, within half a day of it: a PC clock that far off on the right
    // day would put that record on the day before or after.
    bool lejos = dia != DIA_NINGUNO && cabeceraSola &&
                 Distancia(momentoRegistro, fecha) >= (time_t)(REGISTRO_HUECO_MS / 1000);
    if (!hueco && !lejos && (dia == DIA_NINGUNO || dia == DiaDe(fecha))) return;
    PreparaCabecera(MomentoCabecera());
    cabeceraPendiente = true;
}

void RegistraFijo(const FichaFijo *ficha) {
    if (!ficha->gga) return;
    // The store interval as well, at the sentence itself as each cycle, so
    // the pace does not depend on where in its cycle a sentence is read.
    CompruebaAlmacen();
    int horaMs = ficha->conHora ? (int)(llround(ficha->segundos * 1000.0) % DIA_MS) : HORA_NINGUNA;
    if (!EsDebido(horaMs)) return;
    // As read, not as written: a slow disk's sync does not put the
    // receiver's clock ahead of the monitor's.
    Uint32 leido = RelojTicks();
    almacen = true; // what the two halves below write by
    DecideCabecera(horaMs);
    RegistraHora(ficha->hora);
    // Without a fix a receiver may still send its last or a dead-reckoned
    // position; the panel shows it, but logged it would pass for a fix.
    RegistraCoordenadas(ficha->lectura == FIJO_DADO ? ficha->coordenadas : COORDENADAS_SIN_FIJO);
    momentoRegistro = 0;
    horaRegistro = horaMs;
    hayRegistro = true;
    cabeceraSola = false;
    registroTick = leido;
    registroCalendario = RelojCalendario(NULL);
}

void TomaFecha(const char *linea) {
    LecturaFecha f;
    // A date without its time could not be told from the day before or after.
    if (LeeFecha(linea, strlen(linea), &f) != FECHA_DADA || !f.conHora) return;
    diaReceptor = DiasDesdeEpoca(f.anio, f.mes, f.dia);
    horaFecha = (int)(llround(f.segundos * 1000.0) % DIA_MS);
    fechaTick = RelojTicks();
    fechaCalendario = RelojCalendario(NULL);
}

void RegistraCoordenadas(const char *coordenadas) {
    if (!almacen) return;
    if (registroActivo) {
        char linea[LINEA_REGISTRO_MAX];
        int n = snprintf(linea, sizeof linea, "%s  %s\n", horaPendiente, coordenadas);
        if (n >= (int)sizeof linea) {
            n = (int)sizeof linea - 1;
            linea[n - 1] = '\n';
        }
        // The writer takes it from here; a queue full for an hour loses it,
        // and the exit counts it.
        char nueva[CABECERA_MAX];
        struct tm tm;
        FormaCabecera(MomentoCabecera(), &tm, nueva, sizeof nueva);
        if (EncolaRegistro(cabeceraPendiente ? cabecera : NULL, linea, nueva))
            cabeceraPendiente = false;
        TrabajaSiSolo();
    }
    horaPendiente[0] = '\0';
    almacen = false;
    // From the record, wherever the last check left the interval: after a
    // start, a reconnect or a pause the next record still comes one
    // interval later.
    intervaloDesde = RelojTicks();
    next_time = intervaloDesde + TICK_INTERVAL - REGISTRO_HOLGURA_MS;
    printf("%s\n", coordenadas);
}

void CierraRegistro() {
    // A writer left behind at the exit keeps the file; the exit closes it.
    if (escritorEnMarcha) return;
    if (ficheroGPS != NULL) fclose(ficheroGPS);
    ficheroGPS = NULL;
    registroActivo = false;
}

void ReiniciaRegistro() {
    CierraRegistro();
    fecha = 0;
    memset(&tiempofecha, 0, sizeof tiempofecha);
    almacen = false;
    next_time = 0;
    intervaloDesde = 0;
    ReiniciaReloj();
    RelojCalendario = time;
    registroActivo = false;
    registroFallando = false;
    cabeceraPendiente = false;
    cabecera[0] = '\0';
    horaPendiente[0] = '\0';
    registroHasta = 0;
    horaRegistro = HORA_NINGUNA;
    diaReceptor = DIA_NINGUNO;
    horaFecha = HORA_NINGUNA;
    hayRegistro = false;
    cabeceraSola = false;
    registroTick = 0;
    registroCalendario = 0;
    fechaTick = 0;
    fechaCalendario = 0;
    momentoRegistro = 0;
    cabeceraDebida[0] = '\0';
    cabeceraDebidaPendiente = false;
    registroCedido = false;
    if (!escritorEnMarcha) ReiniciaCola();
}
