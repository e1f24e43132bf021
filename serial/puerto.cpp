/*
 * Starts the shared source state at the default name, with no port open.
 */
#include "puerto.h"

const char MODEMDEVICEdefault[] = "COM4";
const char *MODEMDEVICE = MODEMDEVICEdefault;
int hSerial = PUERTO_INVALIDO;
