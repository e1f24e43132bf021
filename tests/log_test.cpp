// The fix log: the store interval, its pacing of records through the real
// line path, and the header.
#include <stdio.h>
#include <string.h>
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
Uint32 FakeTicks() { return fake_ticks; }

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
        {"from tick 0", 0, {{0, 0, 5000}, {1200, 3800, 5000}, {5000, 0, 10000}, {5001, 4999, 10000}}},
        // An interval started 3 s before the wrap runs out 2 s after it, and
        // the checks after that are ordinary ones.
        {"across the wrap", 0xFFFFFFFFu - 2999,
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

const char kFixA[] = "$GPGGA,120001.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*47";
const char kFixB[] = "$GPGGA,120003.000,4807.0391,N,01131.0012,E,1,08,0.9,545.4,M,46.9,M,,0000*47";
const char kFixC[] = "$GPGGA,120004.000,4807.0399,N,01131.0020,E,1,08,0.9,545.4,M,46.9,M,,0000*47";
const char kFixD[] = "$GPGGA,120006.000,4807.0410,N,01131.0031,E,1,08,0.9,545.4,M,46.9,M,,0000*47";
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
        for (const char *l : lines) bytes += std::string(l) + "\r\n";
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
    Cycle(100, {kRmc, kFixA});    // first after start-up; the run-out at its end sets the flag again
    Cycle(1100, {kRmc});          // not GGA: neither writes nor clears the flag
    Cycle(2100, {kFixB});         // logged
    Cycle(3100, {kFixC});         // flag clear: not logged
    Cycle(5100, {kFixD});         // the drain comes before the run-out: not logged
    Cycle(6100, {kRmc, kNoFix});  // logged with its empty fields
    EXPECT_EQ(Log(), "12:00:01  48 07.0380'N 011 31.0000'E\n"
                     "12:00:03  48 07.0391'N 011 31.0012'E\n"
                     "  '  '\n");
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

} // namespace
