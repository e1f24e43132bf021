// The receiver's sky: GSV, GSA, RMC and VTG into the sky table, the goldens of
// the captures, and the bay's pixels read back under the dummy driver.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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

#include "bahia.h"
#include "cielo.h"
#include "display.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "red.h"
#include "serial.h"
#include "support.h"

namespace {

using kt::Captures;

// "$" + body + "*" + its checksum.
std::string Nmea(const std::string &body) {
    unsigned char sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char cs[8];
    snprintf(cs, sizeof cs, "*%02X", sum);
    return "$" + body + cs;
}

Uint32 reloj = 0;
Uint32 Reloj() {
    return reloj;
}

// Lines through fix processing, as the line assembler hands them on.
void Feed(const std::vector<std::string> &lines) {
    for (const std::string &l : lines) {
        memset(VARI, 0, sizeof VARI);
        snprintf(VARI, VARI_MAX, "%s", l.c_str());
        ProcesoEntradas();
    }
}

// The sky as the goldens write it: "G7:40* R65:-" (system letter, number,
// SNR or "-", "*" when used), then mode, speed and course.
std::string Sky() {
    static const char sistemas[] = "?GRECJIO"; // SISTEMA_... order
    SatCielo sats[CIELO_SATS];
    int n = CieloSatelites(sats, CIELO_SATS);
    std::string out;
    for (int i = 0; i < n; i++) {
        char s[32];
        if (sats[i].snr >= 0)
            snprintf(s, sizeof s, "%s%c%d:%d%s", i ? " " : "", sistemas[sats[i].sistema],
                     sats[i].numero, sats[i].snr, SatUsado(sats[i]) ? "*" : "");
        else
            snprintf(s, sizeof s, "%s%c%d:-%s", i ? " " : "", sistemas[sats[i].sistema],
                     sats[i].numero, SatUsado(sats[i]) ? "*" : "");
        out += s;
    }
    Bahia b = {0, {}, modoFijo, velocidadCielo, rumboCielo};
    char leyenda[LEYENDA_MAX];
    TextoLeyenda(&b, leyenda, LEYENDA_MAX);
    for (char &c : leyenda)
        if (c == '\xb0') c = 'd';
    return out + " | " + leyenda;
}

class SkyTable : public ::testing::Test {
  protected:
    void SetUp() override {
        CieloBorra();
        cieloVacio = true;
        reloj = 1000;
        RelojTicks = Reloj;
        Inientradas();
        IniLuces();
    }
    void TearDown() override { RelojTicks = SDL_GetTicks; }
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
        {"three-digit satellites of every talker",
         {Nmea("GBGSV,1,1,02,206,45,100,33,214,10,200,20"), Nmea("BDGSV,1,1,01,999,1,1,11"),
          Nmea("GQGSV,1,1,01,193,45,100,30"), Nmea("GAGSV,1,1,01,11,45,100,30"),
          Nmea("GLGSV,1,1,01,65,45,100,30"), Nmea("GPGSV,1,1,02,46,45,100,,51,10,10,")},
         "C206:33 C214:20 C999:11 J193:30 E11:30 R65:30 G46:- G51:- | "},
        {"two signals of one satellite show its strongest",
         {Nmea("GPGSV,1,1,01,05,30,100,41,1"), Nmea("GPGSV,1,1,01,05,30,100,47,8")},
         "G5:47 | "},
        {"a later set replaces the talker's earlier one",
         {Nmea("GPGSV,1,1,01,05,30,100,41"), Nmea("GPGSV,1,1,01,09,30,100,22")},
         "G9:22 | "},
        {"GSAs of one epoch, one per constellation, and the mode",
         {Nmea("GPGSV,1,1,02,05,30,100,41,06,40,200,38"), Nmea("GLGSV,1,1,01,70,45,100,30"),
          Nmea("GNGSA,A,3,05,,,,,,,,,,,,1.7,1.0,1.3"), Nmea("GNGSA,A,3,70,,,,,,,,,,,,1.7,1.0,1.3"),
          Nmea("GPGGA,000000,,,,,0,00,,,,,,,")},
         "G5:41* G6:38 R70:30* | 3D"},
        {"GSA system ID picks the constellation",
         {Nmea("GPGSV,1,1,01,05,30,100,41"), Nmea("GAGSV,1,1,01,05,30,100,35"),
          Nmea("GNGSA,A,2,05,,,,,,,,,,,,1.7,1.0,1.3,3"), Nmea("GPRMC,1,V,,,,,,,,,,N")},
         "G5:41 E5:35* | 2D"},
        {"a new epoch's GSAs replace the last one's",
         {Nmea("GPGSV,1,1,02,05,30,100,41,06,40,200,38"), Nmea("GPGSA,A,3,05,,,,,,,,,,,,1,1,1"),
          Nmea("GPGGA,1,,,,,0,00,,,,,,,"), Nmea("GPGSA,A,1,,,,,,,,,,,,,1,1,1"),
          Nmea("GPGGA,2,,,,,0,00,,,,,,,")},
         "G5:41 G6:38 | no fix"},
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

TEST_F(SkyTable, TakesAGsvSetWholeOrNotAtAll) {
    const std::string p1 = Nmea("GPGSV,3,1,09,01,1,1,11,02,1,1,12,03,1,1,13,04,1,1,14");
    const std::string p2 = Nmea("GPGSV,3,2,09,05,1,1,15,06,1,1,16,07,1,1,17,08,1,1,18");
    const std::string p3 = Nmea("GPGSV,3,3,09,09,1,1,19");
    const std::string whole = "G1:11 G2:12 G3:13 G4:14 G5:15 G6:16 G7:17 G8:18 G9:19 | ";
    const std::string before = Nmea("GPGSV,1,1,01,30,1,1,30");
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
        {"more satellites than the set declares",
         {before, Nmea("GPGSV,1,1,01,05,1,1,15,06,1,1,16")},
         "G30:30 | "},
    };
    for (const Case &c : cases) {
        SetUp();
        Feed(c.lines);
        EXPECT_EQ(Sky(), c.sky) << c.what;
    }
}

TEST_F(SkyTable, DropsBadInputAndKeepsWhatItHad) {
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
        Feed({good, Nmea("GPGSA,A,3,30,,,,,,,,,,,,1,1,1"), Nmea("GPRMC,1,A,,,,,1.0,90,1,,"), b});
        EXPECT_EQ(Sky(), "G30:30* | 3D  1.9 km/h  90d") << "after \"" << b << "\"";
    }
}

TEST_F(SkyTable, ReadsEveryTalkerWhateverTheBoxesAreSetToShow) {
    setenv("KESTREL_TALKERS", "GP", 1);
    Feed({Nmea("GLGSV,1,1,01,70,45,100,30"), Nmea("GAGSV,1,1,01,11,45,100,31")});
    unsetenv("KESTREL_TALKERS");
    EXPECT_EQ(Sky(), "R70:30 E11:31 | ");
}

// ---- The bay's pixels under the dummy driver ----

Uint32 Pixel(int x, int y) {
    return ((const Uint32 *)((const Uint8 *)screen->pixels + y * screen->pitch))[x];
}
Uint32 Map(const SDL_Color &c) {
    return SDL_MapRGB(screen->format, c.r, c.g, c.b);
}
bool InBay(int x, int y) {
    return x >= BAHIA_X && x < BAHIA_X + BAHIA_W && y >= BAHIA_Y && y < BAHIA_Y + BAHIA_H;
}
std::vector<Uint32> Screen() {
    std::vector<Uint32> p;
    for (int y = 0; y < screen->h; y++)
        for (int x = 0; x < screen->w; x++)
            p.push_back(Pixel(x, y));
    return p;
}
// "" when the bay's pixels are alike, else the first that differs.
std::string BayDiffers(const std::vector<Uint32> &a, const std::vector<Uint32> &b) {
    for (int y = BAHIA_Y; y < BAHIA_Y + BAHIA_H; y++)
        for (int x = BAHIA_X; x < BAHIA_X + BAHIA_W; x++)
            if (a[y * screen->w + x] != b[y * screen->w + x])
                return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
    return "";
}
// Rows of colour c in column x, counted up from the bars' baseline.
int Column(int x, const SDL_Color &c) {
    int h = 0;
    while (BARRA_BASE_Y - h >= BAHIA_Y && Pixel(x, BARRA_BASE_Y - h) == Map(c))
        h++;
    return h;
}
// Middle column of bar i of n.
int BarX(int i, int n) {
    return BARRAS_X + i * AnchoBarra(n) + AnchoBarra(n) / 2;
}

class Bay : public SkyTable {
  protected:
    kt::Panel panel;
    void SetUp() override {
        SkyTable::SetUp();
        ASSERT_TRUE(panel.Up());
        bahiaPintada = Bahia{0, {}, MODO_NINGUNO, -1, -1};
        RepintarPantalla();
    }
    void TearDown() override {
        panel.Down();
        SkyTable::TearDown();
    }
};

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
    for (const Case &c : cases) {
        Feed({Nmea(std::string("GPGSV,1,1,01,07,40,100,") + c.snr)});
        CieloCiclo();
        EXPECT_EQ(Column(BarX(0, 1), c.color), c.height) << "SNR \"" << c.snr << "\"";
        EXPECT_NE(Pixel(BarX(0, 1), BARRA_BASE_Y - c.height), Map(c.color))
            << "SNR \"" << c.snr << "\": the bar goes on above its height";
    }
}

TEST_F(Bay, UsedSatellitesAreDrawnApartFromThoseOnlyInView) {
    Feed({Nmea("GPGSV,1,1,03,05,30,100,41,06,40,200,41,07,1,1,41"),
          Nmea("GPGSA,A,3,05,07,,,,,,,,,,,1,1,1"), Nmea("GPGGA,1,,,,,1,02,,,,,,,")});
    CieloCiclo();
    EXPECT_EQ(Column(BarX(0, 3), COLOR_USADO), 41) << "satellite 5, used";
    EXPECT_EQ(Column(BarX(1, 3), COLOR_VISTO), 41) << "satellite 6, only in view";
    EXPECT_EQ(Column(BarX(2, 3), COLOR_USADO), 41) << "satellite 7, used";
    // Its number is written under it, in the bay's light face.
    bool numero = false;
    for (int y = NUMERO_Y; y < BAHIA_Y + BAHIA_H; y++)
        for (int x = BARRAS_X; x < BARRAS_X + AnchoBarra(3); x++)
            numero = numero || Pixel(x, y) == Map(COLOR_NUMERO);
    EXPECT_TRUE(numero) << "no number under the first bar";
}

TEST_F(Bay, ShowsTheStrongestWhenMoreAreInViewThanFit) {
    // 30 satellites in three sets; satellites 1 to 4 are the weakest.
    std::vector<std::string> lines;
    const char *talkers[] = {"GP", "GL", "GA"};
    for (int t = 0; t < 3; t++)
        for (int part = 1; part <= 3; part++) {
            std::string l = std::string(talkers[t]) + "GSV,3," + std::to_string(part) + ",10";
            for (int k = 0; k < (part < 3 ? 4 : 2); k++) {
                int n = t * 10 + (part - 1) * 4 + k + 1;
                l += "," + std::to_string(n) + ",10,10," + std::to_string(n <= 4 ? 5 : 20 + n);
            }
            lines.push_back(Nmea(l));
        }
    Feed(lines);
    CieloCiclo();
    ASSERT_EQ(bahiaPintada.nbarras, BARRAS_MAX);
    for (int i = 0; i < BARRAS_MAX; i++) {
        EXPECT_GT(bahiaPintada.barra[i].numero, 4) << "bar " << i;
        EXPECT_EQ(Column(BarX(i, BARRAS_MAX), COLOR_VISTO), AltoBarra(bahiaPintada.barra[i].snr))
            << "bar " << i;
    }
    EXPECT_GE(AnchoBarra(BARRAS_MAX) - BARRA_MARGEN, 10) << "bars too thin to read";
    EXPECT_LE(BARRAS_X + BARRAS_MAX * AnchoBarra(BARRAS_MAX), REJILLA_X) << "bars reach the grille";
}

TEST_F(Bay, ChangesNothingOutsideItAndNothingHalfWayThroughASet) {
    std::vector<Uint32> before = Screen();
    const std::vector<std::string> set = {
        Nmea("GPGSV,3,1,09,01,1,1,11,02,1,1,12,03,1,1,13,04,1,1,14"),
        Nmea("GPGSV,3,2,09,05,1,1,15,06,1,1,16,07,1,1,17,08,1,1,18"),
        Nmea("GPGSV,3,3,09,09,1,1,19")};
    for (size_t i = 0; i < set.size(); i++) {
        Feed({set[i]});
        CieloCiclo();
        std::vector<Uint32> now = Screen();
        for (int y = 0; y < screen->h; y++)
            for (int x = 0; x < screen->w; x++) {
                bool last = i + 1 == set.size();
                if (InBay(x, y) && last) continue;
                ASSERT_EQ(now[y * screen->w + x], before[y * screen->w + x])
                    << "pixel (" << x << ", " << y << ") after part " << i + 1;
            }
    }
    EXPECT_EQ(Column(BarX(8, 9), COLOR_VISTO), 19) << "the last satellite of the set";
}

TEST_F(Bay, ClearsAfterTheSameSilenceAsTheLamp) {
    std::vector<Uint32> empty = Screen();
    Feed({Nmea("GPGSV,1,1,01,07,40,100,40"), Nmea("GPGSA,A,3,07,,,,,,,,,,,,1,1,1"),
          Nmea("GPRMC,1,A,,,,,1.0,90,1,,")});
    CieloCiclo();
    ASSERT_NE(BayDiffers(Screen(), empty), "") << "nothing drawn";
    reloj += GPS_CADUCA_MS - 1;
    CieloCiclo();
    EXPECT_EQ(Column(BarX(0, 1), COLOR_USADO), 40) << "cleared too early";
    // A GGA alone keeps nothing alive: it is not one of the bay's sentences.
    Feed({Nmea("GPGGA,1,,,,,1,02,,,,,,,")});
    reloj += 1;
    CieloCiclo();
    EXPECT_EQ(BayDiffers(Screen(), empty), "")
        << "not cleared after " << GPS_CADUCA_MS << " ms of silence";
    EXPECT_EQ(Sky(), " | ");
    // A full repaint shows what the bay shows, nothing older.
    RepintarPantalla();
    EXPECT_EQ(BayDiffers(Screen(), empty), "");
}

TEST_F(Bay, AFullRepaintDrawsTheBayAgain) {
    Feed({Nmea("GPGSV,1,1,01,07,40,100,33")});
    CieloCiclo();
    std::vector<Uint32> drawn = Screen();
    RepintarPantalla();
    EXPECT_EQ(BayDiffers(Screen(), drawn), "");
}

// The grille is never drawn again, so nothing the bay draws may reach it:
// the widest sky, three-digit numbers and the longest line over it.
TEST_F(Bay, NothingItDrawsReachesTheGrille) {
    std::vector<Uint32> empty = Screen();
    Bahia b{BARRAS_MAX, {}, MODO_3D, 9999, 359};
    for (int i = 0; i < BARRAS_MAX; i++)
        b.barra[i] = BarraSat{(Sint16)(988 + i % 12), (Sint16)BARRA_SNR_MAX, (Uint8)(i % 2)};
    PaintBahia(&b);
    std::vector<Uint32> drawn = Screen();
    ASSERT_NE(BayDiffers(drawn, empty), "") << "nothing drawn";
    for (int y = BAHIA_Y; y < BAHIA_Y + BAHIA_H; y++)
        for (int x = REJILLA_X; x < BAHIA_X + BAHIA_W; x++)
            ASSERT_EQ(drawn[y * screen->w + x], empty[y * screen->w + x])
                << "pixel (" << x << ", " << y << ")";
}

// The numbers' renderings are kept between repaints: skies that share no
// satellite, more of them in turn than the table holds, must each still look
// as when drawn with nothing kept.
TEST_F(Bay, KeptNumbersDrawTheSameAsFreshOnes) {
    struct Case {
        const char *sky;
        int first; // satellite numbers first .. first + BARRAS_MAX - 1
    } cases[] = {{"GPS", 1},
                 {"BeiDou", 201},
                 {"three digits", 900},
                 {"GPS again", 1},
                 {"BeiDou again", 201}};
    auto Sky = [](int first) {
        Bahia b{BARRAS_MAX, {}, MODO_3D, -1, -1};
        for (int i = 0; i < BARRAS_MAX; i++)
            b.barra[i] = BarraSat{(Sint16)(first + i), (Sint16)(20 + i), (Uint8)(i % 2)};
        return b;
    };
    std::vector<std::vector<Uint32>> kept;
    for (const Case &c : cases) {
        Bahia b = Sky(c.first);
        PaintBahia(&b);
        kept.push_back(Screen());
    }
    for (size_t i = 0; i < kept.size(); i++) {
        OlvidaNumeros();
        Bahia b = Sky(cases[i].first);
        PaintBahia(&b);
        EXPECT_EQ(BayDiffers(Screen(), kept[i]), "") << "sky " << cases[i].sky;
    }
}

TEST_F(Bay, ALineLeavesItsPaintingForTheCycleAndAnUnchangedOneLeavesNothing) {
    const std::string gga =
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*47";
    const std::vector<std::string> epoch = {gga, Nmea("GPGSA,A,3,07,,,,,,,,,,,,1,1,1"),
                                            Nmea("GPGSV,1,1,01,07,40,100,40"),
                                            Nmea("GPRMC,1,A,,,,,1.0,90,1,,")};
    Feed(epoch);
    CieloCiclo();
    EXPECT_GT(NSucios, 0) << "the lines' painting was shown line by line";
    ActualizaCambios();
    Feed(epoch);
    CieloCiclo();
    EXPECT_EQ(NSucios, 0) << "the same epoch again painted something";
}

// "" when the mode line shows exactly `text` in the bay's small font, and
// nothing after it, else the first pixel that differs.
std::string LineShows(const std::string &text) {
    SDL_Surface *s =
        text.empty() ? NULL : TTF_RenderText_Solid(fuenteChica, text.c_str(), COLOR_NUMERO);
    std::string why;
    for (int y = 0; y < TTF_FontHeight(fuenteChica) && why.empty(); y++)
        for (int x = 0; LEYENDA_X + x < REJILLA_X && why.empty(); x++) {
            bool ink = s != NULL && x < s->w && y < s->h &&
                       ((const Uint8 *)s->pixels)[y * s->pitch + x] != 0;
            bool shown = Pixel(LEYENDA_X + x, LEYENDA_Y + y) == Map(COLOR_NUMERO);
            if (ink != shown)
                why = "(" + std::to_string(LEYENDA_X + x) + ", " + std::to_string(LEYENDA_Y + y) +
                      ") is " + (shown ? "" : "not ") + "text";
        }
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
        EXPECT_STREQ(motivoBahia, c.shown.c_str()) << c.name;
        EXPECT_EQ(LineShows(c.shown), "") << c.name;
        EXPECT_GT(NSucios, 0) << c.name << ": the bay was not shown again";
        // Open again: the line is the bay's own once more.
        MODEMDEVICE = receiver.slave.c_str();
        ActualizaCambios();
        {
            kt::Console quiet;
            Inirs232();
        }
        EXPECT_STREQ(motivoBahia, "") << "after " << c.name;
        EXPECT_EQ(LineShows(""), "") << "after " << c.name;
        EXPECT_GT(NSucios, 0) << "after " << c.name << ": the bay was not shown again";
        CierraSerie();
    }
    close(sock);
    close(holder);
}

// ---- The captures: the sky after each epoch ----

std::string capturado;
int lineaCaptura = 0;
bool conGga = false;

// Hands each line on as the program does, then writes the sky once an epoch
// is over: at each GGA, or each RMC in a capture without GGA.
void EntregaYAnota() {
    bool gga = VARI[0] == '$' && strncmp(VARI + 3, "GGA", 3) == 0;
    bool rmc = VARI[0] == '$' && strncmp(VARI + 3, "RMC", 3) == 0;
    ProcesoEntradas();
    if (conGga ? gga : rmc)
        capturado += "line " + std::to_string(lineaCaptura) + ": " + Sky() + "\n";
}

std::string SkyOf(const std::string &bytes) {
    CieloBorra();
    cieloVacio = true;
    Inientradas();
    IniLuces();
    memset(VARI, 0, sizeof VARI);
    ContadorI = 0;
    descartando = false;
    almacen = false;
    capturado.clear();
    lineaCaptura = 1; // the capture's line the current byte belongs to
    conGga = bytes.find("GGA,") != std::string::npos;
    void (*antes)() = EntregaLinea;
    EntregaLinea = EntregaYAnota;
    for (unsigned char b : bytes) {
        EntraByte(b);
        if (b == '\n') lineaCaptura++;
    }
    EntregaLinea = antes;
    return capturado;
}

TEST(Captures, MatchTheirGoldenSkies) {
    std::vector<std::string> names = Captures();
    if (names.empty()) GTEST_SKIP() << "no captures in " KESTREL_NMEA_DIR "; nothing to compare";
    bool regold = getenv("KESTREL_REGOLD") != NULL;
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
    RelojTicks = SDL_GetTicks;
}

} // namespace
