// Serial link: the receiver's port (POSIX termios) and the line assembler that
// turns its bytes into lines for fix processing.
#pragma once

const int PUERTO_INVALIDO = -1;     // hSerial while no port is open
const int PUERTO_NOMBRE_MAX = 256;  // room for the device path a name maps to
const int BAUDIOS = 38400;          // line speed
const int LECTURA_ESPERA_MS = 52;   // a one-byte read gives up after this silence
const int DRENAJE_MAX_MS = 100;     // longest one cycle's drain may run
const int BINPUT_MAX = 101;         // receive buffer, bytes
const int ADELANTO_MAX = 256;       // bytes taken from the driver by one read
const int RAFAGA_US = 4000;         // a burst's bytes are let gather this long before a read
const int RAFAGA_BYTES = 16;        // ... unless at least this many are waiting already

extern int hSerial;                    // the open port, or PUERTO_INVALIDO
extern unsigned char Binput[BINPUT_MAX]; // bytes of the line being received
extern int ContadorI;                  // bytes held in Binput
extern unsigned char Binput2[1];       // one-byte read buffer
extern bool descartando;               // an over-long line is being skipped to its end
extern void (*EntregaLinea)();         // takes each complete line from VARI: ProcesoEntradas
extern unsigned long LineasEntregadas; // lines handed on since start-up

// Device path for a port name: "COMn" is /dev/ttyS(n-1); anything else is a
// path used as given.
void RutaPuerto(const char *nombre, char *ruta, int capacidad);

int Inirs232();                                     // open and configure MODEMDEVICE
int ReadSerie(int handle, unsigned char *buffer, int count);  // >0 bytes, -2 silence, -1 failure
void WriteSerie(int handle, const unsigned char *buffer, int count);
void PurgaSerie();                                  // discard both queues
void CierraSerie();                                 // close at shutdown

void EntraByte(unsigned char b); // one received byte into the line assembler
void DrenaSerie();               // read the port until it falls silent
