// The receiver's sky: satellites in view with their place from GSV, those
// used in the fix, the fix mode and the DOP from GSA, the fix quality from
// GGA, ground speed and course from RMC or VTG, of every talker. The upper
// bay is drawn from it once per cycle.
#pragma once

#include <stdint.h>

#include "SDL.h"
#include "bahia.h"

const int CIELO_SATS = 72;                   // satellites in view kept at once, all sets together
const int GSV_PARTES_MAX = 9;                // sentences one GSV set may have
const int GSV_SATS_MAX = 4 * GSV_PARTES_MAX; // satellites one GSV set may carry
const int CIELO_GRUPOS = 12;                 // GSV sets kept at once: one per talker and signal
const int CIELO_USADOS = 64;                 // satellites the GSAs of one epoch may list
const int GSA_SATS = 12;                     // satellite fields of an ordinary GSA sentence
const int GSA_SATS_MAX = 24;                 // ... of the longest GSA some receivers send
const int CIELO_CAMPOS = 32;                 // fields of a sky sentence, at most
const int CIELO_CAMPO_ANCHO = 16;            // characters per field, its zero end included
const int CIELO_LINEA_MAX = 128;             // a longer line is no sky sentence
const int SAT_NUMERO_MAX = 999;              // highest satellite number
const int SNR_MAX = 99;                      // highest signal value, dB-Hz
const int ELEVACION_MAX = 90;                // degrees above the horizon
const int AZIMUT_MAX = 360;                  // degrees from north; 360 is north again
const int CALIDAD_MAX = 8;                   // highest GGA fix quality with a name (simulated)

// One satellite in view.
struct SatCielo {
    Uint8 sistema;    // SISTEMA_... (bahia.h)
    Sint16 numero;    // 1 to 999
    Sint16 snr;       // dB-Hz, or -1 when not given
    Sint16 elevacion; // degrees, 0 to 90, or -1 when not given
    Sint16 azimut;    // degrees from north, 0 to 359, or -1 when not given
};

// One GSV set: a talker's (and, since NMEA 4.10, one signal's) satellites.
struct GrupoGsv {
    char talker[3];                   // "GP", "GL"...; empty while the slot is free
    char senal;                       // signal ID character, or 0 when the set has none
    int partes;                       // sentences of the set being received
    int siguiente;                    // number of the next sentence expected; 0 while none is
    int declarados;                   // satellites in view the set says it has
    int nrecibidos;                   // satellites received so far
    SatCielo recibidos[GSV_SATS_MAX]; // ... the set being received
    int nsat;                         // satellites of the last whole set
    SatCielo sat[GSV_SATS_MAX];       // ... the last whole set
    Uint32 cuando;                    // tick at which that set came whole
    Uint32 intervalo;                 // ticks between the last two whole sets; 0 before a second
    bool tiene;                       // a whole set is held, an empty one too
};

// A satellite some GSA of the epoch lists as used.
struct UsadoCielo {
    Uint8 sistema; // SISTEMA_CUALQUIERA matches every constellation
    Sint16 numero;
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
extern Uint32 cieloUltimo;              // tick of the last sky sentence taken
extern bool cieloCambio;                // what the bay shows must be drawn again
extern bool cieloVacio;                 // the bay shows nothing, as after the clear

void Cielo(const char *linea); // one received line; only sky sentences change anything
void CieloBorra();             // forget the sky: start-up, and after the silence
// Every satellite in view, merged across signals, grouped by constellation
// and in number order within each.
int CieloSatelites(SatCielo *sats, int capacidad);
bool SatUsado(const SatCielo &s); // listed as used by the epoch's GSAs
void ArmaBahia(Bahia *b);         // what the bay is to show of the sky as it is now
void CieloCiclo(); // once per cycle: clear after silence or a broken rhythm, draw when changed
// Milliseconds until the sky or one of its sets runs out; UINT32_MAX while none can.
Uint32 FaltaCielo();
