/*
 * Turns the text of one GGA sentence into numbers and a verdict: a fix, no fix, or damaged.
 * LeeFijo checks the checksum, cuts the line at its commas into slices of the caller's buffer, and
 * hands these to LeeHora, Coordenada and Numero. The slices carry no zero end, so the helpers go
 * by length. The verdict comes last, so once the line has been split and has enough fields, what
 * could be read stays in the record whatever the verdict. The sentence's name is not checked here:
 * the caller must have picked a GGA.
 */
#include "fijo.h"

#include <stdlib.h>
#include <string.h>

#include "suma.h"

const int FIJO_CAMPOS_LEIDOS = 10; // fields read: the address through the altitude
const int MINUTOS_MAX = 59;
const int LATITUD_GRADOS = 2;    // digits of degrees
const int LONGITUD_GRADOS = 3;   // ...
const int LATITUD_TOPE = 90;     // degrees
const int LONGITUD_TOPE = 180;   // ...
const int HORA_CIFRAS = 6;       // hhmmss
const int NUMERO_TEXTO_MAX = 32; // a number handed to strtod; longer ones are no altitude

// A slice of the line, valid only as long as the line is. One never filled has a null texto and
// largo 0, so test the length before reading.
struct Campo {
    const char *texto;
    size_t largo;
};

static bool EsCifra(char c) {
    return c >= '0' && c <= '9';
}

static int Cifras(const char *s, int n) {
    int v = 0;
    for (int i = 0; i < n; i++)
        v = v * 10 + (s[i] - '0');
    return v;
}

static bool TodoCifras(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!EsCifra(s[i])) return false;
    return true;
}

static void Copia(const Campo &c, char *texto) {
    size_t n = c.largo < (size_t)FIJO_TEXTO_MAX - 1 ? c.largo : (size_t)FIJO_TEXTO_MAX - 1;
    memcpy(texto, c.texto, n);
    texto[n] = '\0';
}

// "ddmm.mmmm" or "dddmm.mmmm" (grados digits of degrees) and its hemisphere:
// degrees, north and east positive, and the decimals of the minutes.
static bool Coordenada(const Campo &v, const Campo &h, int grados, int tope, char positivo,
                       char negativo, double *valor, int *decimales) {
    if (h.largo != 1 || (h.texto[0] != positivo && h.texto[0] != negativo)) return false;
    size_t enteros = (size_t)grados + 2;
    if (v.largo < enteros || !TodoCifras(v.texto, enteros)) return false;
    int minutos = Cifras(v.texto + grados, 2);
    if (minutos > MINUTOS_MAX) return false;
    double fraccion = 0.0, unidad = 0.1;
    int n = 0;
    if (v.largo > enteros) {
        // A point needs a digit after it: "4807." is refused.
        if (v.texto[enteros] != '.' || v.largo == enteros + 1) return false;
        for (size_t i = enteros + 1; i < v.largo; i++, n++) {
            if (!EsCifra(v.texto[i])) return false;
            // Decimals past FIJO_DECIMALES_MAX must still be digits, but add nothing to the value
            // or to the count reported.
            if (n < FIJO_DECIMALES_MAX) fraccion += unidad * (v.texto[i] - '0');
            unidad *= 0.1;
        }
    }
    // "4807.0380" gives 48 + 7.038 / 60 = 48.1173 degrees.
    double d = Cifras(v.texto, grados) + (minutos + fraccion) / 60.0;
    // Tested with the minutes included: "9000.0000" passes as a latitude, "9000.0001" does not.
    if (d > tope) return false;
    *valor = h.texto[0] == negativo ? -d : d;
    *decimales = n < FIJO_DECIMALES_MAX ? n : FIJO_DECIMALES_MAX;
    return true;
}

bool LeeHora(const char *texto, size_t largo, double *segundos) {
    Campo v = {texto, largo};
    if (v.largo < (size_t)HORA_CIFRAS || !TodoCifras(v.texto, HORA_CIFRAS)) return false;
    int h = Cifras(v.texto, 2), m = Cifras(v.texto + 2, 2), s = Cifras(v.texto + 4, 2);
    // Second 60 is let through for a leap second.
    if (h > 23 || m > MINUTOS_MAX || s > 60) return false;
    double fraccion = 0.0, unidad = 0.1;
    if (v.largo > (size_t)HORA_CIFRAS) {
        if (v.texto[HORA_CIFRAS] != '.') return false;
        // Unlike a coordinate, a time may end at its point: the loop then does not run. "123519"
        // and "123519." both give 43200 + 2100 + 19 = 45319 seconds.
        for (size_t i = HORA_CIFRAS + 1; i < v.largo; i++) {
            if (!EsCifra(v.texto[i])) return false;
            fraccion += unidad * (v.texto[i] - '0');
            unidad *= 0.1;
        }
    }
    *segundos = h * 3600 + m * 60 + s + fraccion;
    return true;
}

// A plain decimal number, "-12.5", and its decimals.
static bool Numero(const Campo &v, double *valor, int *decimales) {
    if (v.largo == 0 || v.largo >= (size_t)NUMERO_TEXTO_MAX) return false;
    size_t i = v.texto[0] == '-' ? 1 : 0;
    bool cifras = false;
    // Stays -1 until the point, then counts decimals, so a second point is refused; "-12.5" ends
    // with 1.
    int n = -1;
    for (; i < v.largo; i++) {
        if (EsCifra(v.texto[i])) {
            cifras = true;
            if (n >= 0) n++;
        } else if (v.texto[i] == '.' && n < 0) {
            n = 0;
        } else {
            return false;
        }
    }
    // Refuses "-", "." and "-.", which hold no digit.
    if (!cifras) return false;
    // strtod needs a zero end, which the slice lacks; the length test above leaves room for it.
    char texto[NUMERO_TEXTO_MAX];
    memcpy(texto, v.texto, v.largo);
    texto[v.largo] = '\0';
    *valor = strtod(texto, NULL);
    *decimales = n < 0 ? 0 : n;
    return true;
}

// $GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59
//   1 UTC time   2, 3 latitude   4, 5 longitude   6 fix quality (0 none)
//   7 satellites 8 horizontal dilution   9 altitude   10 its unit
//  11, 12 geoid separation   13 age of DGPS   14 station; more may follow
int LeeFijo(const char *linea, size_t largo, LecturaFijo *f) {
    memset(f, 0, sizeof *f);
    // Zero is a value a receiver can send here, so a missing one needs its own mark.
    f->calidad = FIJO_SIN_CALIDAD;
    f->satelites = FIJO_SIN_SATELITES;
    if (memchr(linea, '\0', largo) != NULL) return FIJO_DANADO;
    f->suma = CompruebaSuma(linea, largo);
    if (f->suma == SUMA_MAL) return FIJO_DANADO;
    const char *estrella = (const char *)memchr(linea, '*', largo);
    size_t fin = estrella != NULL ? (size_t)(estrella - linea) : largo;

    Campo campo[FIJO_CAMPOS_LEIDOS] = {};
    size_t inicio = 0;
    // Runs through fin itself, to close the last field, which has no comma after it.
    for (size_t i = 0; i <= fin; i++) {
        if (i < fin && linea[i] != ',') continue;
        // Fields past the tenth are counted but not kept.
        if (f->campos < FIJO_CAMPOS_LEIDOS) campo[f->campos] = {linea + inicio, i - inicio};
        f->campos++;
        inicio = i + 1;
    }
    if (f->campos < FIJO_CAMPOS_MIN) return FIJO_DANADO;
    Copia(campo[1], f->hora);
    Copia(campo[2], f->latitud);
    Copia(campo[4], f->longitud);
    if (campo[3].largo == 1 && (campo[3].texto[0] == 'N' || campo[3].texto[0] == 'S'))
        f->norteSur = campo[3].texto[0];
    if (campo[5].largo == 1 && (campo[5].texto[0] == 'E' || campo[5].texto[0] == 'W'))
        f->esteOeste = campo[5].texto[0];

    const Campo &q = campo[6];
    bool calidadMala = q.largo > 1 || (q.largo == 1 && !EsCifra(q.texto[0]));
    if (q.largo == 1 && !calidadMala) f->calidad = q.texto[0] - '0';
    const Campo &s = campo[7];
    // An unreadable satellite count keeps its mark and does not affect the verdict.
    if (s.largo > 0 && s.largo < 4 && TodoCifras(s.texto, s.largo))
        f->satelites = Cifras(s.texto, (int)s.largo);

    f->conHora = campo[1].largo > 0 && LeeHora(campo[1].texto, campo[1].largo, &f->segundos);
    bool horaMala = campo[1].largo > 0 && !f->conHora;
    f->conPosicion = Coordenada(campo[2], campo[3], LATITUD_GRADOS, LATITUD_TOPE, 'N', 'S', &f->lat,
                                &f->decimalesLat) &&
                     Coordenada(campo[4], campo[5], LONGITUD_GRADOS, LONGITUD_TOPE, 'E', 'W',
                                &f->lon, &f->decimalesLon);
    // A good latitude may already be stored when the longitude fails; half a position must not
    // remain.
    if (!f->conPosicion) f->lat = f->lon = 0.0;
    bool conAltitud = f->campos > 9 && campo[9].largo > 0;
    f->conAltitud = conAltitud && Numero(campo[9], &f->altitud, &f->decimalesAltitud);
    bool altitudMala = conAltitud && !f->conAltitud;

    // A receiver without a fix may still send its last or a dead-reckoned
    // position, or nothing readable at all: either way there is no fix.
    if (calidadMala) return FIJO_DANADO;
    if (f->calidad <= 0) return FIJO_NINGUNO;
    // With a fix claimed, an empty position is damage, while an empty time or altitude is not.
    if (horaMala || !f->conPosicion || altitudMala) return FIJO_DANADO;
    return FIJO_DADO;
}
