#include "baudios.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "display.h"
#include "nmea.h"
#include "red.h"
#include "serial.h"

const int CAZA_VELOCIDADES[CAZA_PASOS] = {4800, 9600, 19200, 38400, 57600, 115200};
int BaudiosPedidos = BAUDIOS_DEFECTO;
int BaudiosLinea = BAUDIOS_DEFECTO;

static bool Contando = false;        // bytes came since the last sentence-shaped line or move
static Uint32 SinSentenciaDesde = 0; // tick of the first of them
static Uint32 UltimoByte = 0;        // tick of the last drain that took bytes
static bool Hallada = false;         // the hunt found the speed it is at
static bool PistaDada = false;       // the wrong-speed hint was printed this run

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
    Contando = Hallada = PistaDada = false;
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

void NotaLinea(const char *linea) {
    if (TipoRed != RED_SERIE || !FormaDeSentencia(linea)) return;
    Contando = false;
    if (BaudiosPedidos == BAUDIOS_AUTO && !Hallada) {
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

void VigilaBaudios(int bytes) {
    // Only a serial line has a speed to be wrong.
    if (TipoRed != RED_SERIE || hSerial == PUERTO_INVALIDO) return;
    Uint32 ahora = RelojGps();
    if (bytes > 0) {
        UltimoByte = ahora;
        if (!Contando) SinSentenciaDesde = ahora;
        Contando = true;
    }
    if (!Contando || ahora - UltimoByte > BYTES_RECIENTES_MS) return;
    Uint32 lapso = ahora - SinSentenciaDesde;
    if (BaudiosPedidos == BAUDIOS_AUTO) {
        if (lapso < (Hallada ? CAZA_PERDIDA_MS : CAZA_MS)) return;
        Hallada = false;
        Contando = false;
        SiguienteVelocidad();
    } else if (!PistaDada && lapso >= PISTA_MS) {
        PistaDada = true;
        printf("Port %s gives bytes but no NMEA sentences at %d baud; if the receiver uses another "
               "speed, try KESTREL_BAUD=auto\n",
               MODEMDEVICE, BaudiosLinea);
    }
}

Uint32 FaltaCaza() {
    if (TipoRed != RED_SERIE || hSerial == PUERTO_INVALIDO || !Contando) return UINT32_MAX;
    if (BaudiosPedidos != BAUDIOS_AUTO && PistaDada) return UINT32_MAX;
    Uint32 ahora = RelojGps();
    // Silence moves nothing (VigilaBaudios): a move due only after the bytes
    // stopped being recent waits for more bytes, which wake the cycle anyway.
    if (ahora - UltimoByte > BYTES_RECIENTES_MS) return UINT32_MAX;
    Uint32 lapso = BaudiosPedidos != BAUDIOS_AUTO ? PISTA_MS : Hallada ? CAZA_PERDIDA_MS : CAZA_MS;
    Uint32 pasado = ahora - SinSentenciaDesde;
    if (pasado >= lapso) return 0;
    Uint32 falta = lapso - pasado;
    return falta > BYTES_RECIENTES_MS - (ahora - UltimoByte) ? UINT32_MAX : falta;
}
