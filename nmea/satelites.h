// The sky as the bay shows it: the record the sky sentences build
// (cielo.cpp) and the bay paints (panel/bahia.cpp), apart from both and
// from SDL, so that reading sentences never depends on the painter.
#pragma once

#include <stdint.h>

const int PUNTOS_MAX = 72; // marks the plot shows at most: every satellite the sky keeps
const int BARRAS_MAX = 26; // bars shown at most; beyond, the strongest
const int DOP_ANCHO = 8;   // characters of a DOP as sent, its zero end included

// Fix mode as GSA reports it.
enum { MODO_NINGUNO, MODO_SIN_FIJO, MODO_2D, MODO_3D };

// Constellation of a satellite, from the talker, GSA's system ID (1 to 6 as
// NMEA 4.10 numbers them) or the NMEA number ranges; SISTEMA_CUALQUIERA where
// none of them tells (GN, a number outside the ranges).
enum {
    SISTEMA_CUALQUIERA,
    SISTEMA_GPS,
    SISTEMA_GLONASS,
    SISTEMA_GALILEO,
    SISTEMA_BEIDOU,
    SISTEMA_QZSS,
    SISTEMA_NAVIC,
    SISTEMA_SBAS,
    SISTEMA_OTRO,
    SISTEMAS // how many
};
// The letter each stands for, by SISTEMA_...: "?" for a satellite of a GN
// sentence that no range places, "X" for one of a talker unknown.
const char LETRA_SISTEMA[SISTEMAS + 1] = "?GRECJISX";

// One bar: a satellite in view; also one mark of the plot.
struct BarraSat {
    int16_t numero;    // satellite number, 1 to 999
    int16_t snr;       // dB-Hz, or -1 when the receiver gives none
    uint8_t usado;     // 1 when a GSA of the epoch lists it as used in the fix
    uint8_t sistema;   // SISTEMA_...
    int16_t elevacion; // degrees, 0 to 90; -1 when not sent (no mark in the plot)
    int16_t azimut;    // degrees from north, 0 to 359; -1 when not sent
};

// Everything the bay shows. Compared whole with memcmp: fill it from a
// VaciaBahia'd record.
struct Bahia {
    int nbarras;                // bars in barra
    BarraSat barra[BARRAS_MAX]; // left to right: by constellation, in number order within each
    int modo;                   // MODO_NINGUNO when no GSA gave one
    int velocidad;              // ground speed, tenths of km/h; -1 when not sent
    int rumbo;                  // course over ground, whole degrees; -1 when not sent
    int calidad;                // GGA fix quality, 0 to 8; -1 when not sent
    char pdop[DOP_ANCHO];       // DOPs as the GSA gives them; empty when not sent
    char hdop[DOP_ANCHO];
    char vdop[DOP_ANCHO];
    int npuntos;                // marks in punto
    BarraSat punto[PUNTOS_MAX]; // every satellite in view with a place, bar or none
};

void VaciaBahia(Bahia *b); // nothing to show: no bars, and every value not sent
