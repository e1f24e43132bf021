// The fix log: the store interval, its pacing of records through the real
// line path, and the header.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app.h"
#include "escritor.h"
#include "loop.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "reparto.h"
#include "serial.h"
#include "support.h"

namespace {

Uint32 fake_ticks = 0;
Uint32 FakeTicks() {
    return fake_ticks;
}

TEST(TimeLeft, RunsOutEveryIntervalAndAcrossTheWrap) {
    struct Step {
        Uint32 tick;
        Uint32 left;
        Uint32 next; // next_time afterwards
    };
    struct Case {
        const char *name;
        Uint32 next; // next_time before the first step
        std::vector<Step> steps;
    } cases[] = {
        {"from tick 0",
         0,
         {{0, 0, 5000}, {1200, 3800, 5000}, {5000, 0, 10000}, {5001, 4999, 10000}}},
        // So does one across the sign bit, where a signed difference flips.
        {"across 2^31 ms",
         0x80000000u - 2999,
         {{0x80000000u - 2999, 0, 0x80000000u + 2001},
          {0x80000000u, 2001, 0x80000000u + 2001},
          {0x80000000u + 2000, 1, 0x80000000u + 2001},
          {0x80000000u + 2001, 0, 0x80000000u + 7001}}},
        // An interval started 3 s before the wrap runs out 2 s after it, and
        // the checks after that are ordinary ones.
        {"across the wrap",
         0xFFFFFFFFu - 2999,
         {{0xFFFFFFFFu - 2999, 0, 2000},
          {0xFFFFFFFFu, 2001, 2000},
          {1999, 1, 2000},
          {2000, 0, 7000},
          {2500, 4500, 7000},
          {6999, 1, 7000}}},
        // 25 days without a check, more than half the ticks' range: the
        // interval ran out long ago, not 24.9 days ahead.
        {"after a leap of 25 days",
         10000,
         {{10000, 0, 15000},
          {10000 + 2160000000u, 0, 15000 + 2160000000u},
          {2160012000u, 3000, 2160015000u}}},
    };
    RelojTicks = FakeTicks;
    for (const Case &c : cases) {
        next_time = c.next;
        for (const Step &s : c.steps) {
            fake_ticks = s.tick;
            EXPECT_EQ(TimeLeft(), s.left) << c.name << ", tick " << s.tick;
            EXPECT_EQ(next_time, s.next) << c.name << ", tick " << s.tick;
        }
    }
    RelojTicks = SDL_GetTicks;
}

const char kFixA[] = "$GPGGA,120001.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*56";
const char kFixB[] = "$GPGGA,120003.000,4807.0391,N,01131.0012,E,1,08,0.9,545.4,M,46.9,M,,0000*57";
const char kFixC[] = "$GPGGA,120004.000,4807.0399,N,01131.0020,E,1,08,0.9,545.4,M,46.9,M,,0000*59";
const char kFixD[] = "$GPGGA,120006.000,4807.0410,N,01131.0031,E,1,08,0.9,545.4,M,46.9,M,,0000*5D";
const char kNoFix[] = "$GPGGA,,,,,,0,00,99.99,,,,,,*48";
const char kRmc[] = "$GPRMC,120002.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";

// The main loop's cycles fed from a pseudo-terminal, with the tick count in
// the test's hand.
class Pacing : public ::testing::Test {
  protected:
    kt::TempDir dir;
    kt::Pty pty;
    char old_cwd[4096];

    void SetUp() override {
        kt::UseDummySdl();
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
        screen = SDL_SetVideoMode(SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_BPP, 0);
        IniLuces();
        Inientradas();
        MODEMDEVICE = pty.slave.c_str();
        EnlazaLineas(ReparteLinea); // as start-up links the assembler to the dispatcher
        ReiniciaBucle();
        Inirs232();
        ASSERT_NE(hSerial, PUERTO_INVALIDO);
        AbreRegistro();
        RelojTicks = FakeTicks;
        next_time = 0;
        ContadorI = 0;
        almacen = true; // as the sequence before the loop leaves it
    }
    void TearDown() override {
        CierraSerie();
        ReiniciaRegistro();
        SDL_Quit();
        screen = NULL;
        if (chdir(old_cwd) != 0) {
        }
    }
    // One cycle at the given tick, with these lines waiting on the line.
    void Cycle(Uint32 tick, std::initializer_list<const char *> lines) {
        std::string bytes;
        for (const char *l : lines)
            bytes += std::string(l) + "\r\n";
        pty.Write(bytes);
        fake_ticks = tick;
        bool quit = false;
        int pressed = 0;
        ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
    }
    std::string Log() {
        fflush(ficheroGPS);
        return kt::ReadFile(dir / "gpsreg.txt");
    }
};

TEST_F(Pacing, LogsTheFirstFixAndTheFirstAfterEachRunOut) {
    Cycle(100, {kRmc, kFixA});   // first after start-up
    Cycle(1100, {kRmc});         // not GGA: neither writes nor clears the flag
    Cycle(2100, {kFixB});        // within the interval from the record: not logged
    Cycle(4000, {kFixC});        // still within it
    Cycle(5100, {kFixD});        // the interval from the record has run out: logged
    Cycle(6100, {kRmc, kNoFix}); // not logged
    Cycle(10100, {kNoFix});      // logged with its empty fields
    EXPECT_EQ(Log(), "12:00:01  48 07.0380'N 011 31.0000'E\n"
                     "12:00:06  48 07.0410'N 011 31.0031'E\n"
                     "  '  '\n");
}

// A 1 Hz receiver's GGA, second s of 12:00.
std::string Second(int s) {
    char body[96];
    snprintf(body, sizeof body,
             "$GPGGA,12%02d%02d.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,", s / 60,
             s % 60);
    return kt::WithSum(body);
}

// Every fifth second from the first record on, however many sentences
// waited when the loop started and wherever in its cycle each one is read.
TEST_F(Pacing, RecordsFiveSecondsApartFromTheLast) {
    struct Case {
        const char *name;
        int waiting;         // sentences already queued at the first cycle
        const int *jitter;   // ms added to each second's cycle tick, or none
        const char *seconds; // of the records
    };
    static const int early_late[] = {90, -60, 90, -60, 90, -90, 90, -60, 90, -60, -90, 0, 0};
    const Case cases[] = {
        {"one sentence waiting", 1, nullptr, "00 05 10"},
        // Read a second late, the first still leads the receiver's pace.
        {"two sentences waiting", 2, nullptr, "00 05 10"},
        {"read early and late in their cycles", 1, early_late, "00 05 10"},
    };
    for (const Case &c : cases) {
        ReiniciaRegistro(); // each case a run of its own
        RelojTicks = FakeTicks;
        unlink((dir / "gpsreg.txt").c_str());
        AbreRegistro();
        next_time = 0;
        almacen = true;
        std::string bytes;
        for (int s = 0; s <= 12; s++) {
            bytes += Second(s) + "\r\n";
            if (s < c.waiting - 1) continue;
            pty.Write(bytes);
            bytes.clear();
            fake_ticks = 1000 * s + 100 + (c.jitter ? c.jitter[s] : 0);
            bool quit = false;
            int pressed = 0;
            ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE) << c.name;
        }
        std::string want;
        for (size_t i = 0; i + 2 <= strlen(c.seconds); i += 3)
            want += "12:00:" + std::string(c.seconds + i, 2) + "  48 07.0380'N 011 31.0000'E\n";
        EXPECT_EQ(Log(), want) << c.name;
    }
}

// The port hangs up and comes back through its link, made anew, seven
// seconds later: what the new port held before it was opened is old and
// dropped, the first fix after it is logged, the next one interval later.
TEST_F(Pacing, AfterAReconnectTheFirstFreshFixLeadsThePace) {
    RelojTicks = FakeTicks;
    std::string link = dir / "gps";
    ASSERT_EQ(symlink(pty.slave.c_str(), link.c_str()), 0);
    CierraSerie();
    MODEMDEVICE = link.c_str();
    Inirs232();
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    Cycle(100, {Second(0).c_str()});
    Cycle(1100, {Second(1).c_str()});
    pty.CloseMaster();
    fake_ticks = 2100;
    bool quit = false;
    int pressed = 0;
    ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
    ASSERT_EQ(hSerial, PUERTO_INVALIDO) << "the hang-up was not seen";

    kt::Pty again;
    std::string fresh = dir / "gps.new";
    ASSERT_EQ(symlink(again.slave.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
    again.Write(Second(2) + "\r\n" + Second(3) + "\r\n"); // queued before the open
    fake_ticks = 9100;
    ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
    ASSERT_NE(hSerial, PUERTO_INVALIDO) << "the port did not come back";
    for (int s = 9; s <= 15; s++) {
        again.Write(Second(s) + "\r\n");
        fake_ticks = 1000 * s + 200;
        ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
    }
    RelojTicks = SDL_GetTicks;
    MODEMDEVICE = pty.slave.c_str();
    EXPECT_EQ(Log(), "12:00:00  48 07.0380'N 011 31.0000'E\n"
                     "12:00:09  48 07.0380'N 011 31.0000'E\n"
                     "12:00:14  48 07.0380'N 011 31.0000'E\n");
}

// Receivers without a fix may still send their last or a dead-reckoned
// position, with quality 0 or none: shown as sent, logged as no fix.
TEST_F(Pacing, LogsAGgaWithoutAFixAsOneWithoutAPosition) {
    const std::string quality0 =
        kt::WithSum("$GPGGA,120001.000,4807.0380,N,01131.0000,E,0,00,99.99,545.4,M,46.9,M,,");
    const std::string noQuality =
        kt::WithSum("$GPGGA,120011.000,4807.0380,N,01131.0000,E,,00,99.99,545.4,M,46.9,M,,");
    Cycle(100, {quality0.c_str()});
    EXPECT_STREQ(textoEntrada[ENTRADA_LATITUD], "4807.0380") << quality0;
    EXPECT_STREQ(textoEntrada[ENTRADA_COORDENADAS], "48 07.0380'N 011 31.0000'E") << quality0;
    EXPECT_EQ(nluz[LUZ_GPS].estado, 0) << quality0;
    Cycle(10100, {noQuality.c_str()});
    EXPECT_STREQ(textoEntrada[ENTRADA_LONGITUD], "01131.0000") << noQuality;
    EXPECT_EQ(nluz[LUZ_GPS].estado, 0) << noQuality;
    EXPECT_EQ(Log(), "12:00:01  '  '\n12:00:11  '  '\n");
}

// A receiver's GGA at ms of the UTC day. Its latitude's minutes are its
// second and milliseconds, so a record shows which sentence it is of.
std::string GgaAt(long ms) {
    long s = ms / 1000;
    char body[128];
    snprintf(body, sizeof body,
             "$GPGGA,%02ld%02ld%02ld.%03ld,48%02ld.%03ld0,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,",
             s / 3600, s / 60 % 60, s % 60, ms % 1000, s % 60, ms % 1000);
    return kt::WithSum(body);
}

// Its record: "hh:mm:ss  48 ss.mmm0'N 011 31.0000'E".
std::string RecordAt(long ms) {
    long s = ms / 1000;
    char text[96];
    snprintf(text, sizeof text, "%02ld:%02ld:%02ld  48 %02ld.%03ld0'N 011 31.0000'E\n", s / 3600,
             s / 60 % 60, s % 60, s % 60, ms % 1000);
    return text;
}

// The same epoch's RMC, dated ddmmyy.
std::string RmcAt(long ms, const char *ddmmyy) {
    long s = ms / 1000;
    char body[128];
    snprintf(body, sizeof body,
             "$GPRMC,%02ld%02ld%02ld.%03ld,A,4807.038,N,01131.000,E,0.0,0.0,%s,,,A", s / 3600,
             s / 60 % 60, s % 60, ms % 1000, ddmmyy);
    return kt::WithSum(body);
}

const long kHour = 3600 * 1000L;

// Records come exactly five seconds apart by the receiver's clock at every
// rate, however late each cycle reads its sentences (the store interval's
// allowance alone put them 4.8 s apart, 4 s as logged at 10 Hz), and across
// midnight.
TEST_F(Pacing, RecordsFollowTheReceiversClock) {
    struct Case {
        const char *name;
        int hz;
        long first;                // ms of the day of the first sentence
        std::vector<long> records; // ms of the day of each record
    } cases[] = {
        {"1 Hz", 1, 12 * kHour, {12 * kHour, 12 * kHour + 5000}},
        {"2 Hz", 2, 12 * kHour + 500, {12 * kHour + 500, 12 * kHour + 5500}},
        {"5 Hz", 5, 12 * kHour + 200, {12 * kHour + 200, 12 * kHour + 5200}},
        {"10 Hz", 10, 12 * kHour + 300, {12 * kHour + 300, 12 * kHour + 5300}},
        {"20 Hz", 20, 12 * kHour + 50, {12 * kHour + 50, 12 * kHour + 5050}},
        {"1 Hz across midnight", 1, 24 * kHour - 2000, {24 * kHour - 2000, 3000}},
    };
    // How late after its sentences each cycle runs, in thousandths of the
    // time between cycles.
    static const int late[] = {100, 240, 0, 180, 20, 60};
    for (const Case &c : cases) {
        ReiniciaRegistro();
        RelojTicks = FakeTicks;
        unlink((dir / "gpsreg.txt").c_str());
        AbreRegistro();
        PideRegistro();
        int period = 1000 / c.hz;
        int perCycle = c.hz >= 20 ? 2 : 1; // sentences each cycle reads
        std::string bytes;
        int n = 0;
        for (int i = 0; i * period <= 6000; i++) {
            long ms = (c.first + (long)i * period) % (24 * kHour);
            bytes += GgaAt(ms) + "\r\n";
            if (++n < perCycle) continue;
            n = 0;
            pty.Write(bytes);
            bytes.clear();
            fake_ticks = 1000 + i * period + late[i % 6] * period * perCycle / 1000;
            bool quit = false;
            int pressed = 0;
            ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE) << c.name;
        }
        std::string want;
        for (long r : c.records)
            want += RecordAt(r);
        EXPECT_EQ(Log(), want) << c.name;
    }
}

// A receiver whose clock jumps, or stands still, is still logged: the store
// interval paces until its clock runs forward again.
TEST_F(Pacing, AReceiverClockThatJumpsDoesNotStopTheRecords) {
    struct Case {
        const char *name;
        long jumpAt; // the second from which its time is off
        long by;     // ms it is off by from then; 0: it stands still there
        std::vector<long> records;
    } cases[] = {
        {"back an hour",
         3,
         -kHour,
         {12 * kHour, 11 * kHour + 5000, 11 * kHour + 10000, 11 * kHour + 15000,
          11 * kHour + 20000}},
        {"ahead three hours",
         2,
         3 * kHour,
         {12 * kHour, 15 * kHour + 5000, 15 * kHour + 10000, 15 * kHour + 15000,
          15 * kHour + 20000}},
        {"back across midnight", 2, -12 * kHour - 1000, {12 * kHour, 4000, 9000, 14000, 19000}},
        {"standing still", 1, 0, {12 * kHour, 12 * kHour + 1000, 12 * kHour + 1000}},
    };
    for (const Case &c : cases) {
        ReiniciaRegistro();
        RelojTicks = FakeTicks;
        unlink((dir / "gpsreg.txt").c_str());
        AbreRegistro();
        PideRegistro();
        for (long s = 0; s <= 20; s++) {
            long ms = 12 * kHour + s * 1000;
            if (s >= c.jumpAt) ms = c.by == 0 ? 12 * kHour + c.jumpAt * 1000 : ms + c.by;
            Cycle(1000 * s + 100, {GgaAt((ms + 24 * kHour) % (24 * kHour)).c_str()});
        }
        std::string want;
        for (long r : c.records)
            want += RecordAt(r);
        EXPECT_EQ(Log(), want) << c.name;
    }
}

Uint32 leap = 0; // ms the clock leaps by after its next reading
Uint32 LeapingTicks() {
    Uint32 t = fake_ticks;
    fake_ticks += leap;
    leap = 0;
    return t;
}

// The monitor stopped (SIGSTOP, then SIGCONT) or held up past its wait's
// deadline: the receiver's sentences queued meanwhile, more than one read
// takes, are shown, never logged, the last of them cut in two by the
// resumption too; the first
// record after it is of a fix sent after it, and the pace goes on from there.
TEST_F(Pacing, FixesQueuedWhileTheMonitorWasNotReadingAreNotLogged) {
    struct Case {
        const char *name;
        bool stopped; // SIGCONT; otherwise the wait overran its deadline by seconds
    } cases[] = {{"stopped and continued", true}, {"held up in its wait", false}};
    VigilaReanudacion();
    for (const Case &c : cases) {
        ReiniciaRegistro();
        RelojTicks = FakeTicks;
        unlink((dir / "gpsreg.txt").c_str());
        AbreRegistro();
        PideRegistro();
        for (int s = 0; s <= 2; s++)
            Cycle(1000 * s + 100, {Second(s).c_str()});
        // More than a terminal hands out in one read (4 KB): a receiver
        // at 12 Hz for six seconds.
        std::string queued;
        for (int s = 3; s <= 8; s++)
            for (int k = 0; k < 12; k++)
                queued += Second(s) + "\r\n";
        std::string nine = Second(9) + "\r\n";
        pty.Write(queued + nine.substr(0, 30));
        bool quit = false;
        int pressed = 0;
        if (c.stopped) {
            fake_ticks = 9950;
            raise(SIGCONT);
        } else {
            RelojTicks = LeapingTicks;
            fake_ticks = 2200;
            leap = 7750;
        }
        ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE) << c.name;
        EXPECT_STREQ(textoEntrada[ENTRADA_HORA], "12:00:08") << c.name << ": the backlog is shown";
        RelojTicks = FakeTicks;
        pty.Write(nine.substr(30));
        fake_ticks = 9960;
        ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE) << c.name;
        for (int s = 10; s <= 15; s++)
            Cycle(1000 * s + 100, {Second(s).c_str()});
        EXPECT_EQ(Log(), "12:00:00  48 07.0380'N 011 31.0000'E\n"
                         "12:00:10  48 07.0380'N 011 31.0000'E\n"
                         "12:00:15  48 07.0380'N 011 31.0000'E\n")
            << c.name;
    }
    signal(SIGCONT, SIG_DFL);
}

time_t fake_calendar = 0;
time_t FakeCalendar(time_t *t) {
    if (t != NULL) *t = fake_calendar;
    return fake_calendar;
}

// A header goes ahead of a record whenever the day of the records could be
// mistaken: the receiver's date is not the last header's (midnight, a PC
// clock set wrong), or the log was silent more than 12 h (dated by the
// receiver when it gives a date, by the PC's clock when not). A date kept
// from before an outage dates nothing after it.
TEST_F(Pacing, AHeaderGoesAheadWheneverTheDayCouldBeMistaken) {
    struct Step {
        long gap;         // ms the receiver was gone before this second, both clocks
        long ms;          // its time of day
        const char *date; // ddmmyy of its RMC, sent after the GGA; "" none
        bool rmcFirst = false;
    };
    struct Case {
        const char *name;
        time_t start;            // the PC's clock at start-up
        std::vector<Step> steps; // one a second
        std::string log;
    };
    const time_t dec22_2359 = 1797983990; // Tue Dec 22 23:59:50 2026
    const time_t dec22_1000 = 1797933600;
    const time_t dec22_1600 = 1797955200;
    const time_t dec22_0100 = 1797901200;
    auto Seconds = [](long from, int n, const char *date, long gap = 0, bool rmcFirst = false) {
        std::vector<Step> v;
        for (int i = 0; i < n; i++)
            v.push_back({i == 0 ? gap : 0, (from + i * 1000L) % (24 * kHour), date, rmcFirst});
        return v;
    };
    auto Join = [](std::vector<Step> a, const std::vector<Step> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Case cases[] = {
        {"midnight by the receiver's date", dec22_2359,
         Join(Seconds(24 * kHour - 5000, 5, "221226"), Seconds(0, 6, "231226")),
         "\nFECHA Tue Dec 22 23:59:50 2026\n\n" + RecordAt(24 * kHour - 5000) +
             "\nFECHA Wed Dec 23 00:00:00 2026\n\n" + RecordAt(0) + RecordAt(5000)},
        {"a PC clock months off", dec22_1000, Seconds(16 * kHour, 6, "150327", 0, true),
         "\nFECHA Tue Dec 22 10:00:00 2026\n\n\nFECHA Mon Mar 15 16:00:00 2027\n\n" +
             RecordAt(16 * kHour) + RecordAt(16 * kHour + 5000)},
        // A reader dates a header's first record within half a day of the
        // header's time: 14 h after it is read as the day before.
        {"a PC clock 14 h behind on the receiver's day", dec22_0100,
         Seconds(15 * kHour, 6, "221226", 0, true),
         "\nFECHA Tue Dec 22 01:00:00 2026\n\n\nFECHA Tue Dec 22 15:00:00 2026\n\n" +
             RecordAt(15 * kHour) + RecordAt(15 * kHour + 5000)},
        // Its date from before is two days old: the PC's clock dates the header.
        {"two days without the receiver", dec22_1600,
         Join(Seconds(16 * kHour, 6, "221226"),
              Seconds(16 * kHour + 10000, 6, "241226", 2 * 24 * kHour)),
         "\nFECHA Tue Dec 22 16:00:00 2026\n\n" + RecordAt(16 * kHour) +
             RecordAt(16 * kHour + 5000) + "\nFECHA Thu Dec 24 16:00:07 2026\n\n" +
             RecordAt(16 * kHour + 10000) + RecordAt(16 * kHour + 15000)},
        {"13 h on one day by the receiver's date", dec22_0100,
         Join(Seconds(1 * kHour, 1, "221226"),
              Seconds(14 * kHour + 1000, 1, "221226", 13 * kHour, true)),
         "\nFECHA Tue Dec 22 01:00:00 2026\n\n" + RecordAt(1 * kHour) +
             "\nFECHA Tue Dec 22 14:00:01 2026\n\n" + RecordAt(14 * kHour + 1000)},
        {"no date: 13 h silent, then 11 h", dec22_0100,
         Join(Join(Seconds(1 * kHour, 1, ""), Seconds(14 * kHour + 1000, 1, "", 13 * kHour)),
              Seconds(1 * kHour + 2000, 1, "", 11 * kHour)),
         "\nFECHA Tue Dec 22 01:00:00 2026\n\n" + RecordAt(1 * kHour) +
             "\nFECHA Tue Dec 22 14:00:02 2026\n\n" + RecordAt(14 * kHour + 1000) +
             RecordAt(1 * kHour + 2000)},
    };
    // Written at once, and by the writer's thread, which gets each header
    // in one entry with the record that needs it.
    for (bool writer : {false, true})
        for (const Case &c : cases) {
            std::string name = std::string(c.name) + (writer ? ", by the writer" : "");
            ReiniciaRegistro();
            RelojTicks = FakeTicks;
            RelojCalendario = FakeCalendar;
            unlink((dir / "gpsreg.txt").c_str());
            fake_calendar = c.start;
            AbreRegistro();
            if (writer) ArrancaEscritor();
            CabeceraRegistro();
            PideRegistro();
            long clock = 0; // ms since start-up
            for (const Step &s : c.steps) {
                clock += s.gap + 1000;
                fake_calendar = c.start + clock / 1000;
                std::string gga = GgaAt(s.ms), rmc = s.date[0] ? RmcAt(s.ms, s.date) : "";
                if (s.rmcFirst)
                    Cycle((Uint32)clock, {rmc.c_str(), gga.c_str()});
                else
                    Cycle((Uint32)clock, {gga.c_str(), rmc.c_str()});
            }
            if (writer) {
                EXPECT_TRUE(TerminaEscritor(ESCRITOR_GRACIA_MAX_MS)) << name;
            }
            EXPECT_EQ(Log(), c.log) << name;
        }
}

// A log renamed under the monitor goes on behind a header of the day its
// next record is of, the receiver's, as at midnight: a PC clock months off
// would date the records after it wrongly. By the writer's thread too.
TEST_F(Pacing, ARenamedLogGoesOnBehindAHeaderOfTheReceiversDay) {
    const time_t dec22_1000 = 1797933600; // the PC's clock at start-up
    for (bool writer : {false, true}) {
        const char *name = writer ? "by the writer" : "written at once";
        ReiniciaRegistro();
        RelojTicks = FakeTicks;
        RelojCalendario = FakeCalendar;
        unlink((dir / "gpsreg.txt").c_str());
        unlink((dir / "gpsreg.1").c_str());
        fake_calendar = dec22_1000;
        AbreRegistro();
        if (writer) ArrancaEscritor();
        CabeceraRegistro();
        PideRegistro();
        for (int i = 0; i < 11; i++) {
            if (i == 6) {
                if (writer) {
                    ASSERT_TRUE(kt::WaitUntil(
                        [&] {
                            return Log().find(RecordAt(16 * kHour + 5000)) != std::string::npos;
                        },
                        10))
                        << name;
                }
                ASSERT_EQ(rename((dir / "gpsreg.txt").c_str(), (dir / "gpsreg.1").c_str()), 0);
            }
            fake_calendar = dec22_1000 + 1 + i;
            std::string gga = GgaAt(16 * kHour + i * 1000L),
                        rmc = RmcAt(16 * kHour + i * 1000L, "150327");
            Cycle((Uint32)(1000 + i * 1000), {rmc.c_str(), gga.c_str()});
        }
        if (writer) {
            EXPECT_TRUE(TerminaEscritor(ESCRITOR_GRACIA_MAX_MS)) << name;
        }
        EXPECT_EQ(Log(), "\nFECHA Mon Mar 15 16:00:10 2027\n\n" + RecordAt(16 * kHour + 10000))
            << name;
    }
}

TEST(Header, IsTheStartTimeInAsctimeLayout) {
    kt::TempDir dir;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    kt::WriteFile(dir / "gpsreg.txt", "12:00:00  48 07.0380'N 011 31.0000'E\n");
    AbreRegistro();
    CabeceraRegistro();
    CierraRegistro();
    struct tm utc;
    gmtime_r(&fecha, &utc);
    EXPECT_EQ(kt::ReadFile(dir / "gpsreg.txt"),
              std::string("12:00:00  48 07.0380'N 011 31.0000'E\n\nFECHA ") + asctime(&utc) + "\n");
    ASSERT_EQ(chdir(old_cwd), 0);
}

// The log in a folder of its own, written in process, with the console
// caught.
class LogFile : public ::testing::Test {
  protected:
    kt::TempDir dir;
    std::string where = dir.path; // the folder the log is written in
    char old_cwd[4096];

    void SetUp() override { ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr); }
    void TearDown() override {
        ReiniciaRegistro();
        if (chdir(old_cwd) != 0) {
        }
    }
    void Enter() { ASSERT_EQ(chdir(where.c_str()), 0); }
    std::string Header() {
        char t[64];
        strftime(t, sizeof t, "%a %b %e %H:%M:%S %Y", &tiempofecha);
        return std::string("\nFECHA ") + t + "\n\n";
    }
    void Record(const char *hora, const char *coords) {
        almacen = true;
        RegistraHora(hora);
        RegistraCoordenadas(coords);
    }
};

// A disk that fills in the middle of the header: nothing partial stays, the
// failure is said once, and when room comes back the header goes in ahead of
// the next record and the recovery is said once.
TEST_F(LogFile, AFullDiskLeavesNoPartialLineAndSaysSoOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    where = dir / "disk";
    ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
    if (mount("kestrel-full", where.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{where};
    Enter();
    // Earlier runs left the log 10 bytes short of a page; the rest of the
    // disk is taken, so a header gets 10 bytes in and no more.
    const std::string before =
        "\nFECHA Mon Dec 21 10:00:00 2026\n\n" + std::string(4086 - 34, 'x') + "\n";
    ASSERT_EQ(before.size(), 4086u);
    kt::WriteFile("gpsreg.txt", before);
    ASSERT_TRUE(kt::FillDisk("filler"));

    kt::Console console;
    AbreRegistro();
    ASSERT_NE(ficheroGPS, nullptr);
    CabeceraRegistro();
    EXPECT_EQ(kt::ReadFile("gpsreg.txt"), before) << "after the header";
    Record("12:00:01", "48 07.0380'N 011 31.0000'E");
    EXPECT_EQ(kt::ReadFile("gpsreg.txt"), before) << "after the first record";
    ASSERT_EQ(unlink("filler"), 0);
    Record("12:00:06", "48 07.0391'N 011 31.0012'E");
    EXPECT_EQ(kt::ReadFile("gpsreg.txt"),
              before + Header() + "12:00:06  48 07.0391'N 011 31.0012'E\n");
    EXPECT_EQ(console.Text(),
              "Error writing gpsreg.txt: No space left on device; fixes are not logged until it "
              "can be written again\n"
              "48 07.0380'N 011 31.0000'E\n"
              "Logging to gpsreg.txt works again\n"
              "48 07.0391'N 011 31.0012'E\n");
}

TEST_F(LogFile, ALogHeldByAnotherMonitorIsNotWritten) {
    Enter();
    kt::WriteFile("gpsreg.txt", "");
    int other = open("gpsreg.txt", O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    kt::Console console;
    AbreRegistro();
    CabeceraRegistro();
    Record("12:00:01", "48 07.0380'N 011 31.0000'E");
    EXPECT_EQ(console.Text(), "****Error registro salida****\n"
                              "gpsreg.txt is held by another monitor in this folder; this one runs "
                              "without a log\n"
                              "48 07.0380'N 011 31.0000'E\n");
    EXPECT_EQ(kt::ReadFile("gpsreg.txt"), "");
    close(other);
}

// Logs of monitors in many folders may all be links to one device, as to
// /dev/null to log nothing: no one of them holds it.
TEST_F(LogFile, ALogLinkedToADeviceIsHeldByNoMonitor) {
    Enter();
    ASSERT_EQ(symlink("/dev/null", "gpsreg.txt"), 0);
    int other = open("/dev/null", O_RDWR);
    ASSERT_GE(other, 0);
    // Shared, so that two runs of this test at once both take it.
    ASSERT_EQ(flock(other, LOCK_SH | LOCK_NB), 0) << "another program holds /dev/null";
    kt::Console console;
    AbreRegistro();
    EXPECT_NE(ficheroGPS, nullptr) << "a log on /dev/null was taken as held";
    EXPECT_EQ(console.Text(), "");
    close(other);
}

// A track of where the user has been is no one else's to read; a log the
// user already has keeps the mode it was given.
TEST_F(LogFile, IsMadeReadableByItsOwnerAlone) {
    Enter();
    mode_t before = umask(022);
    auto Mode = [] {
        struct stat st;
        return stat("gpsreg.txt", &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    };
    AbreRegistro();
    CabeceraRegistro();
    EXPECT_EQ(Mode(), 0600) << "made at start-up";
    ASSERT_EQ(unlink("gpsreg.txt"), 0);
    Record("12:00:01", "48 07.0380'N 011 31.0000'E");
    EXPECT_EQ(Mode(), 0600) << "made again after it was removed";
    CierraRegistro();
    ASSERT_EQ(chmod("gpsreg.txt", 0644), 0);
    AbreRegistro();
    CabeceraRegistro();
    EXPECT_EQ(Mode(), 0644) << "one that was there";
    umask(before);
}

// Log rotation or a user cleaning up: the next record starts a new
// gpsreg.txt with a header of its own, stamped when it is made.
TEST_F(LogFile, ARenamedOrRemovedLogIsStartedAgain) {
    fake_calendar = time(NULL);
    RelojCalendario = FakeCalendar;
    struct Case {
        const char *name;
        void (*away)();
        bool kept; // the old records stay readable under gpsreg.1
    } cases[] = {
        {"renamed", [] { ASSERT_EQ(rename("gpsreg.txt", "gpsreg.1"), 0); }, true},
        {"removed", [] { ASSERT_EQ(unlink("gpsreg.txt"), 0); }, false},
        // logrotate's copytruncate: copied aside, then cut in place.
        {"copied and truncated",
         [] {
             kt::WriteFile("gpsreg.1", kt::ReadFile("gpsreg.txt"));
             ASSERT_EQ(truncate("gpsreg.txt", 0), 0);
         },
         true},
    };
    Enter();
    kt::Console console;
    for (const Case &c : cases) {
        unlink("gpsreg.1");
        unlink("gpsreg.txt");
        AbreRegistro();
        CabeceraRegistro();
        std::string first = Header();
        Record("12:00:01", "48 07.0380'N 011 31.0000'E");
        c.away();
        fake_calendar++; // the new header's second differs from the first's
        Record("12:00:06", "48 07.0391'N 011 31.0012'E");
        std::string second = Header();
        EXPECT_NE(first, second) << c.name << ": the new header is not fresh";
        EXPECT_EQ(kt::ReadFile("gpsreg.txt"), second + "12:00:06  48 07.0391'N 011 31.0012'E\n")
            << c.name;
        if (c.kept) {
            EXPECT_EQ(kt::ReadFile("gpsreg.1"), first + "12:00:01  48 07.0380'N 011 31.0000'E\n")
                << c.name;
        }
        CierraRegistro();
    }
}

} // namespace
