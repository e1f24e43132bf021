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
#include "panel.h"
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
        CierraRegistro();
        RelojTicks = SDL_GetTicks;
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
        ASSERT_EQ(Ciclo(&quit, &pressed), SIGUE);
    }
    std::string Log() {
        fflush(ficheroGPS);
        return kt::ReadFile(dir / "gpsreg.txt");
    }
};

TEST_F(Pacing, LogsTheFirstFixAndTheFirstAfterEachRunOut) {
    Cycle(100, {kRmc, kFixA});   // first after start-up; the run-out at its end sets the flag again
    Cycle(1100, {kRmc});         // not GGA: neither writes nor clears the flag
    Cycle(2100, {kFixB});        // logged
    Cycle(3100, {kFixC});        // flag clear: not logged
    Cycle(5100, {kFixD});        // the drain comes before the run-out: not logged
    Cycle(6100, {kRmc, kNoFix}); // logged with its empty fields
    EXPECT_EQ(Log(), "12:00:01  48 07.0380'N 011 31.0000'E\n"
                     "12:00:03  48 07.0391'N 011 31.0012'E\n"
                     "  '  '\n");
}

// Receivers without a fix may still send their last or a dead-reckoned
// position, with quality 0 or none: shown as sent, logged as no fix.
TEST_F(Pacing, LogsAGgaWithoutAFixAsOneWithoutAPosition) {
    const std::string quality0 =
        kt::WithSum("$GPGGA,120001.000,4807.0380,N,01131.0000,E,0,00,99.99,545.4,M,46.9,M,,");
    const std::string noQuality =
        kt::WithSum("$GPGGA,120011.000,4807.0380,N,01131.0000,E,,00,99.99,545.4,M,46.9,M,,");
    Cycle(100, {quality0.c_str()});
    EXPECT_STREQ(TextoEntrada[ENTRADA_LATITUD], "4807.0380") << quality0;
    EXPECT_STREQ(TextoEntrada[ENTRADA_COORDENADAS], "48 07.0380'N 011 31.0000'E") << quality0;
    EXPECT_EQ(nluz[LUZ_GPS].estado, 0) << quality0;
    Cycle(10100, {noQuality.c_str()});
    EXPECT_STREQ(TextoEntrada[ENTRADA_LONGITUD], "01131.0000") << noQuality;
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
        CierraRegistro();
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
    int filler = open("filler", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(filler, 0);
    char block[512] = {};
    while (write(filler, block, sizeof block) > 0) {
    }
    while (write(filler, block, 1) > 0) {
    }
    close(filler);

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

// Log rotation or a user cleaning up: the next record starts a new
// gpsreg.txt with a header of its own, stamped when it is made.
TEST_F(LogFile, ARenamedOrRemovedLogIsStartedAgain) {
    struct Case {
        const char *name;
        void (*away)();
        bool kept; // the old records stay readable under gpsreg.1
    } cases[] = {
        {"renamed", [] { ASSERT_EQ(rename("gpsreg.txt", "gpsreg.1"), 0); }, true},
        {"removed", [] { ASSERT_EQ(unlink("gpsreg.txt"), 0); }, false},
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
        sleep(1); // the new header's second differs from the first's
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
