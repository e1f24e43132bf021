#include "baudios.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "reloj.h"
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
static int seguidas = 0;                // right sentences in a row (SentenciaBuena)
static bool sentenciaAhora = false;     // the drain under way brought a sentence
static bool rafagaAbierta = false;      // bytes came, and no silence since
static bool rafagaEntera = false;       // ... seen from its first byte, at this speed
static bool rafagaConSentencia = false; // ... and it brought a sentence
static int rafagasVacias = 0;           // whole bursts in a row without a sentence
static Uint32 velocidadDesde = 0;       // tick the line was set to the speed it is at
static bool silencioVisto = false;      // a silence came since then
static int pasosVacios = 0;             // speeds left in a row for want of a sentence
static bool rondaDicha = false;         // the line about a whole round was printed this run
static bool tramaAhora = false;         // the drain under way brought a whole binary frame
static bool conTramas = false;          // whole frames came since the last sentence or move
static Uint32 tramasDesde = 0;          // tick of the first of them
static bool rafagaConTrama = false;     // the burst under way brought a whole frame

// The binary frame being read, byte by byte (BuscaTrama).
enum { TRAMA_NADA, TRAMA_UBX_SINC, TRAMA_UBX, TRAMA_SIRF_SINC, TRAMA_SIRF };
static int tramaTipo = TRAMA_NADA; // what the bytes so far are
static int tramaLeidos = 0;        // bytes of it after its two sync bytes
static int tramaLargo = 0;         // its payload's length, once read
static unsigned tramaSumaA = 0;    // UBX: the Fletcher sums; SiRF: the 15-bit sum in A
static unsigned tramaSumaB = 0;
static unsigned tramaFin = 0; // the bytes after the payload, as they came

static const struct {
    int baudios;
    speed_t constante;
} Velocidades[] = {{4800, B4800},   {9600, B9600},     {19200, B19200},  {38400, B38400},
                   {57600, B57600}, {115200, B115200}, {230400, B230400}};

int LeeBaudios(const char *valor) {
    if (valor == NULL || valor[0] == '\0') return BAUDIOS_DEFECTO;
    if (strcmp(valor, "auto") == 0) return BAUDIOS_AUTO;
    for (const auto &v : Velocidades) {
        char texto[BAUDIOS_TEXTO_MAX];
        snprintf(texto, sizeof texto, "%d", v.baudios);
        if (strcmp(valor, texto) == 0) return v.baudios;
    }
    return BAUDIOS_MALOS;
}

bool IniBaudios() {
    const char *valor = getenv("KESTREL_BAUD");
    baudiosPedidos = LeeBaudios(valor);
    if (baudiosPedidos == BAUDIOS_MALOS) {
        printf("KESTREL_BAUD takes 4800, 9600, 19200, 38400, 57600, 115200, 230400 or auto\n");
        return false;
    }
    // A network source has no line speed: a speed set for it is a mistake
    // worth a word, not a reason to stop.
    DireccionRed red;
    if (AnalizaRed(MODEMDEVICE, &red) != RED_SERIE) {
        if (valor != NULL && valor[0] != '\0')
            printf("KESTREL_BAUD=%s is left unused: %s is a network source, which has no line "
                   "speed\n",
                   valor, MODEMDEVICE);
        baudiosPedidos = BAUDIOS_DEFECTO;
        return true;
    }
    // The hunt starts where a receiver of the default speed already is.
    baudiosLinea = baudiosPedidos == BAUDIOS_AUTO ? BAUDIOS_DEFECTO : baudiosPedidos;
    contando = hallada = pistaDada = sentenciaAhora = rafagaAbierta = silencioVisto = false;
    rondaDicha = tramaAhora = conTramas = rafagaConTrama = false;
    tramaTipo = TRAMA_NADA;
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

// The common sentences a receiver may send without a checksum (NMEA 0183
// before 2.3 allowed that), with the fields after the address each has had
// from NMEA 0183 2.0 to 4.11. A wrong speed hardly ever makes one of these
// addresses, let alone with the commas to match, twice in a row.
static const struct {
    const char *tipo;
    int camposMin, camposMax;
} SinSuma[] = {{"GGA", 14, 14}, {"RMC", 11, 13}, {"GSA", 17, 18}, {"GSV", 3, 20},
               {"VTG", 8, 9},   {"GLL", 4, 7},   {"ZDA", 6, 6}};

// A sentence without a checksum that still counts: a talker and one of the
// common types, and its number of fields. A GSV's satellites come four
// fields each, after the first three and before NMEA 4.10's signal field.
static bool SinSumaCreible(const char *linea) {
    // Five letters of address: a talker of two and the type.
    if (linea[0] != '$' || strchr(linea, ',') != linea + 6) return false;
    int campos = 0;
    for (const char *c = linea + 6; *c; c++)
        if (*c == ',') campos++;
    for (const auto &t : SinSuma) {
        if (strncmp(linea + 3, t.tipo, 3) != 0) continue;
        if (campos < t.camposMin || campos > t.camposMax) return false;
        return strcmp(t.tipo, "GSV") != 0 || (campos - 3) % 4 <= 1;
    }
    return false;
}

bool SentenciaBuena(const char *linea) {
    if (!FormaDeSentencia(linea)) return false;
    int suma = CompruebaSuma(linea, strlen(linea));
    return suma == SUMA_BIEN || (suma == SUMA_AUSENTE && SinSumaCreible(linea));
}

// A wrong speed makes a sentence-shaped line now and then, hardly ever two in a
// row that are right (SentenciaBuena).
void NotaLinea(const char *linea) {
    NotaLineaRed(linea);
    if (tipoRed != RED_SERIE) return;
    if (!SentenciaBuena(linea)) {
        seguidas = 0;
        return;
    }
    seguidas++;
    contando = false;
    conTramas = false;
    sentenciaAhora = true;
    pasosVacios = 0;
    if (baudiosPedidos == BAUDIOS_AUTO && !hallada && seguidas >= CAZA_SEGUIDAS) {
        hallada = true;
        printf("Port %s: receiver found at %d baud\n", MODEMDEVICE, baudiosLinea);
    }
}

// UBX: 0xB5 0x62, class, id, length (2, little-endian), payload, two
// Fletcher bytes over class to payload. SiRF binary: 0xA0 0xA2, length (2,
// big-endian, 15 bits), payload, its 15-bit sum (2, big-endian), 0xB0 0xB3.
// At a wrong speed a sync pair comes now and then, a frame whose sums and
// length agree practically never.
void BuscaTrama(unsigned char b) {
    switch (tramaTipo) {
    case TRAMA_NADA:
        tramaTipo = b == 0xb5 ? TRAMA_UBX_SINC : b == 0xa0 ? TRAMA_SIRF_SINC : TRAMA_NADA;
        return;
    case TRAMA_UBX_SINC:
    case TRAMA_SIRF_SINC:
        if (b != (tramaTipo == TRAMA_UBX_SINC ? 0x62 : 0xa2)) {
            tramaTipo = TRAMA_NADA;
            BuscaTrama(b);
            return;
        }
        tramaTipo = tramaTipo == TRAMA_UBX_SINC ? TRAMA_UBX : TRAMA_SIRF;
        tramaLeidos = tramaLargo = 0;
        tramaSumaA = tramaSumaB = tramaFin = 0;
        return;
    case TRAMA_UBX: {
        int i = tramaLeidos++;
        if (i < 4 + tramaLargo) {
            tramaSumaA = (tramaSumaA + b) & 0xff;
            tramaSumaB = (tramaSumaB + tramaSumaA) & 0xff;
        }
        if (i == 2) tramaLargo = b;
        if (i == 3) tramaLargo |= b << 8;
        if (i == 3 && tramaLargo > TRAMA_MAX) tramaTipo = TRAMA_NADA;
        if (i == 4 + tramaLargo) tramaFin = b;
        if (i == 5 + tramaLargo) {
            tramaAhora = tramaAhora || (tramaFin == tramaSumaA && b == tramaSumaB);
            tramaTipo = TRAMA_NADA;
        }
        return;
    }
    case TRAMA_SIRF: {
        int i = tramaLeidos++;
        if (i == 0) tramaLargo = (b & 0x7f) << 8;
        if (i == 1) tramaLargo |= b;
        if (i == 1 && tramaLargo > TRAMA_MAX) tramaTipo = TRAMA_NADA;
        if (i >= 2 && i < 2 + tramaLargo) tramaSumaA = (tramaSumaA + b) & 0x7fff;
        if (i >= 2 + tramaLargo) tramaFin = tramaFin << 8 | b;
        if (i == 5 + tramaLargo) {
            tramaAhora = tramaAhora || tramaFin == (tramaSumaA << 16 | 0xb0b3u);
            tramaTipo = TRAMA_NADA;
        }
        return;
    }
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
    if (rafagaEntera) rafagasVacias = rafagaConSentencia || rafagaConTrama ? 0 : rafagasVacias + 1;
}

static void Mueve(Uint32 ahora) {
    hallada = false;
    contando = false;
    conTramas = false;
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
    bool trama = tramaAhora;
    sentenciaAhora = tramaAhora = false;
    if (rafagaAbierta && ahora - ultimoByte > BYTES_RECIENTES_MS) CierraRafaga();
    if (bytes > 0) {
        if (!rafagaAbierta) {
            rafagaAbierta = true;
            rafagaEntera = silencioVisto || ahora - velocidadDesde > BYTES_RECIENTES_MS;
            rafagaConSentencia = rafagaConTrama = false;
        }
        ultimoByte = ahora;
        if (!contando) sinSentenciaDesde = ahora;
        contando = true;
    }
    if (sentencia) rafagaConSentencia = true;
    if (trama) rafagaConTrama = true;
    // A frame that came with the sentence of the same drain holds nothing.
    if (trama && !sentencia && !conTramas) {
        conTramas = true;
        tramasDesde = ahora;
    }
    bool caza = baudiosPedidos == BAUDIOS_AUTO;
    Uint32 lapso = caza ? (hallada ? CAZA_PERDIDA_MS : CAZA_MS) : PISTA_MS;
    int rafagas = caza && !hallada ? RAFAGAS_CAZA : RAFAGAS_PERDIDA;
    bool mala = conTramas ? rafagaAbierta && ahora - tramasDesde >= CAZA_TRAMAS_MS
                          : rafagasVacias >= rafagas ||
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
    if ((contando || conTramas) && (caza || !pistaDada)) {
        Uint32 desde = ahora - (conTramas ? tramasDesde : sinSentenciaDesde);
        Uint32 lapso = conTramas ? CAZA_TRAMAS_MS
                       : caza    ? (hallada ? CAZA_PERDIDA_MS : CAZA_MS)
                                 : PISTA_MS;
        if (desde >= lapso)
            falta = 0;
        else if (lapso - desde < falta)
            falta = lapso - desde;
    }
    return (int)falta;
}

Uint32 FaltaCaza() {
    int ms = BaudiosEsperaMs();
    return ms < 0 ? PLAZO_NINGUNO : (Uint32)ms;
}
