// The receiver's sky: satellites in view with their place from GSV, those
// used in the fix, the fix mode and the DOP from GSA, the fix quality from
// GGA, ground speed and course from RMC or VTG, of every talker. The upper
// bay is drawn from it once per cycle: the main loop paints the record
// RepasaCielo builds.
#pragma once

#include <stdint.h>

#include "fijo.h"
#include "satelites.h"
#include "suma.h"

// How long the fix lamp stays lit after the last GGA sentence. Receivers
// send one a second, a slow one every 5 s: 12 s lets such a receiver lose
// one sentence, with 2 s to spare for the cycle and a late drain, without
// the lamp flickering, and still shows a silent receiver as such soon.
// Whatever else shows a live fix clears after the same span.
const uint32_t GPS_CADUCA_MS = 12000;

const int GSV_SATS_FRASE = 4; // satellites one GSV sentence carries, four fields each

const int CIELO_SATS = PUNTOS_MAX;           // satellites in view kept at once, all sets together
const int GSV_PARTES_MAX = 9;                // sentences one GSV set may have
const int GSV_SATS_MAX = 4 * GSV_PARTES_MAX; // satellites one GSV set may carry
const int CIELO_GRUPOS = 12;                 // GSV sets kept at once: one per talker and signal
const int CIELO_USADOS = 64;                 // satellites the GSAs of one epoch may list
const int GSA_SATS = 12;                     // satellite fields of an ordinary GSA sentence
const int GSA_SATS_MAX = 24;                 // ... of the longest GSA some receivers send
const int GSA_PRIMER_SAT = 3;                // GSA field of the first satellite used
const int GSA_DOPS = 3;                      // PDOP, HDOP and VDOP, after the satellites
const int GSA_SISTEMA = 18;                  // GSA field of the system ID (NMEA 4.10)
const int RMC_MODO = 12;                     // RMC field of the mode indicator (NMEA 2.3)
const int VTG_MODO = 9;                      // VTG field of the mode indicator (NMEA 2.3)
const int CIELO_CAMPOS = 32;                 // fields of a sky sentence, at most
const int CIELO_CAMPO_ANCHO = 16;            // characters per field, its zero end included
const int TALKER_ANCHO = 2;                  // characters of a talker, as "GP"
const int NOMBRE_LETRAS = 5;                 // a sentence's name: talker and kind, as "GPGSV"
const int CIELO_LINEA_MAX = 128;             // a longer line is no sky sentence
const int SAT_NUMERO_MAX = 999;              // highest satellite number
const int SNR_MAX = 99;                      // highest signal value, dB-Hz
const int ELEVACION_MAX = 90;                // degrees above the horizon
const int AZIMUT_MAX = 360;                  // degrees from north; 360 is north again
const double KMH_POR_NUDO = 1.852;           // km/h in a knot, exactly
const int CALIDAD_MAX = 8;                   // highest GGA fix quality with a name (simulated)

// One satellite in view.
struct SatCielo {
    uint8_t sistema;   // SISTEMA_... (satelites.h)
    int16_t numero;    // 1 to 999
    int16_t snr;       // dB-Hz, or -1 when not given
    int16_t elevacion; // degrees, 0 to 90, or -1 when not given
    int16_t azimut;    // degrees from north, 0 to 359, or -1 when not given
};

// One GSV set: a talker's (and, since NMEA 4.10, one signal's) satellites.
struct GrupoGsv {
    char talker[TALKER_ANCHO + 1];    // "GP", "GL"...; empty while the slot is free
    char senal;                       // signal ID character, or 0 when the set has none
    int partes;                       // sentences of the set being received
    int siguiente;                    // number of the next sentence expected; 0 while none is
    int declarados;                   // satellites in view the set says it has
    int nrecibidos;                   // satellites received so far
    SatCielo recibidos[GSV_SATS_MAX]; // ... the set being received
    int nsat;                         // satellites of the last whole set
    SatCielo sat[GSV_SATS_MAX];       // ... the last whole set
    uint32_t cuando;                  // tick at which that set came whole
    uint32_t intervalo;               // ticks between the last two whole sets; 0 before a second
    bool tiene;                       // a whole set is held, an empty one too
};

// A satellite some GSA of the epoch lists as used.
struct UsadoCielo {
    uint8_t sistema; // SISTEMA_CUALQUIERA matches every constellation
    int16_t numero;
};

extern GrupoGsv grupos[CIELO_GRUPOS];   // the GSV sets, by talker and signal
extern UsadoCielo usados[CIELO_USADOS]; // satellites used in the fix, this epoch
extern int nusados;                     // how many
extern int modoFijo;                    // MODO_... of the last GSA, MODO_NINGUNO for none
extern int velocidadCielo;              // ground speed, tenths of km/h; -1 when not sent
extern int rumboCielo;                  // course over ground, whole degrees; -1 when not sent
extern int calidadCielo;                // fix quality of the last GGA, 0 to 8; -1 when not sent
extern char pdopCielo[DOP_ANCHO];       // PDOP of the epoch's GSAs as sent; empty when not
extern char hdopCielo[DOP_ANCHO];       // HDOP ...
extern char vdopCielo[DOP_ANCHO];       // VDOP ...
extern uint32_t cieloUltimo;            // tick of the last sky sentence taken
extern bool cieloCambio;                // what the bay shows must be drawn again
extern bool cieloVacio;                 // the bay shows nothing, as after the clear
extern Bahia bahiaCielo;                // what the bay is to show, as RepasaCielo last built it

// One received line at tick ahora; only sky sentences change anything. A
// GGA's comes read once, by the dispatcher, through TomaCalidad.
void LeeCielo(const char *linea, uint32_t ahora);
// The fix quality of a GGA sentence of any talker at tick ahora, from the
// one reading of it (LeeFijo's fields and what it said of them).
void TomaCalidad(const LecturaFijo *fijo, int resultado, uint32_t ahora);
void BorraCielo(); // forget the sky: start-up, and after the silence
// The module as the program starts: the sky forgotten (BorraCielo), the bay
// shown empty and no sentence taken yet. Tests that drive the module in
// process call it between cases.
void ReiniciaCielo();
// Every satellite in view, merged across signals, grouped by constellation
// and in number order within each.
int ReuneSatelites(SatCielo *sats, int capacidad);
bool SatUsado(const SatCielo &s); // listed as used by the epoch's GSAs
void ArmaBahia(Bahia *b);         // what the bay is to show of the sky as it is now
// Once per cycle: clears after silence or a broken rhythm; when what the bay
// is to show changed, builds it in bahiaCielo and returns true.
bool RepasaCielo();
// Milliseconds until the sky or one of its sets runs out; PLAZO_NINGUNO while none can.
uint32_t FaltaCielo();
