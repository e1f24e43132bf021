// What a GGA sentence says of the fix: one reading of its fields, apart from
// the panel and SDL, so that a tool that reads sentences (kestrel-survey)
// builds it alone with suma.cpp, and the monitor and the tool agree on what
// is a fix.
#pragma once

#include <stddef.h>

const int FIJO_TEXTO_MAX = 16;     // room for a field's text as sent, its zero end included
const int FIJO_CAMPOS_MIN = 7;     // a sentence reaches at least its fix quality (field 6)
const int FIJO_DECIMALES_MAX = 12; // decimals of minutes read; past this a double keeps nothing
const int FIJO_SIN_CALIDAD = -1;   // an empty quality field
const int FIJO_SIN_SATELITES = -1; // a satellites field empty or not a number

// What LeeFijo found.
enum {
    FIJO_NINGUNO, // no fix: quality 0 or empty, whatever position it carries
    FIJO_DADO,    // a fix: a quality of 1 to 9, a position and a readable time
    FIJO_DANADO,  // text that is no GGA's: a wrong checksum, a quality or a field of another shape
};

// A GGA sentence's fields, read. The texts are as sent (cut to fit); the
// values hold only when the flag beside them says so.
struct LecturaFijo {
    int suma;                       // SUMA_... (suma.h): what its checksum said
    int campos;                     // fields, the address included
    char hora[FIJO_TEXTO_MAX];      // field 1, hhmmss or hhmmss.sss
    bool conHora;                   // ... read: segundos holds it
    double segundos;                // seconds of the UTC day
    char latitud[FIJO_TEXTO_MAX];   // field 2, ddmm.mmmm
    char longitud[FIJO_TEXTO_MAX];  // field 4, dddmm.mmmm
    char norteSur;                  // field 3: 'N' or 'S'; '\0' when it is anything else
    char esteOeste;                 // field 5: 'E' or 'W'; '\0' ...
    bool conPosicion;               // both coordinates are NMEA numbers with their hemisphere
    double lat, lon;                // degrees, north and east positive
    int decimalesLat, decimalesLon; // decimals of their minutes
    int calidad;                    // field 6: 0 to 9, or FIJO_SIN_CALIDAD
    int satelites;                  // field 7, or FIJO_SIN_SATELITES
    bool conAltitud;                // field 9 is a number
    double altitud;                 // metres above mean sea level
    int decimalesAltitud;           // its decimals
};

// Reads the GGA sentence in the largo bytes of linea (a checksum "*HH" may
// end it; the address is not looked at). A coordinate is an NMEA number:
// two (latitude) or three (longitude) digits of degrees, two of minutes, and
// an optional point with at least one decimal; no more than 90 or 180
// degrees. A fix needs a quality of one digit, 1 to 9, both coordinates so,
// a time of hhmmss with optional decimals or none, and an altitude that is
// a number or none. Fields after the station ID are the sentence's own.
int LeeFijo(const char *linea, size_t largo, LecturaFijo *fijo);

// A UTC time field of largo bytes, hhmmss with optional decimals after a
// point, into the seconds of the day; false for any other shape. A GGA's
// time and the time beside an RMC's or a ZDA's date are read by it alike.
bool LeeHora(const char *texto, size_t largo, double *segundos);

// The coordinates text of a GGA sentence with empty position fields, as a
// sentence without a fix is logged.
const char COORDENADAS_SIN_FIJO[] = "'  '";
const int FICHA_TEXTO_MAX = 16;  // room for one box's field as split, its zero end included
const int FICHA_LINEA_MAX = 102; // room for a text as long as a line, its zero end included
const int FICHA_HORA_MAX = 9;    // "hh:mm:ss" and its zero end

// What one received line gives the panel and the log: for a GGA sentence of
// an accepted talker, its texts for the boxes and the log (made printable)
// and what LeeFijo said of it. Built by ProcesoEntradas (nmea.cpp), painted
// by PintaFijo (panel.cpp), logged by RegistraFijo (log.cpp).
struct FichaFijo {
    bool gga;                      // the line was such a GGA sentence, taken
    int lectura;                   // FIJO_...: only FIJO_DADO lights the lamp and is logged
    char cadena[FICHA_LINEA_MAX];  // the sentence's first part, for CADENA
    char cadena2[FICHA_LINEA_MAX]; // ... its rest, for CADENA2
    char hora[FICHA_HORA_MAX];     // "hh:mm:ss"
    bool conHora;                  // the time field read as a time: segundos holds it
    double segundos;               // ... seconds of the UTC day, the fraction kept
    char altitud[FICHA_TEXTO_MAX]; // fields as split
    char latitud[FICHA_TEXTO_MAX];
    char longitud[FICHA_TEXTO_MAX];
    char satelites[FICHA_TEXTO_MAX];
    char coordenadas[FICHA_LINEA_MAX]; // "ddmm.mmmm'N dddmm.mmmm'E" with a blank after the degrees
};
