#include "cielo.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reloj.h"

GrupoGsv grupos[CIELO_GRUPOS];
UsadoCielo usados[CIELO_USADOS];
int nusados = 0;
int modoFijo = MODO_NINGUNO;
int velocidadCielo = -1;
int rumboCielo = -1;
int calidadCielo = -1;
char pdopCielo[DOP_ANCHO];
char hdopCielo[DOP_ANCHO];
char vdopCielo[DOP_ANCHO];
uint32_t cieloUltimo = 0;
bool cieloCambio = false;
bool cieloVacio = true;
Bahia bahiaCielo = {0, {}, MODO_NINGUNO, -1, -1, -1, "", "", "", 0, {}};

// The fields of the sentence being read, apart from the shared field table:
// a GGA line split after this one must find datosgps as it always did.
static char campos[CIELO_CAMPOS][CIELO_CAMPO_ANCHO];
static int ncampos = 0;
// GSAs come one per constellation, back to back; what they list is shown once
// the run of them is over, so the bay never shows half an epoch's fix.
static UsadoCielo usadosNuevos[CIELO_USADOS];
static int nusadosNuevos = 0;
static int modoNuevo = MODO_NINGUNO;
static char dopsNuevos[GSA_DOPS][DOP_ANCHO]; // PDOP, HDOP and VDOP of the run, as sent
static bool enGsa = false;

void BorraCielo() {
    memset(grupos, 0, sizeof grupos);
    nusados = 0;
    nusadosNuevos = 0;
    modoFijo = MODO_NINGUNO;
    modoNuevo = MODO_NINGUNO;
    enGsa = false;
    velocidadCielo = -1;
    rumboCielo = -1;
    calidadCielo = -1;
    pdopCielo[0] = hdopCielo[0] = vdopCielo[0] = '\0';
    cieloCambio = true;
}

void ReiniciaCielo() {
    BorraCielo();
    cieloVacio = true;
    cieloUltimo = 0;
    VaciaBahia(&bahiaCielo);
}

// Splits "$TTSSS,f1,f2...*CS" into campos (slot 0 the name without '$'):
// false for anything that is not one whole, sound sentence.
static bool Trocea(const char *linea) {
    size_t largo = strnlen(linea, CIELO_LINEA_MAX);
    if (largo >= (size_t)CIELO_LINEA_MAX || largo <= (size_t)NOMBRE_LETRAS || linea[0] != '$')
        return false;
    size_t fin = largo;
    int suma = CompruebaSuma(linea, largo);
    if (suma == SUMA_MAL) return false;
    if (suma == SUMA_BIEN) fin = largo - 3;
    for (size_t i = 1; i < fin; i++)
        if ((unsigned char)linea[i] < ' ' || (unsigned char)linea[i] > '~') return false;
    bool cortado; // a field too long
    ncampos = ParteCampos(linea + 1, fin - 1, ',', &campos[0][0], CIELO_CAMPOS, CIELO_CAMPO_ANCHO,
                          &cortado);
    if (cortado || ncampos > CIELO_CAMPOS) return false;
    // The name: a two-letter talker and a three-letter kind.
    if (strlen(campos[0]) != NOMBRE_LETRAS) return false;
    for (int i = 0; i < NOMBRE_LETRAS; i++)
        if (campos[0][i] < 'A' || campos[0][i] > 'Z') return false;
    return true;
}

// A whole number of at most maximo: -1 for an empty field, false for one that
// is not a number or is too large.
static bool LeeEntero(const char *c, int maximo, int *valor) {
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

static uint8_t SistemaDeTalker(const char *t) {
    static const struct {
        char talker[TALKER_ANCHO + 1];
        uint8_t sistema;
    } tabla[] = {{"GP", SISTEMA_GPS},    {"GL", SISTEMA_GLONASS}, {"GA", SISTEMA_GALILEO},
                 {"GB", SISTEMA_BEIDOU}, {"BD", SISTEMA_BEIDOU},  {"GQ", SISTEMA_QZSS},
                 {"QZ", SISTEMA_QZSS},   {"GI", SISTEMA_NAVIC},   {"GN", SISTEMA_CUALQUIERA}};
    for (const auto &e : tabla)
        if (t[0] == e.talker[0] && t[1] == e.talker[1]) return e.sistema;
    return SISTEMA_OTRO;
}

// Before NMEA 4.10 one talker, GP or GN, may carry every constellation, told
// apart by the number ranges NMEA 4.10 and 4.11 give them and those receivers
// commonly extend them with; a GPS number in those ranges is another
// constellation's under any talker or system ID. Numbers no range holds
// (97 to 119, 159 to 192, IMES's 173 to 182 among them) keep the talker's.
static uint8_t SistemaDeNumero(uint8_t sistema, int numero) {
    static const struct {
        int16_t desde, hasta;
        uint8_t sistema;
    } rangos[] = {
        {1, 32, SISTEMA_GPS},        {33, 64, SISTEMA_SBAS},     {65, 96, SISTEMA_GLONASS},
        {120, 158, SISTEMA_SBAS},    {193, 202, SISTEMA_QZSS},   {203, 235, SISTEMA_BEIDOU},
        {301, 336, SISTEMA_GALILEO}, {401, 437, SISTEMA_BEIDOU},
    };
    if (sistema != SISTEMA_CUALQUIERA && sistema != SISTEMA_GPS) return sistema;
    for (const auto &r : rangos)
        if (numero >= r.desde && numero <= r.hasta) return r.sistema;
    return sistema;
}

// A degree field of a satellite: -1 when empty or out of range, which costs
// the satellite only its place in the plot.
static int16_t Grados(const char *c, int maximo) {
    int v;
    if (!LeeEntero(c, maximo, &v)) return -1;
    return (int16_t)(v == AZIMUT_MAX ? 0 : v);
}

// The slot of a talker's (and signal's) set; NULL when it has none and may
// not take one. Only a first part takes a slot: a stray later part of a set
// never heard from the start has nothing to give, and must not push out a
// set that is whole. With every slot taken, the set heard from longest ago
// gives way (measured back from now, so the tick's wrap does not matter).
static GrupoGsv *HallaGrupo(const char *talker, char senal, bool primera, uint32_t ahora) {
    GrupoGsv *libre = NULL;
    GrupoGsv *viejo = NULL;
    for (int i = 0; i < CIELO_GRUPOS; i++) {
        GrupoGsv &g = grupos[i];
        if (g.talker[0] == '\0') {
            if (libre == NULL) libre = &g;
            continue;
        }
        if (g.talker[0] == talker[0] && g.talker[1] == talker[1] && g.senal == senal) return &g;
        if (viejo == NULL || ahora - g.cuando > ahora - viejo->cuando) viejo = &g;
    }
    if (!primera) return NULL;
    GrupoGsv *g = libre != NULL ? libre : viejo;
    if (g->tiene && g->nsat > 0) cieloCambio = true;
    memset(g, 0, sizeof *g);
    g->talker[0] = talker[0];
    g->talker[1] = talker[1];
    g->senal = senal;
    g->cuando = ahora;
    return g;
}

// $GPGSV,4,1,16,02,05,307,,03,21,174,29,04,12,038,23,06,07,270,06*7E
//   1 sentences in the set   2 this sentence's number   3 satellites in view
//   4+4k satellite number    5+4k elevation   6+4k azimuth   7+4k SNR, k 0 to 3
//   last, when one field is left over after the groups: signal ID (NMEA 4.10)
static bool Gsv(uint8_t sistema, uint32_t ahora) {
    int partes, numero, declarados;
    if (!LeeEntero(campos[1], GSV_PARTES_MAX, &partes) || partes < 1) return false;
    if (!LeeEntero(campos[2], partes, &numero) || numero < 1) return false;
    if (!LeeEntero(campos[3], GSV_SATS_MAX, &declarados)) return false;
    if (declarados < 0) declarados = 0;
    int resto = ncampos - 4;
    char senal = 0;
    if (resto % 4 == 1) {
        senal = campos[ncampos - 1][0];
        resto--;
    }
    // Four fields to a satellite: a sentence cut short in a group is broken.
    if (resto % 4 != 0 || resto > 4 * GSV_SATS_FRASE) return false;
    int ngrupos = resto / 4;
    SatCielo aqui[GSV_SATS_FRASE];
    int naqui = 0;
    for (int k = 0; k < ngrupos; k++) {
        int base = 4 + 4 * k;
        int sat, snr = -1;
        if (!LeeEntero(campos[base], SAT_NUMERO_MAX, &sat)) return false;
        if (!LeeEntero(campos[base + 3], SNR_MAX, &snr)) return false;
        if (sat <= 0) continue; // an empty slot, or satellite 0: no satellite
        int16_t elevacion = Grados(campos[base + 1], ELEVACION_MAX);
        int16_t azimut = Grados(campos[base + 2], AZIMUT_MAX);
        // Elevation 0 with azimuth 0 is what receivers send for a satellite
        // they have not placed yet: no place, not the north point.
        if (elevacion == 0 && azimut == 0) elevacion = azimut = -1;
        aqui[naqui++] =
            SatCielo{SistemaDeNumero(sistema, sat), (int16_t)sat, (int16_t)snr, elevacion, azimut};
    }

    GrupoGsv *g = HallaGrupo(campos[0], senal, numero == 1, ahora);
    if (g == NULL) return true;
    if (numero == 1) {
        g->partes = partes;
        g->declarados = declarados;
        g->nrecibidos = 0;
        g->siguiente = 1;
    }
    // A part missing, repeated or of another set: the set is dropped whole.
    // One that lists more satellites than it declares is taken as listed:
    // some receivers leave the SBAS ones out of the count.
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
        g->intervalo = g->tiene ? ahora - g->cuando : 0;
        g->tiene = true;
        g->nsat = g->nrecibidos;
        memcpy(g->sat, g->recibidos, sizeof(SatCielo) * (size_t)g->nsat);
        g->cuando = ahora;
        cieloCambio = true;
    }
    return true;
}

// A DOP as sent, its leading zeros off ("02.7" is 2.7); empty when it is
// not given or not a number.
static void Dop(const char *c, char *dop) {
    double v;
    bool dado;
    dop[0] = '\0';
    if (!Decimal(c, &v, &dado) || !dado) return;
    while (c[0] == '0' && c[1] >= '0' && c[1] <= '9')
        c++;
    snprintf(dop, DOP_ANCHO, "%s", c);
}

// $GNGSA,A,3,23,09,16,07,26,03,27,22,,,,,1.71,1.01,1.38*1B
//   1 selection A or M   2 fix mode: 1 none, 2 2D, 3 3D   3 to 14 satellites used
//  15 PDOP  16 HDOP  17 VDOP  18 system ID (NMEA 4.10): 1 GPS ... 6 NavIC
// SiRF receivers send a fourth DOP as field 18 instead, and some receivers
// give 24 satellite fields (3 to 26), the DOPs and system ID after them.
static bool Gsa(uint8_t sistema, uint32_t) {
    int modo;
    if (!LeeEntero(campos[2], MODO_3D, &modo) || modo == MODO_NINGUNO) return false;
    int id = -1;
    if (ncampos > GSA_SISTEMA) {
        int ultimo = ncampos - 1;
        if (!LeeEntero(campos[ultimo], SISTEMA_NAVIC, &id) || id < SISTEMA_GPS) id = -1;
    }
    // Where the satellites end: twelve fields, or as many as come before the
    // three DOPs and the system ID of a longer sentence.
    int finSats = GSA_PRIMER_SAT + GSA_SATS;
    int antesDops = ncampos - GSA_DOPS - (id > 0 ? 1 : 0);
    if (ncampos > GSA_SISTEMA + 1 && antesDops > finSats) finSats = antesDops;
    if (finSats - GSA_PRIMER_SAT > GSA_SATS_MAX) return false;
    if (id > 0) sistema = (uint8_t)id; // else the talker decides
    int sats[GSA_SATS_MAX];
    int nsats = 0;
    for (int i = GSA_PRIMER_SAT; i < finSats && i < ncampos; i++) {
        int sat;
        if (!LeeEntero(campos[i], SAT_NUMERO_MAX, &sat)) return false;
        if (sat > 0) sats[nsats++] = sat;
    }
    if (!enGsa) {
        nusadosNuevos = 0;
        modoNuevo = MODO_NINGUNO;
        memset(dopsNuevos, 0, sizeof dopsNuevos);
    }
    enGsa = true;
    for (int i = 0; i < nsats && nusadosNuevos < CIELO_USADOS; i++)
        usadosNuevos[nusadosNuevos++] =
            UsadoCielo{SistemaDeNumero(sistema, sats[i]), (int16_t)sats[i]};
    // Modes 1, 2 and 3 are MODO_SIN_FIJO, MODO_2D and MODO_3D; the best one
    // any constellation reports is the receiver's.
    if (modo > 0 && modo > modoNuevo) modoNuevo = modo;
    // The constellations' GSAs of one epoch give the same DOPs: the first sent count.
    for (int k = 0; k < 3; k++)
        if (dopsNuevos[k][0] == '\0' && finSats + k < ncampos)
            Dop(campos[finSats + k], dopsNuevos[k]);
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
static bool Rmc(uint8_t, uint32_t) {
    double nudos, grados;
    bool dada, dado;
    if (!Decimal(campos[7], &nudos, &dada) || !Decimal(campos[8], &grados, &dado)) return false;
    if (campos[2][0] != 'A' || (ncampos > RMC_MODO && campos[RMC_MODO][0] == 'N'))
        dada = dado = false;
    return Velocidad(nudos * KMH_POR_NUDO, dada, grados, dado);
}

// $GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48
//   1 course, degrees true  2 T  3 course, magnetic  4 M  5 speed, knots  6 N
//   7 speed, km/h  8 K  9 mode (NMEA 2.3): N not valid
static bool Vtg(uint8_t, uint32_t) {
    double grados, nudos, kmh;
    bool dado, dadaN, dadaK;
    if (!Decimal(campos[1], &grados, &dado) || !Decimal(campos[5], &nudos, &dadaN) ||
        !Decimal(campos[7], &kmh, &dadaK))
        return false;
    if (!dadaK && dadaN) kmh = nudos * KMH_POR_NUDO;
    bool dada = dadaK || dadaN;
    if (ncampos > VTG_MODO && campos[VTG_MODO][0] == 'N') dada = dado = false;
    return Velocidad(kmh, dada, grados, dado);
}

static void PublicaGsa() {
    enGsa = false;
    if (nusadosNuevos != nusados || modoNuevo != modoFijo ||
        memcmp(usados, usadosNuevos, sizeof(UsadoCielo) * (size_t)nusados) != 0)
        cieloCambio = true;
    if (strcmp(pdopCielo, dopsNuevos[0]) != 0 || strcmp(hdopCielo, dopsNuevos[1]) != 0 ||
        strcmp(vdopCielo, dopsNuevos[2]) != 0)
        cieloCambio = true;
    memcpy(usados, usadosNuevos, sizeof(UsadoCielo) * (size_t)nusadosNuevos);
    nusados = nusadosNuevos;
    modoFijo = modoNuevo;
    memcpy(pdopCielo, dopsNuevos[0], DOP_ANCHO);
    memcpy(hdopCielo, dopsNuevos[1], DOP_ANCHO);
    memcpy(vdopCielo, dopsNuevos[2], DOP_ANCHO);
}

// The sky sentences: each handler reads the fields of campos, of which there
// are at least camposMin (the name included), at tick ahora, and says
// whether it took the sentence. A GGA comes read (TomaCalidad).
struct SentenciaCielo {
    const char *tipo; // the name without its talker
    int camposMin;
    bool (*trata)(uint8_t sistema, uint32_t ahora);
};
static const SentenciaCielo SENTENCIAS_CIELO[] = {
    {"GSV", 4, Gsv},
    {"GSA", 3, Gsa},
    {"RMC", 9, Rmc},
    {"VTG", 8, Vtg},
};

static void Toma(uint32_t ahora) {
    cieloUltimo = ahora;
    cieloVacio = false;
}

void LeeCielo(const char *linea, uint32_t ahora) {
    bool sano = Trocea(linea);
    const char *tipo = sano ? campos[0] + 2 : "";
    bool gsa = sano && strcmp(tipo, "GSA") == 0;
    // Any other line ends a run of GSAs, a broken one included.
    if (enGsa && !gsa) PublicaGsa();
    if (!sano) return;
    bool tomada = false;
    for (const SentenciaCielo &s : SENTENCIAS_CIELO)
        if (strcmp(tipo, s.tipo) == 0) {
            tomada = ncampos >= s.camposMin && s.trata(SistemaDeTalker(campos[0]), ahora);
            break;
        }
    if (tomada) Toma(ahora);
}

// $GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59
//   6 fix quality: 0 none, 1 GPS, 2 DGPS, 3 PPS, 4 RTK fixed, 5 RTK float,
//   6 estimated, 7 manual, 8 simulated (the rest as LeeFijo reads them)
void TomaCalidad(const LecturaFijo *fijo, int resultado, uint32_t ahora) {
    // A GGA ends a run of GSAs as any other line does.
    if (enGsa) PublicaGsa();
    // The bay shows the quality of a sentence whose position is damaged or
    // missing; a sentence with no readable quality field says nothing.
    if (resultado == FIJO_DANADO && fijo->calidad == FIJO_SIN_CALIDAD) return;
    int calidad = fijo->calidad > CALIDAD_MAX ? -1 : fijo->calidad; // no name shows none
    if (calidad != calidadCielo) cieloCambio = true;
    calidadCielo = calidad;
    Toma(ahora);
}

static bool MismoSat(uint8_t a, uint8_t b) {
    return a == SISTEMA_CUALQUIERA || b == SISTEMA_CUALQUIERA || a == b;
}

// Where a constellation's bars stand: GPS and its SBAS first, then by system
// ID; satellites no range places last.
static int Orden(uint8_t sistema) {
    static const int orden[SISTEMAS] = {9, 1, 3, 4, 5, 6, 7, 2, 8}; // by SISTEMA_...
    return sistema < SISTEMAS ? orden[sistema] : SISTEMAS;
}

static bool Antes(const SatCielo &a, const SatCielo &b) {
    if (Orden(a.sistema) != Orden(b.sistema)) return Orden(a.sistema) < Orden(b.sistema);
    return a.numero < b.numero;
}

int ReuneSatelites(SatCielo *sats, int capacidad) {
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
                SatCielo &t = sats[j];
                if (s.snr > t.snr) t.snr = s.snr;
                if (t.sistema == SISTEMA_CUALQUIERA) t.sistema = s.sistema;
                if (t.elevacion < 0 || t.azimut < 0) {
                    t.elevacion = s.elevacion;
                    t.azimut = s.azimut;
                }
            } else if (n < capacidad) {
                sats[n++] = s;
            }
        }
    }
    // Few enough for insertion, and it keeps equal ones as they came.
    for (int i = 1; i < n; i++) {
        SatCielo s = sats[i];
        int j = i;
        for (; j > 0 && Antes(s, sats[j - 1]); j--)
            sats[j] = sats[j - 1];
        sats[j] = s;
    }
    return n;
}

bool SatUsado(const SatCielo &s) {
    for (int i = 0; i < nusados; i++)
        if (usados[i].numero == s.numero && MismoSat(usados[i].sistema, s.sistema)) return true;
    return false;
}

// When more satellites are in view than bars fit, the strongest, left in
// their order; the plot marks every one that has a place, bar or none.
void ArmaBahia(Bahia *b) {
    VaciaBahia(b);
    b->modo = modoFijo;
    b->velocidad = velocidadCielo;
    b->rumbo = rumboCielo;
    b->calidad = calidadCielo;
    memcpy(b->pdop, pdopCielo, DOP_ANCHO);
    memcpy(b->hdop, hdopCielo, DOP_ANCHO);
    memcpy(b->vdop, vdopCielo, DOP_ANCHO);
    SatCielo sats[CIELO_SATS];
    int n = ReuneSatelites(sats, CIELO_SATS);
    bool fuera[CIELO_SATS] = {};
    for (int quitar = n - BARRAS_MAX; quitar > 0; quitar--) {
        int peor = -1;
        for (int i = 0; i < n; i++)
            if (!fuera[i] && (peor < 0 || sats[i].snr < sats[peor].snr)) peor = i;
        fuera[peor] = true;
    }
    for (int i = 0; i < n; i++) {
        BarraSat bar = {sats[i].numero,  sats[i].snr,       (uint8_t)(SatUsado(sats[i]) ? 1 : 0),
                        sats[i].sistema, sats[i].elevacion, sats[i].azimut};
        if (!fuera[i] && b->nbarras < BARRAS_MAX) b->barra[b->nbarras++] = bar;
        if (bar.elevacion >= 0 && bar.azimut >= 0 && b->npuntos < PUNTOS_MAX)
            b->punto[b->npuntos++] = bar;
    }
}

bool RepasaCielo() {
    uint32_t ahora = RelojTicks();
    if (!cieloVacio && ahora - cieloUltimo >= GPS_CADUCA_MS) {
        BorraCielo();
        cieloVacio = true;
    }
    // A set stays until its talker's next one, unless its own rhythm broke:
    // none for twice the span between its last two, and at least the lamp's.
    // A receiver may send GSV every 30 s and everything else every second.
    for (int i = 0; i < CIELO_GRUPOS; i++) {
        GrupoGsv &g = grupos[i];
        if (g.talker[0] == '\0' || !g.tiene || g.intervalo == 0) continue;
        uint32_t plazo = g.intervalo < GPS_CADUCA_MS / 2 ? GPS_CADUCA_MS : 2 * g.intervalo;
        if (ahora - g.cuando >= plazo) {
            g.tiene = false;
            g.intervalo = 0;
            if (g.nsat > 0) cieloCambio = true;
            g.nsat = 0;
        }
    }
    if (!cieloCambio) return false;
    cieloCambio = false;
    ArmaBahia(&bahiaCielo);
    return true;
}

// What is left of a span of plazo ms that began at tick desde.
static uint32_t Resto(uint32_t desde, uint32_t plazo, uint32_t ahora) {
    uint32_t pasado = ahora - desde;
    return pasado >= plazo ? 0 : plazo - pasado;
}

uint32_t FaltaCielo() {
    uint32_t ahora = RelojTicks();
    uint32_t falta = cieloVacio ? PLAZO_NINGUNO : Resto(cieloUltimo, GPS_CADUCA_MS, ahora);
    // The same spans as RepasaCielo's.
    for (int i = 0; i < CIELO_GRUPOS; i++) {
        const GrupoGsv &g = grupos[i];
        if (g.talker[0] == '\0' || !g.tiene || g.intervalo == 0) continue;
        uint32_t plazo = g.intervalo < GPS_CADUCA_MS / 2 ? GPS_CADUCA_MS : 2 * g.intervalo;
        uint32_t r = Resto(g.cuando, plazo, ahora);
        if (r < falta) falta = r;
    }
    return falta;
}
