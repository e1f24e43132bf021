#include "baudios.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "nmea.h"
#include "red.h"
#include "puerto.h"

const int CAZA_VELOCIDADES[CAZA_PASOS] = {4800, 9600, 19200, 38400, 57600, 115200, 230400};
int baudiosPedidos = BAUDIOS_DEFECTO;
int baudiosLinea = BAUDIOS_DEFECTO;

static bool contando = false;           // bytes came since the last sentence, move or silence
static Uint32 sinSentenciaDesde = 0;    // tick of the first of them
static Uint32 ultimoByte = 0;           // tick of the last drain that took bytes
static bool hallada = false;            // the hunt found the speed it is at
static bool pistaDada = false;          // the wrong-speed hint was printed this run
static int seguidas = 0;                // sentences in a row, their checksums right
static bool sentenciaAhora = false;     // the drain under way brought a sentence
static bool rafagaAbierta = false;      // bytes came, and no silence since
static bool rafagaEntera = false;       // ... seen from its first byte, at this speed
static bool rafagaConSentencia = false; // ... and it brought a sentence
static int rafagasVacias = 0;           // whole bursts in a row without a sentence
static Uint32 velocidadDesde = 0;       // tick the line was set to the speed it is at
static bool silencioVisto = false;      // a silence came since then
static int pasosVacios = 0;             // speeds left in a row for want of a sentence
static bool rondaDicha = false;         // the line about a whole round was printed this run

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
    baudiosPedidos = LeeBaudios(getenv("KESTREL_BAUD"));
    if (baudiosPedidos == BAUDIOS_MALOS) {
        printf("KESTREL_BAUD takes 4800, 9600, 19200, 38400, 57600, 115200, 230400 or auto\n");
        return false;
    }
    // The hunt starts where a receiver of the default speed already is.
    baudiosLinea = baudiosPedidos == BAUDIOS_AUTO ? BAUDIOS_DEFECTO : baudiosPedidos;
    contando = hallada = pistaDada = sentenciaAhora = rafagaAbierta = silencioVisto = false;
    rondaDicha = false;
    seguidas = rafagasVacias = pasosVacios = 0;
    velocidadDesde = RelojTicks();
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
    if (tipoRed != RED_SERIE) return;
    if (!SentenciaBuena(linea)) {
        seguidas = 0;
        return;
    }
    seguidas++;
    contando = false;
    sentenciaAhora = true;
    pasosVacios = 0;
    if (baudiosPedidos == BAUDIOS_AUTO && !hallada && seguidas >= CAZA_SEGUIDAS) {
        hallada = true;
        printf("Port %s: receiver found at %d baud\n", MODEMDEVICE, baudiosLinea);
    }
}

// The next speed of the hunt, set on the open port as at start-up.
static void SiguienteVelocidad() {
    int i = 0;
    while (i < CAZA_PASOS && CAZA_VELOCIDADES[i] != baudiosLinea)
        i++;
    baudiosLinea = CAZA_VELOCIDADES[(i + 1) % CAZA_PASOS];
    struct termios tio;
    if (tcgetattr(hSerial, &tio) != 0) return;
    cfsetispeed(&tio, VelocidadTermios(baudiosLinea));
    cfsetospeed(&tio, VelocidadTermios(baudiosLinea));
    tcsetattr(hSerial, TCSANOW, &tio);
}

// A burst ended; one seen whole is weighed.
static void CierraRafaga() {
    rafagaAbierta = false;
    contando = false;
    silencioVisto = true;
    if (rafagaEntera) rafagasVacias = rafagaConSentencia ? 0 : rafagasVacias + 1;
}

static void Mueve(Uint32 ahora) {
    hallada = false;
    contando = false;
    seguidas = rafagasVacias = 0;
    // The bytes of a burst under way began at the old speed.
    rafagaEntera = false;
    silencioVisto = !rafagaAbierta;
    velocidadDesde = ahora;
    if (++pasosVacios >= CAZA_PASOS && !rondaDicha) {
        rondaDicha = true;
        printf("Port %s gives bytes at every speed from %d to %d baud but no NMEA sentences: the "
               "receiver sends a binary protocol only, or uses a speed above %d; still hunting\n",
               MODEMDEVICE, CAZA_VELOCIDADES[0], CAZA_VELOCIDADES[CAZA_PASOS - 1],
               CAZA_VELOCIDADES[CAZA_PASOS - 1]);
    }
    SiguienteVelocidad();
}

void VigilaBaudios(int bytes) {
    // Only a serial line has a speed to be wrong.
    if (tipoRed != RED_SERIE || hSerial == PUERTO_INVALIDO) return;
    Uint32 ahora = RelojTicks();
    bool sentencia = sentenciaAhora;
    sentenciaAhora = false;
    if (rafagaAbierta && ahora - ultimoByte > BYTES_RECIENTES_MS) CierraRafaga();
    if (bytes > 0) {
        if (!rafagaAbierta) {
            rafagaAbierta = true;
            rafagaEntera = silencioVisto || ahora - velocidadDesde > BYTES_RECIENTES_MS;
            rafagaConSentencia = false;
        }
        ultimoByte = ahora;
        if (!contando) sinSentenciaDesde = ahora;
        contando = true;
    }
    if (sentencia) rafagaConSentencia = true;
    bool caza = baudiosPedidos == BAUDIOS_AUTO;
    Uint32 lapso = caza ? (hallada ? CAZA_PERDIDA_MS : CAZA_MS) : PISTA_MS;
    int rafagas = caza && !hallada ? RAFAGAS_CAZA : RAFAGAS_PERDIDA;
    bool mala = rafagasVacias >= rafagas ||
                (rafagaAbierta && contando && ahora - sinSentenciaDesde >= lapso);
    if (!mala) return;
    if (caza) {
        Mueve(ahora);
    } else if (!pistaDada) {
        pistaDada = true;
        printf("Port %s gives bytes but no NMEA sentences at %d baud; if the receiver uses another "
               "speed, try KESTREL_BAUD=auto\n",
               MODEMDEVICE, baudiosLinea);
    }
}

int BaudiosEsperaMs() {
    if (tipoRed != RED_SERIE || hSerial == PUERTO_INVALIDO || !rafagaAbierta) return -1;
    // What is left of each span, from its start and unsigned: right across
    // the wrap and after a leap of the ticks.
    Uint32 ahora = RelojTicks();
    Uint32 pasado = ahora - ultimoByte;
    Uint32 falta = pasado <= BYTES_RECIENTES_MS ? BYTES_RECIENTES_MS + 1 - pasado : 0;
    bool caza = baudiosPedidos == BAUDIOS_AUTO;
    if (contando && (caza || !pistaDada)) {
        Uint32 lapso = caza ? (hallada ? CAZA_PERDIDA_MS : CAZA_MS) : PISTA_MS;
        Uint32 desde = ahora - sinSentenciaDesde;
        if (desde >= lapso)
            falta = 0;
        else if (lapso - desde < falta)
            falta = lapso - desde;
    }
    return (int)falta;
}
