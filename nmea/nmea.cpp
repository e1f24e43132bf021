#include "nmea.h"

#include <stdio.h>
#include <string.h>

#include "cielo.h"
#include "log.h"
#include "panel.h"

char VARI[VARI_MAX + 1];
char datosgps[DATOS_CAMPOS][DATOS_ANCHO];

void split(char sep) {
    int k = 0;
    int j = 0;
    for (int i = 0; i < SPLIT_VENTANA; i++) {
        char c = VARI[i];
        if (c == '\0') break;
        if (c == sep) {
            datosgps[k][j] = '\0';
            k++;
            j = 0;
            if (k == DATOS_CAMPOS) break; // the rest of the text has no slot
            continue;
        }
        // A field longer than a slot keeps its first characters; the rest of
        // it, up to the next separator, is skipped.
        if (j < DATOS_ANCHO - 1) datosgps[k][j++] = c;
    }
    if (k < DATOS_CAMPOS) {
        datosgps[k][j] = '\0';
        k++;
    }
    // Slots past the last field must not hand an earlier sentence's values to
    // a shorter one.
    for (; k < DATOS_CAMPOS; k++) memset(datosgps[k], 0, DATOS_ANCHO);
}

void insert(int pos, unsigned char ch) {
    if (pos < 0 || pos >= VARI_MAX) return;
    for (int i = VARI_MAX - 1; i > pos; i--) VARI[i] = VARI[i - 1];
    VARI[pos] = (char)ch;
}

// Where the blank after the degrees of a coordinate goes: before the two
// whole-minute digits ahead of the decimal point, whatever the number of
// decimals; at the fixed place when the field has no such point.
static int PosicionGrados(const char *campo, int inicio, int fija) {
    const char *punto = strchr(campo, '.');
    if (punto == NULL || punto - campo < 2) return fija;
    return inicio + (int)(punto - campo) - 2;
}

// $GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*47
//   1 UTC time hhmmss.sss        2 latitude ddmm.mmmm    3 N or S
//   4 longitude dddmm.mmmm       5 E or W                6 fix quality (0 none)
//   7 satellites in use          8 horizontal dilution   9 altitude
//  10 altitude unit 11 geoid separation 12 its unit 13 age of DGPS 14 station*checksum
void ProcesoEntradas() {
    Cielo(VARI);
    if (strncmp(VARI, "$GPGG", 5) == 0) {
        int largo = (int)strlen(VARI);
        split(',');

        VARI[CADENA_CORTE] = '\0';
        TextEntrada(ENTRADA_CADENA, VARI);
        // A sentence of 43 characters or fewer has nothing of its own there.
        TextEntrada(ENTRADA_CADENA2, largo > CADENA_CORTE + 1 ? VARI + CADENA_CORTE + 1 : "");

        snprintf(VARI, VARI_MAX, "%s", datosgps[1]);
        insert(2, ':');
        insert(5, ':');
        VARI[8] = '\0';
        RegistraHora(VARI);
        TextEntrada(ENTRADA_HORA, VARI);

        TextEntrada(ENTRADA_ALTITUD, datosgps[9]);
        TextEntrada(ENTRADA_LATITUD, datosgps[2]);
        TextEntrada(ENTRADA_LONGITUD, datosgps[4]);
        TextEntrada(ENTRADA_SAT, datosgps[7]);

        snprintf(VARI, VARI_MAX, "%s'%s %s'%s", datosgps[2], datosgps[3], datosgps[4], datosgps[5]);
        insert(PosicionGrados(datosgps[2], 0, 2), ' ');
        // Longitude starts after latitude, its apostrophe, hemisphere, blank and
        // the blank just inserted.
        int longitud = (int)strlen(datosgps[2]) + 1 + (int)strlen(datosgps[3]) + 1 + 1;
        insert(PosicionGrados(datosgps[4], longitud, 16), ' ');
        TextEntrada(ENTRADA_COORDENADAS, VARI);
        RegistraCoordenadas(VARI);

        // Only a fix-quality field that is there and is not 0 reports a fix.
        nluz[LUZ_GPS].estado = (datosgps[6][0] != '\0' && datosgps[6][0] != '0') ? 1 : 0;
        PaintLuces();
    }
    PaintLuces();
    // What this line painted is shown once per cycle, with the rest of the
    // drain's lines: a slow display must not hold the port's reading.
}
