#include "nmea.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cielo.h"
#include "fijo.h"
#include "reloj.h"

char VARI[VARI_MAX + 1];
// The record holds whatever the work buffer and the field table can give.
static_assert(sizeof(FichaFijo::cadena2) >= sizeof VARI, "a line fits the record");
static_assert(sizeof(FichaFijo::coordenadas) >= sizeof VARI, "so do the coordinates");
static_assert(sizeof(FichaFijo::latitud) >= DATOS_ANCHO, "so does a field");
static_assert(sizeof(FichaFijo::hora) >= HORA_LARGO + 1, "so does the time");
char datosgps[DATOS_CAMPOS][DATOS_ANCHO];
uint32_t ultimoGga = 0;
bool hayGga = false;
char talkersUsados[TALKERS_MAX][TALKER_ANCHO + 1] = {"GP"};
int nTalkers = 1;
bool todosTalkers = false;
bool avisoTalker = false;
bool avisoSuma = false;

void NotaGga() {
    ultimoGga = RelojTicks();
    hayGga = true;
}

void ApagaGps() {
    hayGga = false;
}

void CaducaGps() {
    // The span runs from a GGA sentence; before the first one there is
    // nothing to run out.
    if (hayGga && RelojTicks() - ultimoGga >= GPS_CADUCA_MS) ApagaGps();
}

uint32_t FaltaLampara() {
    if (!hayGga) return PLAZO_NINGUNO;
    uint32_t pasado = RelojTicks() - ultimoGga;
    return pasado >= GPS_CADUCA_MS ? 0 : GPS_CADUCA_MS - pasado;
}

void split(char sep) {
    // A field longer than a slot keeps its first characters; the rest of it,
    // up to the next separator, is skipped.
    bool cortado;
    int k = ParteCampos(VARI, strnlen(VARI, SPLIT_VENTANA), sep, &datosgps[0][0], DATOS_CAMPOS,
                        DATOS_ANCHO, &cortado);
    // Slots past the last field must not hand an earlier sentence's values to
    // a shorter one.
    for (; k < DATOS_CAMPOS; k++)
        memset(datosgps[k], 0, DATOS_ANCHO);
}

void insert(int pos, unsigned char ch) {
    if (pos < 0 || pos >= VARI_MAX) return;
    for (int i = VARI_MAX - 1; i > pos; i--)
        VARI[i] = VARI[i - 1];
    VARI[pos] = (char)ch;
}

// Where the blank after the degrees of a coordinate goes: before the two
// whole-minute digits ahead of the decimal point, whatever the number of
// decimals, or ahead of the field's end when it has no point; at the fixed
// place when fewer than two characters stand there.
static int PosicionGrados(const char *campo, int inicio, int fija) {
    const char *punto = strchr(campo, '.');
    int minutos = punto != NULL ? (int)(punto - campo) : (int)strlen(campo);
    if (minutos < 2) return fija;
    return inicio + minutos - 2;
}

static bool EsLetra(char c) {
    return c >= 'A' && c <= 'Z';
}

void IniTalkers() {
    nTalkers = 0;
    todosTalkers = false;
    avisoTalker = false;
    avisoSuma = false;
    const char *lista = getenv("KESTREL_TALKERS");
    for (const char *p = lista != NULL ? lista : ""; *p != '\0';) {
        const char *fin = strchr(p, ',');
        if (fin == NULL) fin = p + strlen(p);
        // Blanks around an item and lower case are a user's, not a fault.
        const char *a = p;
        const char *b = fin;
        while (a < b && *a == ' ')
            a++;
        while (b > a && b[-1] == ' ')
            b--;
        if (b - a == 1 && *a == '*') todosTalkers = true;
        if (b - a == TALKER_ANCHO && nTalkers < TALKERS_MAX) {
            char t[TALKER_ANCHO + 1];
            for (int i = 0; i < TALKER_ANCHO; i++)
                t[i] = (a[i] >= 'a' && a[i] <= 'z') ? (char)(a[i] - 'a' + 'A') : a[i];
            t[TALKER_ANCHO] = '\0';
            // Anything else is not a talker and is left out.
            if (EsLetra(t[0]) && EsLetra(t[1])) memcpy(talkersUsados[nTalkers++], t, sizeof t);
        }
        p = *fin == ',' ? fin + 1 : fin;
    }
    if (nTalkers == 0 && !todosTalkers) {
        memcpy(talkersUsados[0], "GP", TALKER_ANCHO + 1);
        nTalkers = 1;
    }
}

// "$" + talker + "GG": five characters, as the GP test always compared.
static bool GGADeAlguien(const char *linea) {
    return linea[0] == '$' && EsLetra(linea[1]) && EsLetra(linea[2]) && linea[3] == 'G' &&
           linea[4] == 'G';
}

bool EsGGA(const char *linea) {
    if (!GGADeAlguien(linea)) return false;
    if (todosTalkers) return true;
    for (int i = 0; i < nTalkers; i++)
        if (strncmp(linea + 1, talkersUsados[i], TALKER_ANCHO) == 0) return true;
    return false;
}

// A receiver that reports only as another talker would leave the panel blank
// with no word why; once a run is enough to point at the remedy.
static void AvisaTalker(const char *linea) {
    if (avisoTalker || !GGADeAlguien(linea) || EsGGA(linea)) return;
    avisoTalker = true;
    printf("Ignoring GGA sentences of talker %.2s; set KESTREL_TALKERS=%.2s to use them\n",
           linea + 1, linea + 1);
}

// A corrupted digit or a wrong line speed can leave a GGA that still looks
// like one; its checksum tells, as it does for the sky sentences. A GGA sent
// without a checksum has nothing to tell and is taken. Only the first of a
// run is said: a noisy line would fill the console.
static bool GgaCorrupta(const char *linea, const LecturaGga *gga) {
    if (!gga->gga || gga->fijo.suma != SUMA_MAL) return false;
    if (avisoSuma || !EsGGA(linea)) return true;
    avisoSuma = true;
    // The line came off the wire: nothing of it may steer the terminal.
    char visible[VARI_MAX + 1];
    EnmascaraTexto(linea, VARI_MAX, visible, sizeof visible);
    printf("Ignoring GGA sentences whose checksum does not match, such as %s\n", visible);
    return true;
}

void LeeGga(const char *linea, LecturaGga *gga) {
    gga->gga = GGADeAlguien(linea);
    gga->resultado = FIJO_NINGUNO;
    memset(&gga->fijo, 0, sizeof gga->fijo);
    // The window ProcesoEntradas keeps of a line: the record and the sky
    // read the very text the boxes show.
    if (gga->gga) gga->resultado = LeeFijo(linea, strnlen(linea, VARI_MAX - 1), &gga->fijo);
}

// $GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59
//   1 UTC time hhmmss.sss        2 latitude ddmm.mmmm    3 N or S
//   4 longitude dddmm.mmmm       5 E or W                6 fix quality (0 none)
//   7 satellites in use          8 horizontal dilution   9 altitude
//  10 altitude unit 11 geoid separation 12 its unit 13 age of DGPS 14 station*checksum
void ProcesoEntradas(const char *linea, const LecturaGga *gga, FichaFijo *ficha) {
    ficha->gga = false;
    ficha->lectura = FIJO_NINGUNO;
    ficha->conHora = false;
    ficha->segundos = 0.0;
    if (linea != VARI) {
        size_t n = strnlen(linea, VARI_MAX - 1);
        memcpy(VARI, linea, n);
        VARI[n] = '\0';
    }
    bool corrupta = GgaCorrupta(VARI, gga);
    if (!corrupta) AvisaTalker(VARI);
    if (corrupta || !EsGGA(VARI)) return;
    int largo = (int)strlen(VARI);
    NotaGga();
    ficha->gga = true;
    // The lamp and the log's position take only what reads as a fix: a
    // right checksum alone lets anyone on the network send a sentence.
    ficha->lectura = gga->resultado;
    ficha->conHora = gga->fijo.conHora;
    ficha->segundos = gga->fijo.segundos;
    // From here the text goes to the boxes, the log and the console,
    // where no byte of it may steer a terminal.
    EnmascaraTexto(VARI, (size_t)largo, VARI, sizeof VARI);
    split(',');

    // With the common layout position 42 is the comma after E/W; with any
    // other it is a character of the sentence and starts CADENA2.
    char corte = VARI[CADENA_CORTE];
    int resto = largo > CADENA_CORTE && corte == ',' ? CADENA_CORTE + 1 : CADENA_CORTE;
    VARI[CADENA_CORTE] = '\0';
    snprintf(ficha->cadena, sizeof ficha->cadena, "%s", VARI);
    VARI[CADENA_CORTE] = corte;
    // A short sentence has nothing of its own there.
    snprintf(ficha->cadena2, sizeof ficha->cadena2, "%s", largo > resto ? VARI + resto : "");

    snprintf(VARI, VARI_MAX, "%s", datosgps[1]);
    insert(HORA_DOS_PUNTOS_1, ':');
    insert(HORA_DOS_PUNTOS_2, ':');
    VARI[HORA_LARGO] = '\0';
    snprintf(ficha->hora, sizeof ficha->hora, "%s", VARI);

    snprintf(ficha->altitud, sizeof ficha->altitud, "%s", datosgps[9]);
    snprintf(ficha->latitud, sizeof ficha->latitud, "%s", datosgps[2]);
    snprintf(ficha->longitud, sizeof ficha->longitud, "%s", datosgps[4]);
    snprintf(ficha->satelites, sizeof ficha->satelites, "%s", datosgps[7]);

    snprintf(VARI, VARI_MAX, "%s'%s %s'%s", datosgps[2], datosgps[3], datosgps[4], datosgps[5]);
    insert(PosicionGrados(datosgps[2], 0, LATITUD_GRADOS_FIJA), ' ');
    // Longitude starts after latitude, its apostrophe, hemisphere, blank and
    // the blank just inserted.
    int longitud = (int)strlen(datosgps[2]) + 1 + (int)strlen(datosgps[3]) + 1 + 1;
    insert(PosicionGrados(datosgps[4], longitud, LONGITUD_GRADOS_FIJA), ' ');
    snprintf(ficha->coordenadas, sizeof ficha->coordenadas, "%s", VARI);
}

void ReiniciaNmea() {
    memset(VARI, 0, sizeof VARI);
    memset(datosgps, 0, sizeof datosgps);
    ultimoGga = 0;
    hayGga = false;
    memset(talkersUsados, 0, sizeof talkersUsados);
    memcpy(talkersUsados[0], "GP", TALKER_ANCHO + 1);
    nTalkers = 1;
    todosTalkers = false;
    avisoTalker = false;
    avisoSuma = false;
}
