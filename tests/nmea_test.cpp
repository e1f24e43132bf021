// Field splitting, character insertion and fix processing, read back from the
// field table, the work buffer and the texts each box was given.
#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fecha.h"
#include "fijo.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "reparto.h"
#include "serial.h"
#include "support.h"

namespace {

using kt::Captures;

void SetWork(const std::string &text) {
    memset(VARI, 'Z', VARI_MAX); // leftovers of an earlier use
    VARI[VARI_MAX] = '\0';
    memcpy(VARI, text.c_str(), std::min(text.size() + 1, (size_t)VARI_MAX));
}

std::vector<std::string> Slots(int n) {
    std::vector<std::string> v;
    for (int k = 0; k < n; k++)
        v.push_back(std::string(datosgps[k], strnlen(datosgps[k], DATOS_ANCHO)));
    return v;
}

TEST(Checksum, IsTheXorOfWhatLiesBetweenTheDollarAndTheStar) {
    struct Case {
        const char *line;
        int expected;
    } cases[] = {
        {"$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76", SUMA_BIEN},
        {"$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*77", SUMA_MAL},
        {"$GPGSA,A,3,25,32,,,,,,,,,,,5.1,1.3,4.9,3.3*3d", SUMA_BIEN}, // lower-case digits
        {"$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,", SUMA_AUSENTE},
        {"$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*7", SUMA_MAL},
        {"$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76 ", SUMA_MAL},
        {"$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*G6", SUMA_MAL},
        {"$*00", SUMA_BIEN},
        {"*", SUMA_MAL},
        {"", SUMA_AUSENTE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CompruebaSuma(c.line, 200), c.expected) << c.line;
    // Nothing past largo is read: the star lies beyond it.
    EXPECT_EQ(CompruebaSuma("$GPGGA,1*55", 8), SUMA_AUSENTE);
}

TEST(Split, CutsTheWorkBufferIntoSlots) {
    struct Case {
        std::string text;
        std::vector<std::string> slots;
    } cases[] = {
        {"$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59",
         {"$GPGGA", "123519.000", "4807.0380", "N", "01131.0000", "E", "1", "08", "0.9", "545.4",
          "M", "46.9", "M", "", "0000*59", ""}},
        {"a,,b,", {"a", "", "b", "", ""}},
        {"", {"", "", ""}},
        // A field too long for its slot keeps 15 characters; the next field is whole.
        {"$GPGGA,123456789012345678901,x", {"$GPGGA", "123456789012345", "x", ""}},
    };
    for (const Case &c : cases) {
        memset(datosgps, 'Q', sizeof datosgps); // an earlier, longer sentence
        SetWork(c.text);
        split(',');
        EXPECT_EQ(Slots((int)c.slots.size()), c.slots) << "text: \"" << c.text << "\"";
        for (int k = (int)c.slots.size(); k < DATOS_CAMPOS; k++)
            EXPECT_EQ(datosgps[k][0], '\0') << "stale slot " << k << " after \"" << c.text << "\"";
    }
}

TEST(Split, StaysInsideTheTableAndTheWindow) {
    // 30 one-character fields: only 22 slots exist.
    std::string many;
    for (int i = 0; i < 30; i++)
        many += std::string(1, (char)('a' + i % 26)) + ",";
    SetWork(many);
    split(',');
    EXPECT_EQ(Slots(DATOS_CAMPOS).back(), "v");

    // No zero end within the window: split stops at position 99 and still ends the field.
    memset(VARI, 'x', VARI_MAX);
    memcpy(VARI, "ab,", 3);
    VARI[VARI_MAX] = '\0';
    split(',');
    EXPECT_EQ(Slots(2), (std::vector<std::string>{"ab", std::string(15, 'x')}));
}

TEST(Insert, PutsOneCharacterAndMovesTheRestOn) {
    struct Case {
        std::string text;
        std::vector<int> positions;
        unsigned char ch;
        std::string result;
    } cases[] = {
        {"123519.000", {2}, ':', "12:3519.000"},
        {"123519.000", {2, 5}, ':', "12:35:19.000"},
        {"", {2}, ':', ""},
        {"0123456789", {16}, ' ', "0123456789"},
        {"12:35", {5}, ':', "12:35:"},
        {"abc", {101, 500, -1}, '!', "abc"},
    };
    for (const Case &c : cases) {
        SetWork(c.text);
        for (int p : c.positions)
            insert(p, c.ch);
        EXPECT_EQ(std::string(VARI), c.result) << "text: \"" << c.text << "\"";
    }
    // The last position of the window may be written, and nothing past it.
    SetWork("abc");
    VARI[VARI_MAX] = '\0';
    insert(100, '!');
    EXPECT_EQ(VARI[100], '!');
    EXPECT_EQ(VARI[VARI_MAX], '\0');
}

const char *const kBoxes[] = {"CADENA",   "HORA", "ALTITUD", "LATITUD",
                              "LONGITUD", "SAT",  "CADENA2", "COORDENADAS"};
const int kDataBoxes = 8;
const char kUntouched[] = "<untouched>";

struct Shown {
    std::string box[kDataBoxes];
    int lamp;
};

Shown Process(const std::string &line, int lamp_before) {
    for (int i = 0; i < kDataBoxes; i++)
        snprintf(textoEntrada[i], TEXTO_ENTRADA_MAX, "%s", kUntouched);
    nluz[LUZ_GPS].estado = (Uint8)lamp_before;
    SetWork(line);
    ReparteLinea(VARI);
    Shown s;
    for (int i = 0; i < kDataBoxes; i++)
        s.box[i] = textoEntrada[i];
    s.lamp = nluz[LUZ_GPS].estado;
    return s;
}

Uint32 TickZero() {
    return 0;
}

// No record is due: the clock stands still inside the store interval.
void NoRecordDue() {
    RelojTicks = TickZero;
    next_time = TICK_INTERVAL;
    almacen = false;
}

class FixProcessing : public ::testing::Test {
  protected:
    void SetUp() override {
        IniLuces();
        Inientradas();
        ReiniciaNmea();
        NoRecordDue();
    }
    void TearDown() override { ReiniciaRegistro(); }
};

Uint32 wrapNow = 0;
Uint32 WrapTicks() {
    return wrapNow;
}

// The lamp's span runs from its GGA wherever the ticks stand: across their
// sign bit and their wrap, and after a leap of 25 days without a GGA (more
// than half their range), when it ran out long ago rather than 24.9 days on.
TEST_F(FixProcessing, TheLampsSpanRunsOutAcrossTheWrapAndAfterALeap) {
    const Uint32 day = 86400000u;
    const struct {
        const char *what;
        Uint32 start;   // tick of the GGA
        Uint32 advance; // ms after it
        bool lit;
        Uint32 left; // FaltaLampara
    } cases[] = {
        {"across 2^31 ms, its last ms", 0x80000000u - 5000, GPS_CADUCA_MS - 1, true, 1},
        {"across 2^31 ms, run out", 0x80000000u - 5000, GPS_CADUCA_MS, false, 0},
        {"across 2^32 ms, its last ms", 0xFFFFFFFFu - 4999, GPS_CADUCA_MS - 1, true, 1},
        {"across 2^32 ms, run out", 0xFFFFFFFFu - 4999, GPS_CADUCA_MS, false, 0},
        {"a leap of 25 days", 10000, 25 * day, false, 0},
        {"a leap of 25 days onto the sign bit", 0x80000000u - 10000, 25 * day, false, 0},
    };
    RelojTicks = WrapTicks;
    for (const auto &c : cases) {
        ReiniciaNmea();
        wrapNow = c.start;
        NotaGga();
        wrapNow += c.advance;
        EXPECT_EQ(FaltaLampara(), c.left) << c.what;
        CaducaGps();
        EXPECT_EQ(hayGga, c.lit) << c.what;
    }
}

TEST_F(FixProcessing, FillsTheBoxesAndTheLamp) {
    struct Case {
        std::string line;
        // CADENA, HORA, ALTITUD, LATITUD, LONGITUD, SAT, CADENA2, COORDENADAS
        std::vector<std::string> boxes;
        int lamp;
    } cases[] = {
        {"$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59",
         {"$GPGGA,123519.000,4807.0380,N,01131.0000,E", "12:35:19", "545.4", "4807.0380",
          "01131.0000", "08", "1,08,0.9,545.4,M,46.9,M,,0000*59", "48 07.0380'N 011 31.0000'E"},
         1},
        // Three decimals of minutes: the blanks still follow the degrees.
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
         {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,", "12:35:19", "545.4", "4807.038",
          "01131.000", "08", "0.9,545.4,M,46.9,M,,*47", "48 07.038'N 011 31.000'E"},
         1},
        {"$GPGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*5B",
         {"$GPGGA,092725.00,4717.11399,N,00833.91590,", "09:27:25", "499.6", "4717.11399",
          "00833.91590", "08", "E,1,08,1.01,499.6,M,48.0,M,,*5B", "47 17.11399'N 008 33.91590'E"},
         1},
        {"$GPGGA,000001,3351.4597,S,15112.3391,W,2,11,0.8,12.0,M,22.1,M,,*70",
         {"$GPGGA,000001,3351.4597,S,15112.3391,W,2,1", "00:00:01", "12.0", "3351.4597",
          "15112.3391", "11", "1,0.8,12.0,M,22.1,M,,*70", "33 51.4597'S 151 12.3391'W"},
         1},
        // No fix: empty fields, the lamp goes out; a short sentence has no CADENA2 of its own.
        {"$GPGGA,,,,,,0,00,99.99,,,,,,*48",
         {"$GPGGA,,,,,,0,00,99.99,,,,,,*48", "", "", "", "", "00", "", "'  '"},
         0},
        // Only five characters are compared.
        {"$GPGGX,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*5E",
         {"$GPGGX,123519,4807.038,N,01131.000,E,1,08,", "12:35:19", "545.4", "4807.038",
          "01131.000", "08", "0.9,545.4,M,46.9,M,,*5E", "48 07.038'N 011 31.000'E"},
         1},
        // A cut sentence shows nothing of earlier ones, and reports no fix.
        {"$GPGGA,123519", {"$GPGGA,123519", "12:35:19", "", "", "", "", "", "'  '"}, 0},
        // A quality without a position to go with it is no fix.
        {"$GPGGA,1235,,,,,1", {"$GPGGA,1235,,,,,1", "12:35:", "", "", "", "", "", "'  '"}, 0},
        {"$GPGGA,1235,,,,,,", {"$GPGGA,1235,,,,,,", "12:35:", "", "", "", "", "", "'  '"}, 0},
        // Position 42 is dropped only as the comma of the common layout:
        // 43 characters ending in that comma leave CADENA2 empty, 44 show the last one;
        // any other character there is the first of CADENA2.
        {"$GPGGA,123519.000,4807.0380,N,01131.0000,E,",
         {"$GPGGA,123519.000,4807.0380,N,01131.0000,E", "12:35:19", "", "4807.0380", "01131.0000",
          "", "", "48 07.0380'N 011 31.0000'E"},
         0},
        {"$GPGGA,123519.000,4807.0380,N,01131.0000,E,1",
         {"$GPGGA,123519.000,4807.0380,N,01131.0000,E", "12:35:19", "", "4807.0380", "01131.0000",
          "", "1", "48 07.0380'N 011 31.0000'E"},
         1},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0",
         {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,", "12:35:19", "", "4807.038", "01131.000",
          "08", "0", "48 07.038'N 011 31.000'E"},
         1},
        {"$GPGGA,225308,4527.458,S,16709.165,E,1,05,2.1,14.7,M,1.1,M,,*53", // garmin48: the
                                                                            // dilution
         {"$GPGGA,225308,4527.458,S,16709.165,E,1,05,", "22:53:08", "14.7", "4527.458", "16709.165",
          "05", "2.1,14.7,M,1.1,M,,*53", "45 27.458'S 167 09.165'E"},
         1},
        {"$GPGGA,152505.00,5547.82113,N,02334.14130,E,1,04,2.72,37.0,M,26.9,M,,*6B", // bt451: E/W
         {"$GPGGA,152505.00,5547.82113,N,02334.14130,", "15:25:05", "37.0", "5547.82113",
          "02334.14130", "04", "E,1,04,2.72,37.0,M,26.9,M,,*6B", "55 47.82113'N 023 34.14130'E"},
         1},
        // Without a decimal point the field's end stands in for it; fewer than
        // two characters there keep the fixed places (2 and 16). The boxes
        // show what came; a time or coordinates of no NMEA shape are no fix.
        {"$GPGGA,1,4807,N,01131,E,1",
         {"$GPGGA,1,4807,N,01131,E,1", "1", "", "4807", "01131", "", "", "48 07'N 011 31'E"},
         0},
        {"$GPGGA,1,4807.,N,01131.,E,1",
         {"$GPGGA,1,4807.,N,01131.,E,1", "1", "", "4807.", "01131.", "", "", "48 07.'N 011 31.'E"},
         0},
        {"$GPGGA,1,48,N,01131,E,1",
         {"$GPGGA,1,48,N,01131,E,1", "1", "", "48", "01131", "", "", " 48'N 011 31'E"},
         0},
        {"$GPGGA,1,4,N,5,E,1", {"$GPGGA,1,4,N,5,E,1", "1", "", "4", "5", "", "", "4' N 5'E"}, 0},
        {"$GPGGA,1,.5,N,1.5,E,1",
         {"$GPGGA,1,.5,N,1.5,E,1", "1", "", ".5", "1.5", "", "", ".5 'N 1.5'E"},
         0},
        {"$GPGGA,123519,4807,N,01131,E,1",
         {"$GPGGA,123519,4807,N,01131,E,1", "12:35:19", "", "4807", "01131", "", "",
          "48 07'N 011 31'E"},
         1},
        // Over-long fields are cut to what a slot holds.
        {"$GPGGA,123519.000000000000000000,4807.0380,N,01131.0000,E,1,08",
         {"$GPGGA,123519.000000000000000000,4807.0380", "12:35:19", "", "4807.0380", "01131.0000",
          "08", "N,01131.0000,E,1,08", "48 07.0380'N 011 31.0000'E"},
         1},
    };
    for (const Case &c : cases) {
        memset(datosgps, 'Q', sizeof datosgps); // whatever an earlier sentence left
        Shown s = Process(c.line, 0);
        for (int i = 0; i < kDataBoxes; i++)
            EXPECT_EQ(s.box[i], c.boxes[i]) << kBoxes[i] << " for \"" << c.line << "\"";
        EXPECT_EQ(s.lamp, c.lamp) << "lamp for \"" << c.line << "\"";
    }
}

TEST_F(FixProcessing, OtherSentencesChangeNoBoxAndNoLamp) {
    const char *lines[] = {
        "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
        "$GNGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*45",
        "$GPG",
        "",
        "garbage \x01\x02",
        "$gpgga,123519,4807.038,N,01131.000,E,1,08",
    };
    for (const char *line : lines) {
        for (int lamp : {0, 1}) {
            Shown s = Process(line, lamp);
            for (int i = 0; i < kDataBoxes; i++)
                EXPECT_EQ(s.box[i], kUntouched) << kBoxes[i] << " for \"" << line << "\"";
            EXPECT_EQ(s.lamp, lamp) << "lamp for \"" << line << "\"";
            EXPECT_STREQ(VARI, line) << "the line stays in the work buffer";
        }
    }
}

TEST_F(FixProcessing, DropsAGgaWhoseChecksumDoesNotMatch) {
    const char *lines[] = {
        // The common example as often printed, its checksum not its own.
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*47",
        // One latitude digit corrupted on the line (4717 sent).
        "$GPGGA,092725.00,9917.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*5B",
        // The star's digits cut short.
        "$GPGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*5",
    };
    for (const char *line : lines) {
        for (int lamp : {0, 1}) {
            IniTalkers();
            hayGga = false;
            almacen = true;
            kt::Console console;
            Shown s = Process(line, lamp);
            for (int i = 0; i < kDataBoxes; i++)
                EXPECT_EQ(s.box[i], kUntouched) << kBoxes[i] << " for \"" << line << "\"";
            EXPECT_EQ(s.lamp, lamp) << "lamp for \"" << line << "\"";
            EXPECT_FALSE(hayGga) << "the lamp's span restarted by \"" << line << "\"";
            EXPECT_TRUE(almacen) << "a record taken by \"" << line << "\"";
            EXPECT_EQ(
                console.Text(),
                std::string("Ignoring GGA sentences whose checksum does not match, such as ") +
                    line + "\n")
                << "console for \"" << line << "\"";
        }
    }
}

TEST_F(FixProcessing, SaysOncePerRunThatGgaSentencesAreDropped) {
    const std::string good =
        "$GPGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*5B";
    std::string bad = good;
    bad[21] = '9'; // 4717 -> 4719
    std::string noisy = good;
    noisy[8] = '\x1b'; // bytes a wrong line speed makes
    IniTalkers();
    kt::Console console;
    // A broken GGA of a talker not used is neither named nor taken for a talker.
    Process("$GNGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*00", 0);
    Process(noisy, 0);
    Process(bad, 0);
    Shown s = Process(good, 0);
    EXPECT_EQ(s.box[ENTRADA_LATITUD], "4717.11399") << "the good sentence after the bad ones";
    EXPECT_EQ(console.Text(), "Ignoring GGA sentences whose checksum does not match, such as "
                              "$GPGGA,0?2725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48."
                              "0,M,,*5B\n");
    IniTalkers();
    kt::Console again;
    Process(bad, 0);
    EXPECT_NE(again.Text(), "") << "a new run says it again";
}

TEST_F(FixProcessing, LeavesTheCoordinatesInTheWorkBuffer) {
    Process("$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59", 0);
    EXPECT_STREQ(VARI, "48 07.0380'N 011 31.0000'E");
}

// What a GGA sentence says of the fix, as the monitor and kestrel-survey read it.
TEST(GgaReading, SaysNoFixAFixOrDamaged) {
    const std::string f = "$GPGGA,123519.50,4807.0380,N,01131.0000,E,";
    struct Case {
        std::string line;
        int kind;
        int quality;
        double lat, lon; // when the position is read; NAN when not
    } cases[] = {
        {kt::WithSum(f + "1,08,0.9,545.4,M,46.9,M,,0000"), FIJO_DADO, 1, 48.1173, 11.5166667},
        {f + "1,08,0.9,545.4,M,46.9,M,,0000", FIJO_DADO, 1, 48.1173, 11.5166667}, // no checksum
        {kt::WithSum("$GPGGA,000001,3351.4597,S,15112.3391,W,2,11,0.8,12.0,M,22.1,M,,"), FIJO_DADO,
         2, -33.857662, -151.205652},
        // A field after the station ID, and empty fields after that.
        {kt::WithSum(f + "1,08,0.9,545.4,M,46.9,M,,0000,1.8"), FIJO_DADO, 1, 48.1173, 11.5166667},
        {kt::WithSum(f + "4,08,0.9,545.4,M,46.9,M,,,,,"), FIJO_DADO, 4, 48.1173, 11.5166667},
        {kt::WithSum(f + "9,08,0.9,545.4,M,46.9,M,,"), FIJO_DADO, 9, 48.1173, 11.5166667},
        {kt::WithSum(f + "1"), FIJO_DADO, 1, 48.1173, 11.5166667}, // cut after the quality
        {kt::WithSum("$GPGGA,,4807.0380,N,01131.0000,E,1,08"), FIJO_DADO, 1, 48.1173, 11.5166667},
        // No fix, with a position or without.
        {kt::WithSum(f + ",08,0.9,545.4,M,46.9,M,,"), FIJO_NINGUNO, FIJO_SIN_CALIDAD, 48.1173,
         11.5166667},
        {kt::WithSum(f + "0,08,0.9,545.4,M,46.9,M,,"), FIJO_NINGUNO, 0, 48.1173, 11.5166667},
        {"$GPGGA,,,,,,0,00,99.99,,,,,,*48", FIJO_NINGUNO, 0, NAN, NAN},
        {kt::WithSum("$GPGGA,123519,ab#d,N,01131.0000,E,0,08"), FIJO_NINGUNO, 0, NAN, NAN},
        // Damaged: the shape of a field, or the checksum.
        {kt::WithSum("$GPGGA,123519,ab#d,N,01131.0000,E,1,08,0.9,545.4,M,,,,"), FIJO_DANADO, 1, NAN,
         NAN},
        {kt::WithSum("$GPGGA,123519,\x1b]0;pwned\x07\x1b[31m,N,01131.0000,E,1,08"), FIJO_DANADO, 1,
         NAN, NAN},
        {kt::WithSum(f + "X,08,0.9,545.4,M,46.9,M,,"), FIJO_DANADO, FIJO_SIN_CALIDAD, 48.1173,
         11.5166667},
        {kt::WithSum(f + "12,08,0.9,545.4,M,46.9,M,,"), FIJO_DANADO, FIJO_SIN_CALIDAD, 48.1173,
         11.5166667},
        {kt::WithSum("$GPGGA,123519,4807.038,S,01131.000,N,1,08"), FIJO_DANADO, 1, NAN, NAN},
        {kt::WithSum("$GPGGA,123519,4860.038,N,01131.000,E,1,08"), FIJO_DANADO, 1, NAN, NAN},
        {kt::WithSum("$GPGGA,123519,9107.038,N,01131.000,E,1,08"), FIJO_DANADO, 1, NAN, NAN},
        {kt::WithSum("$GPGGA,123519,4807.0.38,N,01131.000,E,1,08"), FIJO_DANADO, 1, NAN, NAN},
        {kt::WithSum("$GPGGA,123519,-807.038,N,01131.000,E,1,08"), FIJO_DANADO, 1, NAN, NAN},
        {kt::WithSum("$GPGGA,123519,4807.038,N,1131.000,E,1,08"), FIJO_DANADO, 1, NAN, NAN},
        {kt::WithSum("$GPGGA,12:35:19,4807.0380,N,01131.0000,E,1,08"), FIJO_DANADO, 1, 48.1173,
         11.5166667},
        {kt::WithSum(f + "1,08,0.9,5x,M,46.9,M,,"), FIJO_DANADO, 1, 48.1173, 11.5166667},
        {kt::WithSum("$GPGGA,123519,4807.038,N"), FIJO_DANADO, FIJO_SIN_CALIDAD, NAN, NAN},
        {f + "1,08,0.9,545.4,M,46.9,M,,0000*00", FIJO_DANADO, FIJO_SIN_CALIDAD, NAN, NAN},
        {std::string("$GPGGA,123519,4807.038,N,01131.000,E,1,08\0,0.9", 47), FIJO_DANADO,
         FIJO_SIN_CALIDAD, NAN, NAN},
    };
    for (const Case &c : cases) {
        LecturaFijo r;
        EXPECT_EQ(LeeFijo(c.line.data(), c.line.size(), &r), c.kind) << "line \"" << c.line << "\"";
        EXPECT_EQ(r.calidad, c.quality) << "quality of \"" << c.line << "\"";
        EXPECT_EQ(r.conPosicion, !std::isnan(c.lat)) << "position of \"" << c.line << "\"";
        if (!r.conPosicion || std::isnan(c.lat)) continue;
        EXPECT_NEAR(r.lat, c.lat, 1e-6) << "latitude of \"" << c.line << "\"";
        EXPECT_NEAR(r.lon, c.lon, 1e-6) << "longitude of \"" << c.line << "\"";
    }
    // The rest of a fix: time, hemispheres, satellites, altitude and decimals.
    LecturaFijo r;
    std::string line = kt::WithSum(f + "2,11,0.9,-12.25,M,46.9,M,,0000");
    ASSERT_EQ(LeeFijo(line.data(), line.size(), &r), FIJO_DADO);
    EXPECT_TRUE(r.conHora);
    EXPECT_DOUBLE_EQ(r.segundos, 12 * 3600 + 35 * 60 + 19.5);
    EXPECT_STREQ(r.hora, "123519.50");
    EXPECT_STREQ(r.latitud, "4807.0380");
    EXPECT_STREQ(r.longitud, "01131.0000");
    EXPECT_EQ(r.norteSur, 'N');
    EXPECT_EQ(r.esteOeste, 'E');
    EXPECT_EQ(r.decimalesLat, 4);
    EXPECT_EQ(r.satelites, 11);
    EXPECT_TRUE(r.conAltitud);
    EXPECT_DOUBLE_EQ(r.altitud, -12.25);
    EXPECT_EQ(r.decimalesAltitud, 2);
}

// The receiver's date from an RMC (status A only: a receiver without a fix
// may send a date of its own making) or a ZDA, of any talker; anything else
// is no date, and a damaged one is said to be.
TEST(DateReading, TakesTheDayOfAnRmcOrAZda) {
    struct Case {
        std::string line;
        int result;
        int year = 0, month = 0, day = 0; // when FECHA_DADA
        double seconds = 0.0;             // of its time
    } cases[] = {
        {kt::WithSum("$GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"),
         FECHA_DADA, 1994, 3, 23, 45319.0},
        {kt::WithSum("$GNRMC,000001.50,A,4807.038,N,01131.000,E,0.0,0.0,010127,,,A,V"), FECHA_DADA,
         2027, 1, 1, 1.5},
        {kt::WithSum("$GPRMC,235959,A,4807.038,N,01131.000,E,0.0,0.0,291279,,"), FECHA_DADA, 2079,
         12, 29, 86399.0},
        {kt::WithSum("$GPRMC,235959,A,4807.038,N,01131.000,E,0.0,0.0,291280,,"), FECHA_DADA, 1980,
         12, 29, 86399.0},
        {"$GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", FECHA_DADA, 1994,
         3, 23, 45319.0}, // no checksum at all
        {kt::WithSum("$GPZDA,160012.71,11,03,2004,-1,00"), FECHA_DADA, 2004, 3, 11, 57612.71},
        {kt::WithSum("$GNZDA,000000.00,29,02,2028,00,00"), FECHA_DADA, 2028, 2, 29, 0.0},
        {kt::WithSum("$GPZDA,120000.00,01,01,2027"), FECHA_DADA, 2027, 1, 1, 43200.0},
        // Before a fix, or before the receiver knows the time.
        {kt::WithSum("$GPRMC,000041.000,V,,,,,,,060180,,"), FECHA_VACIA},
        {kt::WithSum("$GPRMC,,V,,,,,,,,,,N"), FECHA_VACIA},
        {kt::WithSum("$GPZDA,,,,,,"), FECHA_VACIA},
        // Damaged: a wrong checksum, no such day, a field of another shape.
        {"$GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*00", FECHA_DANADA},
        {kt::WithSum("$GPRMC,123519,A,4807.038,N,01131.000,E,0.0,0.0,290227,,"), FECHA_DANADA},
        {kt::WithSum("$GPRMC,123519,A,4807.038,N,01131.000,E,0.0,0.0,2303945,,"), FECHA_DANADA},
        {kt::WithSum("$GPRMC,123519,A,4807.038,N,01131.000,E,0.0,0.0,23o394,,"), FECHA_DANADA},
        {kt::WithSum("$GPRMC,1235,A,4807.038,N,01131.000,E,0.0,0.0,230394,,"), FECHA_DANADA},
        {kt::WithSum("$GPRMC,123519,A,4807.038"), FECHA_DANADA},
        {kt::WithSum("$GPZDA,120000.00,31,04,2027,00,00"), FECHA_DANADA},
        {kt::WithSum("$GPZDA,120000.00,1,4,2027,00,00"), FECHA_DANADA},
        {kt::WithSum("$GPZDA,120000.00,01,01,1979,00,00"), FECHA_DANADA},
        {kt::WithSum("$GPZDA,250000.00,01,01,2027,00,00"), FECHA_DANADA},
        {kt::WithSum("$GPZDA,120000.00,01,01"), FECHA_DANADA},
        // Not a date sentence.
        {kt::WithSum("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,"), FECHA_NINGUNA},
        {kt::WithSum("$GPRMCX,123519,A,4807.038,N,01131.000,E,0.0,0.0,230394,,"), FECHA_NINGUNA},
        {"$GPZD", FECHA_NINGUNA},
        {"", FECHA_NINGUNA},
    };
    for (const Case &c : cases) {
        LecturaFecha f;
        int r = LeeFecha(c.line.c_str(), c.line.size(), &f);
        EXPECT_EQ(r, c.result) << "line \"" << c.line << "\"";
        if (r != FECHA_DADA || c.result != FECHA_DADA) continue;
        EXPECT_EQ(f.anio, c.year) << "line \"" << c.line << "\"";
        EXPECT_EQ(f.mes, c.month) << "line \"" << c.line << "\"";
        EXPECT_EQ(f.dia, c.day) << "line \"" << c.line << "\"";
        EXPECT_TRUE(f.conHora) << "line \"" << c.line << "\"";
        EXPECT_NEAR(f.segundos, c.seconds, 1e-6) << "line \"" << c.line << "\"";
    }
    // Days from 1970-01-01, across leap days and centuries.
    EXPECT_EQ(DiasDesdeEpoca(1970, 1, 1), 0);
    EXPECT_EQ(DiasDesdeEpoca(2000, 3, 1), 11017);
    EXPECT_EQ(DiasDesdeEpoca(2026, 12, 22), 20809);
    EXPECT_EQ(DiasDesdeEpoca(2100, 3, 1), 47541);
}

TEST(Printable, EveryByteOutsideTheVisibleRangeBecomesAQuestionMark) {
    struct Case {
        std::string text;
        size_t capacity;
        std::string shown;
    } cases[] = {
        {"$GPGGA,1*55", 64, "$GPGGA,1*55"},
        {"\x1b]0;title\x07\x1b[31m", 64, "?]0;title??[31m"},
        {"a\r\nb\tc\x7f\xc3\xa9", 64, "a??b?c???"},
        {"cut here", 4, "cut"},
        {std::string("ab\0cd", 5), 64, "ab"},
    };
    for (const Case &c : cases) {
        char out[64];
        size_t n = EnmascaraTexto(c.text.data(), c.text.size(), out, c.capacity);
        EXPECT_EQ(std::string(out), c.shown) << "text \"" << c.text << "\"";
        EXPECT_EQ(n, c.shown.size()) << "text \"" << c.text << "\"";
    }
}

// A sentence anyone on the network can send, its checksum right: nothing of
// it steers the terminal, the boxes show no control byte, and no position
// is logged or lit unless the fields are a fix's.
TEST_F(FixProcessing, ReceivedTextReachesBoxesLogAndConsolePrintable) {
    struct Case {
        std::string line;
        std::string console; // the record as the console shows it
        std::string record;  // ... and as gpsreg.txt keeps it
        int lamp;
    } cases[] = {
        {kt::WithSum("$GPGGA,123519,\x1b]0;pwned\x07\x1b[31m,N,01131.0000,E,1,08,0.9,545.4,M,,,,"),
         "'  '\n", "12:35:19  '  '\n", 0},
        {kt::WithSum("$GPGGA,12\x1b[2J,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,,,,"), "'  '\n",
         "12:?[:2J  '  '\n", 0},
        {kt::WithSum("$GPGGA,123519,ab#d,N,01131.0000,E,1,08,0.9,545.4,M,,,,"), "'  '\n",
         "12:35:19  '  '\n", 0},
        {kt::WithSum("$GPGGA,123519,4807.0380,N,01131.0000,E,X,08,0.9,545.4,M,,,,"), "'  '\n",
         "12:35:19  '  '\n", 0},
        {kt::WithSum("$GPGGA,123519,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,,,,"),
         "48 07.0380'N 011 31.0000'E\n", "12:35:19  48 07.0380'N 011 31.0000'E\n", 1},
    };
    kt::TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (const Case &c : cases) {
        unlink(REGISTRO_NOMBRE);
        AbreRegistro();
        PideRegistro();
        kt::Console console;
        Shown s = Process(c.line, 1);
        std::string out = console.Text();
        CierraRegistro();
        EXPECT_EQ(out, c.console) << "console for \"" << c.line << "\"";
        EXPECT_EQ(kt::ReadFile(REGISTRO_NOMBRE), c.record) << "log for \"" << c.line << "\"";
        EXPECT_EQ(s.lamp, c.lamp) << "lamp for \"" << c.line << "\"";
        for (int i = 0; i < kDataBoxes; i++)
            for (char b : s.box[i])
                EXPECT_TRUE(b >= ' ' && b <= '~')
                    << kBoxes[i] << " shows byte " << (int)(unsigned char)b << " of \"" << c.line
                    << "\"";
    }
    ASSERT_EQ(chdir(cwd), 0);
}

// ---- talkersUsados: KESTREL_TALKERS picks whose GGA sentences are used ----

class talkersUsados : public FixProcessing {
  protected:
    void TearDown() override {
        unsetenv("KESTREL_TALKERS");
        IniTalkers();
        FixProcessing::TearDown();
    }
    static void Use(const char *value) {
        if (value == NULL)
            unsetenv("KESTREL_TALKERS");
        else
            setenv("KESTREL_TALKERS", value, 1);
        IniTalkers();
    }
};

TEST_F(talkersUsados, TheVariableNamesTheTalkersWhoseGgaIsUsed) {
    struct Case {
        const char *value; // NULL: unset
        const char *line;
        bool used;
    } cases[] = {
        {NULL, "$GPGGA,1", true},
        {NULL, "$GNGGA,1", false},
        {"", "$GPGGA,1", true},
        {"", "$GNGGA,1", false},
        {"GN", "$GNGGA,1", true},
        {"GN", "$GPGGA,1", false},
        {"GP,GN", "$GNGGA,1", true},
        {"GP,GN", "$GPGGA,1", true},
        {"GP,GN", "$GLGGA,1", false},
        {" gp , gn ", "$GNGGA,1", true},
        {"*", "$GLGGA,1", true},
        {"*", "$BDGGA,1", true},
        {"GN,*", "$GAGGA,1", true},
        {"*", "$GPRMC,1", false},
        {"*", "$gpgga,1", false},
        {"*", "$\x01\x02GGA", false},
        {"*", "GPGGA,1", false},
        {"*", "$G", false},
        // Nothing that is a talker in the list: the default.
        {"GPS,G,1X,", "$GPGGA,1", true},
        {"GPS,G,1X,", "$GSGGA,1", false},
        {",,", "$GPGGA,1", true},
        {"GPGN", "$GNGGA,1", false},
    };
    for (const Case &c : cases) {
        Use(c.value);
        std::string what = std::string("KESTREL_TALKERS ") +
                           (c.value ? "\"" + std::string(c.value) + "\"" : "unset") + ", line \"" +
                           c.line + "\"";
        EXPECT_EQ(EsGGA(c.line), c.used) << what;
        Shown s = Process(c.line, 0);
        EXPECT_EQ(s.box[ENTRADA_HORA], c.used ? "1" : kUntouched) << what;
    }
}

TEST_F(talkersUsados, AnAcceptedTalkerIsShownExactlyAsGpIs) {
    const std::string tail = "GGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,";
    Use(NULL);
    Shown gp = Process(kt::WithSum("$GP" + tail), 0);
    Use("GN");
    Shown gn = Process(kt::WithSum("$GN" + tail), 0);
    for (int i = 0; i < kDataBoxes; i++) {
        if (i == ENTRADA_CADENA)
            EXPECT_EQ(gn.box[i], "$GN" + gp.box[i].substr(3)) << kBoxes[i];
        else if (i == ENTRADA_CADENA2) // its checksum
            EXPECT_EQ(gn.box[i].substr(0, gn.box[i].size() - 2),
                      gp.box[i].substr(0, gp.box[i].size() - 2))
                << kBoxes[i];
        else
            EXPECT_EQ(gn.box[i], gp.box[i]) << kBoxes[i];
    }
    EXPECT_EQ(gn.lamp, 1);
    EXPECT_STREQ(VARI, "47 17.11399'N 008 33.91590'E");
}

TEST_F(talkersUsados, TheFirstIgnoredGgaOfARunGetsOneHintLine) {
    struct Case {
        const char *value;
        std::vector<std::string> lines;
        std::string hint; // all the console shows; empty for nothing
    } cases[] = {
        {NULL,
         {"$GPGGA,1", "$GNGGA,1", "$GLGGA,1", "$GNGGA,1", "$GPGGA,1"},
         "Ignoring GGA sentences of talker GN; set KESTREL_TALKERS=GN to use them\n"},
        {"GN",
         {"$GNGGA,1", "$GPGGA,1", "$GPGGA,1"},
         "Ignoring GGA sentences of talker GP; set KESTREL_TALKERS=GP to use them\n"},
        {"*", {"$GPGGA,1", "$GLGGA,1"}, ""},
        {NULL, {"$GPGGA,1", "$GPRMC,1", "$GNRMC,1", "$GNGSA,1", "$\x01\x02GG", ""}, ""},
    };
    for (const Case &c : cases) {
        Use(c.value);
        kt::Console console;
        std::string fed;
        for (const std::string &l : c.lines) {
            Process(l, 0);
            fed += " " + l;
        }
        EXPECT_EQ(console.Text(), c.hint)
            << "KESTREL_TALKERS " << (c.value ? c.value : "unset") << ", lines" << fed;
    }
    // A new run warns again.
    Use(NULL);
    kt::Console again;
    Process("$GLGGA,1", 0);
    EXPECT_NE(again.Text(), "");
}

// ---- Captured receivers, fed byte by byte through the line assembler ----

std::string Escape(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// What the panel shows after each GGA line of a capture that the default
// talker list takes, gathered as the assembler hands each line on.
std::string gPanel;
int gLine;
int gGgas;

void ProcessAndNote(const char *linea) {
    bool gga = EsGGA(linea);
    ReparteLinea(linea);
    if (!gga) return;
    gGgas++;
    gPanel += "line " + std::to_string(gLine) + "\n";
    for (int i = 0; i < kDataBoxes; i++)
        gPanel += std::string("  ") + kBoxes[i] + " [" + Escape(textoEntrada[i]) + "]\n";
    gPanel += "  lamp " + std::to_string(nluz[LUZ_GPS].estado) + "\n";
}

std::string PanelTexts(const std::string &bytes) {
    Inientradas();
    IniLuces();
    unsetenv("KESTREL_TALKERS");
    IniTalkers();
    memset(datosgps, 0, sizeof datosgps);
    memset(VARI, 0, sizeof VARI);
    ContadorI = 0;
    descartando = false;
    NoRecordDue();
    gPanel.clear();
    gLine = 1;
    gGgas = 0;
    entregaLinea = ProcessAndNote;
    for (unsigned char b : bytes) {
        EntraByte(b);
        if (b == '\n') gLine++;
    }
    entregaLinea = ReparteLinea;
    RelojTicks = SDL_GetTicks;
    return std::to_string(gLine - 1) + " lines, " + std::to_string(gGgas) + " of them $GPGG\n" +
           gPanel;
}

TEST(Captures, MatchTheirGoldenPanelTexts) {
    std::vector<std::string> names = Captures();
    if (names.empty()) GTEST_SKIP() << "no captures in " KESTREL_NMEA_DIR "; nothing to compare";
    bool regold = getenv("KESTREL_REGOLD") != NULL;
    for (const std::string &n : names) {
        std::string got = PanelTexts(kt::ReadFile(std::string(KESTREL_NMEA_DIR) + "/" + n));
        std::string golden = std::string(KESTREL_SOURCE_DIR) + "/tests/golden/" + n + ".panel";
        if (regold) {
            kt::WriteFile(golden, got);
            continue;
        }
        std::string want = kt::ReadFile(golden);
        ASSERT_FALSE(want.empty()) << "no golden for " << n << "; rebuild with the regold target";
        EXPECT_EQ(got, want) << "capture " << n << " (rebuild with the regold target if intended)";
    }
}

} // namespace
