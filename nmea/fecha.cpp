#include "fecha.h"

#include <string.h>

#include "fijo.h"
#include "suma.h"

const int FECHA_CAMPOS_MAX = 16; // fields looked at: an RMC has 12 to 14, a ZDA 7
const int RMC_CAMPOS_MIN = 10;   // through the date (field 9)
const int ZDA_CAMPOS_MIN = 5;    // through the year (field 4)
const int DIRECCION_LARGO = 6;   // "$GPRMC": the start, the talker and the sentence
const int MESES = 12;

struct Campo {
    const char *texto;
    size_t largo;
};

static bool EsCifra(char c) {
    return c >= '0' && c <= '9';
}

static bool Cifras(const Campo &c, int n, int *valor) {
    if (c.largo != (size_t)n) return false;
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!EsCifra(c.texto[i])) return false;
        v = v * 10 + (c.texto[i] - '0');
    }
    *valor = v;
    return true;
}

static bool EsBisiesto(int anio) {
    return (anio % 4 == 0 && anio % 100 != 0) || anio % 400 == 0;
}

static bool EsDia(int anio, int mes, int dia) {
    static const int LARGOS[MESES] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (anio < FECHA_ANIO_MIN || mes < 1 || mes > MESES || dia < 1) return false;
    int largo = LARGOS[mes - 1] + (mes == 2 && EsBisiesto(anio) ? 1 : 0);
    return dia <= largo;
}

// The time field, shared by both sentences: empty is no time, anything else
// must read as one.
static bool TomaHora(const Campo &c, LecturaFecha *f) {
    f->conHora = c.largo > 0 && LeeHora(c.texto, c.largo, &f->segundos);
    return c.largo == 0 || f->conHora;
}

// $GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A
//   1 UTC time   2 status (A valid, V warning)   3, 4 latitude
//   5, 6 longitude   7 speed, knots   8 course   9 date ddmmyy
//  10, 11 magnetic variation; a mode (12) and a status (13) may follow
static int Rmc(const Campo *campo, int campos, LecturaFecha *f) {
    if (campos < RMC_CAMPOS_MIN) return FECHA_DANADA;
    if (!TomaHora(campo[1], f)) return FECHA_DANADA;
    const Campo &d = campo[9];
    if (d.largo == 0) return FECHA_VACIA;
    int dia, mes, yy;
    Campo dd = {d.texto, 2}, mm = {d.texto + 2, 2}, aa = {d.texto + 4, 2};
    if (d.largo != 6 || !Cifras(dd, 2, &dia) || !Cifras(mm, 2, &mes) || !Cifras(aa, 2, &yy))
        return FECHA_DANADA;
    int anio = (yy < FECHA_SIGLO_DESDE ? FECHA_SIGLO : FECHA_SIGLO - 100) + yy;
    if (!EsDia(anio, mes, dia)) return FECHA_DANADA;
    if (campo[2].largo != 1 || campo[2].texto[0] != 'A') return FECHA_VACIA;
    f->anio = anio;
    f->mes = mes;
    f->dia = dia;
    return FECHA_DADA;
}

// $GPZDA,160012.71,11,03,2004,-1,00*7D
//   1 UTC time   2 day   3 month   4 year   5, 6 local zone hours and minutes
static int Zda(const Campo *campo, int campos, LecturaFecha *f) {
    if (campos < ZDA_CAMPOS_MIN) return FECHA_DANADA;
    if (!TomaHora(campo[1], f)) return FECHA_DANADA;
    // Before it knows the time a receiver sends the fields empty.
    if (campo[2].largo == 0 && campo[3].largo == 0 && campo[4].largo == 0) return FECHA_VACIA;
    int dia, mes, anio;
    if (!Cifras(campo[2], 2, &dia) || !Cifras(campo[3], 2, &mes) || !Cifras(campo[4], 4, &anio))
        return FECHA_DANADA;
    if (!EsDia(anio, mes, dia)) return FECHA_DANADA;
    f->anio = anio;
    f->mes = mes;
    f->dia = dia;
    return FECHA_DADA;
}

int LeeFecha(const char *linea, size_t largo, LecturaFecha *f) {
    memset(f, 0, sizeof *f);
    if (largo < (size_t)DIRECCION_LARGO || (linea[0] != '$' && linea[0] != '!'))
        return FECHA_NINGUNA;
    bool rmc = memcmp(linea + 3, "RMC", 3) == 0, zda = memcmp(linea + 3, "ZDA", 3) == 0;
    if (!rmc && !zda) return FECHA_NINGUNA;
    if (largo > (size_t)DIRECCION_LARGO && linea[DIRECCION_LARGO] != ',') return FECHA_NINGUNA;
    if (memchr(linea, '\0', largo) != NULL) return FECHA_DANADA;
    if (CompruebaSuma(linea, largo) == SUMA_MAL) return FECHA_DANADA;
    const char *estrella = (const char *)memchr(linea, '*', largo);
    size_t fin = estrella != NULL ? (size_t)(estrella - linea) : largo;
    Campo campo[FECHA_CAMPOS_MAX] = {};
    int campos = 0;
    size_t inicio = 0;
    for (size_t i = 0; i <= fin; i++) {
        if (i < fin && linea[i] != ',') continue;
        if (campos < FECHA_CAMPOS_MAX) campo[campos] = {linea + inicio, i - inicio};
        campos++;
        inicio = i + 1;
    }
    return rmc ? Rmc(campo, campos, f) : Zda(campo, campos, f);
}

// The year is shifted to start in March so the leap day falls at its end.
long DiasDesdeEpoca(int anio, int mes, int dia) {
    long y = anio - (mes <= 2 ? 1 : 0);
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (mes + (mes > 2 ? -3 : 9)) + 2) / 5 + dia - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
