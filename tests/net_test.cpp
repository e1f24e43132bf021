// Network sources on loopback: the port-name parser, udp datagrams and tcp
// failures through the real assembler in process, and the kestrel binary
// reading a tcp server and the real gpsd fed by kestrel-sim.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "baudios.h"
#include "log.h"
#include "nmea.h"
#include "red.h"
#include "reparto.h"
#include "serial.h"
#include "support.h"

namespace {

using kt::Count;
using kt::WaitUntil;

// The loopback address of the family, with the port; its length.
socklen_t Loopback(int family, int port, struct sockaddr_storage *a) {
    *a = {};
    // The two families differ in size and in byte order. in6addr_loopback is already in network
    // order, while INADDR_LOOPBACK is a host-order number and needs htonl; the port needs htons in
    // both. Callers must pass the returned length to bind or sendto, not sizeof of the storage.
    if (family == AF_INET6) {
        auto *a6 = (struct sockaddr_in6 *)a;
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(port);
        return sizeof *a6;
    }
    auto *a4 = (struct sockaddr_in *)a;
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(port);
    return sizeof *a4;
}

// A port nobody listens on right now, for the given family and type.
int FreePort(int family, int type) {
    // Binding to port 0 makes the kernel pick a free port, and getsockname then reads it back. A
    // failed bind, as on a machine without IPv6 loopback, leaves the result at -1, so callers must
    // check for a positive port before using it.
    int s = socket(family, type, 0);
    struct sockaddr_storage a;
    socklen_t len = Loopback(family, 0, &a);
    int port = -1;
    if (bind(s, (struct sockaddr *)&a, len) == 0 &&
        getsockname(s, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(family == AF_INET6 ? ((struct sockaddr_in6 *)&a)->sin6_port
                                        : ((struct sockaddr_in *)&a)->sin_port);
    // The port is free again from here on and nothing reserves it, so the caller should bind it
    // soon. No connection was ever made on this socket, so no TIME_WAIT state stands in the way.
    close(s);
    return port;
}

// A loopback TCP server that sends `lines` to each client in turn, one every
// `pace_ms`, round again at the end, until stopped.
class LineServer {
  public:
    // The vector must hold at least one line, since Serve() indexes it and takes a remainder by
    // its size. The socket already listens when the constructor returns, so a client can connect
    // at once and wait in the backlog until the thread accepts it.
    LineServer(int family, int port, std::vector<std::string> lines, int pace_ms)
        : lines_(std::move(lines)), pace_ms_(pace_ms) {
        listen_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // A connection that the server closed may stay in TIME_WAIT on this port. Without the
        // option, which must be set before bind, a new server on the same port could be refused.
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_storage a;
        socklen_t len = Loopback(family, port, &a);
        ok_ = bind(listen_, (struct sockaddr *)&a, len) == 0 && listen(listen_, 4) == 0;
        // Started last, after ok_ and listen_ have their values. Starting a thread publishes what
        // was written before it, which is why ok_ can be a plain bool while stop_ and clients_,
        // changed later on, are atomic.
        thread_ = std::thread([this] { Serve(); });
    }
    ~LineServer() { Stop(); }
    bool ok() const { return ok_; }
    int clients() const { return clients_; }
    // The order matters: flag, join, then close. Closing first would leave the thread polling a
    // descriptor number that the process may already have given to something else. A second call,
    // as from the destructor, finds nothing to join and listen_ at -1, and does nothing.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
        listen_ = -1;
    }

  private:
    void Serve() {
        // Every wait is bounded, so Stop() always ends the thread.
        while (!stop_ && ok_) {
            // The 50 ms limit is what lets the loop look at stop_ again when no client comes. A
            // timeout and a failed poll both just go round again.
            struct pollfd p = {listen_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(listen_, NULL, NULL, SOCK_CLOEXEC);
            if (c < 0) continue;
            clients_++;
            bool open = true;
            for (size_t i = 0; !stop_ && open; i = (i + 1) % lines_.size()) {
                // A send may take part of a line. If 100 of 232 bytes are accepted, done becomes
                // 100 and the next round sends the remaining 132 from there, so lines reach the
                // client unbroken and in order.
                for (size_t done = 0; !stop_ && open && done < lines_[i].size();) {
                    // A client that stops reading must not hold Stop() up.
                    struct pollfd w = {c, POLLOUT, 0};
                    if (poll(&w, 1, 50) <= 0) continue;
                    // MSG_NOSIGNAL turns a client that has gone into an error return; otherwise
                    // SIGPIPE would end the whole test process. MSG_DONTWAIT keeps a full buffer
                    // from blocking, and the EAGAIN it then gives is retried, while other errors
                    // end this client.
                    ssize_t n = send(c, lines_[i].data() + done, lines_[i].size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0)
                        done += (size_t)n;
                    else if (n < 0 && errno != EAGAIN)
                        open = false;
                }
                usleep(pace_ms_ * 1000);
            }
            close(c);
        }
    }
    std::vector<std::string> lines_;
    int pace_ms_;
    int listen_ = -1;
    bool ok_ = false;
    // Written by the test's thread and read by the server's, in the innermost loop as well, so
    // that Stop() takes effect in the middle of a line.
    std::atomic<bool> stop_{false};
    std::atomic<int> clients_{0};
    std::thread thread_;
};

std::vector<std::string> handed;
void Record(const char *linea) {
    NotaLinea(linea);
    handed.push_back(linea);
}

// The capture's lines with their line ends, and the hh:mm:ss of each GGA
// sentence of the talker the panel takes.
bool ReadCapture(const std::string &name, std::vector<std::string> *lines,
                 std::set<std::string> *times) {
    // Binary mode and the added newline keep the bytes as captured: getline removes the LF alone,
    // so a CR before it stays in the string. A last line without an LF gains one.
    std::ifstream f(std::string(KESTREL_NMEA_DIR) + "/" + name, std::ios::binary);
    if (!f) return false;
    for (std::string l; std::getline(f, l);) {
        lines->push_back(l + "\n");
        // The prefix is 7 characters long, so the time starts at offset 7: "$GPGGA,123519.000,"
        // gives "12:35:19". The length check guarantees the six digits' positions exist, as substr
        // throws when it starts past the end.
        if (l.compare(0, 7, "$GPGGA,") == 0 && l.size() > 13)
            times->insert(l.substr(7, 2) + ":" + l.substr(9, 2) + ":" + l.substr(11, 2));
    }
    return true;
}

// The hh:mm:ss of each record in the folder's gpsreg.txt.
std::vector<std::string> RecordTimes(const std::string &log) {
    // A record is recognised by its shape: colons at offsets 2 and 5 and two spaces at 8, as in
    // "12:35:19  ...". Other lines are passed over. A vector rather than a set keeps order and
    // repeats, so its size counts records, and it can be polled while the program is still
    // writing.
    std::vector<std::string> times;
    std::istringstream in(kt::ReadFile(log));
    for (std::string l; std::getline(in, l);)
        if (l.size() > 10 && l[2] == ':' && l[5] == ':' && l.compare(8, 2, "  ") == 0)
            times.push_back(l.substr(0, 8));
    return times;
}

// ---- the step's clock ----

// The monotonic clock of a process whose uptime seems OFFSET seconds longer:
// a time namespace moved on, as root. Fills the clock read just before and
// just after Milisegundos, all three in ms; false with *why when it cannot.
bool ClockAfter(long long offset, int64_t got[3], std::string *why) {
    int p[2];
    if (pipe(p) != 0) return *why = "pipe failed", false;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // Only the children of the caller enter the namespace it makes.
        char offsets[64];
        int n = snprintf(offsets, sizeof offsets, "monotonic %lld 0\n", offset);
        int fd = -1;
        if (unshare(CLONE_NEWTIME) != 0 || (fd = open("/proc/self/timens_offsets", O_WRONLY)) < 0 ||
            write(fd, offsets, n) != n)
            _exit(77);
        close(fd);
        pid_t inner = fork();
        if (inner == 0) {
            auto Ms = [] {
                struct timespec t;
                clock_gettime(CLOCK_MONOTONIC, &t);
                return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
            };
            int64_t v[3];
            v[0] = Ms();
            v[1] = Milisegundos();
            v[2] = Ms();
            _exit(write(p[1], v, sizeof v) == (ssize_t)sizeof v ? 0 : 1);
        }
        int status = 1;
        if (inner < 0 || waitpid(inner, &status, 0) != inner) _exit(1);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(p[1]);
    ssize_t r = pid > 0 ? read(p[0], got, 3 * sizeof got[0]) : -1;
    close(p[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return *why = "moving the monotonic clock needs a time namespace (root)", false;
    if (r != (ssize_t)(3 * sizeof got[0])) return *why = "the clock was not read", false;
    return true;
}

// The limits of a connect or a drain are counted on after the uptime at which
// seconds times 1000 no longer fit a 32-bit long, and after 2^32 ms.
TEST(NetClock, CountsOnPastTheUptimesWhereMillisecondsWrap) {
    const struct {
        const char *what;
        long long offset; // s
    } cases[] = {
        {"24.9 days, past 2^31 ms", 2147484},
        {"49.8 days, past 2^32 ms", 4294968},
        {"a year", 365LL * 86400},
    };
    for (const auto &c : cases) {
        int64_t v[3];
        std::string why;
        if (!ClockAfter(c.offset, v, &why)) GTEST_SKIP() << why;
        EXPECT_GE(v[0], c.offset * 1000) << c.what;
        EXPECT_LE(v[0], v[1]) << c.what;
        EXPECT_LE(v[1], v[2]) << c.what;
    }
}

// ---- port names ----

TEST(NetName, TakesApartEachSchemeAndRefusesWhatIsNoAddress) {
    struct Case {
        const char *name;
        int tipo;
        const char *host, *servicio;
        const char *interfaz = "";
    } cases[] = {
        {"gpsd://localhost", RED_GPSD, "localhost", "2947"},
        {"gpsd://127.0.0.1:3000", RED_GPSD, "127.0.0.1", "3000"},
        {"gpsd://[::1]", RED_GPSD, "::1", "2947"},
        {"tcp://boat.local:10110", RED_TCP, "boat.local", "10110"},
        {"tcp://[::1]:10110", RED_TCP, "::1", "10110"},
        {"TCP://10.0.0.5:10110", RED_TCP, "10.0.0.5", "10110"},
        {"udp://:10110", RED_UDP, "", "10110"},
        {"udp://0.0.0.0:10110", RED_UDP, "0.0.0.0", "10110"},
        {"udp://[fe80::1%eth0]:10110", RED_UDP, "fe80::1%eth0", "10110"},
        {"udp://239.255.42.1:10110@eth0", RED_UDP, "239.255.42.1", "10110", "eth0"},
        {"udp://239.255.42.1:10110@192.168.1.5", RED_UDP, "239.255.42.1", "10110", "192.168.1.5"},
        {"udp://[ff15::42]:10110@wlan0", RED_UDP, "ff15::42", "10110", "wlan0"},
        {"udp://127.0.0.1:10110@lo", RED_MALA, "", ""}, // an interface only for a group
        {"udp://:10110@eth0", RED_MALA, "", ""},
        {"udp://239.255.42.1:10110@", RED_MALA, "", ""},
        {"udp://239.255.42.1:10110@eth0 x", RED_MALA, "", ""},
        {"tcp://239.255.42.1:10110@eth0", RED_MALA, "", ""},
        {"/dev/ttyUSB0", RED_SERIE, "", ""},
        {"COM4", RED_SERIE, "", ""},
        {"gpsd:/x", RED_SERIE, "", ""},
        {"tcp://host", RED_MALA, "", ""}, // tcp needs its port
        {"udp://", RED_MALA, "", ""},
        {"tcp://:10110", RED_MALA, "", ""}, // no host to connect to
        {"tcp://host:0", RED_MALA, "", ""},
        {"tcp://host:65536", RED_MALA, "", ""},
        {"tcp://host:10110/x", RED_MALA, "", ""},
        {"tcp://::1:10110", RED_MALA, "", ""}, // IPv6 only in brackets
        {"tcp://[::1:10110", RED_MALA, "", ""},
        {"tcp://[]:10110", RED_MALA, "", ""},
        {"tcp://a;rm -rf b:10110", RED_MALA, "", ""},
        {"gpsd://host:", RED_MALA, "", ""},
        {"gpsd://host:+80", RED_MALA, "", ""},
    };
    for (const Case &c : cases) {
        DireccionRed d;
        EXPECT_EQ(AnalizaRed(c.name, &d), c.tipo) << "name " << c.name;
        EXPECT_EQ(d.tipo, c.tipo) << "name " << c.name;
        if (c.tipo > 0) {
            EXPECT_STREQ(d.host, c.host) << "name " << c.name;
            EXPECT_STREQ(d.servicio, c.servicio) << "name " << c.name;
            EXPECT_STREQ(d.interfaz, c.interfaz) << "name " << c.name;
        }
    }
    std::string longhost = "tcp://" + std::string(RED_HOST_MAX, 'h') + ":10110";
    DireccionRed d;
    EXPECT_EQ(AnalizaRed(longhost.c_str(), &d), RED_MALA)
        << "a host of " << RED_HOST_MAX << " characters";
}

// ---- in process: the real assembler behind a socket ----

Uint32 fake_now = 0;
// Stands in for SDL_GetTicks through RelojTicks. Time moves only when a test changes fake_now, so
// one-second retries and timeouts can be hit to the millisecond without waiting for them.
Uint32 FakeTicks() {
    return fake_now;
}

// Runs the real port and assembler code inside the test process. That code keeps its state in
// globals, so SetUp clears the line being gathered and the discard flag; otherwise a line left
// half read by one test would leak into the next. TearDown gives the real clock back.
class Net : public ::testing::Test {
  public:
    static std::string name;
    void SetUp() override {
        fake_now = 100000;
        RelojTicks = FakeTicks;
        entregaLinea = Record;
        ContadorI = 0;
        descartando = false;
        handed.clear();
    }
    void TearDown() override {
        ReiniciaSerie();
        RelojTicks = SDL_GetTicks;
    }
    static std::string Open(const std::string &n) {
        // MODEMDEVICE receives a bare pointer, so the text must live on after Open() returns, when
        // retries and messages still use it. The static string provides that. Assigning a new name
        // may move its storage, hence the pointer is set again right after.
        name = n;
        MODEMDEVICE = name.c_str();
        kt::Console console;
        Inirs232();
        return console.Text();
    }
    // One pass of the monitor's port work. The clock moves first, so a retry that falls due within
    // these ms is made in this pass, and the drain that follows can already read from the reopened
    // port. The result is the console text of this pass alone; an empty string means nothing was
    // reported.
    static std::string Cycle(Uint32 ms) {
        fake_now += ms;
        kt::Console console;
        VigilaPuerto();
        DrenaSerie();
        return console.Text();
    }
};
std::string Net::name;

// Datagrams to a monitor listening on udp://HOST:PORT, through the real assembler.
void UdpCases(const char *host) {
    int port = FreePort(AF_INET, SOCK_DGRAM);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Net::Open(std::string("udp://") + host + ":" + std::to_string(port)), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string gga =
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59";
    struct Case {
        const char *what;
        std::vector<std::string> datagrams; // sent before one cycle's drain
        std::vector<std::string> lines;
    } cases[] = {
        {"one sentence", {gga + "\r\n"}, {gga}},
        {"three sentences",
         {"$GPGSA,A\r\n$GPRMC,B\r\n" + gga + "\r\n"},
         {"$GPGSA,A", "$GPRMC,B", gga}},
        {"a sentence in two halves", {gga.substr(0, 30), gga.substr(30) + "\r\n"}, {gga}},
        {"an empty datagram changes nothing", {"", "$GPZDA,1\r\n"}, {"$GPZDA,1"}},
        {"an over-long line is dropped whole",
         {std::string(3000, 'x') + "\r\n" + gga + "\r\n"},
         {gga}},
        {"a sentence and a NUL", {gga + std::string(1, '\0')}, {gga}},
        {"a sentence, a NUL and CR LF", {gga + std::string("\0\r\n", 3)}, {gga}},
        {"a sentence and a blank", {gga + " "}, {gga}},
        {"two sentences back to back", {gga + gga + "\r\n"}, {gga, gga}},
        {"CR alone ends each line",
         {"$GPGSA,A\r$GPRMC,B\r" + gga + "\r"},
         {"$GPGSA,A", "$GPRMC,B", gga}},
        {"noise before a sentence", {std::string("\xff\0 x", 4) + gga + "\r\n"}, {gga}},
        {"a NUL inside a sentence drops it", {std::string("$GPGGA,1\0", 9) + "2\r\n" + gga}, {gga}},
        {"a line that starts no sentence", {"PGRMZ,1\r\n" + gga}, {gga}},
    };
    for (const Case &c : cases) {
        handed.clear();
        for (const std::string &d : c.datagrams)
            ASSERT_EQ(sendto(out, d.data(), d.size(), 0, (struct sockaddr *)&to, sizeof to),
                      (ssize_t)d.size())
                << c.what;
        // An empty datagram ends a drain as silence does; what follows it
        // comes with the next cycle.
        EXPECT_EQ(Net::Cycle(100) + Net::Cycle(100), "") << c.what;
        EXPECT_EQ(handed, c.lines) << c.what;
        EXPECT_NE(hSerial, PUERTO_INVALIDO) << c.what;
    }
    close(out);
}

TEST_F(Net, UdpTakesEachDatagramsBytesAsTheyCome) {
    // On one address, and on every local one.
    for (const char *host : {"127.0.0.1", ""}) {
        SCOPED_TRACE(std::string("udp://") + host + ":PORT");
        // Lets go of the socket of the previous round before the next port is opened, so that each
        // form of the address is tested on its own socket.
        CierraSerie();
        UdpCases(host);
    }
}

// A UDP socket of the family on loopback, bound to a port of its own.
int Sender(int family) {
    // Binding gives the socket its own source port from the start, and that port is what tells two
    // senders on the same address apart. The result is -1 when the socket or the bind fails;
    // otherwise the caller must close it.
    int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage a;
    socklen_t len = Loopback(family, 0, &a);
    if (s >= 0 && bind(s, (struct sockaddr *)&a, len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool SendTo(int s, int family, int port, const std::string &d) {
    struct sockaddr_storage to;
    socklen_t len = Loopback(family, port, &to);
    return sendto(s, d.data(), d.size(), 0, (struct sockaddr *)&to, len) == (ssize_t)d.size();
}

// Whole sentences without a line end, so each case adds CR, LF or neither as it needs. A and B
// carry the same time but different positions, so a line glued together from both would equal
// neither of them.
const std::string ggaA =
    "$GPGGA,100820.000,4717.0033,N,00833.0953,E,1,08,0.9,545.4,M,46.9,M,,0000*5F";
const std::string ggaB =
    "$GPGGA,100820.000,4807.0380,N,01131.0000,E,1,07,1.1,512.0,M,46.9,M,,0000*5F";
const std::string ggaNoFix = "$GPGGA,100821.000,,,,,0,00,,,M,,M,,*72";

std::vector<bool> late; // lineaRetrasada of each line handed on
void RecordLate(const char *linea) {
    handed.push_back(linea);
    late.push_back(lineaRetrasada);
}

// The monitor was not reading: the datagrams queued in the socket meanwhile
// are the backlog, those that come after are not; with nothing queued there
// is no backlog at all.
TEST_F(Net, UdpDatagramsQueuedWhileNotReadingAreTheBacklog) {
    int port = FreePort(AF_INET, SOCK_DGRAM);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Open("udp://127.0.0.1:" + std::to_string(port)), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    int sender = Sender(AF_INET);
    ASSERT_GE(sender, 0);
    entregaLinea = RecordLate;
    late.clear();
    AnotaPausa(); // nothing queued yet
    ASSERT_TRUE(SendTo(sender, AF_INET, port, ggaA + "\r\n"));
    Cycle(100);
    ASSERT_TRUE(SendTo(sender, AF_INET, port, ggaA + "\r\n"));
    ASSERT_TRUE(SendTo(sender, AF_INET, port, ggaB + "\r\n" + ggaNoFix.substr(0, 20)));
    AnotaPausa();
    ASSERT_TRUE(SendTo(sender, AF_INET, port, ggaNoFix.substr(20) + "\r\n"));
    Cycle(100); // the datagram after the pause is read in the same drain
    ASSERT_TRUE(SendTo(sender, AF_INET, port, ggaB + "\r\n"));
    Cycle(100);
    EXPECT_EQ(handed, (std::vector<std::string>{ggaA, ggaA, ggaB, ggaNoFix, ggaB}));
    // The line begun in the backlog is of it, wherever it ends.
    EXPECT_EQ(late, (std::vector<bool>{false, true, true, true, false}));
    close(sender);
}

TEST_F(Net, UdpPutsLinesTogetherPerSenderAndADatagramsEndEndsAWholeSentence) {
    ASSERT_EQ(CompruebaSuma(ggaA.c_str(), ggaA.size()), SUMA_BIEN);
    ASSERT_EQ(CompruebaSuma(ggaB.c_str(), ggaB.size()), SUMA_BIEN);
    ASSERT_EQ(CompruebaSuma(ggaNoFix.c_str(), ggaNoFix.size()), SUMA_BIEN);
    int port = FreePort(AF_INET, SOCK_DGRAM);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Open("udp://127.0.0.1:" + std::to_string(port)), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    int senders[2] = {Sender(AF_INET), Sender(AF_INET)};
    ASSERT_GE(senders[0], 0);
    ASSERT_GE(senders[1], 0);
    const int WAIT = -1; // a step that takes what came, then lets time pass
    struct Step {
        int sender; // 0 or 1, or WAIT
        std::string datagram;
        Uint32 ms = 0; // for WAIT
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::vector<std::string> lines;
    } cases[] = {
        {"two senders interleaving halves",
         {{0, ggaA.substr(0, 30)},
          {1, ggaB.substr(0, 41)},
          {0, ggaA.substr(30) + "\r\n"},
          {1, ggaB.substr(41) + "\r\n"}},
         {ggaA, ggaB}},
        {"a lone start is not glued to another sender's sentence",
         {{0, "$GPGGA,"}, {1, ggaNoFix + "\r\n"}, {1, ggaNoFix + "\r\n"}},
         {ggaNoFix, ggaNoFix}},
        {"sentences one per datagram without CR LF",
         {{0, ggaA}, {1, ggaB}, {0, ggaNoFix}},
         {ggaA, ggaB, ggaNoFix}},
        {"a CR without its LF ends a sentence too", {{0, ggaA + "\r"}}, {ggaA}},
        {"... and the line end that follows in the next datagram is no empty line",
         {{0, ggaA}, {0, "\r\n" + ggaB + "\r\n"}, {1, ggaA + "\r"}, {1, "\n"}, {1, ggaB}},
         {ggaA, ggaB, ggaA, ggaB}},
        {"a sender's new sentence drops its unfinished line",
         {{0, ggaA.substr(0, 30)}, {0, ggaB + "\r\n"}},
         {ggaB}},
        {"an unfinished line waits a second for its sender, no longer, and its tail is no line",
         {{0, ggaA.substr(0, 30)}, {WAIT, "", 1001}, {0, ggaA.substr(30) + "\r\n"}},
         {}},
        {"... and is finished within it",
         {{0, ggaA.substr(0, 30)}, {WAIT, "", 900}, {0, ggaA.substr(30) + "\r\n"}},
         {ggaA}},
        {"a wrong checksum at a datagram's end finishes nothing",
         {{0, ggaA.substr(0, ggaA.size() - 2) + "00"}, {0, ggaB}},
         {ggaB}},
    };
    for (const Case &c : cases) {
        handed.clear();
        for (const Step &s : c.steps) {
            if (s.sender == WAIT) {
                EXPECT_EQ(Cycle(0), "") << c.what; // what was sent so far is taken
                fake_now += s.ms;
                continue;
            }
            ASSERT_TRUE(SendTo(senders[s.sender], AF_INET, port, s.datagram)) << c.what;
        }
        EXPECT_EQ(Cycle(100) + Cycle(100), "") << c.what;
        EXPECT_EQ(handed, c.lines) << c.what;
        // Nothing of this case is left to the next.
        Cycle(UDP_PARCIAL_MS + 1);
    }
    close(senders[0]);
    close(senders[1]);
}

// A sender's unfinished line waits UDP_PARCIAL_MS for its rest wherever the
// ticks stand: across their sign bit and their wrap, and not after a leap of
// 25 days (more than half their range).
TEST_F(Net, UdpWaitsForALinesRestAcrossTheWrapAndNotAfterALeap) {
    int port = FreePort(AF_INET, SOCK_DGRAM);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Open("udp://127.0.0.1:" + std::to_string(port)), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    int sender = Sender(AF_INET);
    ASSERT_GE(sender, 0);
    const Uint32 day = 86400000u;
    const struct {
        const char *what;
        Uint32 start; // tick of the first half
        Uint32 wait;  // ms before the rest
        bool whole;
    } cases[] = {
        {"across 2^31 ms, in time", 0x80000000u - 500, UDP_PARCIAL_MS, true},
        {"across 2^31 ms, too late", 0x80000000u - 500, UDP_PARCIAL_MS + 1, false},
        {"across 2^32 ms, in time", 0xFFFFFFFFu - 499, UDP_PARCIAL_MS, true},
        {"across 2^32 ms, too late", 0xFFFFFFFFu - 499, UDP_PARCIAL_MS + 1, false},
        {"a leap of 25 days", 10000, 25 * day, false},
        {"a leap of 25 days onto the sign bit", 0x80000000u - 1000, 25 * day, false},
    };
    for (const auto &c : cases) {
        handed.clear();
        fake_now = c.start;
        ASSERT_TRUE(SendTo(sender, AF_INET, port, ggaA.substr(0, 30))) << c.what;
        EXPECT_EQ(Cycle(0), "") << c.what;
        fake_now += c.wait;
        ASSERT_TRUE(SendTo(sender, AF_INET, port, ggaA.substr(30) + "\r\n")) << c.what;
        EXPECT_EQ(Cycle(0), "") << c.what;
        EXPECT_EQ(handed, c.whole ? std::vector<std::string>{ggaA} : std::vector<std::string>{})
            << c.what;
    }
    close(sender);
}

// One datagram from a socket of its own, a fresh source port each time.
bool SendOnce(int port, const std::string &d) {
    int s = Sender(AF_INET);
    bool sent = s >= 0 && SendTo(s, AF_INET, port, d);
    if (s >= 0) close(s);
    return sent;
}

TEST_F(Net, UdpHoldsASlotOnlyForAnUnfinishedLineAndDropsTheOldestWhole) {
    int port = FreePort(AF_INET, SOCK_DGRAM);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Open("udp://127.0.0.1:" + std::to_string(port)), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    const std::string thirds[3] = {ggaA.substr(0, 25), ggaA.substr(25, 25),
                                   ggaA.substr(50) + "\r\n"};
    struct Case {
        const char *what;
        std::string oneShot; // sent by twice UDP_REMITENTES_MAX senders between the thirds
    } floods[] = {{"two bytes", "ab"}, {"a whole sentence", ggaB + "\r\n"}, {"a line end", "\r\n"}};
    for (const Case &c : floods) {
        handed.clear();
        int honest = Sender(AF_INET);
        ASSERT_GE(honest, 0);
        for (int piece = 0; piece < 3; piece++) {
            ASSERT_TRUE(SendTo(honest, AF_INET, port, thirds[piece])) << c.what;
            for (int i = 0; piece < 2 && i < 2 * UDP_REMITENTES_MAX; i++)
                ASSERT_TRUE(SendOnce(port, c.oneShot)) << c.what;
            Cycle(10);
        }
        Cycle(10);
        EXPECT_EQ(std::count(handed.begin(), handed.end(), ggaA), 1)
            << "one-shot senders of " << c.what;
        for (const std::string &l : handed)
            EXPECT_TRUE(l == ggaA || l == ggaB) << c.what << ": " << l;
        close(honest);
        Cycle(UDP_PARCIAL_MS + 1);
    }

    // More senders splitting their sentences than there are slots, all within
    // one tick: the lines that waited longest are dropped whole, never their
    // tails passed on.
    handed.clear();
    const int extra = 4;
    std::vector<int> senders;
    std::vector<std::string> lines, kept;
    for (int i = 0; i < UDP_REMITENTES_MAX + extra; i++) {
        senders.push_back(Sender(AF_INET));
        ASSERT_GE(senders.back(), 0);
        char body[80];
        snprintf(body, sizeof body, "$GPGGA,1008%02d.000,4717.0033,N,00833.0953,E,1,08,0.9,545.4,M",
                 i);
        lines.push_back(kt::WithSum(body));
        if (i >= extra) kept.push_back(lines.back());
    }
    for (int piece = 0; piece < 3; piece++) {
        for (size_t s = 0; s < senders.size(); s++) {
            const std::string &l = lines[s];
            std::string d = piece == 0   ? l.substr(0, 25)
                            : piece == 1 ? l.substr(25, 25)
                                         : l.substr(50) + "\r\n";
            ASSERT_TRUE(SendTo(senders[s], AF_INET, port, d)) << "sender " << s;
        }
        Cycle(10);
    }
    Cycle(10);
    EXPECT_EQ(handed, kept);
    for (int s : senders)
        close(s);
}

TEST_F(Net, UdpReadsEveryDatagramWaitingAtOnceAndQueuesASecondOfTheFastestSource) {
    if (getuid() != 0) {
        std::string max = kt::ReadFile("/proc/sys/net/core/rmem_max");
        if (atol(max.c_str()) < UDP_COLA_BYTES / 2)
            GTEST_SKIP() << "net.core.rmem_max is " << max << ": a queue of " << UDP_COLA_BYTES
                         << " bytes needs root";
    }
    int port = FreePort(AF_INET, SOCK_DGRAM);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Open("udp://127.0.0.1:" + std::to_string(port)), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    int out = Sender(AF_INET);
    ASSERT_GE(out, 0);
    // A second of datagrams, sent while the monitor reads none of them.
    for (int i = 0; i < UDP_FUENTE_DPS; i++)
        ASSERT_TRUE(SendTo(out, AF_INET, port, ggaA)) << "datagram " << i;
    // One cycle; only bytes it already took may be handed out after it.
    Cycle(100);
    for (int i = 0; i < 20 && QuedanBytes(); i++)
        Cycle(0);
    EXPECT_EQ(handed.size(), (size_t)UDP_FUENTE_DPS);
    close(out);
}

TEST_F(Net, UdpHandsOnOnlySentencesWhateverTheDatagramsHold) {
    int port = FreePort(AF_INET, SOCK_DGRAM);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Open("udp://127.0.0.1:" + std::to_string(port)), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    std::vector<int> senders;
    for (int i = 0; i < UDP_REMITENTES_MAX + 4; i++)
        senders.push_back(Sender(AF_INET));
    // Pieces of real sentences, line ends, NULs and noise, cut anywhere.
    const std::string stock = ggaA + "\r\n" + ggaB + std::string(1, '\0') + " \r" + ggaNoFix +
                              "\n!AIVDM,1,1,,A,13aG?P0P00PD;88MD5MTDww@2D7k,0*46" +
                              std::string(150, 'x') + "$$**\xff";
    unsigned seed = 20261231;
    for (int round = 0; round < 40; round++) {
        for (int i = 0; i < 50; i++) {
            seed = seed * 1103515245u + 12345u;
            size_t from = (seed >> 8) % stock.size();
            size_t len = 1 + (seed >> 20) % 200;
            std::string d = stock.substr(from, len);
            ASSERT_TRUE(SendTo(senders[(seed >> 4) % senders.size()], AF_INET, port, d));
        }
        handed.clear();
        Cycle(100);
        for (const std::string &l : handed) {
            EXPECT_TRUE(!l.empty() && (l[0] == '$' || l[0] == '!'))
                << "round " << round << ": " << l;
            EXPECT_LE(l.size(), (size_t)UDP_PARCIAL_MAX) << "round " << round << ": " << l;
            EXPECT_EQ(l.find_first_of(std::string("\r\n\0", 3)), std::string::npos)
                << "round " << round << ": " << l;
        }
    }
    for (int s : senders)
        close(s);
}

TEST_F(Net, UdpOnEveryLocalAddressHearsIpv6AndIpv4Senders) {
    int port = FreePort(AF_INET6, SOCK_DGRAM);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Open("udp://:" + std::to_string(port)), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    int six = Sender(AF_INET6), four = Sender(AF_INET);
    ASSERT_GE(six, 0) << "no IPv6 on loopback";
    ASSERT_GE(four, 0);
    // The two datagrams go to the same port number over different families. Expecting both
    // sentences from a single open port shows that an empty host covers IPv4 as well as IPv6.
    ASSERT_TRUE(SendTo(six, AF_INET6, port, ggaA + "\r\n"));
    ASSERT_TRUE(SendTo(four, AF_INET, port, ggaB + "\r\n"));
    EXPECT_EQ(Cycle(100) + Cycle(100), "");
    EXPECT_EQ(handed, (std::vector<std::string>{ggaA, ggaB}));
    close(six);
    close(four);
}

// A network namespace of the test's own, entered by this thread until the
// end of the object; loopback up, nothing else.
class OwnNetwork {
  public:
    OwnNetwork() {
        if (getuid() != 0) {
            why_ = "a network namespace of the test's own needs root";
            return;
        }
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("no network namespace: ") + strerror(errno);
            return;
        }
        in_ = true;
        Ip("link set lo up");
    }
    ~OwnNetwork() {
        if (in_) setns(home_, CLONE_NEWNET);
        if (home_ >= 0) close(home_);
    }
    // One `ip` command in the namespace (a child process shares it).
    bool Ip(const std::string &args) {
        if (system(("/usr/sbin/ip " + args + " >/dev/null 2>&1").c_str()) == 0) return true;
        why_ = "ip " + args + " failed";
        return false;
    }
    bool ok() const { return in_ && why_.empty(); }
    const std::string &why() const { return why_; }

  private:
    int home_ = -1;
    bool in_ = false;
    std::string why_;
};

// A datagram to a multicast group, sent out of the interface of `from` (an
// IPv4 address of it, or for IPv6 its name); the system loops it back as
// received there.
bool SendToGroup(const char *group, int port, const char *from, const std::string &d) {
    bool six = strchr(group, ':') != NULL;
    int s = socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage to = {};
    socklen_t len;
    bool ok;
    if (six) {
        auto *a6 = (struct sockaddr_in6 *)&to;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        inet_pton(AF_INET6, group, &a6->sin6_addr);
        len = sizeof *a6;
        unsigned index = if_nametoindex(from);
        ok = setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0;
    } else {
        auto *a4 = (struct sockaddr_in *)&to;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        inet_pton(AF_INET, group, &a4->sin_addr);
        len = sizeof *a4;
        struct in_addr out;
        inet_pton(AF_INET, from, &out);
        ok = setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0;
    }
    ok = ok && sendto(s, d.data(), d.size(), 0, (struct sockaddr *)&to, len) == (ssize_t)d.size();
    close(s);
    return ok;
}

TEST_F(Net, UdpJoinsAMulticastGroupOnTheInterfaceNamedAndSaysWhyAJoinFails) {
    OwnNetwork net;
    if (!net.ok()) GTEST_SKIP() << net.why();
    const int port = 10110; // every port of the namespace is free
    const std::string group = "udp://239.255.42.1:10110";
    // Loopback alone: no route for the group, and nothing heard. Said, and tried again.
    const std::string noDevice =
        "Cannot join the multicast group of " + group + ": No such device\n";
    EXPECT_EQ(Open(group), noDevice);
    EXPECT_EQ(hSerial, PUERTO_INVALIDO);
    EXPECT_EQ(Cycle(PUERTO_REINTENTO_MS), "Error leyendo Bytes 0 \n") << "the same reason once";
    CierraSerie();

    // Two interfaces, each a veth pair's end; the default route on v0.
    for (const char *v : {"0", "1"}) {
        std::string n = std::string("v") + v;
        ASSERT_TRUE(net.Ip("link add " + n + " type veth peer name " + n + "p")) << net.why();
        ASSERT_TRUE(net.Ip("addr add 10.9." + std::string(v) + ".1/24 dev " + n)) << net.why();
        ASSERT_TRUE(net.Ip("-6 addr add fd09:" + std::string(v) + "::1/64 dev " + n + " nodad"))
            << net.why();
        ASSERT_TRUE(net.Ip("link set " + n + " up") && net.Ip("link set " + n + "p up"))
            << net.why();
    }
    ASSERT_TRUE(net.Ip("route add default via 10.9.0.2 dev v0")) << net.why();
    struct Case {
        std::string name;
        std::string console; // at the open
        bool fromV0, fromV1; // heard from each interface
    } cases[] = {
        {group, "", true, false},
        {group + "@v1", "", false, true},
        {group + "@10.9.1.1", "", false, true},
        {"udp://[ff15::42]:10110@v1", "", false, true},
        {group + "@nosuch0", ": No such device\n", false, false},
        {group + "@10.9.7.7", ": Cannot assign requested address\n", false, false},
    };
    for (const Case &c : cases) {
        std::string out = Open(c.name);
        if (!c.console.empty()) {
            EXPECT_EQ(out, "Cannot join the multicast group of " + c.name + c.console) << c.name;
            EXPECT_EQ(hSerial, PUERTO_INVALIDO) << c.name;
            CierraSerie();
            continue;
        }
        EXPECT_EQ(out, "") << c.name;
        ASSERT_NE(hSerial, PUERTO_INVALIDO) << c.name;
        bool six = c.name.find('[') != std::string::npos;
        const char *g = six ? "ff15::42" : "239.255.42.1";
        handed.clear();
        ASSERT_TRUE(SendToGroup(g, port, six ? "v0" : "10.9.0.1", ggaA)) << c.name;
        ASSERT_TRUE(SendToGroup(g, port, six ? "v1" : "10.9.1.1", ggaB)) << c.name;
        size_t want = (c.fromV0 ? 1 : 0) + (c.fromV1 ? 1 : 0);
        EXPECT_TRUE(WaitUntil(
            [&] {
                Cycle(100);
                return handed.size() >= want;
            },
            5))
            << c.name;
        Cycle(100);
        std::vector<std::string> heard;
        if (c.fromV0) heard.push_back(ggaA);
        if (c.fromV1) heard.push_back(ggaB);
        EXPECT_EQ(handed, heard) << c.name;
        CierraSerie();
    }
}

// A UDP socket bound by another user (nobody, when this runs as root) with
// SO_REUSEADDR, as a program that shares its port does; held until the end
// of the object.
class OtherUsersSocket {
  public:
    // Two pipes tie the processes together: result carries the child's bind error to the parent,
    // and hold keeps the child alive, socket open, until the parent closes its end. The
    // constructor returns after the answer or after 10 s, so a caller must check answered() before
    // it trusts error().
    OtherUsersSocket(int family, const char *address, int port) {
        int result[2], hold[2];
        if (pipe(result) != 0 || pipe(hold) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(result[0]);
            // If the child kept its copy of the write end, the pipe would stay open after the
            // parent closed its own, and the child would not notice the end of the object.
            close(hold[1]);
            // The group goes first: once the user is no longer root, setgid would be refused. On
            // failure the child leaves without writing, so answered() stays false and the test
            // does not go on with a socket of the wrong user.
            if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
            int s = socket(family, SOCK_DGRAM, 0);
            int on = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            struct sockaddr_storage a = {};
            socklen_t len;
            if (family == AF_INET6) {
                auto *a6 = (struct sockaddr_in6 *)&a;
                a6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, address, &a6->sin6_addr);
                a6->sin6_port = htons(port);
                len = sizeof *a6;
            } else {
                auto *a4 = (struct sockaddr_in *)&a;
                a4->sin_family = AF_INET;
                inet_pton(AF_INET, address, &a4->sin_addr);
                a4->sin_port = htons(port);
                len = sizeof *a4;
            }
            int error = bind(s, (struct sockaddr *)&a, len) == 0 ? 0 : errno;
            if (write(result[1], &error, sizeof error) != sizeof error) _exit(1);
            char c;
            // Held until the test closes its end, or for a bounded time.
            struct pollfd p = {hold[0], POLLIN, 0};
            poll(&p, 1, 60000);
            (void)!read(hold[0], &c, 1);
            // _exit skips the exit handlers and the flushing of stdio buffers copied by fork,
            // which would otherwise repeat the test's own output.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies without an answer
        // gives end of file at once. The read then returns 0 and answered_ stays false, without
        // sitting out the 10 s.
        close(result[1]);
        close(hold[0]);
        hold_ = hold[1];
        struct pollfd p = {result[0], POLLIN, 0};
        if (poll(&p, 1, 10000) == 1 && read(result[0], &error_, sizeof error_) == sizeof error_)
            answered_ = true;
        close(result[0]);
    }
    // Close, then wait: the closed pipe is what tells the child to leave, and waiting first would
    // stall on a child still holding the port. Once waitpid returns, the child's socket is gone
    // and the port can be bound again.
    ~OtherUsersSocket() {
        if (hold_ >= 0) close(hold_);
        if (pid_ > 0) waitpid(pid_, NULL, 0);
    }
    bool answered() const { return answered_; }
    int error() const { return error_; } // of its bind: 0 when it took the port

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
    int error_ = -1;
    bool answered_ = false;
};

TEST_F(Net, UdpNeverSharesAUnicastPortWithAnotherProgram) {
    struct Case {
        const char *host;  // in the port name
        int family;        // of the other program's socket
        const char *other; // its address
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"}, {"", AF_INET, "0.0.0.0"}, {"", AF_INET6, "::"}};
    for (const Case &c : cases) {
        std::string name_of = std::string("udp://") + c.host + ":";
        {
            // Started after the other program: refused, as against one that does not share.
            // (A port taken on the other family by a test beside this one is tried again.)
            int port = -1;
            std::unique_ptr<OtherUsersSocket> held;
            for (int tries = 0; tries < 20; tries++) {
                port = FreePort(AF_INET6, SOCK_DGRAM);
                ASSERT_GT(port, 0);
                held = std::make_unique<OtherUsersSocket>(c.family, c.other, port);
                if (!held->answered() || held->error() != EADDRINUSE) break;
                held.reset();
            }
            ASSERT_TRUE(held != nullptr);
            OtherUsersSocket &other = *held;
            ASSERT_TRUE(other.answered()) << c.other;
            ASSERT_EQ(other.error(), 0) << c.other << ": " << strerror(other.error());
            std::string n = name_of + std::to_string(port);
            EXPECT_EQ(Open(n), "Cannot listen on " + n + ": Address already in use\n")
                << n << " beside " << c.other;
            EXPECT_EQ(hSerial, PUERTO_INVALIDO) << n;
            CierraSerie();
        }
        {
            // Started before it: the other program cannot take the port.
            // A port free on one family may be another test's on the other
            // (ctest runs them side by side): then another is tried.
            int port = -1;
            std::string n, said;
            for (int tries = 0; tries < 20; tries++) {
                port = FreePort(AF_INET6, SOCK_DGRAM);
                ASSERT_GT(port, 0);
                n = name_of + std::to_string(port);
                said = Open(n);
                if (said != "Cannot listen on " + n + ": Address already in use\n") break;
            }
            EXPECT_EQ(said, "") << n;
            ASSERT_NE(hSerial, PUERTO_INVALIDO) << n;
            OtherUsersSocket other(c.family, c.other, port);
            ASSERT_TRUE(other.answered()) << c.other;
            EXPECT_EQ(other.error(), EADDRINUSE)
                << c.other << " took " << n << ": " << strerror(other.error());
            CierraSerie();
        }
    }
}

TEST_F(Net, UdpSharesABroadcastAddressBothWays) {
    int port = FreePort(AF_INET, SOCK_DGRAM);
    ASSERT_GT(port, 0);
    std::string n = "udp://127.255.255.255:" + std::to_string(port);
    {
        OtherUsersSocket before(AF_INET, "127.255.255.255", port);
        ASSERT_TRUE(before.answered());
        ASSERT_EQ(before.error(), 0) << strerror(before.error());
        EXPECT_EQ(Open(n), "") << n << " beside a program already on it";
        ASSERT_NE(hSerial, PUERTO_INVALIDO);
        // At this point the earlier program, the monitor and this one hold the port together. Both
        // helpers end with the block, so the datagram below is sent with the monitor alone on the
        // port.
        OtherUsersSocket after(AF_INET, "127.255.255.255", port);
        ASSERT_TRUE(after.answered());
        EXPECT_EQ(after.error(), 0) << "a program after the monitor: " << strerror(after.error());
    }
    int out = Sender(AF_INET);
    int on = 1;
    // Without SO_BROADCAST the kernel refuses a send to a broadcast address with EACCES.
    ASSERT_EQ(setsockopt(out, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.255.255.255", &to.sin_addr);
    std::string d = ggaA + "\r\n";
    ASSERT_EQ(sendto(out, d.data(), d.size(), 0, (struct sockaddr *)&to, sizeof to),
              (ssize_t)d.size());
    EXPECT_EQ(Cycle(100) + Cycle(100), "");
    EXPECT_EQ(handed, std::vector<std::string>{ggaA});
    close(out);
}

TEST_F(Net, ARefusedConnectionIsAFailedPortTriedAgainEachSecond) {
    int port = FreePort(AF_INET, SOCK_STREAM);
    ASSERT_GT(port, 0);
    const std::string none = "Error leyendo Bytes 0 \n";
    const std::string refused =
        "Cannot connect to tcp://127.0.0.1:" + std::to_string(port) + ": Connection refused\n";
    double t0 = kt::Now();
    EXPECT_EQ(Open("tcp://127.0.0.1:" + std::to_string(port)), refused);
    EXPECT_LT(kt::Now() - t0, 0.2) << "an attempt holds start-up no longer than a cycle";
    EXPECT_EQ(hSerial, PUERTO_INVALIDO);
    EXPECT_EQ(Cycle(999), none);
    EXPECT_EQ(Cycle(1), none) << "tried again; the same reason is not repeated";

    {
        LineServer server(AF_INET, port, {"$GPGGA,1\r\n", "$GPGGA,2\r\n"}, 20);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(Cycle(1000), "Port " + name + " is back\n");
        ASSERT_NE(hSerial, PUERTO_INVALIDO);
        EXPECT_NE(fcntl(hSerial, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_TRUE(WaitUntil(
            [] {
                Cycle(100);
                return handed.size() >= 2;
            },
            5))
            << "lines from the server";
        EXPECT_EQ(handed[0].compare(0, 7, "$GPGGA,"), 0) << handed[0];
    }
    // The server went: the read that finds the end closes the source.
    std::string seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            seen += Cycle(100);
            return hSerial == PUERTO_INVALIDO;
        },
        5));
    EXPECT_NE(seen.find(none), std::string::npos) << seen;
    EXPECT_EQ(Count(seen, "Connection to " + name + " closed by the peer\n"), 1) << seen;
    EXPECT_EQ(Cycle(1000), refused + none) << "the loss is told once";
    EXPECT_EQ(Cycle(1000), none);
}

// A loopback TCP listener whose accepted connection the test holds and
// can drop without a word to the other end.
class SilentPeer {
  public:
    // No thread is needed: the kernel completes the handshake for a listening socket, so the
    // monitor's connect succeeds before Accept() is called. If a step fails, port() stays at -1.
    SilentPeer() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_storage a;
        socklen_t len = Loopback(AF_INET, 0, &a);
        if (bind(listen_, (struct sockaddr *)&a, len) == 0 && listen(listen_, 4) == 0 &&
            getsockname(listen_, (struct sockaddr *)&a, &len) == 0)
            port_ = ntohs(((struct sockaddr_in *)&a)->sin_port);
    }
    ~SilentPeer() {
        if (peer_ >= 0) close(peer_);
        close(listen_);
    }
    int port() const { return port_; }
    // Takes a waiting connection, if any; true once one is held.
    bool Accept() {
        // A held connection is kept and no second one is taken. After Vanish() the member is -1
        // again, so the same call picks up the monitor's reconnection. With a timeout of 0 it
        // returns at once and suits repeated polling.
        if (peer_ >= 0) return true;
        struct pollfd p = {listen_, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) peer_ = accept4(listen_, NULL, NULL, SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    bool Send(const std::string &s) const {
        return send(peer_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size();
    }
    // Gone as a peer behind a dead link is: closed in repair mode, nothing
    // goes out, no FIN and no RST. False when the system refuses (not root).
    bool Vanish() {
        int on = 1;
        if (setsockopt(peer_, IPPROTO_TCP, 19 /* TCP_REPAIR */, &on, sizeof on) != 0) return false;
        close(peer_);
        // The listener stays open, so the monitor's next attempt on the same port can succeed.
        peer_ = -1;
        return true;
    }

  private:
    int listen_ = -1, peer_ = -1, port_ = -1;
};

TEST_F(Net, APeerGoneWithoutAWordIsFoundAndAQuietOneKept) {
    SilentPeer peer;
    ASSERT_GT(peer.port(), 0);
    std::string n = "tcp://127.0.0.1:" + std::to_string(peer.port());
    std::string out = Open(n);
    ASSERT_NE(hSerial, PUERTO_INVALIDO) << out;
    ASSERT_TRUE(WaitUntil([&] { return peer.Accept(); }, 5));
    ASSERT_TRUE(peer.Send(ggaA + "\r\n"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            out += Cycle(100);
            return !handed.empty();
        },
        5));
    // Quiet, but there: kept past the time a dead one is given.
    double until = kt::Now() + RED_VIVO_MS / 1000.0 + 2;
    while (kt::Now() < until)
        out += Cycle(100);
    EXPECT_EQ(out, "") << "a live peer with nothing to send";
    ASSERT_NE(hSerial, PUERTO_INVALIDO);

    // Without the right to use TCP_REPAIR the test ends as skipped here, but the check above on
    // the quiet live peer has been made by then.
    if (!peer.Vanish()) GTEST_SKIP() << "TCP_REPAIR needs CAP_NET_ADMIN (run as root)";
    double gone = kt::Now();
    EXPECT_TRUE(WaitUntil(
        [&] {
            out += Cycle(100);
            return hSerial == PUERTO_INVALIDO;
        },
        RED_VIVO_MS / 1000.0 + 5))
        << "the dead connection is still held: " << out;
    // A fixed limit beside the one derived from RED_VIVO_MS: raising that constant too far fails
    // here, even though the wait above would grow with it.
    EXPECT_LT(kt::Now() - gone, 15.0);
    // The far end no longer knows the connection, so it answers the next segment it gets with a
    // reset, which is the reason expected here. As out was empty until the peer went, this also
    // proves that the loss is told exactly once.
    EXPECT_EQ(out,
              "Connection to " + n + " lost: Connection reset by peer\nError leyendo Bytes 0 \n");
    // The server is back on its port: the retry a second later finds it.
    EXPECT_EQ(Cycle(1000), "Port " + n + " is back\n");
    EXPECT_TRUE(WaitUntil([&] { return peer.Accept(); }, 5));
}

TEST_F(Net, APeerThatNeverPausesIsDrainedAsASaturatedLineIs) {
    int port = FreePort(AF_INET, SOCK_STREAM);
    ASSERT_GT(port, 0);
    // A single entry with two lines in it, a sentence of 31 bytes with its CR LF and 201 bytes of
    // filler, sent without a pause so that the drain finds more bytes as it reads.
    LineServer server(AF_INET, port,
                      {"$GPGSV,3,1,12,01,40,083,46*7A\r\n" + std::string(200, 'z') + "\n"}, 0);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(Open("tcp://127.0.0.1:" + std::to_string(port)), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    // The worst of ten cycles counts, not the average, since a single long drain is enough to
    // freeze the program's loop.
    double longest = 0;
    for (int i = 0; i < 10; i++) {
        double t0 = kt::Now();
        Cycle(100);
        longest = std::max(longest, kt::Now() - t0);
    }
    EXPECT_LT(longest, 0.4) << "a drain must end while bytes keep coming";
    ASSERT_FALSE(handed.empty());
    // Equality, not a prefix test: neither a piece of the filler nor a sentence with filler
    // attached may come through.
    for (const std::string &l : handed)
        EXPECT_EQ(l, "$GPGSV,3,1,12,01,40,083,46*7A") << "over-long lines are dropped whole";
    // However much input ran on without a line end, the assembler's position must stay under its
    // limit.
    EXPECT_EQ(ContadorI < BINPUT_MAX, true);
}

// A name, not a literal, goes through the look-up thread; each step stays short.
TEST_F(Net, AHostNameIsLookedUpAndEachAddressTriedWithoutHoldingACycle) {
    int port = FreePort(AF_INET, SOCK_STREAM);
    ASSERT_GT(port, 0);
    LineServer server(AF_INET, port, {"$GPGGA,1\r\n"}, 20);
    ASSERT_TRUE(server.ok());
    double t0 = kt::Now();
    std::string out = Open("tcp://localhost:" + std::to_string(port));
    EXPECT_LT(kt::Now() - t0, 0.3);
    for (int i = 0; i < 50 && hSerial == PUERTO_INVALIDO; i++) {
        t0 = kt::Now();
        out += Cycle(100);
        EXPECT_LT(kt::Now() - t0, 0.3) << "cycle " << i;
    }
    ASSERT_NE(hSerial, PUERTO_INVALIDO) << out;
    EXPECT_TRUE(WaitUntil(
        [] {
            Cycle(100);
            return !handed.empty();
        },
        5));
    // Trying several addresses must end in one connection, with no second attempt left open beside
    // it.
    EXPECT_EQ(server.clients(), 1);
}

TEST_F(Net, AnUnusableNameSaysSoOnceAndIsNotTriedAgain) {
    struct Case {
        const char *name, *console;
    } cases[] = {
        {"tcp://host",
         "Cannot use network port tcp://host: no address in it; use gpsd://HOST[:PORT], "
         "tcp://HOST:PORT or udp://[ADDRESS]:PORT; not retried\n"},
        {"udp://127.0.0.1:10110@lo",
         "Cannot use network port udp://127.0.0.1:10110@lo: an interface (@NAME or @ADDRESS) is "
         "given only after a multicast group's address and port; not retried\n"},
        {"tcp://no-such-host.invalid:10110",
         "Cannot look up the host of tcp://no-such-host.invalid:10110: "},
    };
    for (const Case &c : cases) {
        std::string out = Open(c.name);
        // A look-up may take a few cycles; each holds no cycle long.
        for (int i = 0; i < 100 && out.find('\n') == std::string::npos; i++) {
            double t0 = kt::Now();
            out += Cycle(100);
            EXPECT_LT(kt::Now() - t0, 0.4) << c.name;
        }
        EXPECT_EQ(out.compare(0, strlen(c.console), c.console), 0) << c.name << ": " << out;
        EXPECT_EQ(hSerial, PUERTO_INVALIDO) << c.name;
    }
    EXPECT_EQ(Cycle(5000), "Error leyendo Bytes 0 \n");
}

// ---- the program ----

struct RunFolder {
    // Must stay declared before log: members are initialised in the order of declaration, and log
    // is built from this path.
    kt::TempDir dir;
    std::string log = dir / "gpsreg.txt";
    RunFolder() { kt::CopyAssets(dir.path); }
};

TEST(NetProgram, LogsTheFixesOfATcpServerReplayingACapture) {
    std::vector<std::string> lines;
    std::set<std::string> sent;
    if (!ReadCapture("sirfstarv-nmea.log", &lines, &sent))
        GTEST_SKIP() << "no capture at " KESTREL_NMEA_DIR;
    struct Case {
        int family;
        const char *host;
    } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "[::1]"}};
    for (const Case &c : cases) {
        int port = FreePort(c.family, SOCK_STREAM);
        // Recorded as a failure without leaving the test, so that the other family is still tried.
        if (port < 0) {
            ADD_FAILURE() << "no free port on " << c.host;
            continue;
        }
        LineServer server(c.family, port, lines, 5);
        ASSERT_TRUE(server.ok()) << c.host;
        // Declared after the server and before the program, so the folder outlives the program
        // that writes in it.
        RunFolder run;
        std::string name = std::string("tcp://") + c.host + ":" + std::to_string(port);
        kt::Program p(run.dir.path, {name});
        EXPECT_TRUE(WaitUntil([&] { return RecordTimes(run.log).size() >= 2; }, 15)) << name << "\n"
                                                                                     << p.Output();
        // The log is read again only after the program has ended, so the comparison below works on
        // its final content and not on a record half written.
        p.Signal(SIGTERM);
        EXPECT_TRUE(p.Wait(5)) << name;
        std::vector<std::string> times = RecordTimes(run.log);
        // The server repeats the capture, so the same time may be logged more than once; what
        // counts is that each record's time occurs in the capture at all. A time mangled on the
        // way, for example by wrongly joined lines, would be missing from the set.
        for (const std::string &t : times)
            EXPECT_EQ(sent.count(t), 1u) << name << ": record at " << t << " was never sent";
        std::string out = p.Output();
        EXPECT_NE(out.find("Monitorizar GPS " + name + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Error leyendo"), std::string::npos) << name << ": " << out;
    }
}

// The real gpsd on loopback, its device the simulator's pty (or none).
class Gpsd {
  public:
    Gpsd(const std::string &device, int port, const std::string &dir) {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::string p = std::to_string(port), s = dir + "/gpsd.sock";
            // Without a device gpsd waits for one to be added.
            execl(GPSD, GPSD, "-N", "-n", "-b", "-S", p.c_str(), "-F", s.c_str(),
                  device.empty() ? (char *)NULL : device.c_str(), (char *)NULL);
            _exit(127);
        }
    }
    ~Gpsd() { Stop(); }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 250 && waitpid(pid_, NULL, WNOHANG) == 0; i++)
            usleep(20000);
        if (waitpid(pid_, NULL, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, NULL, 0);
        }
        pid_ = -1;
    }
    static constexpr const char *GPSD = "/usr/sbin/gpsd";

  private:
    pid_t pid_ = -1;
};

TEST_F(Net, ATcpSourceThatIsGpsdSaysOnceToAskItAsGpsd) {
    if (access(Gpsd::GPSD, X_OK) != 0)
        GTEST_SKIP() << "gpsd is not installed (tools/install-deps installs it)";
    kt::TempDir dir;
    // Gives gpsd a terminal device to open. The test writes nothing to it, as gpsd's greeting to a
    // new client is enough to tell what it is.
    kt::Pty pty;
    int port = FreePort(AF_INET, SOCK_STREAM);
    ASSERT_GT(port, 0);
    Gpsd gpsd(pty.slave, port, dir.path);
    std::string n = "tcp://127.0.0.1:" + std::to_string(port);
    const std::string hint =
        "Port " + n +
        " is gpsd, which sends nothing until asked: use gpsd://127.0.0.1:" + std::to_string(port) +
        "\n";
    std::string out = Open(n);
    // gpsd listens a moment after it starts; each reconnect greets again.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // While the port is closed, each pass moves the clock a full second so that a retry is
            // due every time; once it is open, ordinary steps are enough to read the greeting.
            out += Cycle(hSerial == PUERTO_INVALIDO ? 1000 : 100);
            return out.find(hint) != std::string::npos;
        },
        15))
        << out;
    // Closing and opening the same name gives a new connection and a new greeting. The hint must
    // still stay away, so the memory of having said it has to outlive the port.
    CierraSerie();
    out = Open(n);
    for (int i = 0; i < 10; i++)
        out += Cycle(100);
    EXPECT_EQ(out.find("is gpsd"), std::string::npos) << "said once a run: " << out;
}

TEST_F(Net, AGpsdWithoutAReceiverSaysSoOnce) {
    if (access(Gpsd::GPSD, X_OK) != 0)
        GTEST_SKIP() << "gpsd is not installed (tools/install-deps installs it)";
    kt::TempDir dir;
    int port = FreePort(AF_INET, SOCK_STREAM);
    ASSERT_GT(port, 0);
    Gpsd gpsd("", port, dir.path);
    std::string n = "gpsd://127.0.0.1:" + std::to_string(port);
    const std::string said = "Port " + n + ": gpsd reports no receiver attached\n";
    std::string out = Open(n);
    EXPECT_TRUE(WaitUntil(
        [&] {
            out += Cycle(hSerial == PUERTO_INVALIDO ? 1000 : 100);
            return out.find(said) != std::string::npos;
        },
        15))
        << out;
    for (int i = 0; i < 10; i++)
        out += Cycle(100);
    EXPECT_EQ(Count(out, said), 1) << out;
}

TEST_F(Net, AGpsdThatSendsOnlyJsonReportsSaysSo) {
    const std::string greeting =
        "{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"3.22\",\"proto_major\":3,"
        "\"proto_minor\":14}\r\n{\"class\":\"DEVICES\",\"devices\":[{\"class\":\"DEVICE\","
        "\"path\":\"/dev/"
        "ttyUSB0\",\"driver\":\"u-blox\",\"activated\":\"2026-12-31T05:00:00.000Z\"}]}"
        "\r\n";
    const std::string tpv = "{\"class\":\"TPV\",\"device\":\"/dev/ttyUSB0\",\"mode\":3,\"time\":"
                            "\"2026-12-31T05:00:01.000Z\",\"lat\":48.1173,\"lon\":11.5167}\r\n";
    const std::string sky = "{\"class\":\"SKY\",\"device\":\"/dev/ttyUSB0\",\"hdop\":0.9}\r\n";
    struct Case {
        const char *what;
        std::vector<std::string> lines; // after the greeting, round again
        bool said;
    } cases[] = {
        {"TPV and SKY only", {tpv, sky}, true},
        {"TPV and SKY beside NMEA", {tpv, sky, ggaA + "\r\n"}, false},
    };
    for (const Case &c : cases) {
        int port = FreePort(AF_INET, SOCK_STREAM);
        ASSERT_GT(port, 0);
        std::vector<std::string> lines = {greeting};
        for (int i = 0; i < 20; i++)
            lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        LineServer server(AF_INET, port, lines, 5);
        ASSERT_TRUE(server.ok());
        std::string n = "gpsd://127.0.0.1:" + std::to_string(port);
        const std::string said =
            "Port " + n + ": gpsd sends no NMEA sentences, only its JSON reports\n";
        std::string out = Open(n);
        double until = kt::Now() + 1.5;
        while (kt::Now() < until)
            out += Cycle(100);
        EXPECT_EQ(Count(out, said), c.said ? 1 : 0) << c.what << ": " << out;
        EXPECT_EQ(out.find("no receiver"), std::string::npos) << c.what << ": " << out;
        CierraSerie();
    }
}

// A name server on loopback that takes every question and answers none.
class MuteNameServer {
  public:
    MuteNameServer() {
        // Port 53 is the resolver's; a loopback address of its own keeps it
        // clear of any name server this machine runs.
        for (int i = 0; i < 50 && address_.empty(); i++) {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl(0x7f000000 | (uint32_t)((getpid() + i * 7919) % 0xfffe + 2));
            if (bind(s, (struct sockaddr *)&a, sizeof a) == 0) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
                address_ = text;
                // Kept open but never read. Questions then vanish in its queue and the resolver
                // has to wait for its timeout, whereas a closed port would be answered with an
                // error at once.
                fd_ = s;
            } else {
                close(s);
            }
        }
    }
    ~MuteNameServer() {
        if (fd_ >= 0) close(fd_);
    }
    const std::string &address() const { return address_; }

  private:
    int fd_ = -1;
    std::string address_;
};

TEST(NetProgram, ALookUpThatNeverAnswersGivesOneReason) {
    if (getuid() != 0) GTEST_SKIP() << "a resolv.conf of the test's own needs root (unshare -m)";
    // A chroot whose / is not a mount point has no propagation to make
    // private: a bind there would show on the machine's own /etc.
    kt::TempDir probe;
    kt::Caught made = kt::RunCaught({"unshare", "-m", "--propagation", "private", "true"},
                                    "/dev/null", probe / "out", probe / "err");
    if (made.status != 0) GTEST_SKIP() << "no mount namespace of its own here: " << made.err;
    MuteNameServer dns;
    ASSERT_FALSE(dns.address().empty()) << "no loopback address free for port 53";
    RunFolder run;
    std::string conf = run.dir / "resolv.conf";
    // glibc gives up after 2 x 3 s, just past the monitor's own 5 s: each
    // attempt may end either way.
    kt::WriteFile(conf, "nameserver " + dns.address() + "\noptions timeout:3 attempts:2\n");
    std::vector<std::string> wrapper = {"/usr/bin/unshare",
                                        "-m",
                                        "--propagation",
                                        "private",
                                        "/bin/sh",
                                        "-c",
                                        "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                        conf};
    std::string n = "tcp://kestrel-mute.test:10110";
    kt::Program p(run.dir.path, {n}, {}, wrapper);
    const std::string reason =
        "Cannot look up the host of " + n + ": Temporary failure in name resolution\n";
    EXPECT_TRUE(p.WaitForOutput(reason, 15)) << p.Output();
    // Without a port the loop's read fails once for each attempt that came
    // to an end, after that attempt's reason, if any: two more attempts, each
    // ended by one or the other, have ended once it failed three times.
    const std::string failed = "Error leyendo Bytes 0 \n";
    EXPECT_TRUE(WaitUntil([&] { return Count(p.Output(), failed) >= 3; }, 40)) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait(5));
    std::string out = p.Output();
    EXPECT_EQ(Count(out, "Cannot look up"), 1) << out;
}

// kestrel-sim with its pty behind a link in the folder, noting each GGA sent.
class Sim {
  public:
    Sim(const std::string &link, const std::string &gga_log) {
        pid_ = fork();
        if (pid_ == 0) {
            // Input and normal output are silenced, but stderr is left alone, so the simulator's
            // error messages still appear in the test's output.
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execl(KESTREL_SIM, KESTREL_SIM, "--link", link.c_str(), "--log-gga", gga_log.c_str(),
                  "--seconds", "100", (char *)NULL);
            _exit(127);
        }
    }
    ~Sim() {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 250 && waitpid(pid_, NULL, WNOHANG) == 0; i++)
            usleep(20000);
        if (waitpid(pid_, NULL, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, NULL, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

// Lines longer than 13 characters are taken as GGA sentences with the time at offset 7; the
// sentence name is not checked, so the file must hold nothing else. The format matches
// RecordTimes(), which lets the two be compared as text.
std::set<std::string> SentTimes(const std::string &gga_log) {
    std::set<std::string> times;
    std::istringstream in(kt::ReadFile(gga_log));
    for (std::string l; std::getline(in, l);)
        if (l.size() > 13)
            times.insert(l.substr(7, 2) + ":" + l.substr(9, 2) + ":" + l.substr(11, 2));
    return times;
}

TEST(NetProgram, ReadsTheSimulatorThroughGpsdAndResumesWhenGpsdIsBack) {
    if (access(Gpsd::GPSD, X_OK) != 0)
        GTEST_SKIP() << "gpsd is not installed (tools/install-deps installs it)";
    RunFolder run;
    std::string link = run.dir / "gps", gga = run.dir / "sent.txt";
    Sim sim(link, gga);
    ASSERT_TRUE(WaitUntil([&] { return access(link.c_str(), F_OK) == 0; }, 10))
        << "the simulator's link";
    int port = FreePort(AF_INET, SOCK_STREAM);
    ASSERT_GT(port, 0);
    auto gpsd = std::make_unique<Gpsd>(link, port, run.dir.path);
    // gpsd listens a moment after it starts; the monitor's retry covers that.
    std::string name = "gpsd://127.0.0.1:" + std::to_string(port);
    kt::Program p(run.dir.path, {name});
    EXPECT_TRUE(WaitUntil([&] { return RecordTimes(run.log).size() >= 2; }, 20)) << p.Output();

    gpsd->Stop();
    std::string refused = "Cannot connect to " + name + ": Connection refused\n";
    EXPECT_TRUE(p.WaitForOutput(refused, 10)) << p.Output();
    size_t before = RecordTimes(run.log).size();
    gpsd = std::make_unique<Gpsd>(link, port, run.dir.path);
    EXPECT_TRUE(p.WaitForOutput("Port " + name + " is back\n", 10)) << p.Output();
    EXPECT_TRUE(WaitUntil([&] { return RecordTimes(run.log).size() >= before + 1; }, 15))
        << "records resume";
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait(5));
    gpsd->Stop();

    std::set<std::string> sent = SentTimes(gga);
    std::vector<std::string> times = RecordTimes(run.log);
    for (const std::string &t : times)
        EXPECT_EQ(sent.count(t), 1u) << "record at " << t << " was never sent";
    std::string out = p.Output();
    EXPECT_EQ(Count(out, "Connection to " + name + " closed by the peer\n"), 1) << out;
    size_t at = out.find(refused);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.find(refused, at + 1), std::string::npos)
        << "one reason line per failure, not per retry";
}

} // namespace
