// Sentence processing: the work buffer, the field table, and the turning of a
// GGA sentence into box texts, the coordinates text and the fix lamp.
#pragma once

const int VARI_MAX = 101;       // work-buffer window: positions 0 to 100
const int SPLIT_VENTANA = 100;  // split examines positions 0 to 99
const int DATOS_CAMPOS = 22;    // slots of the field table
const int DATOS_ANCHO = 16;     // characters per slot, its zero end included
const int CADENA_CORTE = 42;    // the raw sentence is cut here into two boxes
// A receiver silent this long is gone: what it last reported is no longer shown.
const unsigned GPS_CADUCA_MS = 5000;

// Work buffer shared with the line assembler. One spare byte past the window
// always stays zero, so its text is ended whatever the window holds.
extern char VARI[VARI_MAX + 1];
extern char datosgps[DATOS_CAMPOS][DATOS_ANCHO]; // fields of the last split text

void split(char sep);                  // work buffer -> datosgps, at sep
void insert(int pos, unsigned char ch); // put ch at pos, moving the rest on
void ProcesoEntradas();                // one received line, from VARI, to the panel
