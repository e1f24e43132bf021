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

time_t fake_calendar = 0;
time_t FakeCalendar(time_t *t) {
    if (t != NULL) *t = fake_calendar;
    return fake_calendar;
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
