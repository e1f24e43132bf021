#include "red.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "grabacion.h"
#include "log.h"
#include "puerto.h"
#include "reloj.h"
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
static Uint32 turnos = 0;                     // datagrams taken in, for the senders' places in line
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
// What this gpsd connection has shown so far.
static char inicioGpsd[GPSD_INICIO_MAX]; // the start of the line being read
static int inicioGpsdN = 0;              // its bytes; GPSD_INICIO_MAX once it was looked at
static bool nmeaGpsd = false;            // an NMEA sentence came
static int informesGpsd = 0;             // TPV and SKY reports came
static bool sinReceptorDicho = false;    // "no receiver attached" was said
static bool sinNmeaDicho = false;        // "no NMEA sentences" was said

void CierraMotivo(char *linea, int capacidad, int escritos) {
    if (escritos >= capacidad) linea[capacidad - 2] = '\n';
}

static bool SoloDe(const char *desde, size_t largo, const char *permitidos) {
    for (size_t i = 0; i < largo; i++)
        if (!strchr(permitidos, desde[i]) || desde[i] == '\0') return false;
    return true;
}

// A multicast group's address, written as one.
static bool GrupoLiteral(const char *host) {
    struct in_addr cuatro;
    struct in6_addr seis;
    char sinZona[RED_HOST_MAX];
    snprintf(sinZona, sizeof sinZona, "%.*s", (int)strcspn(host, "%"), host);
    if (inet_pton(AF_INET, sinZona, &cuatro) == 1) return IN_MULTICAST(ntohl(cuatro.s_addr));
    return inet_pton(AF_INET6, sinZona, &seis) == 1 && IN6_IS_ADDR_MULTICAST(&seis);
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
    d->host[0] = d->servicio[0] = d->interfaz[0] = '\0';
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
        if (cifras == 0 || cifras >= (size_t)RED_SERVICIO_MAX) return RED_MALA;
        if (p[cifras] != '\0' && (p[cifras] != '@' || tipo != RED_UDP)) return RED_MALA;
        long numero = strtol(p, NULL, 10);
        if (numero < 1 || numero > 65535) return RED_MALA;
        snprintf(d->servicio, sizeof d->servicio, "%ld", numero);
        if (p[cifras] == '@') {
            // Only a multicast group is joined, so only it has an interface.
            const char *interfaz = p + cifras + 1;
            size_t n = strlen(interfaz);
            char permitidos[sizeof letras + 4];
            snprintf(permitidos, sizeof permitidos, "%s.-_:", letras);
            if (n == 0 || n >= (size_t)RED_INTERFAZ_MAX || !SoloDe(interfaz, n, permitidos) ||
                !GrupoLiteral(d->host))
                return RED_MALA;
            memcpy(d->interfaz, interfaz, n + 1);
        }
    }
    d->tipo = tipo;
    return tipo;
}

static void LiberaIntento() {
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
    LiberaIntento();
    // A look-up still running keeps its request; it is taken, or reused,
    // by a later attempt on the same name.
}

static int Falla(char *motivo, int capacidad, const char *formato, const char *nombre,
                 const char *razon) {
    int n = snprintf(motivo, capacidad, formato, nombre, razon);
    CierraMotivo(motivo, capacidad, n);
    LiberaIntento();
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

// Room in the receive queue for a second of the fastest source: what comes
// while a cycle paints, or the disk holds a write up, waits there instead of
// being dropped.
static void FijaCola(int fd) {
    int pide = UDP_COLA_BYTES / 2; // the kernel doubles it for its own bookkeeping
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &pide, sizeof pide);
    int tiene = 0;
    socklen_t largo = sizeof tiene;
    // Past net.core.rmem_max only a process with CAP_NET_ADMIN may go.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiene, &largo) == 0 && tiene < UDP_COLA_BYTES)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &pide, sizeof pide);
}

// The index of the interface a port name gives by its name or by one of its
// addresses; 0 with errno when there is none.
static unsigned IndiceInterfaz(const char *interfaz) {
    unsigned char direccion[sizeof(struct in6_addr)];
    int familia = inet_pton(AF_INET, interfaz, direccion) == 1    ? AF_INET
                  : inet_pton(AF_INET6, interfaz, direccion) == 1 ? AF_INET6
                                                                  : AF_UNSPEC;
    if (familia == AF_UNSPEC) return if_nametoindex(interfaz);
    struct ifaddrs *lista;
    if (getifaddrs(&lista) != 0) return 0;
    unsigned indice = 0;
    for (struct ifaddrs *i = lista; i != NULL && indice == 0; i = i->ifa_next) {
        if (i->ifa_addr == NULL || i->ifa_addr->sa_family != familia) continue;
        const void *propia =
            familia == AF_INET
                ? (const void *)&((const struct sockaddr_in *)i->ifa_addr)->sin_addr
                : (const void *)&((const struct sockaddr_in6 *)i->ifa_addr)->sin6_addr;
        size_t largo = familia == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr);
        if (memcmp(propia, direccion, largo) == 0) indice = if_nametoindex(i->ifa_name);
    }
    freeifaddrs(lista);
    if (indice == 0) errno = EADDRNOTAVAIL;
    return indice;
}

// A multicast address bound to receives nothing until its group is joined:
// on the interface the port name gives, or else on that of the route to the
// group. Returns 0, or the system's reason.
static int UneGrupo(int fd, const struct sockaddr *a, const char *interfaz) {
    unsigned indice = 0;
    if (interfaz[0] != '\0' && (indice = IndiceInterfaz(interfaz)) == 0) return errno;
    int r = -1;
    if (a->sa_family == AF_INET) {
        struct ip_mreqn m = {};
        m.imr_multiaddr = ((const struct sockaddr_in *)a)->sin_addr;
        m.imr_address.s_addr = htonl(INADDR_ANY);
        m.imr_ifindex = (int)indice;
        r = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    } else if (a->sa_family == AF_INET6) {
        struct ipv6_mreq m = {};
        m.ipv6mr_multiaddr = ((const struct sockaddr_in6 *)a)->sin6_addr;
        m.ipv6mr_interface = indice != 0 ? indice : ((const struct sockaddr_in6 *)a)->sin6_scope_id;
        r = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    }
    return r == 0 ? 0 : errno;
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
    inicioGpsdN = 0;
    nmeaGpsd = sinReceptorDicho = sinNmeaDicho = false;
    informesGpsd = 0;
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
    LiberaIntento();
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
                FijaCola(fd);
                if (bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
                    int error =
                        Multicast(a->ai_addr) ? UneGrupo(fd, a->ai_addr, destinoRed.interfaz) : 0;
                    if (error == 0) return Conectado(fd, nombre, motivo, capacidad);
                    // Bound but deaf: a failure, tried again, as an
                    // interface or a route may yet come up.
                    close(fd);
                    return Falla(motivo, capacidad, "Cannot join the multicast group of %s: %s\n",
                                 nombre, strerror(error));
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
        LiberaIntento();
        bool interfaz = strncasecmp(nombre, "udp://", 6) == 0 && strchr(nombre, '@') != NULL;
        return Falla(motivo, capacidad, "Cannot use network port %s: %s\n", nombre,
                     interfaz ? "an interface (@NAME or @ADDRESS) is given only after a "
                                "multicast group's address and port; not retried"
                              : "no address in it; use gpsd://HOST[:PORT], tcp://HOST:PORT or "
                                "udp://[ADDRESS]:PORT; not retried");
    }
    if (fase != FASE_NADA && (d.tipo != destinoRed.tipo || strcmp(d.host, destinoRed.host) != 0 ||
                              strcmp(d.servicio, destinoRed.servicio) != 0 ||
                              strcmp(d.interfaz, destinoRed.interfaz) != 0))
        LiberaIntento();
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

static unsigned char datagrama[UDP_DATAGRAMA_MAX]; // the datagram being read

static bool Caducado(const Remitente &r, Uint32 ahora) {
    return ahora - r.ultimo > UDP_PARCIAL_MS;
}

// The slot of a sender's unfinished line, or NULL when it has none (one
// waiting too long is let go here).
static Remitente *BuscaRemitente(const struct sockaddr_storage *a, socklen_t largo, Uint32 ahora) {
    for (Remitente &r : remitentes) {
        if (r.largo != largo || memcmp(&r.direccion, a, largo) != 0) continue;
        if (r.n > 0 && !Caducado(r, ahora)) return &r;
        r.largo = 0;
        r.n = 0;
        return NULL;
    }
    return NULL;
}

// A slot for a sender that now has an unfinished line: a free one, or else
// the one whose line waited longest, that line dropped whole. Only a line
// in progress holds a slot, so senders that leave nothing unfinished never
// take one from a sender that does.
// Many datagrams come within one tick, so the wait is counted in datagrams:
// the count since its last one, taken unsigned, is right across the wrap.
static Remitente *TomaRemitente(const struct sockaddr_storage *a, socklen_t largo, Uint32 ahora) {
    Remitente *elegido = NULL;
    for (Remitente &r : remitentes) {
        if (r.largo == 0 || r.n == 0 || Caducado(r, ahora)) {
            elegido = &r;
            break;
        }
        if (elegido == NULL || turnos - r.turno > turnos - elegido->turno) elegido = &r;
    }
    memset(elegido, 0, sizeof *elegido);
    memcpy(&elegido->direccion, a, largo);
    elegido->largo = largo;
    return elegido;
}

// The line held in r, ended by a line feed, into salida if it fits.
static int EntregaLinea(Remitente *r, unsigned char *salida, int cabe) {
    int n = r->n;
    r->n = 0;
    if (n + 1 > cabe) return 0;
    memcpy(salida, r->parcial, n);
    salida[n] = '\n';
    return n + 1;
}

// One datagram's bytes onto the sender's unfinished line; its whole lines go
// to salida. A sentence starts at every '$' or '!', whatever came before it;
// it ends at LF or CR, or at its right checksum, so that a sentence with no
// line end, or with a NUL or a blank behind it, or one followed at once by
// the next, is whole. Bytes outside a sentence (the tail of a line whose
// start was lost, a NUL, the line end after a checksum) are dropped; so is a
// line that a NUL cuts, or that grows past UDP_PARCIAL_MAX.
static int ArmaLineas(Remitente *r, const unsigned char *dato, int n, unsigned char *salida,
                      int cabe) {
    int escritos = 0;
    for (int i = 0; i < n; i++) {
        unsigned char b = dato[i];
        if (b == '$' || b == '!') {
            r->parcial[0] = (char)b;
            r->n = 1;
        } else if (r->n == 0) {
            continue;
        } else if (b == '\n' || b == '\r') {
            escritos += EntregaLinea(r, salida + escritos, cabe - escritos);
        } else if (b == '\0' || r->n == UDP_PARCIAL_MAX) {
            r->n = 0;
        } else {
            r->parcial[r->n++] = (char)b;
            if (r->n >= 4 && r->parcial[r->n - 3] == '*' &&
                CompruebaSuma(r->parcial, r->n) == SUMA_BIEN)
                escritos += EntregaLinea(r, salida + escritos, cabe - escritos);
        }
    }
    return escritos;
}

int LeeDatagramas(int fd, unsigned char *destino, int capacidad) {
    int total = 0;
    for (;;) {
        // Each datagram may give back up to a held line more than it brings,
        // and a line feed for every sentence its checksum ends: the next is
        // read only while that surely fits.
        int siguiente = UDP_DATAGRAMA_MAX;
        if (ioctl(fd, FIONREAD, &siguiente) != 0 || siguiente < 0) siguiente = UDP_DATAGRAMA_MAX;
        if (total > 0 && capacidad - total < UDP_PARCIAL_MAX + siguiente + siguiente / 4 + 1)
            return total;
        struct sockaddr_storage de;
        socklen_t largo = sizeof de;
        ssize_t n = recvfrom(fd, datagrama, sizeof datagrama, MSG_DONTWAIT | MSG_TRUNC,
                             (struct sockaddr *)&de, &largo);
        if (n < 0) {
            if (total > 0) return total;
            return -1;
        }
        if (n == 0) continue; // an empty datagram is no end of anything
        bool cortado = n > (ssize_t)sizeof datagrama;
        if (cortado) n = sizeof datagrama;
        // A recording keeps the datagrams as they came, not the lines made of them.
        GrabaBytes(datagrama, (int)n);
        Uint32 ahora = RelojTicks();
        Remitente *r = BuscaRemitente(&de, largo, ahora);
        Remitente nuevo = {};
        total += ArmaLineas(r != NULL ? r : &nuevo, datagrama, (int)n, destino + total,
                            capacidad - total);
        if (r != NULL) {
            // The rest of a datagram cut short is lost: so is the line it ended in.
            if (cortado || r->n == 0) r->largo = r->n = 0;
            r->ultimo = ahora;
            r->turno = turnos;
        } else if (nuevo.n > 0 && !cortado) {
            r = TomaRemitente(&de, largo, ahora);
            memcpy(r->parcial, nuevo.parcial, nuevo.n);
            r->n = nuevo.n;
            r->ultimo = ahora;
            r->turno = turnos;
        }
        turnos++;
    }
}

void MotivoPerdida(const char *nombre, int error, char *motivo, int capacidad) {
    int n =
        error == 0
            ? snprintf(motivo, capacidad, "Connection to %s closed by the peer\n", nombre)
            : snprintf(motivo, capacidad, "Connection to %s lost: %s\n", nombre, strerror(error));
    CierraMotivo(motivo, capacidad, n);
}

static bool Empieza(const char *inicio, int n, const char *prefijo) {
    size_t largo = strlen(prefijo);
    return (size_t)n >= largo && memcmp(inicio, prefijo, largo) == 0;
}

// The start of one line from gpsd: a sentence, or one of its JSON reports.
static void MiraInicioGpsd(const char *inicio, int n) {
    if (n > 0 && (inicio[0] == '$' || inicio[0] == '!')) nmeaGpsd = true;
    if (Empieza(inicio, n, "{\"class\":\"DEVICES\",\"devices\":[]") && !sinReceptorDicho) {
        sinReceptorDicho = true;
        printf("Port %s: gpsd reports no receiver attached\n", MODEMDEVICE);
    }
    if (Empieza(inicio, n, "{\"class\":\"TPV\"") || Empieza(inicio, n, "{\"class\":\"SKY\"")) {
        informesGpsd++;
        if (!nmeaGpsd && !sinNmeaDicho && informesGpsd >= GPSD_INFORMES_SIN_NMEA) {
            sinNmeaDicho = true;
            printf("Port %s: gpsd sends no NMEA sentences, only its JSON reports\n", MODEMDEVICE);
        }
    }
}

void NotaBytesGpsd(const unsigned char *bytes, int n) {
    for (int i = 0; i < n; i++) {
        if (bytes[i] == '\n' || bytes[i] == '\r') {
            if (inicioGpsdN < GPSD_INICIO_MAX) MiraInicioGpsd(inicioGpsd, inicioGpsdN);
            inicioGpsdN = 0;
        } else if (inicioGpsdN < GPSD_INICIO_MAX) {
            inicioGpsd[inicioGpsdN++] = (char)bytes[i];
            if (inicioGpsdN == GPSD_INICIO_MAX) MiraInicioGpsd(inicioGpsd, inicioGpsdN);
        }
    }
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

void ReiniciaRed() {
    AbandonaRed();
    tipoRed = RED_SERIE;
    memset(remitentes, 0, sizeof remitentes);
    ultimoError = 0;
    primeraLinea = false;
    avisoGpsd = false;
    inicioGpsdN = 0;
    nmeaGpsd = sinReceptorDicho = sinNmeaDicho = false;
    informesGpsd = 0;
}
