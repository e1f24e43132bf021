// The source in use: its name and, for a serial port, its descriptor. Below
// the rest of the folder, so the port, the network sources and the speed
// hunt all read them without including each other.
#pragma once

const int PUERTO_INVALIDO = -1; // hSerial while no port is open

extern const char MODEMDEVICEdefault[]; // "COM4", never written
extern const char *MODEMDEVICE;         // the port name in use for the whole run
extern int hSerial;                     // the open port, or PUERTO_INVALIDO
