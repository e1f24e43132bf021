// The line speed: KESTREL_BAUD read back from the pty's master, the
// sentence-shape check, and the hunt against a receiver that only makes
// sense at 4800.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "baudios.h"
#include "log.h"
#include "nmea.h"
#include "reparto.h"
#include "serial.h"
#include "support.h"

namespace {

using kt::Count;
using kt::WaitUntil;

int Records(const std::string &log) {
    int n = 0;
    std::istringstream in(kt::ReadFile(log));
    for (std::string l; std::getline(in, l);)
        if (l.size() > 10 && l[2] == ':' && l[5] == ':' && l.compare(8, 2, "  ") == 0) n++;
    return n;
}

speed_t MasterSpeed(const kt::Pty &pty) {
    struct termios t;
    if (tcgetattr(pty.master, &t) != 0) return (speed_t)-1;
    return cfgetispeed(&t);
}

struct RunFolder {
    kt::TempDir dir;
    std::string log = dir / "gpsreg.txt";
    RunFolder() { kt::CopyAssets(dir.path); }
};

TEST(SentenceShape, TellsSentencesFromWhatAWrongSpeedDelivers) {
    struct Case {
        const char *line;
        bool shaped;
    } cases[] = {
        {"$GPGGA,123519,4807.038,N", true},
        {"!AIVDM,1,1,,A,13u", true},
        {"$PUBX,00,1", true},             // a proprietary address of four
        {"$GPGGA,bad checksum*00", true}, // the checksum is not asked
        {"$GPS,x", true},
        {"$GP,x", false},      // two letters
        {"$GPGSVXY,1", false}, // seven
        {"$gpgga,1", false},
        {"$GPGGA", false}, // no comma
        {"GPGGA,1", false},
        {"", false},
        {"$GPGGA,\x01\x02", false},
        {"$GPGGA,\xe0\xfc", false},
        {"{\"class\":\"VERSION\"}", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FormaDeSentencia(c.line), c.shaped) << "line \"" << c.line << "\"";
}

// Before NMEA 0183 2.3 the checksum was optional, and some receivers still
// leave it out: such a sentence is right when it is a common type with its
// fields; a checksum, when there is one, has to match.
TEST(SentenceShape, ARightSentenceHasItsChecksumOrWithoutOneTheFieldsOfItsType) {
    struct Case {
        std::string line;
        bool right;
    } cases[] = {
        {kt::WithSum("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), true},
        {kt::WithSum("$PUBX,00,1"), true}, // any type with its checksum
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*00", false},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", true},
        {"$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", true},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,", false},   // 13 fields
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,,", false}, // 15
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", true},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W,A", true},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394", false},
        {"$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1", true},
        {"$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45", true},
        {"$GPGSV,2,2,05,01,40,083,46", true},
        {"$GPGSV,2,2,05,01,40,083", false}, // a satellite cut short
        {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K", true},
        {"$GPGLL,4916.45,N,12311.12,W,225444,A", true},
        {"$GPZDA,201530.00,04,07,2002,00,00", true},
        {"$GPTXT,01,01,02,ANTENNA OK", false}, // no checksum, and no type of the list
        {"$PGRME,15.0,M,45.0,M,25.0,M", false},
        {"!AIVDM,1,1,,A,13u?etPv2;0n:dDPwUM1U1Cb069D,0", false},
        {"$GPGGA", false},
        {"$GPS,", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SentenciaBuena(c.line.c_str()), c.right) << "line \"" << c.line << "\"";
}

TEST(LineSpeed, KestrelBaudSetsThePortAndAnythingElseEndsTheProgram) {
    struct Case {
        const char *env; // nullptr: unset
        speed_t speed;
    } good[] = {{nullptr, B38400},
                {"KESTREL_BAUD=", B38400},
                {"KESTREL_BAUD=9600", B9600},
                {"KESTREL_BAUD=4800", B4800},
                {"KESTREL_BAUD=230400", B230400},
                {"KESTREL_BAUD=auto", B38400}};
    for (const Case &c : good) {
        kt::Pty pty;
        RunFolder run;
        std::vector<std::string> env;
        if (c.env) env.push_back(c.env);
        kt::Program p(run.dir.path, {pty.slave}, env);
        const char *what = c.env ? c.env : "unset";
        EXPECT_TRUE(p.WaitForOutput("MODO WINDOWS\n", 10)) << what << ": " << p.Output();
        EXPECT_EQ(MasterSpeed(pty), c.speed) << what;
        p.Signal(SIGTERM);
        EXPECT_TRUE(p.Wait(5)) << what;
        EXPECT_EQ(p.Output().find("KESTREL_BAUD"), std::string::npos) << what << ": " << p.Output();
    }
    {
        // A network source has no line speed, but a value that names none
        // ends the program as it does for a serial port.
        RunFolder run;
        kt::Program p(run.dir.path, {"tcp://127.0.0.1:1"}, {"KESTREL_BAUD=9601"});
        ASSERT_TRUE(p.Wait(10)) << p.Output();
        EXPECT_EQ(p.ExitCode(), 1) << p.Output();
        EXPECT_EQ(Count(p.Output(), "KESTREL_BAUD takes 4800, 9600, 19200, 38400, 57600, 115200, "
                                    "230400 or auto\n"),
                  1)
            << p.Output();
    }
    const char *bad[] = {"KESTREL_BAUD=9601", "KESTREL_BAUD=AUTO", "KESTREL_BAUD= 9600",
                         "KESTREL_BAUD=38400x", "KESTREL_BAUD=300"};
    for (const char *env : bad) {
        kt::Pty pty;
        RunFolder run;
        kt::Program p(run.dir.path, {pty.slave}, {env});
        ASSERT_TRUE(p.Wait(10)) << env;
        EXPECT_EQ(p.ExitCode(), 1) << env;
        std::string out = p.Output();
        EXPECT_EQ(
            Count(out,
                  "KESTREL_BAUD takes 4800, 9600, 19200, 38400, 57600, 115200, 230400 or auto\n"),
            1)
            << env << ": " << out;
        EXPECT_EQ(out.find("MODO WINDOWS"), std::string::npos) << env << ": the window opened";
    }
}

// A network source: a speed is said once to be of no use, anything else
// that names no speed is refused as for a serial port.
TEST(LineSpeed, ANetworkSourceSaysItHasNoLineSpeed) {
    struct Case {
        const char *port;
        const char *value; // nullptr: unset
        bool starts;
        std::string console;
    } cases[] = {
        {"tcp://127.0.0.1:1", "9600", true,
         "KESTREL_BAUD=9600 is left unused: tcp://127.0.0.1:1 is a network source, which has no "
         "line speed\n"},
        {"udp://:10110", "auto", true,
         "KESTREL_BAUD=auto is left unused: udp://:10110 is a network source, which has no line "
         "speed\n"},
        {"gpsd://localhost", "banana", false,
         "KESTREL_BAUD takes 4800, 9600, 19200, 38400, 57600, 115200, 230400 or auto\n"},
        {"gpsd://localhost", "", true, ""},
        {"gpsd://localhost", nullptr, true, ""},
    };
    for (const Case &c : cases) {
        MODEMDEVICE = c.port;
        if (c.value)
            setenv("KESTREL_BAUD", c.value, 1);
        else
            unsetenv("KESTREL_BAUD");
        kt::Console console;
        bool starts = IniBaudios();
        std::string said = console.Text();
        const char *what = c.value ? c.value : "unset";
        EXPECT_EQ(starts, c.starts) << c.port << " with " << what;
        EXPECT_EQ(said, c.console) << c.port << " with " << what;
    }
    unsetenv("KESTREL_BAUD");
    ReiniciaSerie();
}

Uint32 fake_now = 0;
Uint32 FakeTicks() {
    return fake_now;
}
void Ignore(const char *linea) {
    NotaLinea(linea);
}

// The hunt in process, on an injected clock from tick start: what moves it
// and what does not; its first move alone unless whole.
void Hunt(Uint32 start, bool whole) {
    kt::Pty pty;
    setenv("KESTREL_BAUD", "auto", 1);
    ASSERT_TRUE(IniBaudios());
    unsetenv("KESTREL_BAUD");
    fake_now = start;
    RelojTicks = FakeTicks;
    entregaLinea = Ignore;
    std::string name = pty.slave;
    MODEMDEVICE = name.c_str();
    {
        kt::Console quiet;
        Inirs232();
    }
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    auto cycles = [&](int n, const std::string &bytes, Uint32 step = 100) {
        kt::Console console;
        for (int i = 0; i < n; i++) {
            if (!bytes.empty()) pty.Write(bytes);
            fake_now += step;
            DrenaSerie();
        }
        return console.Text();
    };
    const std::string garbage = "\x9c\xe3\xfe\x80\n";
    const std::string gga =
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59\r\n";

    EXPECT_EQ(cycles(10, "", 1000), "");
    EXPECT_EQ(MasterSpeed(pty), B38400) << "ten seconds of silence";
    EXPECT_EQ(cycles(15, garbage), "");
    EXPECT_EQ(MasterSpeed(pty), B38400) << "1.5 s of garbage";
    EXPECT_EQ(BaudiosEsperaMs(), 600) << "the 2 s run out, not the burst's end";
    fake_now += 2160000000u; // 25 days on, more than half the ticks' range
    EXPECT_EQ(BaudiosEsperaMs(), 0) << "a burst and a run 25 days old";
    fake_now -= 2160000000u;
    EXPECT_EQ(cycles(6, garbage), "");
    EXPECT_EQ(MasterSpeed(pty), B57600) << "2 s of garbage";
    if (whole) {
        cycles(1, garbage); // bytes of the old speed still in the driver
        EXPECT_EQ(cycles(10, "", 1000), "");
        EXPECT_EQ(MasterSpeed(pty), B57600) << "garbage, then silence";
        EXPECT_EQ(BaudiosEsperaMs(), -1) << "in a silence only bytes move the hunt";
        EXPECT_EQ(cycles(3, gga), "Port " + name + ": receiver found at 57600 baud\n");
        EXPECT_EQ(cycles(20, garbage + gga, 500), "") << "sentences among garbage: staying";
        EXPECT_EQ(cycles(30, garbage), "");
        EXPECT_EQ(MasterSpeed(pty), B57600) << "3 s without a sentence, once found";
        EXPECT_EQ(cycles(25, garbage), "");
        EXPECT_EQ(MasterSpeed(pty), B115200) << "5.5 s without: hunting again";
        EXPECT_EQ(cycles(21, garbage), "");
        EXPECT_EQ(MasterSpeed(pty), B230400);
        EXPECT_EQ(cycles(21, garbage), "");
        EXPECT_EQ(MasterSpeed(pty), B4800) << "round from the top of the list";
    }
    ReiniciaSerie(); // the port's name was this test's
    RelojTicks = SDL_GetTicks;
    entregaLinea = ReparteLinea;
    ASSERT_TRUE(IniBaudios());
}

// The same wherever the ticks stand: the first runs of garbage and the
// first move measured across their sign bit and across their wrap.
TEST(LineSpeed, TheHuntMovesOnlyOnBytesWithoutSentences) {
    const struct {
        const char *what;
        Uint32 start;
        bool whole;
    } starts[] = {
        {"from tick 100000", 100000, true},
        {"across 2^31 ms", 0x80000000u - 12000, false},
        {"across 2^32 ms", 0xFFFFFFFFu - 11999, false},
    };
    for (const auto &s : starts) {
        SCOPED_TRACE(s.what);
        Hunt(s.start, s.whole);
    }
}

// "$" + body + "*" + its checksum + CR LF.
std::string Sentence(const std::string &body) {
    unsigned char sum = 0;
    for (char c : body)
        sum ^= (unsigned char)c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// A receiver at 4800: its sentences only while the line is set to 4800, and
// otherwise the bytes a wrong speed makes of them. Records what the monitor
// writes towards it.
class Receiver4800 {
  public:
    explicit Receiver4800(const kt::Pty &pty) : pty_(pty) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Receiver4800() { Stop(); }
    // What the monitor wrote towards the receiver; stops the receiver.
    std::string written() {
        Stop();
        return written_;
    }

  private:
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void Run() {
        std::mt19937 rng(4800);
        double end = kt::Now() + 60; // a bound, whatever the test does
        for (int t = 0; !stop_ && kt::Now() < end; t++) {
            struct termios tio;
            bool right = tcgetattr(pty_.master, &tio) == 0 && cfgetispeed(&tio) == B4800;
            std::string bytes;
            if (right) {
                char s[128];
                snprintf(s, sizeof s,
                         "GPGGA,%02d%02d%02d.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,"
                         ",0000",
                         10, t / 600 % 60, t / 10 % 60);
                bytes = Sentence(s);
            } else {
                for (int i = 0; i < 60; i++)
                    bytes += (char)(0x80 | (rng() & 0x7f));
                bytes += "\xfe\n";
            }
            pty_.Write(bytes);
            char back[256];
            struct pollfd p = {pty_.master, POLLIN, 0};
            while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                ssize_t n = read(pty_.master, back, sizeof back);
                if (n <= 0) break;
                written_.append(back, n);
            }
            usleep(100000);
        }
    }
    const kt::Pty &pty_;
    std::atomic<bool> stop_{false};
    std::string written_; // read only after the thread ends
    std::thread thread_;
};

TEST(LineSpeed, AutoFindsA4800ReceiverAndLogsItsFixes) {
    kt::Pty pty;
    RunFolder run;
    auto rx = std::make_unique<Receiver4800>(pty);
    kt::Program p(run.dir.path, {pty.slave}, {"KESTREL_BAUD=auto"});
    EXPECT_TRUE(WaitUntil([&] { return Records(run.log) >= 1; }, 30)) << p.Output();
    // The first sentence may be logged; the second in a row finds the speed.
    EXPECT_TRUE(p.WaitForOutput("found at", 5)) << p.Output();
    EXPECT_EQ(MasterSpeed(pty), B4800);
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait(5));
    std::string out = p.Output();
    std::string written = rx->written();
    rx.reset();
    EXPECT_EQ(written, "") << "the hunt wrote to the receiver";
    EXPECT_EQ(Count(out, "Port " + pty.slave + ": receiver found at 4800 baud\n"), 1) << out;
    EXPECT_EQ(out.find("found at 38400"), std::string::npos) << out;
    EXPECT_EQ(out.find("KESTREL_BAUD=auto"), std::string::npos) << "no hint while hunting: " << out;
}

// The hint at a fixed speed, once however long the garbage goes on: in
// process on the injected clock, span after span and a silence between, then
// said by the program itself.
TEST(LineSpeed, AFixedSpeedThatGetsOnlyGarbageSaysSoOnce) {
    {
        kt::Pty pty;
        unsetenv("KESTREL_BAUD");
        ASSERT_TRUE(IniBaudios());
        fake_now = 100000;
        RelojTicks = FakeTicks;
        entregaLinea = Ignore;
        std::string name = pty.slave;
        MODEMDEVICE = name.c_str();
        {
            kt::Console quiet;
            Inirs232();
        }
        ASSERT_NE(hSerial, PUERTO_INVALIDO);
        auto cycles = [&](int n, const std::string &bytes, Uint32 step) {
            kt::Console console;
            for (int i = 0; i < n; i++) {
                if (!bytes.empty()) pty.Write(bytes);
                fake_now += step;
                DrenaSerie();
            }
            return console.Text();
        };
        const std::string garbage = "\x9c\xe3\xfe\x80\n";
        const std::string hint =
            "Port " + name +
            " gives bytes but no NMEA sentences at 38400 baud; if the receiver "
            "uses another speed, try KESTREL_BAUD=auto\n";
        // A drain each 500 ms: bytes in every one, no silence within a span.
        const int span = (int)(PISTA_MS / 500);
        EXPECT_EQ(cycles(span + 2, garbage, 500), hint) << "the first span of garbage";
        EXPECT_EQ(cycles(3 * span, garbage, 500), "") << "three more spans";
        EXPECT_EQ(cycles(3, "", 1000), "") << "a silence";
        EXPECT_EQ(cycles(2 * span, garbage, 500), "") << "two spans after the silence";
        EXPECT_EQ(MasterSpeed(pty), B38400) << "a fixed speed never moves";
        ReiniciaSerie(); // the port's name was this test's
        RelojTicks = SDL_GetTicks;
        entregaLinea = ReparteLinea;
    }
    kt::Pty pty;
    RunFolder run;
    Receiver4800 rx(pty);
    kt::Program p(run.dir.path, {pty.slave});
    const std::string hint =
        "Port " + pty.slave +
        " gives bytes but no NMEA sentences at 38400 baud; if the receiver uses another speed, try "
        "KESTREL_BAUD=auto\n";
    EXPECT_TRUE(p.WaitForOutput(hint, 15)) << p.Output();
    EXPECT_EQ(MasterSpeed(pty), B38400) << "a fixed speed never moves";
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait(5));
    EXPECT_EQ(Count(p.Output(), hint), 1) << p.Output();
}

// ---- the hunt against simulated receivers, on the fake clock ----

const int KIND_NMEA = 0;        // GGA, RMC, GSA, checksums right
const int KIND_SHAPED = 1;      // ... and at a wrong speed also sentence-shaped lines
const int KIND_UBX = 2;         // binary frames only
const int KIND_UBX_BETWEEN = 3; // GGA, RMC and GSA, a UBX frame ahead of each
const int KIND_UBX_SPARSE = 4;  // a UBX frame each epoch, GGA and RMC behind it every sixth
const int KIND_BARE = 5;        // GGA, RMC and GSA without checksums
const int KIND_WRONG_SUM = 6;   // GGA, RMC and GSA, their checksums wrong
const int KIND_SIRF_SPARSE = 7; // as KIND_UBX_SPARSE, with SiRF binary frames

struct HuntCase {
    const char *what;
    const char *baud; // KESTREL_BAUD
    int speed;        // the receiver's
    Uint32 period_ms; // one epoch this often
    int kind;
    Uint32 seconds; // how long the run is
};

struct HuntResult {
    std::string console;
    int fixes = 0;     // GGA sentences handed on whole, as sent
    int moves = 0;     // speed changes of the line
    speed_t last = B0; // the line's speed at the end
};

std::vector<std::string> handed_ggas;
void NoteGga(const char *linea) {
    NotaLinea(linea);
    if (strncmp(linea, "$GPGGA,", 7) == 0) handed_ggas.push_back(linea);
}

// A u-blox position frame (NAV-PVT, 92 bytes) as a receiver set to both
// protocols sends it between its sentences: mostly zeros and small numbers,
// so now and then a byte that reads as a line feed, '$' or '!'.
std::string NavPvt(std::mt19937 &rng) {
    std::string payload(92, '\0');
    for (char &b : payload)
        if (rng() % 2) b = (char)(rng() & 0xff);
    return kt::UbxFrame(0x01, 0x07, payload);
}

// SiRF binary's Measured Navigation Data (41 bytes), as NavPvt.
std::string MeasuredNavigation(std::mt19937 &rng) {
    std::string payload(41, '\0');
    payload[0] = 0x02;
    for (size_t i = 1; i < payload.size(); i++)
        if (rng() % 2) payload[i] = (char)(rng() & 0xff);
    return kt::SirfFrame(payload);
}

// The receiver of the case on a pty, read by the real drain in process. An
// epoch goes out over the time its bytes take at the receiver's speed, in
// the cycles' 100 ms slices. At any other line speed it is what a UART at
// the wrong speed makes of it: as many bytes, 8-bit garbage with a line feed
// now and then; with KIND_SHAPED also, every 4 s, a line of sentence shape
// and a GGA whose checksum is wrong.
HuntResult Hunt(const HuntCase &c) {
    const Uint32 STEP = 100;
    HuntResult r;
    kt::Pty pty;
    setenv("KESTREL_BAUD", c.baud, 1);
    fake_now = 1000;
    RelojTicks = FakeTicks;
    bool ok = IniBaudios();
    unsetenv("KESTREL_BAUD");
    EXPECT_TRUE(ok) << c.what;
    entregaLinea = NoteGga;
    handed_ggas.clear();
    std::string name = pty.slave;
    MODEMDEVICE = name.c_str();
    std::mt19937 rng(c.speed);
    std::vector<std::string> sent;
    std::string pending;
    Uint32 next_epoch = fake_now + 3000, next_junk = fake_now + 4000;
    speed_t at = B0;
    {
        kt::Console console;
        Inirs232();
        EXPECT_NE(hSerial, PUERTO_INVALIDO) << c.what;
        at = MasterSpeed(pty);
        for (int epoch = 0; fake_now < 1000 + c.seconds * 1000; fake_now += STEP) {
            if (fake_now >= next_epoch) {
                next_epoch += c.period_ms;
                if (c.kind == KIND_UBX) {
                    for (int f = 0; f < 3; f++) {
                        pending += "\xb5\x62\x01\x07";
                        for (int i = 0; i < 96; i++)
                            pending += (char)(rng() & 0xff);
                    }
                } else {
                    char body[128];
                    int t = epoch * (int)(c.period_ms / 1000);
                    snprintf(body, sizeof body,
                             "GPGGA,%02d%02d%02d.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,"
                             "46.9,M,,0000",
                             10 + t / 3600 % 14, t / 60 % 60, t % 60);
                    std::vector<std::string> epoch_sentences = {
                        body, "GPRMC,100000.000,A,4807.0380,N,01131.0000,E,0.0,0.0,241226,,,A",
                        "GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1"};
                    bool sparse = c.kind == KIND_UBX_SPARSE || c.kind == KIND_SIRF_SPARSE;
                    if (sparse) epoch_sentences.pop_back();
                    if (sparse && epoch % 6 != 0) epoch_sentences.clear();
                    if (c.kind == KIND_UBX_SPARSE) pending += NavPvt(rng);
                    if (c.kind == KIND_SIRF_SPARSE) pending += MeasuredNavigation(rng);
                    for (const std::string &b : epoch_sentences) {
                        std::string line = Sentence(b);
                        if (c.kind == KIND_BARE) line = "$" + b + "\r\n";
                        char &digit = line[line.size() - 3];
                        if (c.kind == KIND_WRONG_SUM) digit = digit == '0' ? '1' : '0';
                        if (c.kind == KIND_UBX_BETWEEN) pending += NavPvt(rng);
                        if (b == body) sent.push_back(line.substr(0, line.size() - 2));
                        pending += line;
                    }
                }
                epoch++;
            }
            bool right = MasterSpeed(pty) == VelocidadTermios(c.speed);
            size_t n = std::min(pending.size(), (size_t)c.speed / 10 * STEP / 1000);
            std::string slice = pending.substr(0, n);
            pending.erase(0, n);
            if (!right && !slice.empty()) {
                for (char &b : slice)
                    b = (rng() % 60 == 0) ? '\n' : (char)(0x80 | (rng() & 0x7f));
                if (c.kind == KIND_SHAPED && fake_now >= next_junk) {
                    next_junk += 4000;
                    slice += "$Q3X,~~~\r\n$GPGGA,100000.000,4807.0380,N,01131.0000,E,1,08,0.9,"
                             "545.4,M,46.9,M,,0000*00\r\n";
                }
            }
            // A cycle without bytes drains nothing: the drain's own wait is
            // spared, and the hunt sees the silence as it would.
            if (slice.empty()) {
                VigilaBaudios(0);
            } else {
                pty.Write(slice);
                DrenaSerie();
            }
            speed_t now = MasterSpeed(pty);
            if (now != at) r.moves++;
            at = now;
        }
        r.console = console.Text();
    }
    r.last = at;
    for (const std::string &g : handed_ggas)
        if (std::find(sent.begin(), sent.end(), g) != sent.end()) r.fixes++;
    // The port's name was this call's: the next call's IniBaudios reads it.
    ReiniciaSerie();
    RelojTicks = SDL_GetTicks;
    entregaLinea = ReparteLinea;
    IniBaudios();
    return r;
}

// Found once, at the receiver's speed, without the wrong-speed hint, and kept
// once found: at least fixes of the rest of the run are taken.
static void ExpectFoundOnce(const HuntCase &c, const HuntResult &r, int fixes) {
    std::string found = ": receiver found at " + std::to_string(c.speed) + " baud\n";
    EXPECT_EQ(Count(r.console, "found at"), 1) << c.what << ": " << r.console;
    EXPECT_EQ(Count(r.console, found), 1) << c.what << ": " << r.console;
    EXPECT_EQ(r.last, VelocidadTermios(c.speed)) << c.what;
    EXPECT_EQ(r.console.find("gives bytes"), std::string::npos) << c.what << ": " << r.console;
    EXPECT_GE(r.fixes, fixes) << c.what;
}

TEST(LineSpeed, TheHuntKeepsASlowReceiverAndFindsOnlyRightSentences) {
    HuntCase cases[] = {
        {"auto, 4800 at one epoch per 10 s", "auto", 4800, 10000, KIND_NMEA, 200},
        {"auto, 4800 at 1 Hz, shape-valid lines at the wrong speeds", "auto", 4800, 1000,
         KIND_SHAPED, 60},
        {"auto, 230400 at 1 Hz", "auto", 230400, 1000, KIND_NMEA, 40},
        {"auto, 230400 at one epoch per 10 s", "auto", 230400, 10000, KIND_NMEA, 120},
    };
    for (const HuntCase &c : cases)
        ExpectFoundOnce(c, Hunt(c), (int)(c.seconds * 1000 / c.period_ms / 4));
}

TEST(LineSpeed, AFixedSpeedHintsOnlyAtAWrongSpeedHoweverSlowTheReceiver) {
    HuntCase right = {"4800 at one epoch per 10 s", "4800", 4800, 10000, KIND_NMEA, 120};
    HuntResult r = Hunt(right);
    EXPECT_EQ(r.console, "") << right.what;
    EXPECT_GE(r.fixes, 11) << right.what;
    HuntCase wrong = {
        "38400, the receiver at 4800, one epoch per 10 s", "38400", 4800, 10000, KIND_NMEA, 60};
    r = Hunt(wrong);
    EXPECT_EQ(Count(r.console, " gives bytes but no NMEA sentences at 38400 baud; "), 1)
        << wrong.what << ": " << r.console;
    EXPECT_EQ(r.moves, 0) << wrong.what;
}

// What a receiver sends besides its sentences, or leaves out of them, must
// not hide them from the hunt, nor bring the wrong-speed hint.
TEST(LineSpeed, SentencesBehindBinaryFramesOrWithoutChecksumsAreFound) {
    HuntCase cases[] = {
        {"auto, 9600, a UBX frame ahead of each sentence", "auto", 9600, 1000, KIND_UBX_BETWEEN,
         40},
        {"auto, 115200, a UBX frame ahead of each sentence", "auto", 115200, 1000, KIND_UBX_BETWEEN,
         30},
        {"auto, 9600, UBX each second, GGA and RMC every sixth", "auto", 9600, 1000,
         KIND_UBX_SPARSE, 90},
        {"auto, 38400 without checksums", "auto", 38400, 1000, KIND_BARE, 20},
        {"auto, 4800 without checksums", "auto", 4800, 1000, KIND_BARE, 40},
    };
    for (const HuntCase &c : cases) {
        int ggas = (int)(c.seconds * 1000 / c.period_ms) / (c.kind == KIND_UBX_SPARSE ? 6 : 1);
        ExpectFoundOnce(c, Hunt(c), ggas / 4);
    }
    HuntCase fixed[] = {
        {"38400 without checksums", "38400", 38400, 1000, KIND_BARE, 20},
        {"9600, a UBX frame ahead of each sentence", "9600", 9600, 1000, KIND_UBX_BETWEEN, 20},
        {"9600, UBX each second, GGA and RMC every sixth", "9600", 9600, 1000, KIND_UBX_SPARSE, 40},
        {"4800, SiRF each second, GGA and RMC every sixth", "4800", 4800, 1000, KIND_SIRF_SPARSE,
         40},
    };
    for (const HuntCase &c : fixed) {
        HuntResult r = Hunt(c);
        EXPECT_EQ(r.console, "") << c.what;
        bool sparse = c.kind == KIND_UBX_SPARSE || c.kind == KIND_SIRF_SPARSE;
        int ggas = (int)(c.seconds * 1000 / c.period_ms) / (sparse ? 6 : 1);
        EXPECT_GE(r.fixes, ggas * 3 / 4) << c.what;
    }
}

// A checksum that does not match is no sentence, however the rest looks.
TEST(LineSpeed, SentencesWithWrongChecksumsNeverFindASpeed) {
    HuntCase hunt = {"auto, 38400, checksums wrong", "auto", 38400, 1000, KIND_WRONG_SUM, 40};
    HuntResult r = Hunt(hunt);
    EXPECT_EQ(r.console.find("found at"), std::string::npos) << hunt.what << ": " << r.console;
    EXPECT_GT(r.moves, CAZA_PASOS) << hunt.what;
    HuntCase fixed = {"38400, checksums wrong", "38400", 38400, 1000, KIND_WRONG_SUM, 20};
    r = Hunt(fixed);
    EXPECT_EQ(Count(r.console, " gives bytes but no NMEA sentences at 38400 baud; "), 1)
        << fixed.what << ": " << r.console;
}

TEST(LineSpeed, AReceiverWithoutSentencesAtAnySpeedIsToldOfOnceAndHuntedOn) {
    HuntCase c = {"UBX only at 9600", "auto", 9600, 1000, KIND_UBX, 60};
    HuntResult r = Hunt(c);
    std::string round = " gives bytes at every speed from 4800 to 230400 baud but no NMEA "
                        "sentences: the receiver sends a binary protocol only, or uses a speed "
                        "above 230400; still hunting\n";
    EXPECT_EQ(Count(r.console, round), 1) << r.console;
    EXPECT_EQ(r.console.find("found at"), std::string::npos) << r.console;
    EXPECT_GT(r.moves, 2 * CAZA_PASOS) << "the hunt goes on after a round";
}

} // namespace
