// The line speed: KESTREL_BAUD read back from the pty's master, the
// sentence-shape check, and the hunt against a receiver that only makes
// sense at 4800.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "baudios.h"
#include "nmea.h"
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
        // A network source has no line speed and ignores the variable.
        RunFolder run;
        kt::Program p(run.dir.path, {"tcp://127.0.0.1:1"}, {"KESTREL_BAUD=9601"});
        EXPECT_TRUE(p.WaitForOutput("MODO WINDOWS\n", 10)) << p.Output();
        p.Signal(SIGTERM);
        EXPECT_TRUE(p.Wait(5));
        EXPECT_EQ(p.ExitCode(), 0) << p.Output();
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

Uint32 fake_now = 0;
Uint32 FakeTicks() {
    return fake_now;
}
void Ignore() {}

// The hunt in process, on an injected clock: what moves it and what does not.
TEST(LineSpeed, TheHuntMovesOnlyOnBytesWithoutSentences) {
    kt::Pty pty;
    setenv("KESTREL_BAUD", "auto", 1);
    ASSERT_TRUE(IniBaudios());
    unsetenv("KESTREL_BAUD");
    fake_now = 100000;
    RelojGps = FakeTicks;
    EntregaLinea = Ignore;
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
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*47\r\n";

    EXPECT_EQ(cycles(10, "", 1000), "");
    EXPECT_EQ(MasterSpeed(pty), B38400) << "ten seconds of silence";
    EXPECT_EQ(FaltaCaza(), UINT32_MAX) << "silence: no move is due";
    EXPECT_EQ(cycles(1, garbage), "");
    EXPECT_EQ(FaltaCaza(), UINT32_MAX) << "the first bytes stop being recent before 2 s";
    EXPECT_EQ(cycles(14, garbage), "");
    EXPECT_EQ(MasterSpeed(pty), B38400) << "1.5 s of garbage";
    EXPECT_EQ(FaltaCaza(), 600u) << "the move is due 2 s after the first garbage";
    EXPECT_EQ(cycles(6, garbage), "");
    EXPECT_EQ(MasterSpeed(pty), B57600) << "2 s of garbage";
    EXPECT_EQ(FaltaCaza(), UINT32_MAX) << "the count starts again with the next bytes";
    cycles(1, garbage); // bytes of the old speed still in the driver
    EXPECT_EQ(cycles(10, "", 1000), "");
    EXPECT_EQ(MasterSpeed(pty), B57600) << "garbage, then silence";
    EXPECT_EQ(FaltaCaza(), UINT32_MAX) << "after a silence nothing is due";
    EXPECT_EQ(cycles(3, gga), "Port " + name + ": receiver found at 57600 baud\n");
    EXPECT_EQ(cycles(20, garbage + gga, 500), "") << "sentences among garbage: staying";
    EXPECT_EQ(cycles(30, garbage), "");
    EXPECT_EQ(MasterSpeed(pty), B57600) << "3 s without a sentence, once found";
    EXPECT_EQ(cycles(25, garbage), "");
    EXPECT_EQ(MasterSpeed(pty), B115200) << "5.5 s without: hunting again";
    EXPECT_EQ(cycles(21, garbage), "");
    EXPECT_EQ(MasterSpeed(pty), B4800) << "round from the top of the list";

    CierraSerie();
    RelojGps = SDL_GetTicks;
    EntregaLinea = ProcesoEntradas;
    ASSERT_TRUE(IniBaudios());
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
                         "$GPGGA,%02d%02d%02d.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,"
                         ",0000*47\r\n",
                         10, t / 600 % 60, t / 10 % 60);
                bytes = s;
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

TEST(LineSpeed, AFixedSpeedThatGetsOnlyGarbageSaysSoOnce) {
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
    usleep(6000000); // past a second span of garbage
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait(5));
    EXPECT_EQ(Count(p.Output(), hint), 1) << p.Output();
}

} // namespace
