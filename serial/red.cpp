#include "red.h"

#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "grabacion.h"
#include "log.h"
#include "puerto.h"
#include "nmea.h"

int tipoRed = RED_SERIE;
Remitente remitentes[UDP_REMITENTES_MAX];

// Where an attempt to open a network source stands between cycles.
static const int FASE_NADA = 0;        // no attempt under way
static const int FASE_RESOLVIENDO = 1; // the host name is being looked up
static const int FASE_CONECTANDO = 2;  // addresses known; connecting to them in turn

static int fase = FASE_NADA;
static int64_t inicioFase = 0; // ms (monotonic) at which the current resolution or connect began
static struct addrinfo *listaResuelta = NULL; // the addresses the name resolved to
static struct addrinfo *intentoActual = NULL; // the next of them to try
static int fdEnCurso = -1;                    // a connect under way, or -1
static int ultimoError = 0;                   // errno of the last address that failed
static DireccionRed destinoRed;               // the name being opened, taken apart

// The asynchronous look-up runs on glibc's own thread and writes into these,
// so they outlive the attempt that started it.
static struct gaicb peticion;
static struct addrinfo peticionPista;
static char peticionHost[RED_HOST_MAX];
static char peticionServicio[RED_SERVICIO_MAX];
static bool pidiendo = false;     // a look-up was started and its result not yet taken
static bool primeraLinea = false; // the next line from a tcp:// source is its first
static bool avisoGpsd = false;    // the hint to use gpsd:// was printed this run

void CierraMotivo(char *linea, int capacidad, int escritos) {
    if (escritos >= capacidad) linea[capacidad - 2] = '\n';
}

int64_t Milisegundos() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static bool SoloDe(const char *desde, size_t largo, const char *permitidos) {
    for (size_t i = 0; i < largo; i++)
        if (!strchr(permitidos, desde[i]) || desde[i] == '\0') return false;
    return true;
}

int FijaTipoRed(const char *nombre, DireccionRed *d) {
    tipoRed = AnalizaRed(nombre, d);
    return tipoRed;
}

int AnalizaRed(const char *nombre, DireccionRed *d) {
    static const struct {
        const char *prefijo;
        int tipo;
    } esquemas[] = {{"gpsd://", RED_GPSD}, {"tcp://", RED_TCP}, {"udp://", RED_UDP}};
    static const char letras[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    d->tipo = RED_SERIE;
    d->host[0] = d->servicio[0] = '\0';
    const char *p = NULL;
    for (const auto &e : esquemas) {
        size_t n = strlen(e.prefijo);
        if (strncasecmp(nombre, e.prefijo, n) == 0) {
            d->tipo = e.tipo;
            p = nombre + n;
        }
    }
    if (p == NULL) return RED_SERIE;
    int tipo = d->tipo;
    d->tipo = RED_MALA;

    const char *host;
    size_t largo;
    if (*p == '[') {
        // An IPv6 literal, perhaps with a zone (fe80::1%eth0).
        const char *fin = strchr(p, ']');
        if (fin == NULL) return RED_MALA;
        host = p + 1;
        largo = (size_t)(fin - host);
        if (largo == 0 || !memchr(host, ':', largo) ||
            !SoloDe(host, largo,
                    ":.%_-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
            return RED_MALA;
        p = fin + 1;
    } else {
        host = p;
        largo = strcspn(p, ":");
        char permitidos[sizeof letras + 3];
        snprintf(permitidos, sizeof permitidos, "%s.-_", letras);
        if (!SoloDe(host, largo, permitidos)) return RED_MALA;
        p += largo;
    }
    // Every local address is for listening only.
    if (largo == 0 && tipo != RED_UDP) return RED_MALA;
    if (largo >= (size_t)RED_HOST_MAX) return RED_MALA;
    memcpy(d->host, host, largo);
    d->host[largo] = '\0';

    if (*p == '\0') {
        if (tipo != RED_GPSD) return RED_MALA;
        snprintf(d->servicio, sizeof d->servicio, "%s", GPSD_SERVICIO);
    } else {
        if (*p != ':') return RED_MALA;
        p++;
        size_t cifras = strspn(p, "0123456789");
        if (cifras == 0 || cifras >= (size_t)RED_SERVICIO_MAX || p[cifras] != '\0') return RED_MALA;
        long numero = strtol(p, NULL, 10);
        if (numero < 1 || numero > 65535) return RED_MALA;
        snprintf(d->servicio, sizeof d->servicio, "%ld", numero);
    }
    d->tipo = tipo;
    return tipo;
}

static void Libera() {
    if (fdEnCurso >= 0) close(fdEnCurso);
    fdEnCurso = -1;
    if (listaResuelta != NULL) freeaddrinfo(listaResuelta);
    listaResuelta = intentoActual = NULL;
    fase = FASE_NADA;
}

bool RedEnCurso() {
    return fase != FASE_NADA;
}

void AbandonaRed() {
    Libera();
    // A look-up still running keeps its request; it is taken, or reused,
    // by a later attempt on the same name.
}

static int Falla(char *motivo, int capacidad, const char *formato, const char *nombre,
                 const char *razon) {
    int n = snprintf(motivo, capacidad, formato, nombre, razon);
    CierraMotivo(motivo, capacidad, n);
    Libera();
    return RED_FALLO;
}

// Moves the IPv6 addresses of a list ahead of the others, keeping their order.
static void DelanteIpv6(struct addrinfo **lista) {
    struct addrinfo *seis = NULL, **finSeis = &seis, *otras = NULL, **finOtras = &otras;
    for (struct addrinfo *a = *lista, *siguiente; a != NULL; a = siguiente) {
        siguiente = a->ai_next;
        a->ai_next = NULL;
        struct addrinfo ***fin = a->ai_family == AF_INET6 ? &finSeis : &finOtras;
        **fin = a;
        *fin = &a->ai_next;
    }
    *finSeis = otras;
    *lista = seis;
}

// Starts resolving destinoRed: a literal address at once, a name on glibc's
// look-up thread so the cycle never waits on DNS.
static int EmpiezaResolucion(const char *nombre, char *motivo, int capacidad) {
    struct addrinfo pista = {};
    pista.ai_family = AF_UNSPEC;
    pista.ai_socktype = destinoRed.tipo == RED_UDP ? SOCK_DGRAM : SOCK_STREAM;
    pista.ai_flags =
        AI_NUMERICHOST | AI_NUMERICSERV | (destinoRed.tipo == RED_UDP ? AI_PASSIVE : 0);
    const char *host = destinoRed.host[0] ? destinoRed.host : NULL;
    int r = getaddrinfo(host, destinoRed.servicio, &pista, &listaResuelta);
    if (r == 0) {
        // Every local address: the IPv6 one first, dual-stack, so a sender
        // to ::1 is heard as well as one to 127.0.0.1; the IPv4 one stays
        // behind it for a system without IPv6.
        if (host == NULL) DelanteIpv6(&listaResuelta);
        intentoActual = listaResuelta;
        fase = FASE_CONECTANDO;
        return 0;
    }
    listaResuelta = NULL;
    if (r != EAI_NONAME || host == NULL)
        return Falla(motivo, capacidad, "Cannot use network port %s: %s\n", nombre,
                     gai_strerror(r));

    fase = FASE_RESOLVIENDO;
    inicioFase = Milisegundos();
    if (pidiendo && strcmp(peticionHost, destinoRed.host) == 0 &&
        strcmp(peticionServicio, destinoRed.servicio) == 0)
        return 0; // the look-up of an earlier attempt is still running
    if (pidiendo) {
        // Another name's look-up still runs (a test switching names): wait for it.
        return 0;
    }
    snprintf(peticionHost, sizeof peticionHost, "%s", destinoRed.host);
    snprintf(peticionServicio, sizeof peticionServicio, "%s", destinoRed.servicio);
    peticionPista = pista;
    peticionPista.ai_flags = AI_NUMERICSERV | (destinoRed.tipo == RED_UDP ? AI_PASSIVE : 0);
    memset(&peticion, 0, sizeof peticion);
    peticion.ar_name = peticionHost;
    peticion.ar_service = peticionServicio;
    peticion.ar_request = &peticionPista;
    struct gaicb *lista[1] = {&peticion};
    r = getaddrinfo_a(GAI_NOWAIT, lista, 1, NULL);
    if (r != 0)
        return Falla(motivo, capacidad, "Cannot look up the host of %s: %s\n", nombre,
                     gai_strerror(r));
    pidiendo = true;
    return 0;
}

static int SigueResolucion(const char *nombre, char *motivo, int capacidad, int64_t limite) {
    int64_t queda = limite - Milisegundos();
    if (queda < 0) queda = 0;
    struct timespec espera = {(time_t)(queda / 1000), (long)(queda % 1000) * 1000000L};
    const struct gaicb *lista[1] = {&peticion};
    gai_suspend(lista, 1, &espera);
    int r = gai_error(&peticion);
    if (r == EAI_INPROGRESS) {
        if (Milisegundos() - inicioFase < (int64_t)RED_ESPERA_MS) return RED_EN_CURSO;
        // A name server that never answers, and one whose answers glibc
        // gave up waiting for, are the same failure: one text for both, or
        // the reason line would change with every other attempt.
        return Falla(motivo, capacidad, "Cannot look up the host of %s: %s\n", nombre,
                     gai_strerror(EAI_AGAIN));
    }
    pidiendo = false;
    bool mismo = strcmp(peticionHost, destinoRed.host) == 0 &&
                 strcmp(peticionServicio, destinoRed.servicio) == 0;
    if (r != 0) {
        if (!mismo) return RED_EN_CURSO; // another name's: start this one next step
        return Falla(motivo, capacidad, "Cannot look up the host of %s: %s\n", nombre,
                     r == EAI_SYSTEM ? strerror(errno) : gai_strerror(r));
    }
    if (!mismo) {
        freeaddrinfo(peticion.ar_result);
        fase = FASE_NADA;
        return RED_EN_CURSO;
    }
    listaResuelta = intentoActual = peticion.ar_result;
    peticion.ar_result = NULL;
    fase = FASE_CONECTANDO;
    return 0;
}

// Probes a quiet connection so that a peer gone without a word is found.
static void Sondea(int fd) {
    int si = 1, inactivo = RED_VIVO_INACTIVO_S, intervalo = RED_VIVO_INTERVALO_S,
        sondeos = RED_VIVO_SONDEOS;
    unsigned limite = RED_VIVO_MS;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &si, sizeof si);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &inactivo, sizeof inactivo);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalo, sizeof intervalo);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &sondeos, sizeof sondeos);
    // The request to gpsd, unacknowledged, would otherwise be resent for
    // a quarter of an hour before the connection counts as lost.
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limite, sizeof limite);
}

// A multicast address bound to receives nothing until its group is joined.
static void UneGrupo(int fd, const struct sockaddr *a) {
    if (a->sa_family == AF_INET) {
        struct ip_mreq m = {};
        m.imr_multiaddr = ((const struct sockaddr_in *)a)->sin_addr;
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    } else if (a->sa_family == AF_INET6) {
        struct ipv6_mreq m = {};
        m.ipv6mr_multiaddr = ((const struct sockaddr_in6 *)a)->sin6_addr;
        m.ipv6mr_interface = ((const struct sockaddr_in6 *)a)->sin6_scope_id;
        setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    }
}

static bool Multicast(const struct sockaddr *a) {
    if (a->sa_family == AF_INET)
        return IN_MULTICAST(ntohl(((const struct sockaddr_in *)a)->sin_addr.s_addr));
    if (a->sa_family == AF_INET6)
        return IN6_IS_ADDR_MULTICAST(&((const struct sockaddr_in6 *)a)->sin6_addr);
    return false;
}

// Only what every listener gets anyway may be shared: datagrams sent to a
// broadcast or multicast address reach each socket bound to it. A unicast
// datagram goes to one socket only, so on a shared unicast port whoever
// bound last would take them all, unseen by the other.
static bool Compartible(const struct sockaddr *a) {
    if (Multicast(a)) return true;
    if (a->sa_family != AF_INET) return false;
    uint32_t x = ntohl(((const struct sockaddr_in *)a)->sin_addr.s_addr);
    if (x == INADDR_BROADCAST) return true;
    // A subnet's broadcast address: an interface's address with every host
    // bit set (127.255.255.255 on loopback too, which has no broadcast flag).
    // Below a /30 there is no broadcast, only hosts.
    struct ifaddrs *lista;
    if (getifaddrs(&lista) != 0) return false;
    bool es = false;
    for (struct ifaddrs *i = lista; i != NULL && !es; i = i->ifa_next) {
        if (i->ifa_addr == NULL || i->ifa_netmask == NULL || i->ifa_addr->sa_family != AF_INET)
            continue;
        uint32_t propia = ntohl(((const struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
        uint32_t hosts = ~ntohl(((const struct sockaddr_in *)i->ifa_netmask)->sin_addr.s_addr);
        es = hosts >= 3 && x == (propia | hosts);
    }
    freeifaddrs(lista);
    return es;
}

// The source is there: for gpsd, ask for its sentences.
static int Conectado(int fd, const char *nombre, char *motivo, int capacidad) {
    fdEnCurso = -1;
    if (destinoRed.tipo == RED_UDP) memset(remitentes, 0, sizeof remitentes);
    if (destinoRed.tipo != RED_UDP) Sondea(fd);
    primeraLinea = destinoRed.tipo == RED_TCP;
    if (destinoRed.tipo == RED_GPSD) {
        size_t largo = strlen(GPSD_WATCH);
        ssize_t n = send(fd, GPSD_WATCH, largo, MSG_NOSIGNAL);
        if (n != (ssize_t)largo) {
            int error = n < 0 ? errno : EPIPE;
            close(fd);
            return Falla(motivo, capacidad, "Cannot ask gpsd at %s for its sentences: %s\n", nombre,
                         strerror(error));
        }
    }
    Libera();
    return fd;
}

static int SigueConexion(const char *nombre, char *motivo, int capacidad, int64_t limite) {
    for (;;) {
        if (fdEnCurso < 0) {
            if (intentoActual == NULL) {
                const char *formato = destinoRed.tipo == RED_UDP ? "Cannot listen on %s: %s\n"
                                                                 : "Cannot connect to %s: %s\n";
                return Falla(motivo, capacidad, formato, nombre,
                             strerror(ultimoError ? ultimoError : EADDRNOTAVAIL));
            }
            struct addrinfo *a = intentoActual;
            intentoActual = intentoActual->ai_next;
            int fd =
                socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                ultimoError = errno;
                continue;
            }
            if (destinoRed.tipo == RED_UDP) {
                // Several listeners on a broadcast or multicast address (a
                // chart plotter beside this monitor) each get every datagram.
                int si = 1, no = 0;
                if (Compartible(a->ai_addr))
                    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
                // Every local address: IPv4 senders too, on the one socket.
                if (a->ai_family == AF_INET6 && destinoRed.host[0] == '\0')
                    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
                if (bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
                    if (Multicast(a->ai_addr)) UneGrupo(fd, a->ai_addr);
                    return Conectado(fd, nombre, motivo, capacidad);
                }
                ultimoError = errno;
                close(fd);
                continue;
            }
            if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
                return Conectado(fd, nombre, motivo, capacidad);
            if (errno != EINPROGRESS) {
                ultimoError = errno;
                close(fd);
                continue;
            }
            fdEnCurso = fd;
            inicioFase = Milisegundos();
        }
        int64_t queda = limite - Milisegundos();
        struct pollfd p = {fdEnCurso, POLLOUT, 0};
        int r = poll(&p, 1, queda > 0 ? (int)queda : 0);
        if (r == 0) {
            if (Milisegundos() - inicioFase < (int64_t)RED_ESPERA_MS) return RED_EN_CURSO;
            ultimoError = ETIMEDOUT;
        } else if (r < 0) {
            if (errno == EINTR) return RED_EN_CURSO;
            ultimoError = errno;
        } else {
            int error = 0;
            socklen_t largo = sizeof error;
            if (getsockopt(fdEnCurso, SOL_SOCKET, SO_ERROR, &error, &largo) != 0) error = errno;
            if (error == 0) return Conectado(fdEnCurso, nombre, motivo, capacidad);
            ultimoError = error;
        }
        close(fdEnCurso);
        fdEnCurso = -1;
        if (Milisegundos() >= limite && intentoActual != NULL) return RED_EN_CURSO;
    }
}

int AbreRed(const char *nombre, char *motivo, int capacidad) {
    int64_t limite = Milisegundos() + (int64_t)RED_PASO_MS;
    DireccionRed d;
    if (AnalizaRed(nombre, &d) == RED_MALA || d.tipo == RED_SERIE) {
        Libera();
        return Falla(motivo, capacidad, "Cannot use network port %s: %s\n", nombre,
                     "no address in it; use gpsd://HOST[:PORT], tcp://HOST:PORT or "
                     "udp://[ADDRESS]:PORT; not retried");
    }
    if (fase != FASE_NADA && (d.tipo != destinoRed.tipo || strcmp(d.host, destinoRed.host) != 0 ||
                              strcmp(d.servicio, destinoRed.servicio) != 0))
        Libera();
    destinoRed = d;
    if (fase == FASE_NADA) {
        ultimoError = 0;
        if (EmpiezaResolucion(nombre, motivo, capacidad) == RED_FALLO) return RED_FALLO;
    }
    if (fase == FASE_RESOLVIENDO) {
        int r = SigueResolucion(nombre, motivo, capacidad, limite);
        if (r != 0) return r;
    }
    return SigueConexion(nombre, motivo, capacidad, limite);
}

static bool MismoRemitente(const Remitente &r, const struct sockaddr_storage *a, socklen_t largo) {
    return r.largo == largo && memcmp(&r.direccion, a, largo) == 0;
}

// The slot of a sender: its own, a free one, or the one quiet longest.
static Remitente *BuscaRemitente(const struct sockaddr_storage *a, socklen_t largo) {
    Remitente *elegido = NULL;
    for (Remitente &r : remitentes) {
        if (MismoRemitente(r, a, largo)) return &r;
        if (elegido == NULL ||
            (elegido->largo != 0 && (r.largo == 0 || (Sint32)(r.ultimo - elegido->ultimo) < 0)))
            elegido = &r;
    }
    memset(elegido, 0, sizeof *elegido);
    memcpy(&elegido->direccion, a, largo);
    elegido->largo = largo;
    return elegido;
}

// A line is whole without its line feed when its checksum closes it.
static bool CierraSuma(const unsigned char *linea, int n) {
    while (n > 0 && linea[n - 1] == '\r')
        n--;
    char texto[UDP_PARCIAL_MAX + 1];
    if (n == 0 || n > UDP_PARCIAL_MAX || memchr(linea, '\0', n) != NULL) return false;
    memcpy(texto, linea, n);
    texto[n] = '\0';
    return CompruebaSuma(texto, n) == SUMA_BIEN;
}

int LeeDatagramas(int fd, unsigned char *destino, int capacidad) {
    // Room ahead of the datagram for the sender's unfinished line, and
    // behind it for the line feed that ends its last line.
    const int delante = UDP_PARCIAL_MAX;
    if (capacidad <= delante + 1) {
        errno = ENOBUFS;
        return -1;
    }
    for (;;) {
        struct sockaddr_storage de;
        socklen_t largo = sizeof de;
        unsigned char *dato = destino + delante;
        int cabe = capacidad - delante - 1;
        ssize_t n =
            recvfrom(fd, dato, cabe, MSG_DONTWAIT | MSG_TRUNC, (struct sockaddr *)&de, &largo);
        if (n < 0) return -1;
        if (n == 0) continue; // an empty datagram is no end of anything
        bool cortado = n > cabe;
        if (cortado) n = cabe;
        // A recording keeps the datagrams as they came, not the lines made of them.
        GrabaBytes(dato, (int)n);
        Remitente *r = BuscaRemitente(&de, largo);
        Uint32 ahora = RelojTicks();
        // The line end of a sentence that its checksum already ended, sent
        // in the next datagram, ends nothing more.
        if (r->cerrada) {
            ssize_t saltar = 0;
            while (saltar < n && dato[saltar] == '\r')
                saltar++;
            if (saltar < n && dato[saltar] == '\n') saltar++;
            dato += saltar;
            n -= saltar;
            r->cerrada = n == 0 && saltar > 0 && dato[-1] == '\r';
            if (n == 0) continue;
        }
        // A datagram that starts a sentence does not continue the line
        // before it, nor does one that comes too late to belong to it.
        bool sigue =
            r->n > 0 && dato[0] != '$' && dato[0] != '!' && ahora - r->ultimo <= UDP_PARCIAL_MS;
        int previo = sigue ? r->n : 0;
        r->n = 0;
        r->ultimo = ahora;
        unsigned char *inicio = dato - previo;
        memcpy(inicio, r->parcial, previo);
        int total = previo + (int)n;
        // The end of the datagram ends its last line when a checksum closes
        // it (a sentence sent alone, without CR LF); otherwise that line is
        // held for the sender's next datagram.
        int fin = total;
        while (fin > 0 && inicio[fin - 1] != '\n')
            fin--;
        int resto = total - fin;
        if (resto > 0 && CierraSuma(inicio + fin, resto)) {
            inicio[total++] = '\n';
            r->cerrada = true;
        } else if (resto > 0) {
            if (!cortado && resto <= UDP_PARCIAL_MAX) {
                memcpy(r->parcial, inicio + fin, resto);
                r->n = resto;
            }
            total = fin;
        }
        if (total == 0) continue;
        memmove(destino, inicio, total);
        return total;
    }
}

void MotivoPerdida(const char *nombre, int error, char *motivo, int capacidad) {
    int n = snprintf(motivo, capacidad, "Connection to %s lost: %s\n", nombre, strerror(error));
    CierraMotivo(motivo, capacidad, n);
}

void NotaLineaRed(const char *linea) {
    if (tipoRed != RED_TCP || !primeraLinea) return;
    primeraLinea = false;
    // gpsd greets with its version and then waits for a request.
    static const char saludo[] = "{\"class\":\"VERSION\"";
    if (avisoGpsd || strncmp(linea, saludo, sizeof saludo - 1) != 0) return;
    avisoGpsd = true;
    bool seis = strchr(destinoRed.host, ':') != NULL;
    printf("Port %s is gpsd, which sends nothing until asked: use gpsd://%s%s%s:%s\n", MODEMDEVICE,
           seis ? "[" : "", destinoRed.host, seis ? "]" : "", destinoRed.servicio);
}
