#include "cielo.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "bahia.h"
#include "log.h"
#include "nmea.h"

GrupoGsv grupos[CIELO_GRUPOS];
UsadoCielo usados[CIELO_USADOS];
int nusados = 0;
int modoFijo = MODO_NINGUNO;
int velocidadCielo = -1;
int rumboCielo = -1;
Uint32 cieloUltimo = 0;
bool cieloCambio = false;
bool cieloVacio = true;

// The fields of the sentence being read, apart from the shared field table:
// a GGA line split after this one must find datosgps as it always did.
static char campos[CIELO_CAMPOS][CIELO_CAMPO_ANCHO];
static int ncampos = 0;
// GSAs come one per constellation, back to back; what they list is shown once
// the run of them is over, so the bay never shows half an epoch's fix.
static UsadoCielo usadosNuevos[CIELO_USADOS];
static int nusadosNuevos = 0;
static int modoNuevo = MODO_NINGUNO;
static bool enGsa = false;

void CieloBorra() {
    memset(grupos, 0, sizeof grupos);
    nusados = 0;
    nusadosNuevos = 0;
    modoFijo = MODO_NINGUNO;
    modoNuevo = MODO_NINGUNO;
    enGsa = false;
    velocidadCielo = -1;
    rumboCielo = -1;
    cieloCambio = true;
}

// Splits "$TTSSS,f1,f2...*CS" into campos (slot 0 the name without '$'):
// false for anything that is not one whole, sound sentence.
static bool Trocea(const char *linea) {
    size_t largo = strnlen(linea, CIELO_LINEA_MAX);
    if (largo >= (size_t)CIELO_LINEA_MAX || largo < 6 || linea[0] != '$') return false;
    size_t fin = largo;
    int suma = CompruebaSuma(linea, largo);
    if (suma == SUMA_MAL) return false;
    if (suma == SUMA_BIEN) fin = largo - 3;
    ncampos = 0;
    int j = 0;
    for (size_t i = 1; i <= fin; i++) {
        char c = i < fin ? linea[i] : ',';
        if (c == ',') {
            if (ncampos == CIELO_CAMPOS) return false;
            campos[ncampos][j] = '\0';
            ncampos++;
            j = 0;
            continue;
        }
        if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7f) return false;
        if (j == CIELO_CAMPO_ANCHO - 1) return false; // a field too long
        if (ncampos < CIELO_CAMPOS) campos[ncampos][j++] = c;
    }
    // The name: a two-letter talker and a three-letter kind.
    if (strlen(campos[0]) != 5) return false;
    for (int i = 0; i < 5; i++)
        if (campos[0][i] < 'A' || campos[0][i] > 'Z') return false;
    return true;
}

// A whole number of at most maximo: -1 for an empty field, false for one that
// is not a number or is too large.
static bool Entero(const char *c, int maximo, int *valor) {
    *valor = -1;
    if (c[0] == '\0') return true;
    long v = 0;
    for (int i = 0; c[i] != '\0'; i++) {
        if (c[i] < '0' || c[i] > '9') return false;
        v = v * 10 + (c[i] - '0');
        if (v > maximo) return false;
    }
    *valor = (int)v;
    return true;
}

// A non-negative decimal number: false for one that is not; *dado false for
// an empty field.
static bool Decimal(const char *c, double *valor, bool *dado) {
    *dado = false;
    *valor = 0;
    if (c[0] == '\0') return true;
    int digitos = 0, puntos = 0;
    for (int i = 0; c[i] != '\0'; i++) {
        if (c[i] >= '0' && c[i] <= '9')
            digitos++;
        else if (c[i] == '.')
            puntos++;
        else
            return false;
    }
    if (digitos == 0 || puntos > 1) return false;
    *valor = strtod(c, NULL);
    *dado = true;
    return true;
}

static Uint8 SistemaDeTalker(const char *t) {
    static const struct {
        char talker[3];
        Uint8 sistema;
    } tabla[] = {{"GP", SISTEMA_GPS},    {"GL", SISTEMA_GLONASS}, {"GA", SISTEMA_GALILEO},
                 {"GB", SISTEMA_BEIDOU}, {"BD", SISTEMA_BEIDOU},  {"GQ", SISTEMA_QZSS},
                 {"QZ", SISTEMA_QZSS},   {"GI", SISTEMA_NAVIC},   {"GN", SISTEMA_CUALQUIERA}};
    for (const auto &e : tabla)
        if (t[0] == e.talker[0] && t[1] == e.talker[1]) return e.sistema;
    return SISTEMA_OTRO;
}

static GrupoGsv *Grupo(const char *talker, char senal) {
    GrupoGsv *libre = NULL;
    GrupoGsv *viejo = &grupos[0];
    for (int i = 0; i < CIELO_GRUPOS; i++) {
        GrupoGsv &g = grupos[i];
        if (g.talker[0] == '\0') {
            if (libre == NULL) libre = &g;
            continue;
        }
        if (g.talker[0] == talker[0] && g.talker[1] == talker[1] && g.senal == senal) return &g;
        if (g.cuando < viejo->cuando) viejo = &g;
    }
    // With every slot taken, the set heard from longest ago gives way.
    GrupoGsv *g = libre != NULL ? libre : viejo;
    memset(g, 0, sizeof *g);
    g->talker[0] = talker[0];
    g->talker[1] = talker[1];
    g->senal = senal;
    return g;
}

// $GPGSV,4,1,16,02,05,307,,03,21,174,29,04,12,038,23,06,07,270,06*7E
//   1 sentences in the set   2 this sentence's number   3 satellites in view
//   4+4k satellite number    5+4k elevation   6+4k azimuth   7+4k SNR, k 0 to 3
//   last, when one field is left over after the groups: signal ID (NMEA 4.10)
static bool Gsv(Uint8 sistema) {
    if (ncampos < 4) return false;
    int partes, numero, declarados;
    if (!Entero(campos[1], GSV_PARTES_MAX, &partes) || partes < 1) return false;
    if (!Entero(campos[2], partes, &numero) || numero < 1) return false;
    if (!Entero(campos[3], GSV_SATS_MAX, &declarados)) return false;
    if (declarados < 0) declarados = 0;
    int resto = ncampos - 4;
    char senal = 0;
    if (resto % 4 == 1) {
        senal = campos[ncampos - 1][0];
        resto--;
    }
    // Four fields to a satellite: a sentence cut short in a group is broken.
    if (resto % 4 != 0 || resto > 16) return false;
    int ngrupos = resto / 4;
    SatCielo aqui[4];
    int naqui = 0;
    for (int k = 0; k < ngrupos; k++) {
        int base = 4 + 4 * k;
        int sat, snr = -1;
        if (!Entero(campos[base], SAT_NUMERO_MAX, &sat)) return false;
        if (!Entero(campos[base + 3], SNR_MAX, &snr)) return false;
        if (sat <= 0) continue; // an empty slot, or satellite 0: no satellite
        aqui[naqui++] = SatCielo{sistema, (Sint16)sat, (Sint16)snr};
    }

    GrupoGsv *g = Grupo(campos[0], senal);
    if (numero == 1) {
        g->partes = partes;
        g->declarados = declarados;
        g->nrecibidos = 0;
        g->siguiente = 1;
    }
    // A part missing, repeated or of another set: the set is dropped whole.
    if (numero != g->siguiente || partes != g->partes || declarados != g->declarados ||
        g->nrecibidos + naqui > GSV_SATS_MAX) {
        g->siguiente = 0;
        return true;
    }
    memcpy(&g->recibidos[g->nrecibidos], aqui, sizeof(SatCielo) * (size_t)naqui);
    g->nrecibidos += naqui;
    g->siguiente++;
    if (numero == partes) {
        g->siguiente = 0;
        if (g->nrecibidos > declarados) return true; // more than it says it has
        g->nsat = g->nrecibidos;
        memcpy(g->sat, g->recibidos, sizeof(SatCielo) * (size_t)g->nsat);
        g->cuando = RelojTicks();
        cieloCambio = true;
    }
    return true;
}

// $GNGSA,A,3,23,09,16,07,26,03,27,22,,,,,1.71,1.01,1.38*1B
//   1 selection A or M   2 fix mode: 1 none, 2 2D, 3 3D   3 to 14 satellites used
//  15 PDOP  16 HDOP  17 VDOP  18 system ID (NMEA 4.10): 1 GPS ... 6 NavIC
static bool Gsa(Uint8 sistema) {
    if (ncampos < 3) return false;
    int modo;
    if (!Entero(campos[2], 3, &modo) || modo == 0) return false;
    if (ncampos > 18 && campos[18][0] != '\0') {
        int id;
        if (!Entero(campos[18], 15, &id)) return false;
        sistema = (id >= SISTEMA_GPS && id <= SISTEMA_NAVIC) ? (Uint8)id : (Uint8)SISTEMA_OTRO;
    }
    int sats[GSA_SATS];
    int nsats = 0;
    for (int i = 3; i < 3 + GSA_SATS && i < ncampos; i++) {
        int sat;
        if (!Entero(campos[i], SAT_NUMERO_MAX, &sat)) return false;
        if (sat > 0) sats[nsats++] = sat;
    }
    if (!enGsa) {
        nusadosNuevos = 0;
        modoNuevo = MODO_NINGUNO;
    }
    enGsa = true;
    for (int i = 0; i < nsats && nusadosNuevos < CIELO_USADOS; i++)
        usadosNuevos[nusadosNuevos++] = UsadoCielo{sistema, (Sint16)sats[i]};
    // Modes 1, 2 and 3 are MODO_SIN_FIJO, MODO_2D and MODO_3D; the best one
    // any constellation reports is the receiver's.
    if (modo > 0 && modo > modoNuevo) modoNuevo = modo;
    return true;
}

static bool Velocidad(double kmh, bool dada, double grados, bool dado) {
    if (kmh > 1e6 || grados > 360.0) return false;
    velocidadCielo = dada ? (int)lround(kmh * 10.0) : -1;
    rumboCielo = dado ? (int)lround(grados) % 360 : -1;
    cieloCambio = true;
    return true;
}

// $GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A
//   1 UTC time   2 status: A valid, V void   3, 4 latitude   5, 6 longitude
//   7 speed over ground, knots   8 course over ground, degrees true   9 date
//  10, 11 magnetic variation   12 mode (NMEA 2.3): N not valid
static bool Rmc() {
    if (ncampos < 9) return false;
    double nudos, grados;
    bool dada, dado;
    if (!Decimal(campos[7], &nudos, &dada) || !Decimal(campos[8], &grados, &dado)) return false;
    if (campos[2][0] != 'A' || (ncampos > 12 && campos[12][0] == 'N')) dada = dado = false;
    return Velocidad(nudos * 1.852, dada, grados, dado);
}

// $GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48
//   1 course, degrees true  2 T  3 course, magnetic  4 M  5 speed, knots  6 N
//   7 speed, km/h  8 K  9 mode (NMEA 2.3): N not valid
static bool Vtg() {
    if (ncampos < 8) return false;
    double grados, nudos, kmh;
    bool dado, dadaN, dadaK;
    if (!Decimal(campos[1], &grados, &dado) || !Decimal(campos[5], &nudos, &dadaN) ||
        !Decimal(campos[7], &kmh, &dadaK))
        return false;
    if (!dadaK && dadaN) kmh = nudos * 1.852;
    bool dada = dadaK || dadaN;
    if (ncampos > 9 && campos[9][0] == 'N') dada = dado = false;
    return Velocidad(kmh, dada, grados, dado);
}

static void PublicaGsa() {
    enGsa = false;
    if (nusadosNuevos != nusados || modoNuevo != modoFijo ||
        memcmp(usados, usadosNuevos, sizeof(UsadoCielo) * (size_t)nusados) != 0)
        cieloCambio = true;
    memcpy(usados, usadosNuevos, sizeof(UsadoCielo) * (size_t)nusadosNuevos);
    nusados = nusadosNuevos;
    modoFijo = modoNuevo;
}

void Cielo(const char *linea) {
    bool sano = Trocea(linea);
    const char *tipo = sano ? campos[0] + 2 : "";
    bool gsa = sano && strcmp(tipo, "GSA") == 0;
    // Any other line ends a run of GSAs, a broken one included.
    if (enGsa && !gsa) PublicaGsa();
    if (!sano) return;
    Uint8 sistema = SistemaDeTalker(campos[0]);
    bool tomada = false;
    if (strcmp(tipo, "GSV") == 0)
        tomada = Gsv(sistema);
    else if (gsa)
        tomada = Gsa(sistema);
    else if (strcmp(tipo, "RMC") == 0)
        tomada = Rmc();
    else if (strcmp(tipo, "VTG") == 0)
        tomada = Vtg();
    if (tomada) {
        cieloUltimo = RelojTicks();
        cieloVacio = false;
    }
}

static bool MismoSat(Uint8 a, Uint8 b) {
    return a == SISTEMA_CUALQUIERA || b == SISTEMA_CUALQUIERA || a == b;
}

int CieloSatelites(SatCielo *sats, int capacidad) {
    int n = 0;
    for (int i = 0; i < CIELO_GRUPOS; i++) {
        const GrupoGsv &g = grupos[i];
        if (g.talker[0] == '\0') continue;
        for (int k = 0; k < g.nsat; k++) {
            const SatCielo &s = g.sat[k];
            // One satellite heard on several signals shows its strongest.
            int j = 0;
            while (j < n && !(sats[j].numero == s.numero && MismoSat(sats[j].sistema, s.sistema)))
                j++;
            if (j < n) {
                if (s.snr > sats[j].snr) sats[j].snr = s.snr;
            } else if (n < capacidad) {
                sats[n++] = s;
            }
        }
    }
    return n;
}

bool SatUsado(const SatCielo &s) {
    for (int i = 0; i < nusados; i++)
        if (usados[i].numero == s.numero && MismoSat(usados[i].sistema, s.sistema)) return true;
    return false;
}

// What the bay is to show: when more satellites are in view than bars fit,
// the strongest, left in the order they came.
static void ArmaBahia(Bahia *b) {
    memset(b, 0, sizeof *b);
    b->modo = modoFijo;
    b->velocidad = velocidadCielo;
    b->rumbo = rumboCielo;
    SatCielo sats[CIELO_SATS];
    int n = CieloSatelites(sats, CIELO_SATS);
    bool fuera[CIELO_SATS] = {};
    for (int quitar = n - BARRAS_MAX; quitar > 0; quitar--) {
        int peor = -1;
        for (int i = 0; i < n; i++)
            if (!fuera[i] && (peor < 0 || sats[i].snr < sats[peor].snr)) peor = i;
        fuera[peor] = true;
    }
    for (int i = 0; i < n && b->nbarras < BARRAS_MAX; i++) {
        if (fuera[i]) continue;
        BarraSat &bar = b->barra[b->nbarras++];
        bar.numero = sats[i].numero;
        bar.snr = sats[i].snr;
        bar.usado = SatUsado(sats[i]) ? 1 : 0;
    }
}

void CieloCiclo() {
    Uint32 ahora = RelojTicks();
    if (!cieloVacio && ahora - cieloUltimo >= GPS_CADUCA_MS) {
        CieloBorra();
        cieloVacio = true;
    }
    // A set silent for as long while others go on is gone from the sky too.
    for (int i = 0; i < CIELO_GRUPOS; i++) {
        GrupoGsv &g = grupos[i];
        if (g.talker[0] != '\0' && g.nsat > 0 && ahora - g.cuando >= GPS_CADUCA_MS) {
            g.nsat = 0;
            cieloCambio = true;
        }
    }
    if (!cieloCambio) return;
    cieloCambio = false;
    Bahia b;
    ArmaBahia(&b);
    if (memcmp(&b, &bahiaPintada, sizeof b) == 0) return;
    PaintBahia(&b);
}

// The span left of what began at tick desde, by the bay's clock.
static Uint32 Resto(Uint32 desde, Uint32 ahora) {
    Uint32 pasado = ahora - desde;
    return pasado >= GPS_CADUCA_MS ? 0 : GPS_CADUCA_MS - pasado;
}

Uint32 FaltaCielo() {
    Uint32 ahora = RelojTicks();
    Uint32 falta = cieloVacio ? UINT32_MAX : Resto(cieloUltimo, ahora);
    for (int i = 0; i < CIELO_GRUPOS; i++) {
        const GrupoGsv &g = grupos[i];
        if (g.talker[0] == '\0' || g.nsat == 0) continue;
        Uint32 r = Resto(g.cuando, ahora);
        if (r < falta) falta = r;
    }
    return falta;
}
