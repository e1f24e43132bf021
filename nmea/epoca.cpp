#include "epoca.h"

#include <string.h>

#include "suma.h"

// The types that carry the receiver's UTC time, and its field.
struct TipoHora {
    const char *tipo;
    int campo;
};
static const TipoHora tiposHora[] = {
    {"GGA", 1}, {"RMC", 1}, {"GLL", 5}, {"ZDA", 1}, {"GNS", 1},
    {"GST", 1}, {"GBS", 1}, {"GRS", 1}, {"GXA", 1}, {"TRF", 1},
};

const int NOMBRE_ESTANDAR = 5; // "GPGGA": a talker and a type
const int TALKER_LETRAS = 2;
const int HORA_CIFRAS = 6; // hhmmss before any fraction
const int32_t MS_HORA = 3600000;
const int32_t MS_MINUTO = 60000;
const int32_t MS_SEGUNDO = 1000;

static bool EsLetra(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The sentence's name (between '$' and the first ',' or '*') as its key;
// false for a line that is no sentence.
static bool Clave(const char *linea, size_t largo, char *clave) {
    if (largo < 2 || linea[0] != '$') return false;
    size_t fin = 1;
    while (fin < largo && linea[fin] != ',' && linea[fin] != '*') {
        if (!EsLetra(linea[fin])) return false;
        fin++;
    }
    size_t letras = fin - 1;
    const char *nombre = linea + 1;
    if (nombre[0] == 'P') {
        // A maker's own sentence: its whole name, cut to the key's room.
        if (letras < 2) return false;
        if (letras > (size_t)EPOCA_CLAVE_MAX - 1) letras = EPOCA_CLAVE_MAX - 1;
        memcpy(clave, nombre, letras);
        clave[letras] = '\0';
        return true;
    }
    if (letras != (size_t)NOMBRE_ESTANDAR) return false;
    // A receiver that changes its talker (GP to GN once it uses a second
    // constellation) still ends its epochs with the same type. The
    // satellite sentences come once per constellation, one talker after the
    // other: there the talker tells the last of the run from the others.
    const char *tipo = nombre + TALKER_LETRAS;
    bool porSistema = strncmp(tipo, "GSV", 3) == 0 || strncmp(tipo, "GSA", 3) == 0;
    const char *desde = porSistema ? nombre : tipo;
    size_t n = porSistema ? NOMBRE_ESTANDAR : NOMBRE_ESTANDAR - TALKER_LETRAS;
    memcpy(clave, desde, n);
    clave[n] = '\0';
    return true;
}

// hhmmss[.f...] to milliseconds of the day.
static int32_t Hora(const char *t) {
    size_t n = strlen(t);
    if (n < (size_t)HORA_CIFRAS) return EPOCA_SIN_HORA;
    for (int i = 0; i < HORA_CIFRAS; i++)
        if (t[i] < '0' || t[i] > '9') return EPOCA_SIN_HORA;
    int hh = (t[0] - '0') * 10 + (t[1] - '0');
    int mm = (t[2] - '0') * 10 + (t[3] - '0');
    int ss = (t[4] - '0') * 10 + (t[5] - '0');
    if (hh > 23 || mm > 59 || ss > 60) return EPOCA_SIN_HORA;
    int32_t ms = hh * MS_HORA + mm * MS_MINUTO + ss * MS_SEGUNDO;
    if (n == (size_t)HORA_CIFRAS) return ms;
    if (t[HORA_CIFRAS] != '.') return EPOCA_SIN_HORA;
    int32_t peso = 100;
    for (size_t i = HORA_CIFRAS + 1; i < n; i++) {
        if (t[i] < '0' || t[i] > '9') return EPOCA_SIN_HORA;
        ms += (t[i] - '0') * peso;
        peso /= 10;
    }
    return ms;
}

static int32_t HoraDe(const char *linea, size_t largo, const char *clave) {
    const TipoHora *th = NULL;
    for (const TipoHora &t : tiposHora)
        if (strcmp(clave, t.tipo) == 0) th = &t;
    if (th == NULL) return EPOCA_SIN_HORA;
    const char *estrella = (const char *)memchr(linea, '*', largo);
    size_t fin = estrella != NULL ? (size_t)(estrella - linea) : largo;
    char campos[EPOCA_CAMPOS][EPOCA_CAMPO_ANCHO];
    bool cortado;
    int k = ParteCampos(linea + 1, fin - 1, ',', &campos[0][0], EPOCA_CAMPOS, EPOCA_CAMPO_ANCHO,
                        &cortado);
    if (k > EPOCA_CAMPOS) k = EPOCA_CAMPOS;
    if (th->campo >= k) return EPOCA_SIN_HORA;
    // A time cut to the slot is a malformed one.
    if (strlen(campos[th->campo]) >= (size_t)EPOCA_CAMPO_ANCHO - 1) return EPOCA_SIN_HORA;
    return Hora(campos[th->campo]);
}

int32_t HoraSentencia(const char *linea) {
    size_t largo = strnlen(linea, EPOCA_LINEA_MAX + 1);
    char clave[EPOCA_CLAVE_MAX];
    if (largo > (size_t)EPOCA_LINEA_MAX || !Clave(linea, largo, clave)) return EPOCA_SIN_HORA;
    return HoraDe(linea, largo, clave);
}

static TipoEpoca *Busca(Epoca *e, const char *clave, bool crea) {
    for (int i = 0; i < e->n; i++)
        if (strcmp(e->tipos[i].clave, clave) == 0) return &e->tipos[i];
    if (!crea) return NULL;
    TipoEpoca *t = NULL;
    if (e->n < EPOCA_TIPOS_MAX) {
        t = &e->tipos[e->n++];
    } else {
        // Full: a type that ends nothing gives its slot up.
        for (int i = 0; i < e->n && t == NULL; i++)
            if (!e->tipos[i].cierra) t = &e->tipos[i];
        if (t == NULL) return NULL;
    }
    memcpy(t->clave, clave, strlen(clave) + 1); // a key always fits: Clave cuts it
    t->cierra = false;
    return t;
}

void ReiniciaEpoca(Epoca *e) {
    memset(e, 0, sizeof *e);
    e->hora = EPOCA_SIN_HORA;
}

bool LeeEpoca(Epoca *e, const char *linea) {
    size_t largo = strnlen(linea, EPOCA_LINEA_MAX + 1);
    char clave[EPOCA_CLAVE_MAX];
    if (largo > (size_t)EPOCA_LINEA_MAX || !Clave(linea, largo, clave)) return false;
    if (CompruebaSuma(linea, largo) == SUMA_MAL) return false;
    int32_t hora = HoraDe(linea, largo, clave);
    bool nueva = hora != EPOCA_SIN_HORA && e->hora != EPOCA_SIN_HORA && hora != e->hora;
    // What this line says of the one before it: it came last in its epoch
    // (the time changed), or it did not (the epoch goes on). Before any time
    // it says nothing.
    if (e->ultimo[0] != '\0' && (e->hora != EPOCA_SIN_HORA || hora == EPOCA_SIN_HORA)) {
        TipoEpoca *u = Busca(e, e->ultimo, nueva);
        if (u != NULL) u->cierra = nueva;
    }
    if (hora != EPOCA_SIN_HORA) e->hora = hora;
    memcpy(e->ultimo, clave, strlen(clave) + 1);
    TipoEpoca *t = Busca(e, clave, false);
    return t != NULL && t->cierra;
}

bool EsEpocaConocida(const Epoca *e) {
    for (int i = 0; i < e->n; i++)
        if (e->tipos[i].cierra) return true;
    return false;
}
