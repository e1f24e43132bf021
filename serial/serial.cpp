#include "serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "display.h"
#include "nmea.h"

int hSerial = PUERTO_INVALIDO;
static unsigned char Adelanto[ADELANTO_MAX]; // bytes read from the port, not yet handed out
static int AdelantoN = 0;                    // bytes held in Adelanto
static int AdelantoI = 0;                    // the next of them to hand out
unsigned char Binput[BINPUT_MAX];
int ContadorI = 0;
unsigned char Binput2[1];
bool descartando = false;
void (*EntregaLinea)() = ProcesoEntradas;
unsigned long LineasEntregadas = 0;

void RutaPuerto(const char *nombre, char *ruta, int capacidad) {
    const char *cifras = nombre + 3;
    bool com = strncasecmp(nombre, "COM", 3) == 0 && *cifras != '\0' &&
               strspn(cifras, "0123456789") == strlen(cifras) && strlen(cifras) < 6;
    long n = com ? strtol(cifras, NULL, 10) : 0;
    if (com && n >= 1)
        snprintf(ruta, capacidad, "/dev/ttyS%ld", n - 1);
    else
        snprintf(ruta, capacidad, "%s", nombre);
}

static void Cierra() {
    close(hSerial);
    hSerial = PUERTO_INVALIDO;
    AdelantoN = AdelantoI = 0;
}

int Inirs232() {
    char ruta[PUERTO_NOMBRE_MAX];
    RutaPuerto(MODEMDEVICE, ruta, sizeof ruta);
    AdelantoN = AdelantoI = 0;

    // Not blocking on carrier: a receiver's adapter may never raise DCD.
    hSerial = open(ruta, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (hSerial < 0) {
        hSerial = PUERTO_INVALIDO;
        if (errno == ENOENT || errno == ENOTDIR || errno == ENODEV || errno == ENXIO)
            printf("PUERTO NO EXISTE !! \n");
        return 0;
    }
    // Another program holding the port makes this open fail, silently.
    if (flock(hSerial, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        Cierra();
        return 0;
    }
    ioctl(hSerial, TIOCEXCL);
    fcntl(hSerial, F_SETFL, fcntl(hSerial, F_GETFL) & ~O_NONBLOCK);

    struct termios tio;
    if (tcgetattr(hSerial, &tio) != 0) {
        printf("Error get Status!!\n");
        return 0;
    }
    // Raw 8N1 at 38400; flow control and the special characters stay as the
    // driver had them.
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    struct termios leido;
    // tcsetattr succeeds when any one change took, so the settings are read back.
    if (tcsetattr(hSerial, TCSANOW, &tio) != 0 || tcgetattr(hSerial, &leido) != 0 ||
        cfgetispeed(&leido) != B38400 || (leido.c_cflag & (CSIZE | PARENB | CSTOPB)) != CS8) {
        Cierra();
        printf("Error get Status2!!\n");
        return 0;
    }
    // The read time-out itself comes from poll in ReadSerie; a read that
    // follows a ready poll must return the waiting byte at once.
    leido.c_cc[VMIN] = 1;
    leido.c_cc[VTIME] = 0;
    if (tcsetattr(hSerial, TCSANOW, &leido) != 0) printf("Error SetCommTimeouts \n");
    return 0;
}

static int FalloLectura() {
    printf("Error leyendo Bytes %u \n", 0u);
    return -1;
}

// Hands out what an earlier read took from the driver.
static int DelAdelanto(unsigned char *buffer, int count) {
    int n = AdelantoN - AdelantoI < count ? AdelantoN - AdelantoI : count;
    memcpy(buffer, Adelanto + AdelantoI, n);
    AdelantoI += n;
    return n;
}

int ReadSerie(int handle, unsigned char *buffer, int count) {
    if (handle < 0) return FalloLectura();
    if (count <= 0) return -2;
    // One system call for all the bytes waiting, however many the caller
    // asks for: a drain asks for one at a time.
    if (AdelantoI < AdelantoN) return DelAdelanto(buffer, count);
    struct pollfd p = {handle, POLLIN, 0};
    int r = poll(&p, 1, LECTURA_ESPERA_MS);
    if (r == 0) return -2;
    if (r < 0) return errno == EINTR ? -2 : FalloLectura();
    // A hung-up or vanished device is a failure, never a busy silence.
    if (!(p.revents & POLLIN)) return FalloLectura();
    // Bytes come a quarter of a millisecond apart within a sentence; letting
    // a few gather saves a wake-up for each, at the cost of a few ms.
    int esperando = 0;
    if (ioctl(handle, FIONREAD, &esperando) == 0 && esperando < RAFAGA_BYTES) usleep(RAFAGA_US);
    ssize_t n = read(handle, Adelanto, ADELANTO_MAX);
    if (n > 0) {
        AdelantoN = (int)n;
        AdelantoI = 0;
        return DelAdelanto(buffer, count);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -2;
    return FalloLectura();
}

void WriteSerie(int handle, const unsigned char *buffer, int count) {
    ssize_t n = handle >= 0 ? write(handle, buffer, count) : -1;
    if (n < 0) printf("Error mandado Bytes %u   \n", 0u);
}

void PurgaSerie() {
    tcflush(hSerial, TCIOFLUSH);
    AdelantoN = AdelantoI = 0;
}

void CierraSerie() {
    if (hSerial != PUERTO_INVALIDO) Cierra();
}

void EntraByte(unsigned char b) {
    if (descartando) {
        // An over-long line is dropped whole; the next one starts after its LF.
        if (b == '\n') descartando = false;
        return;
    }
    // With LF CR endings every line would begin with the CR of the one before.
    if (ContadorI == 0 && b == '\r') return;
    Binput[ContadorI] = b;
    ContadorI++;
    if (b == '\n') {
        int fin = ContadorI - 1;
        ContadorI = 0;
        // Only the CRs ahead of the LF belong to the line end: a bare LF keeps
        // the checksum's last digit, CR CR LF leaves no CR to draw.
        while (fin > 0 && Binput[fin - 1] == '\r') fin--;
        // A zero byte would cut the text there and hand on half a sentence.
        if (memchr(Binput, 0, fin) != NULL) return;
        Binput[fin] = 0;
        size_t largo = strnlen((const char *)Binput, VARI_MAX - 1);
        memcpy(VARI, Binput, largo);
        VARI[largo] = '\0';
        LineasEntregadas++;
        EntregaLinea();
        return;
    }
    if (ContadorI == BINPUT_MAX) {
        ContadorI = 0;
        descartando = true;
    }
}

static long Milisegundos() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void DrenaSerie() {
    // A receiver that never pauses must not keep the loop from its events;
    // what arrives meanwhile waits in the driver for the next cycle.
    long inicio = Milisegundos();
    while (ReadSerie(hSerial, Binput2, 1) > 0) {
        EntraByte(Binput2[0]);
        if (Milisegundos() - inicio >= DRENAJE_MAX_MS) break;
    }
}
