#include "baudios.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "display.h"
#include "nmea.h"
#include "red.h"
#include "serial.h"

const int CAZA_VELOCIDADES[CAZA_PASOS] = {4800, 9600, 19200, 38400, 57600, 115200, 230400};
int BaudiosPedidos = BAUDIOS_DEFECTO;
int BaudiosLinea = BAUDIOS_DEFECTO;

static bool Contando = false;           // bytes came since the last sentence, move or silence
static Uint32 SinSentenciaDesde = 0;    // tick of the first of them
static Uint32 UltimoByte = 0;           // tick of the last drain that took bytes
static bool Hallada = false;            // the hunt found the speed it is at
static bool PistaDada = false;          // the wrong-speed hint was printed this run
static int Seguidas = 0;                // sentences in a row, their checksums right
static bool SentenciaAhora = false;     // the drain under way brought a sentence
static bool RafagaAbierta = false;      // bytes came, and no silence since
static bool RafagaEntera = false;       // ... seen from its first byte, at this speed
static bool RafagaConSentencia = false; // ... and it brought a sentence
static int RafagasVacias = 0;           // whole bursts in a row without a sentence
static Uint32 VelocidadDesde = 0;       // tick the line was set to the speed it is at
static bool SilencioVisto = false;      // a silence came since then
static int PasosVacios = 0;             // speeds left in a row for want of a sentence
static bool RondaDicha = false;         // the line about a whole round was printed this run

static const struct {
    int baudios;
    speed_t constante;
} Velocidades[] = {{4800, B4800},   {9600, B9600},     {19200, B19200},  {38400, B38400},
                   {57600, B57600}, {115200, B115200}, {230400, B230400}};

int LeeBaudios(const char *valor) {
    if (valor == NULL || valor[0] == '\0') return BAUDIOS_DEFECTO;
    if (strcmp(valor, "auto") == 0) return BAUDIOS_AUTO;
    for (const auto &v : Velocidades) {
        char texto[16];
        snprintf(texto, sizeof texto, "%d", v.baudios);
        if (strcmp(valor, texto) == 0) return v.baudios;
    }
    return BAUDIOS_MALOS;
}

bool IniBaudios() {
    // A network source has no line speed; the variable is not its business.
    DireccionRed red;
    if (AnalizaRed(MODEMDEVICE, &red) != RED_SERIE) return true;
    BaudiosPedidos = LeeBaudios(getenv("KESTREL_BAUD"));
    if (BaudiosPedidos == BAUDIOS_MALOS) {
        printf("KESTREL_BAUD takes 4800, 9600, 19200, 38400, 57600, 115200, 230400 or auto\n");
        return false;
    }
    // The hunt starts where a receiver of the default speed already is.
    BaudiosLinea = BaudiosPedidos == BAUDIOS_AUTO ? BAUDIOS_DEFECTO : BaudiosPedidos;
    Contando = Hallada = PistaDada = SentenciaAhora = RafagaAbierta = SilencioVisto = false;
    RondaDicha = false;
    Seguidas = RafagasVacias = PasosVacios = 0;
    VelocidadDesde = RelojGps();
    return true;
}

speed_t VelocidadTermios(int baudios) {
    for (const auto &v : Velocidades)
        if (v.baudios == baudios) return v.constante;
    return B38400;
}

bool FormaDeSentencia(const char *linea) {
    if (linea[0] != '$' && linea[0] != '!') return false;
    int letras = 0;
    while (letras <= SENTENCIA_LETRAS_MAX &&
           ((linea[1 + letras] >= 'A' && linea[1 + letras] <= 'Z') ||
            (linea[1 + letras] >= '0' && linea[1 + letras] <= '9')))
        letras++;
    if (letras < SENTENCIA_LETRAS_MIN || letras > SENTENCIA_LETRAS_MAX || linea[1 + letras] != ',')
        return false;
    for (const char *c = linea; *c; c++)
        if ((unsigned char)*c < 0x20 || (unsigned char)*c > 0x7e) return false;
    return true;
}

bool SentenciaBuena(const char *linea) {
    return FormaDeSentencia(linea) && CompruebaSuma(linea, strlen(linea)) == SUMA_BIEN;
}

// A wrong speed makes a sentence-shaped line now and then, hardly ever two in a
// row whose checksums are right.
void NotaLinea(const char *linea) {
    NotaLineaRed(linea);
    if (TipoRed != RED_SERIE) return;
    if (!SentenciaBuena(linea)) {
        Seguidas = 0;
        return;
    }
    Seguidas++;
    Contando = false;
    SentenciaAhora = true;
    PasosVacios = 0;
    if (BaudiosPedidos == BAUDIOS_AUTO && !Hallada && Seguidas >= CAZA_SEGUIDAS) {
        Hallada = true;
        printf("Port %s: receiver found at %d baud\n", MODEMDEVICE, BaudiosLinea);
    }
}

// The next speed of the hunt, set on the open port as at start-up.
static void SiguienteVelocidad() {
    int i = 0;
    while (i < CAZA_PASOS && CAZA_VELOCIDADES[i] != BaudiosLinea)
        i++;
    BaudiosLinea = CAZA_VELOCIDADES[(i + 1) % CAZA_PASOS];
    struct termios tio;
    if (tcgetattr(hSerial, &tio) != 0) return;
    cfsetispeed(&tio, VelocidadTermios(BaudiosLinea));
    cfsetospeed(&tio, VelocidadTermios(BaudiosLinea));
    tcsetattr(hSerial, TCSANOW, &tio);
}

// A burst ended; one seen whole is weighed.
static void CierraRafaga() {
    RafagaAbierta = false;
    Contando = false;
    SilencioVisto = true;
    if (RafagaEntera) RafagasVacias = RafagaConSentencia ? 0 : RafagasVacias + 1;
}

static void Mueve(Uint32 ahora) {
    Hallada = false;
    Contando = false;
    Seguidas = RafagasVacias = 0;
    // The bytes of a burst under way began at the old speed.
    RafagaEntera = false;
    SilencioVisto = !RafagaAbierta;
    VelocidadDesde = ahora;
    if (++PasosVacios >= CAZA_PASOS && !RondaDicha) {
        RondaDicha = true;
        printf("Port %s gives bytes at every speed from %d to %d baud but no NMEA sentences: the "
               "receiver sends a binary protocol only, or uses a speed above %d; still hunting\n",
               MODEMDEVICE, CAZA_VELOCIDADES[0], CAZA_VELOCIDADES[CAZA_PASOS - 1],
               CAZA_VELOCIDADES[CAZA_PASOS - 1]);
    }
    SiguienteVelocidad();
}

void VigilaBaudios(int bytes) {
    // Only a serial line has a speed to be wrong.
    if (TipoRed != RED_SERIE || hSerial == PUERTO_INVALIDO) return;
    Uint32 ahora = RelojGps();
    bool sentencia = SentenciaAhora;
    SentenciaAhora = false;
    if (RafagaAbierta && ahora - UltimoByte > BYTES_RECIENTES_MS) CierraRafaga();
    if (bytes > 0) {
        if (!RafagaAbierta) {
            RafagaAbierta = true;
            RafagaEntera = SilencioVisto || ahora - VelocidadDesde > BYTES_RECIENTES_MS;
            RafagaConSentencia = false;
        }
        UltimoByte = ahora;
        if (!Contando) SinSentenciaDesde = ahora;
        Contando = true;
    }
    if (sentencia) RafagaConSentencia = true;
    bool caza = BaudiosPedidos == BAUDIOS_AUTO;
    Uint32 lapso = caza ? (Hallada ? CAZA_PERDIDA_MS : CAZA_MS) : PISTA_MS;
    int rafagas = caza && !Hallada ? RAFAGAS_CAZA : RAFAGAS_PERDIDA;
    bool mala = RafagasVacias >= rafagas ||
                (RafagaAbierta && Contando && ahora - SinSentenciaDesde >= lapso);
    if (!mala) return;
    if (caza) {
        Mueve(ahora);
    } else if (!PistaDada) {
        PistaDada = true;
        printf("Port %s gives bytes but no NMEA sentences at %d baud; if the receiver uses another "
               "speed, try KESTREL_BAUD=auto\n",
               MODEMDEVICE, BaudiosLinea);
    }
}

int BaudiosEsperaMs() {
    if (TipoRed != RED_SERIE || hSerial == PUERTO_INVALIDO || !RafagaAbierta) return -1;
    Uint32 ahora = RelojGps();
    Uint32 fin = UltimoByte + BYTES_RECIENTES_MS + 1;
    bool caza = BaudiosPedidos == BAUDIOS_AUTO;
    if (Contando && (caza || !PistaDada)) {
        Uint32 limite =
            SinSentenciaDesde + (caza ? (Hallada ? CAZA_PERDIDA_MS : CAZA_MS) : PISTA_MS);
        if ((Sint32)(limite - fin) < 0) fin = limite;
    }
    return (Sint32)(fin - ahora) > 0 ? (int)(fin - ahora) : 0;
}
