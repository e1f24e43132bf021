// The receiver's sky: GSV, GSA, RMC and VTG into the sky table, the goldens of
// the captures, and the bay's pixels read back under the dummy driver.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "bahia.h"
#include "cielo.h"
#include "display.h"
#include "log.h"
#include "loop.h"
#include "nmea.h"
#include "panel.h"
#include "red.h"
#include "reparto.h"
#include "serial.h"
#include "support.h"

namespace {

using kt::Captures;

// "$" + body + "*" + its checksum.
std::string Nmea(const std::string &body) {
    // The sum is the XOR of the characters between "$" and "*", both left out, as NMEA 0183
    // defines it. The unsigned loop variable keeps a byte above 127 from being sign-extended.
    unsigned char sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    // "*" and two hex digits take four bytes with the terminator. %02X pads, so a sum of 7 is
    // written "*07"; the tests that cut or alter a checksum count on there being exactly two
    // digits.
    char cs[8];
    snprintf(cs, sizeof cs, "*%02X", sum);
    return "$" + body + cs;
}

// The tests' clock in milliseconds. It moves only when a test assigns to it, so expiry can be
// checked to the exact millisecond without sleeping.
Uint32 reloj = 0;
Uint32 Reloj() {
    return reloj;
}

// Lines through fix processing, as the line assembler hands them on.
void Feed(const std::vector<std::string> &lines) {
    for (const std::string &l : lines) {
        memset(VARI, 0, sizeof VARI);
        snprintf(VARI, VARI_MAX, "%s", l.c_str());
        ReparteLinea(VARI);
    }
}

// The sky as the goldens write it: "G7:40* R65:-" (constellation letter,
// number, SNR or "-", "*" when used; with places, "@elevation/azimuth" or
// "@-" after the SNR), then the bay's text line, its degree sign a "d" and
// its dashes "-".
std::string Sky(bool places = false) {
    SatCielo sats[CIELO_SATS];
    int n = ReuneSatelites(sats, CIELO_SATS);
    std::string out;
    for (int i = 0; i < n; i++) {
        const SatCielo &s = sats[i];
        out += std::string(i ? " " : "") + LETRA_SISTEMA[s.sistema] + std::to_string(s.numero) +
               ":" + (s.snr >= 0 ? std::to_string(s.snr) : "-");
        if (places)
            out += s.elevacion >= 0 && s.azimut >= 0
                       ? "@" + std::to_string(s.elevacion) + "/" + std::to_string(s.azimut)
                       : "@-";
        if (SatUsado(s)) out += "*";
    }
    Bahia b;
    ArmaBahia(&b);
    char leyenda[LEYENDA_MAX];
    TextoLeyenda(&b, leyenda, LEYENDA_MAX);
    std::string line = leyenda;
    for (size_t at; (at = line.find("\xc2\xb0")) != std::string::npos;)
        line.replace(at, 2, "d");
    for (size_t at; (at = line.find("\xe2\x80\x93")) != std::string::npos;)
        line.replace(at, 3, "-");
    return out + " | " + line;
}

// Gives a test an empty sky, cleared line input and lamps, and the hand-moved clock. The tests
// built on tables also call SetUp themselves before each row, so it has to work any number of
// times within one test, not only at its start.
class SkyTable : public ::testing::Test {
  protected:
    // The clock starts at 1000 rather than 0, and RelojTicks is pointed at it, so that times taken
    // from RelojTicks follow reloj instead of the real time.
    void SetUp() override {
        ReiniciaCielo();
        reloj = 1000;
        RelojTicks = Reloj;
        Inientradas();
        IniLuces();
    }
    void TearDown() override { ReiniciaRegistro(); }
};

TEST_F(SkyTable, ReadsEachSentenceKindOfEveryTalker) {
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::string sky;
    } cases[] = {
        {"one-part GSV, empty SNR and an empty slot",
         {Nmea("GPGSV,1,1,03,02,05,307,,03,21,174,29,,,,,04,12,038,23")},
         "G2:- G3:29 G4:23 | "},
        {"satellite 0 and a blank number are none",
         {Nmea("GPGSV,1,1,02,00,05,307,30,,21,174,29,07,10,100,33,08,11,110,34")},
         "G7:33 G8:34 | "},
        {"NMEA 4.10 signal ID after the last satellite",
         {Nmea("GPGSV,1,1,02,05,30,100,41,06,40,200,38,1")},
         "G5:41 G6:38 | "},
        {"three-digit satellites of every talker, grouped by constellation",
         {Nmea("GBGSV,1,1,02,206,45,100,33,214,10,200,20"), Nmea("BDGSV,1,1,01,999,1,1,11"),
          Nmea("GQGSV,1,1,01,193,45,100,30"), Nmea("GAGSV,1,1,01,11,45,100,30"),
          Nmea("GLGSV,1,1,01,65,45,100,30"), Nmea("GPGSV,1,1,02,46,45,100,,51,10,10,")},
         "S46:- S51:- R65:30 E11:30 C206:33 C214:20 C999:11 J193:30 | "},
        {"GP carries SBAS, GLONASS and QZSS by their NMEA ranges, in number order",
         {Nmea("GPGSV,2,1,06,193,10,10,20,72,10,10,21,40,10,10,22,12,10,10,23"),
          Nmea("GPGSV,2,2,06,03,10,10,24,33,10,10,25")},
         "G3:24 G12:23 S33:25 S40:22 R72:21 J193:20 | "},
        {"GP and GN carry the extended ranges: SBAS, BeiDou, Galileo; 97 and 173 none",
         {Nmea("GPGSV,2,1,07,120,10,10,20,158,10,10,21,203,10,10,22,235,10,10,23"),
          Nmea("GPGSV,2,2,07,301,10,10,24,336,10,10,25,401,10,10,26"),
          Nmea("GNGSV,1,1,03,437,10,10,27,97,10,10,28,173,10,10,29")},
         "S120:20 S158:21 E301:24 E336:25 C203:22 C235:23 C401:26 C437:27 ?97:28 ?173:29 | "},
        {"two signals of one satellite show its strongest",
         {Nmea("GPGSV,1,1,01,05,30,100,41,1"), Nmea("GPGSV,1,1,01,05,30,100,47,8")},
         "G5:47 | "},
        {"a later set replaces the talker's earlier one",
         {Nmea("GPGSV,1,1,01,05,30,100,41"), Nmea("GPGSV,1,1,01,09,30,100,22")},
         "G9:22 | "},
        {"GSAs of one epoch, one per constellation, and the mode",
         {Nmea("GPGSV,1,1,02,05,30,100,41,06,40,200,38"), Nmea("GLGSV,1,1,01,70,45,100,30"),
          Nmea("GNGSA,A,3,05,,,,,,,,,,,,1.7,1.0,1.3"), Nmea("GNGSA,A,3,70,,,,,,,,,,,,1.7,1.0,1.3"),
          Nmea("GPGGA,000000,,,,,1,03,,,,,,,")},
         "G5:41* G6:38 R70:30* | 3D  GPS  PDOP 1.7  HDOP 1.0  VDOP 1.3"},
        {"GSA system ID picks the constellation",
         {Nmea("GPGSV,1,1,01,05,30,100,41"), Nmea("GAGSV,1,1,01,05,30,100,35"),
          Nmea("GNGSA,A,2,05,,,,,,,,,,,,1.7,1.0,1.3,3"), Nmea("GPRMC,1,V,,,,,,,,,,N")},
         "G5:41 E5:35* | 2D  PDOP 1.7  HDOP 1.0  VDOP 1.3"},
        {"a new epoch's GSAs replace the last one's",
         {Nmea("GPGSV,1,1,02,05,30,100,41,06,40,200,38"), Nmea("GPGSA,A,3,05,,,,,,,,,,,,1,1,1"),
          Nmea("GPGGA,1,,,,,0,00,,,,,,,"), Nmea("GPGSA,A,1,,,,,,,,,,,,,1,1,1"),
          Nmea("GPGGA,2,,,,,0,00,,,,,,,")},
         "G5:41 G6:38 | no fix  PDOP 1  HDOP 1  VDOP 1"},
        {"RMC speed in knots and course",
         {Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")},
         " | 41.5 km/h  84d"},
        {"VTG speed in km/h, no course sent",
         {Nmea("GNVTG,,T,,M,0.029,N,0.053,K,A")},
         " | 0.1 km/h"},
        {"VTG without checksum, as old receivers send it",
         {"$GPVTG,318.0,T,341.9,M,000.0,N,0000.1,K,A"},
         " | 0.1 km/h  318d"},
        {"a checksum cut to one digit is no whole sentence",
         {Nmea("GPGSV,1,1,01,07,40,100,40").substr(0, 28)},
         " | "},
        {"a void RMC shows no speed",
         {Nmea("GPRMC,1,A,,,,,5.0,10.0,1,,"), Nmea("GPRMC,1,V,,,,,5.0,10.0,1,,")},
         " | "},
    };
    for (const Case &c : cases) {
        SetUp();
        Feed(c.lines);
        EXPECT_EQ(Sky(), c.sky) << c.what << ": " << c.lines.back();
    }
}

// What receivers send that the plain layouts do not foresee.
TEST_F(SkyTable, ReadsWhatReceiversReallySend) {
    // These rows settle whose satellite a GSA number means. With a valid system ID in field 18 it
    // is that system's: ID 4 marks BeiDou's 5 and leaves GPS's 5 alone. Without one, a GN sentence
    // goes by number range, so 46 is SBAS and 70 GLONASS. A field 18 of "3.3" is a DOP and must
    // not be read as system 3, and 9 leaves the satellites to the talker's own system.
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::string sky;
    } cases[] = {
        {"SiRF: a fourth DOP as field 18, after an epoch without a fix",
         {Nmea("GPGSV,1,1,02,25,40,100,38,32,50,200,41"), Nmea("GPGSA,A,1,,,,,,,,,,,,,,,"),
          Nmea("GPGGA,1,,,,,0,00,,,,,,,"), "$GPGSA,A,3,25,32,,,,,,,,,,,5.1,1.3,4.9,3.3*3D",
          Nmea("GPGGA,2,,,,,1,02,,,,,,,")},
         "G25:38* G32:41* | 3D  GPS  PDOP 5.1  HDOP 1.3  VDOP 4.9"},
        {"24 satellite fields, GLONASS past the twelfth",
         {Nmea("GPGSV,1,1,03,02,40,100,38,05,50,200,41,07,20,300,30"),
          Nmea("GLGSV,1,1,02,70,40,100,33,71,50,200,34"),
          Nmea("GNGSA,A,3,02,05,07,,,,,,,,,,70,71,,,,,,,,,,,1.2,0.7,1.0"),
          Nmea("GNGGA,1,,,,,1,05,,,,,,,")},
         "G2:38* G5:41* G7:30* R70:33* R71:34* | 3D  GPS  PDOP 1.2  HDOP 0.7  VDOP 1.0"},
        {"a set that declares 10 and lists 12, SBAS among them",
         {Nmea("GPGSV,3,1,10,02,05,307,39,05,21,174,41,07,12,038,43,09,07,270,40"),
          Nmea("GPGSV,3,2,10,13,46,259,45,15,01,143,42,18,67,312,39,20,47,064,44"),
          Nmea("GPGSV,3,3,10,29,08,167,41,30,68,103,40,46,23,045,42,48,12,109,41")},
         "G2:39 G5:41 G7:43 G9:40 G13:45 G15:42 G18:39 G20:44 G29:41 G30:40 S46:42 S48:41 | "},
        {"a GN GSA without system ID: its numbers by the NMEA ranges",
         {Nmea("GPGSV,1,1,02,05,40,100,40,46,30,200,35"), Nmea("GBGSV,1,1,01,05,50,200,35"),
          Nmea("GLGSV,1,1,01,70,40,100,33"), Nmea("GNGSA,A,3,05,46,70,,,,,,,,,,1.7,1.0,1.3"),
          Nmea("GNGGA,1,,,,,2,03,,,,,,,")},
         "G5:40* S46:35* R70:33* C5:35 | 3D  DGPS  PDOP 1.7  HDOP 1.0  VDOP 1.3"},
        {"u-blox 8's GN GSAs, without system ID, beside a BeiDou 9",
         {Nmea("GPGSV,1,1,02,09,67,312,39,23,68,103,28"), Nmea("GLGSV,1,1,01,70,39,333,23"),
          Nmea("GBGSV,1,1,01,09,50,200,35"),
          "$GNGSA,A,3,23,09,16,07,26,03,27,22,,,,,1.71,1.01,1.38*1B",
          "$GNGSA,A,3,80,70,73,79,69,71,,,,,,,1.71,1.01,1.38*1D"},
         "G9:39* G23:28* R70:23* C9:35 | 3D  PDOP 1.71  HDOP 1.01  VDOP 1.38"},
        {"a GN GSA with system ID 4: BeiDou's 5, not GPS's",
         {Nmea("GPGSV,1,1,01,05,40,100,40"), Nmea("GBGSV,1,1,01,05,50,200,35"),
          Nmea("GNGSA,A,3,05,,,,,,,,,,,,1.7,1.0,1.3,4"), Nmea("GNGGA,1,,,,,1,01,,,,,,,")},
         "G5:40 C5:35* | 3D  GPS  PDOP 1.7  HDOP 1.0  VDOP 1.3"},
        {"field 18 that is no system ID leaves the talker's",
         {Nmea("GPGSV,1,1,01,05,40,100,40"), Nmea("GPGSA,A,3,05,,,,,,,,,,,,1.7,1.0,1.3,9")},
         "G5:40* | 3D  PDOP 1.7  HDOP 1.0  VDOP 1.3"},
    };
    for (const Case &c : cases) {
        // Every row starts from an empty sky, and the ZDA fed after its lines closes a GSA run
        // that no GGA has closed yet, as in the u-blox row. ZDA itself adds nothing to the
        // expected text.
        SetUp();
        Feed(c.lines);
        Feed({Nmea("GPZDA,201530.00,04,07,2002,00,00")}); // ends the run of GSAs
        EXPECT_EQ(Sky(), c.sky) << c.what;
    }
}

TEST_F(SkyTable, NamesTheFixQualityAndGivesTheDop) {
    const char *const words[] = {"no fix",    "GPS",       "DGPS",   "PPS",      "RTK fixed",
                                 "RTK float", "estimated", "manual", "simulated"};
    for (int q = 0; q <= 9; q++) {
        SetUp();
        Feed({Nmea("GNGGA,1,,,,," + std::to_string(q) + ",12,,,,,,,")});
        EXPECT_EQ(Sky(), std::string(" | ") + (q <= 8 ? words[q] : "")) << "quality " << q;
    }
    SetUp();
    Feed({Nmea("GPGSA,A,3,05,,,,,,,,,,,,02.7,01.4,02.3"), Nmea("GPGSA,A,3,,,,,,,,,,,,,,,"),
          Nmea("GPGGA,1,,,,,4,12,,,,,,,")});
    EXPECT_EQ(Sky(), " | 3D  RTK fixed  PDOP 2.7  HDOP 1.4  VDOP 2.3")
        << "the first GSA of the epoch that gives them, leading zeros off";
    Feed({Nmea("GPGSA,A,3,05,,,,,,,,,,,,,x,"), Nmea("GPGGA,1,,,,,4,12,,,,,,,")});
    EXPECT_EQ(Sky(), " | 3D  RTK fixed") << "DOPs empty or not numbers";
    for (const char *dops : {"99.0,99.0,99.0", "0.0,0.0,0.0", "99.99,99.99,99.99", "00.0,0,99"}) {
        Feed({Nmea(std::string("GPGSA,A,1,,,,,,,,,,,,,") + dops), Nmea("GPGGA,1,,,,,0,00,,,,,,,")});
        EXPECT_EQ(Sky(), " | no fix  PDOP -  HDOP -  VDOP -") << "placeholders " << dops;
    }
}

// The bay's fix quality comes from the one reading of a GGA the fix record
// is made from: of any talker, with a damaged position too, but never from a
// sentence that reading finds no quality in. A sentence taken keeps the sky
// from its silence clear.
TEST_F(SkyTable, TakesTheFixQualityFromTheOneReadingOfAGga) {
    const struct {
        const char *what;
        std::string line;
        bool taken;
        std::string sky;
    } cases[] = {
        {"a fix of a talker the boxes do not use",
         Nmea("GNGGA,123519,4807.038,N,01131.000,E,2,08,0.9,545.4,M,46.9,M,,"), true, " | DGPS"},
        {"a damaged position", Nmea("GPGGA,123519,48x7.038,N,01131.000,E,4,08,,,,,,,"), true,
         " | RTK fixed"},
        {"an empty quality", Nmea("GPGGA,1,,,,,,12,,,,,,,"), true, " | "},
        {"a quality with no name", Nmea("GPGGA,1,,,,,9,12,,,,,,,"), true, " | "},
        {"a wrong checksum", "$GPGGA,1,,,,,2,12,,,,,,,*00", false, " | "},
        {"a quality that is no digit", Nmea("GPGGA,1,,,,,x,12,,,,,,,"), false, " | "},
        {"a quality of two digits", Nmea("GPGGA,1,,,,,01,12,,,,,,,"), false, " | "},
        {"too few fields", Nmea("GPGGA,1,,,,"), false, " | "},
    };
    kt::Console console; // the wrong checksum's line
    for (const auto &c : cases) {
        SetUp();
        ReiniciaNmea();
        Feed({Nmea("GPGGA,1,,,,,1,12,,,,,,,")});
        reloj += GPS_CADUCA_MS - 1;
        Feed({c.line});
        reloj += 1;
        RepasaCielo();
        EXPECT_EQ(!cieloVacio, c.taken) << c.what << ": \"" << c.line << "\"";
        EXPECT_EQ(Sky(), c.sky) << c.what << ": \"" << c.line << "\"";
    }
    console.Text();
}

// The sky's spans run from a sentence wherever the ticks stand: its silence
// clear and a set's rhythm across the ticks' sign bit and their wrap, and
// after a leap of 25 days without a sentence (more than half their range),
// when they ran out long ago rather than 24.9 days on.
TEST_F(SkyTable, ItsSpansRunOutAcrossTheWrapAndAfterALeap) {
    const Uint32 day = 86400000u;
    const std::string gsv = Nmea("GPGSV,1,1,01,05,40,100,40");
    const std::string gga = Nmea("GPGGA,1,,,,,1,01,,,,,,,");
    struct Step {
        Uint32 advance; // ms since the step before
        std::vector<std::string> lines;
        Uint32 left; // FaltaCielo, before the cycle's look
        std::string sky;
    };
    const struct {
        const char *what;
        std::vector<Step> steps;
    } runs[] = {
        {"the silence clear",
         {{0, {gsv}, GPS_CADUCA_MS, "G5:40 | "},
          {GPS_CADUCA_MS - 1, {}, 1, "G5:40 | "},
          {1, {}, 0, " | "}}},
        // Sets every 10 s: one is kept for twice that, GGAs keep the rest.
        {"a set's rhythm",
         {{0, {gsv}, GPS_CADUCA_MS, "G5:40 | "},
          {10000, {gsv, gga}, GPS_CADUCA_MS, "G5:40 | GPS"},
          {10000, {gga}, 10000, "G5:40 | GPS"},
          {9999, {gga}, 1, "G5:40 | GPS"},
          {1, {gga}, 0, " | GPS"}}},
        {"a leap of 25 days in silence",
         {{0, {gsv}, GPS_CADUCA_MS, "G5:40 | "}, {25 * day, {}, 0, " | "}}},
        {"a leap of 25 days since a set",
         {{0, {gsv}, GPS_CADUCA_MS, "G5:40 | "},
          {10000, {gsv, gga}, GPS_CADUCA_MS, "G5:40 | GPS"},
          {25 * day, {gga}, 0, " | GPS"}}},
    };
    const struct {
        const char *what;
        Uint32 tick;
    } starts[] = {
        {"from tick 10000", 10000},
        {"across 2^31 ms", 0x80000000u - 15000},
        {"across 2^32 ms", 0xFFFFFFFFu - 14999},
    };
    for (const auto &start : starts)
        for (const auto &run : runs) {
            SetUp();
            reloj = start.tick;
            for (size_t i = 0; i < run.steps.size(); i++) {
                const Step &s = run.steps[i];
                reloj += s.advance;
                Feed(s.lines);
                EXPECT_EQ(FaltaCielo(), s.left) << run.what << " " << start.what << ", step " << i;
                RepasaCielo();
                EXPECT_EQ(Sky(), s.sky) << run.what << " " << start.what << ", step " << i;
            }
        }
}

// With every slot taken, the set heard from longest ago gives way, though
// it came before the ticks wrapped and the others after.
TEST_F(SkyTable, TheSetHeardLongestAgoGivesWayAcrossTheWrap) {
    const char signals[] = "123456789ABCD"; // one more signal than slots
    static_assert(sizeof signals - 1 == CIELO_GRUPOS + 1, "one set too many");
    reloj = 0xFFFFFFFFu - 599;
    std::string expected;
    for (int k = 0; k <= CIELO_GRUPOS; k++) {
        char body[64];
        snprintf(body, sizeof body, "GPGSV,1,1,01,%02d,40,100,40,%c", k + 1, signals[k]);
        Feed({Nmea(body)});
        reloj += 100;
        if (k > 0) expected += (k > 1 ? " G" : "G") + std::to_string(k + 1) + ":40";
    }
    EXPECT_EQ(Sky(), expected + " | ") << "the first set, heard before the wrap, stays";
}

// A receiver that sends GSV every 30 s, and GGA, GSA and RMC every second.
TEST_F(SkyTable, KeepsASetForItsOwnRhythm) {
    // Checks how long a GSV set stays when no new one follows. The span adapts to the time between
    // the talker's last two sets, and is never shorter than the one of the lamp, GPS_CADUCA_MS.
    const std::string gsv = Nmea("GPGSV,1,1,01,05,40,100,40");
    // Plays one second of the receiver: the clock is set, not advanced, so second s is always at
    // 1000 + 1000 * s. The GSV comes after the epoch's other sentences, and PintaCielo runs last,
    // once per second.
    auto Second = [&](int s, bool withGsv) {
        reloj = 1000 + 1000 * (Uint32)s;
        Feed({Nmea("GPGGA,1,,,,,1,01,,,,,,,"), Nmea("GPGSA,A,3,05,,,,,,,,,,,,1,1,1"),
              Nmea("GPRMC,1,A,,,,,0.0,,1,,")});
        if (withGsv) Feed({gsv});
        PintaCielo();
    };
    // Both texts have the same mode line, because GGA, GSA and RMC go on arriving every second;
    // only the satellites may go. The star goes with them, since a used satellite is listed only
    // while its GSV set stands.
    const std::string shown = "G5:40* | 3D  GPS  PDOP 1  HDOP 1  VDOP 1  0.0 km/h";
    const std::string gone = " | 3D  GPS  PDOP 1  HDOP 1  VDOP 1  0.0 km/h";
    // Sets come at seconds 0 and 30. Twice those 30 s after the last set is 30 + 60 = 90, so
    // second 89 is the last to show the satellite and second 90 the first without it.
    for (int s = 0; s <= 90; s++) {
        Second(s, s == 0 || s == 30);
        // 30 s between its last two sets: it stays 60 s after the last.
        EXPECT_EQ(Sky(), s < 90 ? shown : gone) << "second " << s;
    }
    // A set that came once stays until its next one.
    SetUp();
    // After one set there is no interval to measure, so there is nothing to derive a span from,
    // and the set must outlast even the 90 s seen above.
    for (int s = 0; s <= 120; s++)
        Second(s, s == 0);
    EXPECT_EQ(Sky(), shown) << "one set, 120 s on";
    // A fast rhythm still gets the lamp's span.
    SetUp();
    // Sets at seconds 0 to 3 are 1 s apart; twice that would drop the satellite at second 5. The
    // loop below expects it up to the last second before 3 + GPS_CADUCA_MS / 1000, which shows the
    // lower limit at work.
    for (int s = 0; s <= 3; s++)
        Second(s, true);
    for (int s = 4; s < 3 + (int)GPS_CADUCA_MS / 1000; s++) {
        Second(s, false);
        EXPECT_EQ(Sky(), shown) << "second " << s << ", sets every second until 3";
    }
    // The first second at which the full span has passed since the set of second 3. The comparison
    // is thus exact at this end: one second earlier the loop still expected the satellite.
    Second(3 + (int)GPS_CADUCA_MS / 1000, false);
    EXPECT_EQ(Sky(), gone) << "12 s after the last of sets a second apart";
}

// A set of several GSV sentences replaces the shown one only when its last part arrives and all
// parts came in order. Until then, or when anything goes wrong, the earlier set stays.
TEST_F(SkyTable, TakesAGsvSetWholeOrNotAtAll) {
    // Nine satellites in three parts of 4, 4 and 1. The SNR is the number plus 10, so a satellite
    // that ends up with another one's signal is noticed too.
    const std::string p1 = Nmea("GPGSV,3,1,09,01,1,1,11,02,1,1,12,03,1,1,13,04,1,1,14");
    const std::string p2 = Nmea("GPGSV,3,2,09,05,1,1,15,06,1,1,16,07,1,1,17,08,1,1,18");
    const std::string p3 = Nmea("GPGSV,3,3,09,09,1,1,19");
    const std::string whole = "G1:11 G2:12 G3:13 G4:14 G5:15 G6:16 G7:17 G8:18 G9:19 | ";
    // A complete set sent first. Satellite 30 is in none of the other parts, so "G30:30" tells a
    // kept sky from an emptied one and from a partly replaced one.
    const std::string before = Nmea("GPGSV,1,1,01,30,1,1,30");
    // A first part always opens a new set, which is why p1 sent twice still ends well, while a
    // repeated p2 spoils the set. Cutting p2 to 30 characters takes its checksum away. The last
    // row shows that the declared satellite count does not limit what is taken: 1 is declared and
    // 2 are kept.
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::string sky;
    } cases[] = {
        {"in order", {before, p1, p2, p3}, whole},
        {"half-way the earlier set stays", {before, p1, p2}, "G30:30 | "},
        {"a part missing", {before, p1, p3}, "G30:30 | "},
        {"a part repeated", {before, p1, p2, p2, p3}, "G30:30 | "},
        {"parts out of order", {before, p2, p1, p3}, "G30:30 | "},
        {"a first part again starts over", {before, p1, p1, p2, p3}, whole},
        {"a broken part in between", {before, p1, p2.substr(0, 30), p3}, "G30:30 | "},
        {"a part of another set size",
         {before, p1, Nmea("GPGSV,4,2,09,05,1,1,15"), p3},
         "G30:30 | "},
        {"more satellites than the set declares, taken as listed",
         {before, Nmea("GPGSV,1,1,01,05,1,1,15,06,1,1,16")},
         "G5:15 G6:16 | "},
    };
    for (const Case &c : cases) {
        SetUp();
        Feed(c.lines);
        EXPECT_EQ(Sky(), c.sky) << c.what;
    }
}

// Twelve sets held, one per talker and signal: what a thirteenth may take.
TEST_F(SkyTable, OnlyAFirstPartTakesTheSlotOfAHeldSet) {
    const char *talkers[] = {"GP", "GL", "GA", "GB", "GQ", "GI"};
    auto Held = [&](Uint32 from, int wrapAt) {
        SetUp();
        for (int k = 0; k < CIELO_GRUPOS; k++) {
            reloj = k < wrapAt ? from + (Uint32)k : (Uint32)(k - wrapAt);
            Feed({Nmea(std::string(talkers[k % 6]) + "GSV,1,1,01," + std::to_string(k + 1) +
                       ",10,10,30," + std::to_string(k / 6 + 1))});
        }
        return Sky();
    };
    const std::string all = Held(1000, CIELO_GRUPOS);
    ASSERT_EQ(std::count(all.begin(), all.end(), ':'), CIELO_GRUPOS) << all;
    struct Case {
        const char *what;
        Uint32 from; // the clock of the first set
        int wrapAt;  // the set from which the clock has wrapped
        std::string line;
        const char *gone; // the set pushed out, "" for none
    } cases[] = {
        {"a lone second part", 1000, CIELO_GRUPOS, Nmea("GNGSV,2,2,05,40,10,10,30"), ""},
        {"a lone last part", 1000, CIELO_GRUPOS, Nmea("GPGSV,3,3,09,09,10,10,30,5"), ""},
        {"a first part: the oldest gives way", 1000, CIELO_GRUPOS, Nmea("GNGSV,1,1,01,40,10,10,30"),
         "G1:"},
        {"the oldest before the clock wrapped", 0xFFFFFFF0u, 6, Nmea("GNGSV,1,1,01,40,10,10,30"),
         "G1:"},
    };
    for (const Case &c : cases) {
        std::string before = Held(c.from, c.wrapAt);
        reloj += 100;
        Feed({c.line});
        std::string after = Sky();
        if (c.gone[0] == '\0') {
            EXPECT_EQ(after, before) << c.what;
            continue;
        }
        EXPECT_EQ(before.find(c.gone), 0u) << c.what << ": " << before;
        EXPECT_EQ(after.find(c.gone), std::string::npos) << c.what << ": " << after;
        EXPECT_EQ(std::count(after.begin(), after.end(), ':'), CIELO_GRUPOS) << c.what;
    }
}

// Each bad line arrives on top of a complete sky: satellite, fix, speed and course. The whole line
// must be refused, without leaving behind those of its fields that were readable.
TEST_F(SkyTable, DropsBadInputAndKeepsWhatItHad) {
    // Satellite 30 appears in none of the bad lines, most of which carry 07, so an accepted line
    // would change the expected text.
    const std::string good = Nmea("GPGSV,1,1,01,30,1,1,30");
    const std::vector<std::string> bad = {
        Nmea("GPGSV,1,1,01,1000,1,1,30"), // satellite above 999
        Nmea("GPGSV,1,1,01,x7,1,1,30"),   // not a number
        Nmea("GPGSV,1,1,01,07,1,1,3x"),   // SNR not a number
        Nmea("GPGSV,1,1,100,07,1,1,30"),  // 100 satellites
        Nmea("GPGSV,10,1,01,07,1,1,30"),  // ten parts
        Nmea("GPGSV,1,2,01,07,1,1,30"),   // part beyond the set
        Nmea("GPGSV,1,1,01,07,1,1,30,08,1,1,30,09,1,1,30,10,1,1,30,11,1,1,30"), // five groups
        Nmea("GPGSV,1,1,01,07,1,1,1234567890123456"),                           // a field too long
        Nmea("GPGSV,1,1,01,07,1,1,30").replace(3, 1, "Q"),                      // wrong checksum
        "$GPGSV,1,1,01,07,1,1,30*ZZ",
        [] { // its checksum cut to one digit, and that digit wrong
            // pop_back leaves the first checksum digit as the last character. Swapping it for "0",
            // or for "1" when it is "0", guarantees a digit that differs from the right one,
            // whatever the checksum is.
            std::string l = Nmea("GPGSV,1,1,01,07,1,1,30");
            l.pop_back();
            l.back() = l.back() == '0' ? '1' : '0';
            return l;
        }(),
        Nmea("GPGSV,1,1,01,07,1,1,30") + "junk",
        "xx" + Nmea("GPGSV,1,1,01,07,1,1,30"),
        Nmea("GPGSV" + std::string(30, ',')), // too many fields
        Nmea("GPGSA,A,7,05"),                 // no such mode
        Nmea("GPGSA,A,3,5000"),               // satellite above 999
        Nmea("GPRMC,1,A,,,,,1.2.3,10,1"),     // speed not a number
        Nmea("GPRMC,1,A,,,,,-5,10,1"),
        Nmea("GPRMC,1,A,,,,,5,400,1"), // course beyond 360
        Nmea("GPVTG,1,T"),             // too short
        std::string(300, 'G'),
        "",
    };
    for (const std::string &b : bad) {
        SetUp();
        // The RMC after the GSA ends the GSA run, so the star and the DOPs are already in place
        // when the bad line comes. 1.0 knot is 1.852 km/h, shown as 1.9.
        Feed({good, Nmea("GPGSA,A,3,30,,,,,,,,,,,,1,1,1"), Nmea("GPRMC,1,A,,,,,1.0,90,1,,"), b});
        EXPECT_EQ(Sky(), "G30:30* | 3D  PDOP 1  HDOP 1  VDOP 1  1.9 km/h  90d")
            << "after \"" << b << "\"";
    }
}

// KESTREL_TALKERS is set to GP alone, and yet GLONASS and Galileo must reach the sky table. The
// variable is removed right after the feed, since the environment is shared by the whole test
// process.
TEST_F(SkyTable, ReadsEveryTalkerWhateverTheBoxesAreSetToShow) {
    setenv("KESTREL_TALKERS", "GP", 1);
    Feed({Nmea("GLGSV,1,1,01,70,45,100,30"), Nmea("GAGSV,1,1,01,11,45,100,31")});
    unsetenv("KESTREL_TALKERS");
    EXPECT_EQ(Sky(), "R70:30 E11:31 | ");
}

// ---- The bay's pixels under the dummy driver ----

Uint32 Pixel(int x, int y) {
    // The row is found in bytes, because pitch is a byte count and may include padding, and only
    // then is the column taken in 32-bit pixels. This needs a screen of 4 bytes per pixel and
    // coordinates inside it; neither is checked here.
    return ((const Uint32 *)((const Uint8 *)screen->pixels + y * screen->pitch))[x];
}
Uint32 Map(const SDL_Color &c) {
    // Colours are compared in the screen's own pixel format, so this has to be used on any
    // SDL_Color before it is held against Pixel.
    return SDL_MapRGB(screen->format, c.r, c.g, c.b);
}
bool InBay(int x, int y) {
    // Half-open on both axes: BAHIA_X is inside, BAHIA_X + BAHIA_W is the first column outside.
    return x >= BAHIA_X && x < BAHIA_X + BAHIA_W && y >= BAHIA_Y && y < BAHIA_Y + BAHIA_H;
}
// A copy of the screen without the padding of pitch: pixel (x, y) is at y * screen->w + x, the
// index the comparisons below use. Being a copy, it stays as it was when the screen is painted
// again.
std::vector<Uint32> Screen() {
    std::vector<Uint32> p;
    for (int y = 0; y < screen->h; y++)
        for (int x = 0; x < screen->w; x++)
            p.push_back(Pixel(x, y));
    return p;
}
// "" when the bay's pixels are alike, else the first that differs.
std::string BayDiffers(const std::vector<Uint32> &a, const std::vector<Uint32> &b) {
    // Both copies are read with the current screen's width, so they must come from a screen of the
    // same size. Pixels outside the bay are ignored.
    for (int y = BAHIA_Y; y < BAHIA_Y + BAHIA_H; y++)
        for (int x = BAHIA_X; x < BAHIA_X + BAHIA_W; x++)
            if (a[y * screen->w + x] != b[y * screen->w + x])
                return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
    return "";
}
// Rows of colour c in column x, counted up from the bars' baseline.
int Column(int x, const SDL_Color &c) {
    // The baseline row itself counts as the first, so a bar of height 1 occupies BARRA_BASE_Y
    // alone. The count ends at the first other colour or at the top of the bay, and is 0 when the
    // baseline has another colour.
    int h = 0;
    while (BARRA_BASE_Y - h >= BAHIA_Y && Pixel(x, BARRA_BASE_Y - h) == Map(c))
        h++;
    return h;
}
// Middle column of bar i of n.
int BarX(int i, int n) {
    // AnchoBarra(n) is the width of a slot, gap included, and shrinks as n grows, so n must be the
    // number of bars drawn. With slots of 20 pixels, bar 2 is read at BARRAS_X + 40 + 10.
    return BARRAS_X + i * AnchoBarra(n) + AnchoBarra(n) / 2;
}

// Adds a screen to the sky: the tests feed sentences or paint a Bahia built by hand and then read
// the pixels back. bahiaPintada, the global record of what the bay shows, is emptied first, so a
// test does not begin with the bars of the previous one.
class Bay : public SkyTable {
  protected:
    kt::Panel panel;
    void SetUp() override {
        SkyTable::SetUp();
        // A failed ASSERT here leaves SetUp at once, and GoogleTest then skips the test body, so
        // no test reads pixels from a panel that did not come up.
        ASSERT_TRUE(panel.Up());
        // The record is emptied before the repaint, because a full repaint draws again what the
        // bay shows. In the other order the previous test's bars would be painted back.
        VaciaBahia(&bahiaPintada);
        RepintarPantalla();
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the panel first, then the state of the base
        // fixture.
        panel.Down();
        SkyTable::TearDown();
    }
};

// One row of pixels per dB, with both ends held: 70 is drawn as 55, and a signal of 0 still gets
// one row. A satellite without SNR gets a stub of BARRA_MUNON rows in a colour of its own, so it
// cannot be taken for a weak signal.
TEST_F(Bay, ABarIsAsHighAsItsSignal) {
    struct Case {
        const char *snr;
        int height;
        SDL_Color color;
    } cases[] = {{"40", 40, COLOR_VISTO},
                 {"55", 55, COLOR_VISTO},
                 {"70", 55, COLOR_VISTO},
                 {"00", 1, COLOR_VISTO},
                 {"", BARRA_MUNON, COLOR_MUNON}};
    // There is no SetUp between rows. Each set replaces the one before, so the step from 70 to 00
    // also checks that a tall bar is erased down to its new height.
    for (const Case &c : cases) {
        Feed({Nmea(std::string("GPGSV,1,1,01,07,40,100,") + c.snr)});
        PintaCielo();
        EXPECT_EQ(Column(BarX(0, 1), c.color), c.height) << "SNR \"" << c.snr << "\"";
        EXPECT_NE(Pixel(BarX(0, 1), BARRA_BASE_Y - c.height), Map(c.color))
            << "SNR \"" << c.snr << "\": the bar goes on above its height";
    }
}

TEST_F(Bay, UsedSatellitesAreDrawnApartFromThoseOnlyInView) {
    Feed({Nmea("GPGSV,1,1,04,05,30,100,41,06,40,200,41,07,1,1,41,08,50,300,"),
          Nmea("GPGSA,A,3,05,07,08,,,,,,,,,,1,1,1"), Nmea("GPGGA,1,,,,,1,02,,,,,,,")});
    PintaCielo();
    EXPECT_EQ(Column(BarX(0, 4), COLOR_USADO), 41) << "satellite 5, used";
    EXPECT_EQ(Column(BarX(1, 4), COLOR_VISTO), 41) << "satellite 6, only in view";
    EXPECT_EQ(Column(BarX(2, 4), COLOR_USADO), 41) << "satellite 7, used";
    // Used without a signal: an outlined stub, and its dot, in the used colour.
    int x8 = BarX(3, 4), top = BARRA_BASE_Y - BARRA_MUNON_USADO + 1;
    EXPECT_EQ(Column(x8, COLOR_USADO), 1) << "satellite 8: the stub's bottom row, then hollow";
    EXPECT_EQ(Pixel(x8, top), Map(COLOR_USADO)) << "satellite 8: the stub's top row";
    EXPECT_NE(Pixel(x8, top - 1), Map(COLOR_USADO)) << "satellite 8: the stub goes on above";
    EXPECT_NE(Pixel(x8, top + 1), Map(COLOR_USADO)) << "satellite 8: the stub is not hollow";
    EXPECT_EQ(Pixel(BARRAS_X + 3 * AnchoBarra(4) + BARRA_MARGEN / 2, top + 1), Map(COLOR_USADO))
        << "satellite 8: the stub's left side";
    int x, y;
    ASSERT_TRUE(PuntoPlano(bahiaPintada.barra[3], &x, &y));
    EXPECT_EQ(Pixel(x, y), Map(COLOR_USADO)) << "satellite 8's dot";
    // Its number is written under it, in the bay's light face.
    bool numero = false;
    for (int y = NUMERO_Y; y < BAHIA_Y + BAHIA_H; y++)
        for (int x = BARRAS_X; x < BARRAS_X + AnchoBarra(3); x++)
            numero = numero || Pixel(x, y) == Map(COLOR_NUMERO);
    EXPECT_TRUE(numero) << "no number under the first bar";
}

// The bay's zero reads apart from D and O: its ink is neither of theirs as
// the face draws them, and it has ink in its middle.
TEST_F(Bay, AZeroReadsApartFromDAndO) {
    Bahia b;
    VaciaBahia(&b);
    snprintf(b.hdop, DOP_ANCHO, "0.76");
    PintaBahia(&b);
    int x0, h;
    ASSERT_EQ(TTF_SizeUTF8(fuenteChica, "HDOP ", &x0, &h), 0);
    int minx, maxx, miny, maxy, advance;
    ASSERT_EQ(TTF_GlyphMetrics(fuenteChica, '0', &minx, &maxx, &miny, &maxy, &advance), 0);
    // The ink of one glyph's columns, as "#" and ".", row by row.
    auto Shown = [&]() {
        std::string ink;
        for (int y = 0; y < LEYENDA_ALTO; y++)
            for (int x = x0 + minx; x < x0 + maxx; x++)
                ink += Pixel(LEYENDA_X + x, LEYENDA_Y + y) == Map(COLOR_NUMERO) ? '#' : '.';
        return ink;
    };
    auto Plain = [&](const char *glyph) {
        SDL_Surface *s = TTF_RenderUTF8_Solid(fuenteChica, glyph, COLOR_NUMERO);
        std::string ink;
        for (int y = 0; y < LEYENDA_ALTO; y++)
            for (int x = minx; x < maxx; x++)
                ink += s != NULL && x < s->w && y < s->h &&
                               ((const Uint8 *)s->pixels)[y * s->pitch + x] != 0
                           ? '#'
                           : '.';
        SDL_FreeSurface(s);
        return ink;
    };
    std::string zero = Shown();
    for (const char *other : {"0", "D", "O"})
        EXPECT_NE(zero, Plain(other)) << "the zero of \"HDOP 0.76\" is drawn as a plain " << other;
    // Rows with ink inside the zero's outline: blank either side of it, the
    // outline further out.
    int w = maxx - minx, rows = 0;
    for (int y = 0; y < LEYENDA_ALTO; y++) {
        std::string row = zero.substr((size_t)(y * w), (size_t)w);
        bool inside = false;
        for (int x = 2; x + 2 < w && !inside; x++)
            inside = row[x] == '#' && row[x - 1] == '.' && row[x + 1] == '.' &&
                     row.find('#') < (size_t)x - 1 && row.rfind('#') > (size_t)x + 1;
        rows += inside;
    }
    EXPECT_GE(rows, 2) << "no mark in the middle of the zero: " << zero;
}

// The bay's texts as the face renders them whole, each zero crossed by a
// dash down its middle where it has room for one: what the bay drew before
// it drew from kept glyphs.
SDL_Surface *WholeWithCrossedZeros(TTF_Font *f, const char *text, const SDL_Color &c) {
    SDL_Surface *s = TTF_RenderUTF8_Solid(f, text, c);
    int minx, maxx, miny, maxy, advance;
    if (s == NULL || TTF_GlyphMetrics(f, '0', &minx, &maxx, &miny, &maxy, &advance) != 0) return s;
    Uint8 *px = (Uint8 *)s->pixels;
    auto ink = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < s->w && y < s->h && px[y * s->pitch + x] != 0;
    };
    for (size_t i = 0; text[i] != '\0'; i++) {
        if (text[i] != '0') continue;
        int x0 = 0, h = 0;
        if (i > 0 && TTF_SizeUTF8(f, std::string(text, i).c_str(), &x0, &h) != 0) continue;
        int l = s->w, r = -1, t = s->h, b = -1;
        for (int x = x0 + minx; x < x0 + maxx; x++)
            for (int y = 0; y < s->h; y++)
                if (ink(x, y)) {
                    l = std::min(l, x);
                    r = std::max(r, x);
                    t = std::min(t, y);
                    b = std::max(b, y);
                }
        if (r - l < 3 || b - t < 4) continue;
        int cx = (l + r) / 2, length = (b - t + 1) / 3, ya = t + (b - t + 1 - length) / 2;
        bool room = true;
        for (int y = ya - 1; y <= ya + length && room; y++)
            room = !ink(cx - 1, y) && !ink(cx, y) && !ink(cx + 1, y);
        for (int y = ya; y < ya + length && room; y++)
            px[y * s->pitch + cx] = 1;
    }
    return s;
}

// Drawn from kept glyphs, every text the bay shows sets the pixels its whole
// rendering with crossed zeros would, in either face seta.ttf can be; texts
// the kept glyphs cannot draw (malformed UTF-8, more characters beyond
// Latin-1 than are kept) are rendered whole, their zeros crossed the same.
TEST_F(Bay, TextsFromKeptGlyphsMatchTheirWholeRenderingWithCrossedZeros) {
    const char *const texts[] = {
        "N", "E", "S", "W", "G12", "C203", "R65", "S46", "0", "10", "100", "203", "60",
        "3D  DGPS  PDOP \xe2\x80\x93  HDOP 1.0  VDOP 0.9  0.0 km/h  270\xc2\xb0",
        "no fix  HDOP \xe2\x80\x93  10.7 km/h  0\xc2\xb0", "2D  RTK float  HDOP 0.76  84\xc2\xb0",
        // Ten arrows: more beyond Latin-1 than are kept, then the dash again.
        "\xe2\x86\x90\xe2\x86\x91\xe2\x86\x92\xe2\x86\x93\xe2\x86\x94\xe2\x86\x95\xe2\x86\x96"
        "\xe2\x86\x97\xe2\x86\x98\xe2\x86\x99 0",
        "HDOP \xe2\x80\x93 0", "/dev/ttyUSB0: \xff\xfe 0"};
    struct Face {
        std::string name;
        TTF_Font *f;
        bool opened;
    };
    std::vector<Face> faces = {{"seta.ttf", fuenteChica, false}};
    for (const char *file : {"DejaVuSans.ttf", "DejaVuSansCondensed.ttf"}) {
        std::string path = std::string("/usr/share/fonts/truetype/dejavu/") + file;
        TTF_Font *f = TTF_OpenFont(path.c_str(), FUENTE_CHICA_PUNTOS);
        if (f == NULL)
            printf("no %s (fonts-dejavu-core, fonts-dejavu-extra): its case is skipped\n",
                   path.c_str());
        else
            faces.push_back(Face{file, f, true});
    }
    ASSERT_NE(fuenteChica, (TTF_Font *)NULL);
    const SDL_Color colors[] = {COLOR_NUMERO, COLOR_LETRA, COLOR_HORIZONTE};
    const int x = 20, y = 40;
    const Uint32 paper = SDL_MapRGB(screen->format, 10, 20, 30);
    SDL_Rect all = {0, 0, (Uint16)screen->w, (Uint16)screen->h};
    auto rows = [&]() {
        const Uint32 *p = (const Uint32 *)screen->pixels;
        return std::vector<Uint32>(p + (y - 2) * (screen->pitch / 4),
                                   p + (y + 30) * (screen->pitch / 4));
    };
    int crossed = 0;
    for (const Face &face : faces) {
        for (const SDL_Color &c : colors) {
            for (const char *t : texts) {
                std::string what = face.name + " \"" + t + "\"";
                int w = 0, h = 0;
                ASSERT_EQ(TTF_SizeUTF8(face.f, t, &w, &h), 0) << what;
                EXPECT_EQ(MideTextoUTF8(face.f, t), w) << what;
                RellenaRecuadro(screen, &all, paper);
                SDL_Surface *whole = WholeWithCrossedZeros(face.f, t, c);
                ASSERT_NE(whole, (SDL_Surface *)NULL) << what;
                SDL_Surface *plain = TTF_RenderUTF8_Solid(face.f, t, c);
                crossed +=
                    memcmp(plain->pixels, whole->pixels, (size_t)(whole->pitch * whole->h)) != 0;
                SDL_FreeSurface(plain);
                SDL_Rect at = {(Sint16)x, (Sint16)y, 0, 0};
                SDL_UpperBlit(whole, NULL, screen, &at);
                SDL_FreeSurface(whole);
                std::vector<Uint32> want = rows();
                RellenaRecuadro(screen, &all, paper);
                SDL_Rect drawn = EscribeTextoUTF8(face.f, c, x, y, t, NULL, true);
                std::vector<Uint32> got = rows();
                EXPECT_EQ(drawn.w, w) << what;
                size_t i = 0;
                while (i < want.size() && want[i] == got[i])
                    i++;
                EXPECT_EQ(i, want.size()) << what << ": pixel (" << i % (screen->pitch / 4) << ", "
                                          << y - 2 + (int)(i / (screen->pitch / 4)) << ") differs";
            }
        }
        if (face.opened) {
            OlvidaLetras();
            TTF_CloseFont(face.f);
        }
    }
    EXPECT_GT(crossed, 0) << "no zero was crossed: the dash goes untried";
}

// Between two labels side by side under the bars, at least ROTULO_HUECO
// blank columns: the gap about the midpoint of their bars is that wide. Where
// the second row has ink, the numbers stand in turns, every other one in it.
TEST_F(Bay, LabelsNeverTouch) {
    struct Case {
        const char *what;
        int n, first;
        Uint8 sistema;
    } cases[] = {{"12 GPS", 12, 1, SISTEMA_GPS},           {"18 GPS", 18, 10, SISTEMA_GPS},
                 {"26 GPS", 26, 1, SISTEMA_GPS},           {"26 BeiDou", 26, 201, SISTEMA_BEIDOU},
                 {"20 Galileo", 20, 301, SISTEMA_GALILEO}, {"26 of 974 on", 26, 974, SISTEMA_OTRO}};
    for (const Case &c : cases) {
        Bahia b;
        VaciaBahia(&b);
        b.nbarras = c.n;
        for (int i = 0; i < c.n; i++)
            b.barra[i] = BarraSat{(Sint16)(c.first + i), 30, 0, c.sistema, -1, -1};
        PintaBahia(&b);
        auto Ink = [](int x, int y0, int y1) {
            for (int y = y0; y < y1; y++)
                if (Pixel(x, y) == Map(COLOR_NUMERO) || Pixel(x, y) == Map(COLOR_LETRA))
                    return true;
            return false;
        };
        const int rows[3] = {BARRA_BASE_Y + 1, NUMERO_Y2, BAHIA_Y + BAHIA_H};
        bool turns = false;
        for (int x = BAHIA_X; x < PLANO_X; x++)
            turns = turns || Ink(x, rows[1], rows[2]);
        int hueco = AnchoBarra(c.n), step = turns ? 2 : 1;
        for (int row = 0; row < (turns ? 2 : 1); row++)
            for (int i = row; i + step < c.n; i += step) {
                int mid = BARRAS_X + i * hueco + (step * hueco + hueco) / 2;
                int l = mid, r = mid;
                while (l > BAHIA_X && !Ink(l - 1, rows[row], rows[row + 1]))
                    l--;
                while (r < PLANO_X && !Ink(r, rows[row], rows[row + 1]))
                    r++;
                EXPECT_GE(r - l, ROTULO_HUECO)
                    << c.what << ": the labels of bars " << i << " and " << i + step << " touch";
            }
    }
}

// Each constellation's mark has its own shape, its middle always inked.
TEST_F(Bay, EachConstellationHasItsOwnMark) {
    std::vector<std::string> marks;
    for (Uint8 sistema = SISTEMA_CUALQUIERA; sistema < SISTEMAS; sistema++) {
        Bahia b;
        VaciaBahia(&b);
        b.npuntos = 1;
        b.punto[0] = BarraSat{7, 30, 0, sistema, 90, 0};
        PintaBahia(&b);
        std::string mark;
        for (int dy = -PLANO_PUNTO; dy <= PLANO_PUNTO; dy++)
            for (int dx = -PLANO_PUNTO; dx <= PLANO_PUNTO; dx++)
                mark += Pixel(PLANO_CX + dx, PLANO_CY + dy) == Map(COLOR_VISTO) ? '#' : '.';
        EXPECT_EQ(mark[mark.size() / 2], '#') << LETRA_SISTEMA[sistema] << ": " << mark;
        marks.push_back(mark);
    }
    const char *names[] = {"GPS", "SBAS", "GLONASS", "Galileo", "BeiDou", "QZSS"};
    const Uint8 own[] = {SISTEMA_GPS,     SISTEMA_SBAS,   SISTEMA_GLONASS,
                         SISTEMA_GALILEO, SISTEMA_BEIDOU, SISTEMA_QZSS};
    for (int i = 0; i < 6; i++)
        for (int j = i + 1; j < 6; j++)
            EXPECT_NE(marks[own[i]], marks[own[j]]) << names[i] << " and " << names[j];
}

// N, E, S and W stand outside the horizon, where no mark reaches; inside
// it the plot's own colour is only the horizon circle's.
TEST_F(Bay, TheCompassPointsStandOutsideTheHorizon) {
    int sides[4] = {0, 0, 0, 0}; // ink above, right of, under and left of the circle
    for (int y = BAHIA_Y; y < BAHIA_Y + BAHIA_H; y++)
        for (int x = PLANO_X; x < PLANO_X + PLANO_W; x++) {
            if (Pixel(x, y) != Map(COLOR_HORIZONTE)) continue;
            int dx = x - PLANO_CX, dy = y - PLANO_CY;
            double r = sqrt((double)(dx * dx + dy * dy));
            if (fabs(r - PLANO_RADIO) <= 1.0) continue; // the circle
            ASSERT_GE(r, PLANO_RADIO + PLANO_PUNTO + ROSA_HUECO + 1)
                << "(" << x << ", " << y << ") inside the horizon or where a mark on it reaches";
            sides[abs(dx) > abs(dy) ? (dx > 0 ? 1 : 3) : (dy < 0 ? 0 : 2)]++;
        }
    const char *names = "NESW";
    for (int k = 0; k < 4; k++)
        EXPECT_GT(sides[k], 0) << names[k] << " not drawn";
}

// The text drawn in slot i of slots hueco wide, from row y0 down: "#" where
// a pixel is in a label's colour, "." elsewhere (the JPEG background differs
// from slot to slot).
std::string Label(int i, int hueco, int y0) {
    // The pixels go into the string row by row, so two labels can be compared only when read with
    // the same slot width and starting row. The same text at the same offset within its slot then
    // gives the same string.
    std::string ink;
    for (int y = y0; y < BAHIA_Y + BAHIA_H; y++)
        for (int x = BARRAS_X + i * hueco; x < BARRAS_X + (i + 1) * hueco; x++)
            ink += Pixel(x, y) == Map(COLOR_NUMERO) || Pixel(x, y) == Map(COLOR_LETRA) ? '#' : '.';
    return ink;
}

TEST_F(Bay, SatellitesOfTwoSystemsWithOneNumberLookApart) {
    // Galileo is sent first on purpose: GPS must still take the left bar, which shows that the
    // order does not come from the arrival.
    Feed({Nmea("GAGSV,1,1,01,12,40,100,40"), Nmea("GPGSV,1,1,01,12,40,100,40")});
    PintaCielo();
    ASSERT_EQ(bahiaPintada.nbarras, 2);
    EXPECT_EQ(bahiaPintada.barra[0].sistema, SISTEMA_GPS) << "GPS first";
    EXPECT_EQ(bahiaPintada.barra[1].sistema, SISTEMA_GALILEO);
    EXPECT_NE(Label(0, AnchoBarra(2), NUMERO_Y), Label(1, AnchoBarra(2), NUMERO_Y))
        << "GPS 12 and Galileo 12 are labelled alike";
    // Where the letter does not fit before a three-digit number, it stands above the bar.
    Bahia b;
    VaciaBahia(&b);
    b.nbarras = BARRAS_MAX;
    // Neighbouring bars are the same in all but the system, even ones Galileo and odd ones BeiDou,
    // so any difference between slots 0 and 1 comes from the letter. The two -1 are an unknown
    // elevation and azimuth, which keep the plot empty.
    for (int i = 0; i < BARRAS_MAX; i++)
        b.barra[i] =
            BarraSat{206, 30, 0, (Uint8)(i % 2 ? SISTEMA_BEIDOU : SISTEMA_GALILEO), -1, -1};
    PintaBahia(&b);
    // Read from BARRAS_ARRIBA_Y instead of NUMERO_Y, so that the space above the bar, where the
    // letter stands at this width, is part of the comparison.
    EXPECT_NE(Label(0, AnchoBarra(BARRAS_MAX), BARRAS_ARRIBA_Y),
              Label(1, AnchoBarra(BARRAS_MAX), BARRAS_ARRIBA_Y))
        << "26 bars: Galileo 206 and BeiDou 206 are drawn alike";
}

// Dots where the sky has them: the zenith in the middle, the horizon on the
// circle, north up and east right; in the bars' colours.
TEST_F(Bay, PlotsEachSatelliteWhereItStands) {
    std::vector<Uint32> empty = Screen();
    struct Case {
        const char *gsv;
        int x, y;
        SDL_Color color;
    } cases[] = {
        {"GPGSV,1,1,01,05,00,090,40", PLANO_CX + PLANO_RADIO, PLANO_CY, COLOR_USADO},
        {"GPGSV,1,1,01,05,90,000,40", PLANO_CX, PLANO_CY, COLOR_USADO},
        {"GPGSV,1,1,01,06,90,000,40", PLANO_CX, PLANO_CY, COLOR_VISTO},
        {"GPGSV,1,1,01,05,01,000,", PLANO_CX, PLANO_CY - PLANO_RADIO, COLOR_USADO},
        {"GPGSV,1,1,01,06,01,000,", PLANO_CX, PLANO_CY - PLANO_RADIO, COLOR_MUNON},
        {"GPGSV,1,1,01,06,00,180,30", PLANO_CX, PLANO_CY + PLANO_RADIO, COLOR_VISTO},
        {"GPGSV,1,1,01,06,00,270,30", PLANO_CX - PLANO_RADIO, PLANO_CY, COLOR_VISTO},
        {"GPGSV,1,1,01,05,30,360,40", PLANO_CX, PLANO_CY - 2 * PLANO_RADIO / 3, COLOR_USADO},
    };
    for (const Case &c : cases) {
        Feed({Nmea(c.gsv), Nmea("GPGSA,A,3,05,,,,,,,,,,,,1,1,1"), Nmea("GPGGA,1,,,,,1,01,,,,,,,")});
        PintaCielo();
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++)
                EXPECT_EQ(Pixel(c.x + dx, c.y + dy), Map(c.color))
                    << c.gsv << ": pixel (" << c.x + dx << ", " << c.y + dy << ")";
    }
    // Without an elevation or an azimuth, or with the 0 and 0 receivers send
    // for a satellite not yet placed: a bar, and no dot.
    for (const char *gsv :
         {"GPGSV,1,1,01,05,,090,40", "GPGSV,1,1,01,05,40,,40", "GPGSV,1,1,01,05,99,090,40",
          "GPGSV,1,1,01,05,40,400,40", "GPGSV,1,1,01,05,00,000,40", "GPGSV,1,1,01,05,0,360,40"}) {
        Feed({Nmea(gsv)});
        PintaCielo();
        EXPECT_EQ(Column(BarX(0, 1), COLOR_USADO), 40) << gsv << ": no bar";
        std::vector<Uint32> now = Screen();
        for (int y = BAHIA_Y; y < BAHIA_Y + BAHIA_H; y++)
            for (int x = PLANO_X; x < PLANO_X + PLANO_W; x++)
                ASSERT_EQ(now[y * screen->w + x], empty[y * screen->w + x])
                    << gsv << ": pixel (" << x << ", " << y << ")";
    }
}

// What the bay draws of a change is what it would draw of the new sky from
// nothing; a change of one bar draws that bar's slot, nothing more.
TEST_F(Bay, DrawsOnlyWhatChangedAndThatAsAWholeRepaintWould) {
    auto Sky = [](int n, int step) {
        Bahia b;
        VaciaBahia(&b);
        b.nbarras = n;
        b.modo = step % 3 == 0 ? MODO_3D : MODO_2D;
        b.calidad = step % 2;
        for (int i = 0; i < n; i++)
            b.barra[i] = BarraSat{
                (Sint16)(i + 1), (Sint16)(20 + (i * 7 + step) % 30), (Uint8)((i + step) % 3 == 0),
                SISTEMA_GPS,     (Sint16)((i * 13 + step * 5) % 91), (Sint16)((i * 37) % 360)};
        // Marks of every shape, and some for satellites without a bar.
        b.npuntos = n + n / 4;
        for (int i = 0; i < b.npuntos; i++) {
            b.punto[i] = i < n ? b.barra[i] : BarraSat{(Sint16)(100 + i), -1, 0, 0, 20, 45};
            b.punto[i].sistema = (Uint8)((i + step) % SISTEMAS);
        }
        return b;
    };
    const struct {
        int n, step;
    } steps[] = {{8, 0}, {8, 1}, {8, 2}, {12, 2}, {26, 3}, {26, 4}, {5, 4}, {0, 0}, {3, 1}};
    // Without the marks' numbers, and with them ("n").
    for (int numbers = 0; numbers < 2; numbers++) {
        if (numbers) AlternaNumeros();
        for (const auto &st : steps) {
            Bahia b = Sky(st.n, st.step);
            PintaBahia(&b);
            std::vector<Uint32> changed = Screen();
            NotaBahiaTapada();
            PintaBahia(&b);
            ASSERT_EQ(BayDiffers(Screen(), changed), "")
                << st.n << " bars, step " << st.step << (numbers ? ", with numbers" : "");
        }
        if (numbers) AlternaNumeros();
    }
    Bahia b = Sky(12, 5);
    PintaBahia(&b);
    nSucios = 0;
    b.barra[4].snr++;
    PintaBahia(&b);
    ASSERT_GT(nSucios, 0);
    ASSERT_LE(nSucios, SUCIOS_MAX);
    int hueco = AnchoBarra(12);
    for (int i = 0; i < nSucios; i++) {
        const SDL_Rect &r = sucios[i];
        EXPECT_GE(r.x, BARRAS_X + 4 * hueco) << "rectangle " << i;
        EXPECT_LE(r.x + r.w, BARRAS_X + 5 * hueco) << "rectangle " << i;
    }
    nSucios = 0;
}

// A GSV set of a talker: count satellites from first on, each at its own
// place (or at the 0, 0 of one not yet placed, every seventh).
std::vector<std::string> GsvSet(const char *talker, int first, int count) {
    std::vector<std::string> lines;
    int parts = (count + 3) / 4;
    for (int p = 0; p < parts; p++) {
        std::string l = std::string(talker) + "GSV," + std::to_string(parts) + "," +
                        std::to_string(p + 1) + "," + std::to_string(count);
        for (int k = p * 4; k < count && k < p * 4 + 4; k++) {
            int n = first + k;
            bool unplaced = k % 7 == 6;
            l += "," + std::to_string(n) + "," +
                 (unplaced ? "00" : std::to_string(5 + n * 7 % 80)) + "," +
                 (unplaced ? "000" : std::to_string(n * 37 % 360)) + "," +
                 std::to_string(20 + n % 25);
        }
        lines.push_back(Nmea(l));
    }
    return lines;
}

// More in view than bars fit: every satellite with a place still has its
// mark, and none without one does.
TEST_F(Bay, EverySatelliteWithAPlaceHasAMark) {
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> sets;
    } cases[] = {
        {"41 in view, four constellations",
         {GsvSet("GP", 1, 12), GsvSet("GL", 65, 12), GsvSet("GA", 1, 10), GsvSet("GB", 1, 7)}},
        {"32 BeiDou and 6 GPS", {GsvSet("GB", 1, 32), GsvSet("GP", 1, 6)}},
        {"numbers of every range under GN",
         {GsvSet("GN", 1, 9), GsvSet("GP", 120, 5), GsvSet("GA", 301, 9), GsvSet("GB", 401, 9)}},
    };
    for (const Case &c : cases) {
        SkyTable::SetUp();
        VaciaBahia(&bahiaPintada);
        RepintarPantalla();
        for (const auto &set : c.sets)
            Feed(set);
        PintaCielo();
        SatCielo sats[CIELO_SATS];
        int n = ReuneSatelites(sats, CIELO_SATS), placed = 0;
        for (int i = 0; i < n; i++) {
            BarraSat s = {sats[i].numero,  sats[i].snr,       0,
                          sats[i].sistema, sats[i].elevacion, sats[i].azimut};
            int x, y;
            if (!PuntoPlano(s, &x, &y)) continue;
            placed++;
            EXPECT_EQ(Pixel(x, y), Map(COLOR_VISTO))
                << c.what << ": " << LETRA_SISTEMA[s.sistema] << s.numero << " has no mark";
        }
        EXPECT_EQ(bahiaPintada.npuntos, placed) << c.what;
        EXPECT_LT(placed, n) << c.what << ": the case has satellites without a place";
        // Nothing of a mark's colour away from every placed satellite.
        for (int y = BAHIA_Y; y < BAHIA_Y + BAHIA_H; y++)
            for (int x = PLANO_X; x < PLANO_X + PLANO_W; x++) {
                if (Pixel(x, y) != Map(COLOR_VISTO)) continue;
                bool near = false;
                for (int i = 0; i < bahiaPintada.npuntos && !near; i++) {
                    int xi, yi;
                    near = PuntoPlano(bahiaPintada.punto[i], &xi, &yi) &&
                           abs(xi - x) <= PLANO_PUNTO && abs(yi - y) <= PLANO_PUNTO;
                }
                ASSERT_TRUE(near) << c.what << ": a mark at (" << x << ", " << y << ")";
            }
    }
}

TEST_F(Bay, ShowsTheStrongestWhenMoreAreInViewThanFit) {
    // 30 satellites in three sets; satellites 1 to 4 are the weakest.
    std::vector<std::string> lines;
    // Each talker sends ten satellites in parts of 4, 4 and 2, numbered on from one talker to the
    // next: GP 1 to 10, GL 11 to 20, GA 21 to 30.
    const char *talkers[] = {"GP", "GL", "GA"};
    for (int t = 0; t < 3; t++)
        for (int part = 1; part <= 3; part++) {
            std::string l = std::string(talkers[t]) + "GSV,3," + std::to_string(part) + ",10";
            for (int k = 0; k < (part < 3 ? 4 : 2); k++) {
                // For t = 2, part 3 and k = 1 this gives 20 + 8 + 1 + 1 = 30, the last satellite,
                // with SNR 50. Satellites 1 to 4 get SNR 5 and the others 25 or more. With room
                // for 26 bars exactly those four have to go.
                int n = t * 10 + (part - 1) * 4 + k + 1;
                l += "," + std::to_string(n) + ",10,10," + std::to_string(n <= 4 ? 5 : 20 + n);
            }
            lines.push_back(Nmea(l));
        }
    Feed(lines);
    PintaCielo();
    ASSERT_EQ(bahiaPintada.nbarras, BARRAS_MAX);
    for (int i = 0; i < BARRAS_MAX; i++) {
        // The satellites dropped are the first by number and by constellation, so a bay that
        // simply kept the first 26 would fail here. The bars have the colour of satellites in
        // view, as no GSA was sent.
        EXPECT_GT(bahiaPintada.barra[i].numero, 4) << "bar " << i;
        EXPECT_EQ(Column(BarX(i, BARRAS_MAX), COLOR_VISTO), AltoBarra(bahiaPintada.barra[i].snr))
            << "bar " << i;
    }
    // The narrowest case: with BARRAS_MAX bars a slot must still leave ten pixels after its gap,
    // and the check below wants the last slot to end no further right than where the plot begins.
    EXPECT_GE(AnchoBarra(BARRAS_MAX) - BARRA_MARGEN, 10) << "bars too thin to read";
    EXPECT_LE(BARRAS_X + BARRAS_MAX * AnchoBarra(BARRAS_MAX), PLANO_X) << "bars reach the plot";
}

TEST_F(Bay, ChangesNothingOutsideItAndNothingHalfWayThroughASet) {
    // The single reference for the whole test: it is not renewed after a part, so a change that
    // builds up over several parts is found as well.
    std::vector<Uint32> before = Screen();
    const std::vector<std::string> set = {
        Nmea("GPGSV,3,1,09,01,1,1,11,02,1,1,12,03,1,1,13,04,1,1,14"),
        Nmea("GPGSV,3,2,09,05,1,1,15,06,1,1,16,07,1,1,17,08,1,1,18"),
        Nmea("GPGSV,3,3,09,09,1,1,19")};
    for (size_t i = 0; i < set.size(); i++) {
        Feed({set[i]});
        PintaCielo();
        std::vector<Uint32> now = Screen();
        for (int y = 0; y < screen->h; y++)
            for (int x = 0; x < screen->w; x++) {
                bool last = i + 1 == set.size();
                // After the last part the bay is expected to change and is skipped, but the rest
                // of the screen is still compared. After the first two parts the comparison covers
                // every pixel, bay included.
                if (InBay(x, y) && last) continue;
                ASSERT_EQ(now[y * screen->w + x], before[y * screen->w + x])
                    << "pixel (" << x << ", " << y << ") after part " << i + 1;
            }
    }
    EXPECT_EQ(Column(BarX(8, 9), COLOR_VISTO), 19) << "the last satellite of the set";
}

TEST_F(Bay, ClearsAfterTheSameSilenceAsTheLamp) {
    // The bay before any sentence. It serves twice: to make sure something was drawn, and to prove
    // at the end that bars, dot and text are gone down to the last pixel.
    std::vector<Uint32> empty = Screen();
    Feed({Nmea("GPGSV,1,1,01,07,40,100,40"), Nmea("GPGSA,A,3,07,,,,,,,,,,,,1,1,1"),
          Nmea("GPRMC,1,A,,,,,1.0,90,1,,")});
    PintaCielo();
    ASSERT_NE(BayDiffers(Screen(), empty), "") << "nothing drawn";
    int x, y;
    // The dot's position is taken from the painted bar itself, through PuntoPlano, whose result
    // also says that this satellite has a place in the plot.
    ASSERT_TRUE(PuntoPlano(bahiaPintada.barra[0], &x, &y));
    ASSERT_EQ(Pixel(x, y), Map(COLOR_USADO)) << "no dot in the plot";
    // One millisecond short of the limit: the bar must still be there. The GGA below is sent at
    // this same moment and starts the span anew.
    reloj += GPS_CADUCA_MS - 1;
    PintaCielo();
    EXPECT_EQ(Column(BarX(0, 1), COLOR_USADO), 40) << "cleared too early";
    // A GGA keeps it, as the bay shows its fix quality; a sentence the bay
    // does not read keeps nothing.
    Feed({Nmea("GPGGA,1,,,,,1,02,,,,,,,")});
    // Again one millisecond short, now counted from the GGA. Counted from the GSV it is nearly
    // twice the span, so the bar can be there only because of the GGA.
    reloj += GPS_CADUCA_MS - 1;
    PintaCielo();
    EXPECT_EQ(Column(BarX(0, 1), COLOR_USADO), 40) << "cleared though a GGA came";
    Feed({Nmea("GPZDA,201530.00,04,07,2002,00,00")});
    // The span since the GGA is now complete. The ZDA came a millisecond ago, so if it counted as
    // a sign of life the bay would not be cleared.
    reloj += 1;
    PintaCielo();
    EXPECT_EQ(BayDiffers(Screen(), empty), "")
        << "not cleared after " << GPS_CADUCA_MS << " ms of silence";
    EXPECT_EQ(Sky(), " | ");
    // A full repaint shows what the bay shows, nothing older.
    RepintarPantalla();
    EXPECT_EQ(BayDiffers(Screen(), empty), "");
}

TEST_F(Bay, AFullRepaintDrawsTheBayAgain) {
    Feed({Nmea("GPGSV,1,1,01,07,40,100,33")});
    PintaCielo();
    std::vector<Uint32> drawn = Screen();
    // RepintarPantalla draws the whole screen, so the bay must come out of it with its bars, not
    // as bare background, although no new sentence arrived.
    RepintarPantalla();
    EXPECT_EQ(BayDiffers(Screen(), drawn), "");
}

// The widest sky, three-digit numbers and the longest line, without places
// and then with them: the bars and the line stay out of the plot, the plot
// stays in its quarter, and nothing reaches outside the bay.
TEST_F(Bay, EachPartDrawsOnlyInItsOwnPlace) {
    std::vector<Uint32> empty = Screen();
    Bahia b;
    VaciaBahia(&b);
    b.nbarras = BARRAS_MAX;
    b.modo = MODO_3D;
    b.velocidad = 99999;
    b.rumbo = 359;
    b.calidad = 5;
    snprintf(b.pdop, DOP_ANCHO, "98.99"); // the widest that is no placeholder
    snprintf(b.hdop, DOP_ANCHO, "98.99");
    snprintf(b.vdop, DOP_ANCHO, "98.99");
    for (int i = 0; i < BARRAS_MAX; i++)
        b.barra[i] = BarraSat{(Sint16)(988 + i % 12),
                              (Sint16)BARRA_SNR_MAX,
                              (Uint8)(i % 2),
                              (Uint8)(SISTEMA_GPS + i % 8),
                              -1,
                              -1};
    PintaBahia(&b);
    std::vector<Uint32> bars = Screen();
    ASSERT_NE(BayDiffers(bars, empty), "") << "nothing drawn";
    for (int y = 0; y < screen->h; y++)
        for (int x = 0; x < screen->w; x++) {
            if (InBay(x, y) && x < PLANO_X) continue;
            ASSERT_EQ(bars[y * screen->w + x], empty[y * screen->w + x])
                << "bars without places: pixel (" << x << ", " << y << ")";
        }
    for (int i = 0; i < BARRAS_MAX; i++) {
        b.barra[i].elevacion = (Sint16)(i * 90 / BARRAS_MAX);
        b.barra[i].azimut = (Sint16)(i * 359 / BARRAS_MAX);
    }
    b.barra[0].elevacion = 0; // on the horizon, due north
    b.barra[1].elevacion = 0; // ... and due east, west and south
    b.barra[1].azimut = 90;
    b.barra[2].elevacion = 0;
    b.barra[2].azimut = 270;
    b.barra[3].elevacion = 0;
    b.barra[3].azimut = 180;
    b.npuntos = BARRAS_MAX;
    memcpy(b.punto, b.barra, sizeof b.barra);
    PintaBahia(&b);
    std::vector<Uint32> plotted = Screen();
    bool plot = false;
    for (int y = 0; y < screen->h; y++)
        for (int x = 0; x < screen->w; x++) {
            bool same = plotted[y * screen->w + x] == bars[y * screen->w + x];
            if (!InBay(x, y) || x < PLANO_X)
                ASSERT_TRUE(same) << "with places: pixel (" << x << ", " << y << ")";
            else
                plot = plot || !same;
        }
    EXPECT_TRUE(plot) << "no dot drawn";
    // The marks' numbers, which reach past the marks, stay in the plot too.
    AlternaNumeros();
    std::vector<Uint32> numbered = Screen();
    AlternaNumeros();
    for (int y = 0; y < screen->h; y++)
        for (int x = 0; x < screen->w; x++)
            if (!InBay(x, y) || x < PLANO_X) {
                ASSERT_EQ(numbered[y * screen->w + x], plotted[y * screen->w + x])
                    << "with numbers: pixel (" << x << ", " << y << ")";
            }
    EXPECT_NE(BayDiffers(numbered, plotted), "") << "no number drawn";
    EXPECT_EQ(BayDiffers(Screen(), plotted), "") << "the numbers stay after the second n";
}

// The numbers' renderings are kept between repaints: skies that share no
// satellite, more of them in turn than the table holds, must each still look
// as when drawn with nothing kept.
TEST_F(Bay, KeptNumbersDrawTheSameAsFreshOnes) {
    struct Case {
        const char *sky;
        int first; // satellite numbers first .. first + BARRAS_MAX - 1
    } cases[] = {{"GPS", 1},    {"BeiDou", 201},  {"three digits", 900},
                 {"QZSS", 193}, {"GPS again", 1}, {"BeiDou again", 201}};
    // Makes BARRAS_MAX consecutive numbers from first on. Above 200 they are BeiDou's, otherwise
    // GPS's, so the skies from 193 and from 201 share numbers such as 206 but not the letter
    // before them. Without places, only bars, numbers and the line are drawn.
    auto Sky = [](int first) {
        Bahia b;
        VaciaBahia(&b);
        b.nbarras = BARRAS_MAX;
        b.modo = MODO_3D;
        for (int i = 0; i < BARRAS_MAX; i++)
            b.barra[i] = BarraSat{(Sint16)(first + i),
                                  (Sint16)(20 + i),
                                  (Uint8)(i % 2),
                                  (Uint8)(first > 200 ? SISTEMA_BEIDOU : SISTEMA_GPS),
                                  -1,
                                  -1};
        return b;
    };
    // The screens of the first pass, one per sky, painted with the renderings left by the skies
    // before. "GPS again" and "BeiDou again" come back after other skies have had their turn in
    // the table.
    std::vector<std::vector<Uint32>> kept;
    for (const Case &c : cases) {
        Bahia b = Sky(c.first);
        PintaBahia(&b);
        kept.push_back(Screen());
    }
    for (size_t i = 0; i < kept.size(); i++) {
        // Called before each sky, not once before the loop: otherwise the second sky would already
        // be drawn with renderings kept from the first.
        OlvidaNumeros();
        Bahia b = Sky(cases[i].first);
        PintaBahia(&b);
        EXPECT_EQ(BayDiffers(Screen(), kept[i]), "") << "sky " << cases[i].sky;
    }
}

TEST_F(Bay, ALineLeavesItsPaintingForTheCycleAndAnUnchangedOneLeavesNothing) {
    const std::string gga =
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59";
    // One full epoch. The GGA opens it, and the RMC at the end closes the GSA run, so the
    // satellite is drawn as used on the first PintaCielo.
    const std::vector<std::string> epoch = {gga, Nmea("GPGSA,A,3,07,,,,,,,,,,,,1,1,1"),
                                            Nmea("GPGSV,1,1,01,07,40,100,40"),
                                            Nmea("GPRMC,1,A,,,,,1.0,90,1,,")};
    Feed(epoch);
    PintaCielo();
    // Rectangles still listed here mean that the painting has not been shown yet; had a line shown
    // its own part, the list would be empty.
    EXPECT_GT(nSucios, 0) << "the lines' painting was shown line by line";
    // Shows the first epoch's painting and leaves the list empty, so the count after the second
    // epoch starts from zero. The clock stands still, so nothing can expire between the two.
    ActualizaCambios();
    Feed(epoch);
    PintaCielo();
    EXPECT_EQ(nSucios, 0) << "the same epoch again painted something";
}

// "" when the mode line shows exactly `text` in the bay's small font, and
// nothing after it, else the first pixel that differs.
std::string LineShows(const std::string &text) {
    // Draws the expected text apart from the screen, with the same font, to compare shapes. No
    // surface is made for an empty text; s stays NULL, and then not one pixel of the line may have
    // the text colour.
    SDL_Surface *s =
        text.empty() ? NULL : TTF_RenderText_Solid(fuenteChica, text.c_str(), COLOR_NUMERO);
    std::string why;
    for (int y = 0; y < LEYENDA_ALTO && why.empty(); y++)
        for (int x = 0; x < LEYENDA_ANCHO && why.empty(); x++) {
            // TTF_RenderText_Solid gives 8-bit pixels where 0 is the background. Positions beyond
            // the surface count as no ink, so the tail of a longer text that was not erased is
            // reported as a difference.
            bool ink = s != NULL && x < s->w && y < s->h &&
                       ((const Uint8 *)s->pixels)[y * s->pitch + x] != 0;
            bool shown = Pixel(LEYENDA_X + x, LEYENDA_Y + y) == Map(COLOR_NUMERO);
            if (ink != shown)
                why = "(" + std::to_string(LEYENDA_X + x) + ", " + std::to_string(LEYENDA_Y + y) +
                      ") is " + (shown ? "" : "not ") + "text";
        }
    // SDL_FreeSurface accepts NULL, so the empty text needs no case of its own.
    SDL_FreeSurface(s);
    return why;
}

// While there is no port the mode line says why, in short, and the bay is
// shown again each time that changes; an open port clears it.
TEST_F(Bay, WhileThereIsNoPortTheModeLineSaysWhy) {
    kt::TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    kt::Pty held;
    int holder = open(held.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    // Bound but not listening: a connect is refused.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(sock, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(getsockname(sock, (struct sockaddr *)&a, &len), 0);
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    kt::Pty receiver;
    struct Case {
        std::string name, shown;
    } cases[] = {{dir / "absent", "no such port"},
                 {dir / "folder", "not a serial device"},
                 {held.slave, "busy"},
                 {refused, "connection refused"}};
    for (const Case &c : cases) {
        MODEMDEVICE = c.name.c_str();
        ActualizaCambios();
        {
            kt::Console quiet;
            Inirs232();
            for (int i = 0; i < 50 && RedEnCurso(); i++)
                VigilaPuerto();
        }
        PintaCielo(); // the cycle's bay step shows the port's reason
        EXPECT_STREQ(motivoBahia, c.shown.c_str()) << c.name;
        EXPECT_EQ(LineShows(c.shown), "") << c.name;
        EXPECT_GT(nSucios, 0) << c.name << ": the bay was not shown again";
        // Open again: the line is the bay's own once more.
        MODEMDEVICE = receiver.slave.c_str();
        ActualizaCambios();
        {
            kt::Console quiet;
            Inirs232();
        }
        PintaCielo();
        EXPECT_STREQ(motivoBahia, "") << "after " << c.name;
        EXPECT_EQ(LineShows(""), "") << "after " << c.name;
        EXPECT_GT(nSucios, 0) << "after " << c.name << ": the bay was not shown again";
        CierraSerie();
    }
    close(sock);
    close(holder);
}

// ---- The captures: the sky after each epoch ----

std::string capturado;
// Number of the capture line being replayed, from 1. It goes into the golden, so a difference
// leads straight to the sentence that caused it.
int lineaCaptura = 0;
// Chosen once per capture by SkyOf, before the first byte is replayed.
bool conGga = false;

// Hands each line on as the program does, then writes the sky once an epoch
// is over: at each GGA, or each RMC in a capture without GGA.
void EntregaYAnota(const char *linea) {
    bool gga = linea[0] == '$' && strncmp(linea + 3, "GGA", 3) == 0;
    bool rmc = linea[0] == '$' && strncmp(linea + 3, "RMC", 3) == 0;
    ReparteLinea(linea);
    if (conGga ? gga : rmc)
        capturado += "line " + std::to_string(lineaCaptura) + ": " + Sky(true) + "\n";
}

std::string SkyOf(const std::string &bytes) {
    ReiniciaCielo();
    Inientradas();
    IniLuces();
    memset(VARI, 0, sizeof VARI);
    ContadorI = 0;
    descartando = false;
    almacen = false;
    capturado.clear();
    lineaCaptura = 1; // the capture's line the current byte belongs to
    conGga = bytes.find("GGA,") != std::string::npos;
    void (*antes)(const char *) = entregaLinea;
    entregaLinea = EntregaYAnota;
    for (unsigned char b : bytes) {
        EntraByte(b);
        if (b == '\n') lineaCaptura++;
    }
    entregaLinea = antes;
    return capturado;
}

// Compares each capture with the golden of the same name plus ".sky". Without captures the test is
// skipped rather than passed.
TEST(Captures, MatchTheirGoldenSkies) {
    std::vector<std::string> names = Captures();
    if (names.empty()) GTEST_SKIP() << "no captures in " KESTREL_NMEA_DIR "; nothing to compare";
    // The variable only has to exist; its value does not matter. The goldens are then written from
    // the current results and nothing is compared, so the differences have to be read before they
    // are kept.
    bool regold = getenv("KESTREL_REGOLD") != NULL;
    // The clock stays at 0 for all captures: no set expires during the replay, and the goldens do
    // not depend on how fast the machine is.
    reloj = 0;
    RelojTicks = Reloj; // a capture replays faster than its receiver sent it
    for (const std::string &n : names) {
        std::string got = SkyOf(kt::ReadFile(std::string(KESTREL_NMEA_DIR) + "/" + n));
        std::string golden = std::string(KESTREL_SOURCE_DIR) + "/tests/golden/" + n + ".sky";
        if (regold) {
            kt::WriteFile(golden, got);
            continue;
        }
        std::string want = kt::ReadFile(golden);
        EXPECT_EQ(got, want) << "capture " << n << " (rebuild with the regold target if intended)";
    }
    // Back to SDL's clock. This test has no fixture to do it, and the skip above returns before
    // RelojTicks is touched.
    RelojTicks = SDL_GetTicks;
}

} // namespace
