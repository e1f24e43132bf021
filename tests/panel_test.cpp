// The widget tables, the hit test, and painting read back from the screen
// under SDL's dummy video driver.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "reparto.h"
#include "serial.h"
#include "support.h"

namespace {

// Loads the four global tables afresh. A test that reads them calls this first, because the tables
// are shared by the whole program and another test may have written its own records into them.
void FillTables() {
    Inibotones();
    IniLuces();
    Inientradas();
    Initextos();
}

TEST(Tables, HoldTheirRecordsAndEndWhereTheyShould) {
    FillTables();
    // One row for each table: its array, its capacity, and the live count and names it should
    // hold. Counting and comparing are thus the same code for all four.
    struct Case {
        const char *table;
        const Elemento *records;
        int capacity;
        int live; // records before the end record
        std::vector<std::string> names;
    } cases[] = {
        {"nboton", nboton, NBOTONES, 1, {"EXIT"}},
        {"nluz", nluz, NLUCES, 1, {"GPS ok"}},
        {"nentrada",
         nentrada,
         NENTRADAS,
         9,
         {"CADENA", "HORA", "ALTITUD", "LATITUD", "LONGITUD", "SAT", "CADENA2", "COORDENADAS",
          "Puerto"}},
        {"ntexto",
         ntexto,
         NTEXTOS,
         6,
         {"HORA UTC", "ALTITUD", "LATITUD", "LONGITUD", "N.SATELITES", "COORDENADAS"}},
    };
    for (const Case &c : cases) {
        int live = 0;
        // The capacity is tested before the record is read, so a table without an end record stops
        // the count at its last slot instead of reading past it.
        while (live < c.capacity && c.records[live].tipo != FIN_TABLA)
            live++;
        EXPECT_EQ(live, c.live) << c.table;
        // Bounded by both counts: if a table holds more records than names are listed, the
        // EXPECT_EQ above reports it and this loop still stays inside names.
        for (int i = 0; i < live && i < (int)c.names.size(); i++)
            EXPECT_STREQ(c.records[i].nombre, c.names[i].c_str()) << c.table << "[" << i << "]";
    }
    // Written behind the end record, never drawn or hit.
    EXPECT_STREQ(nboton[2].nombre, "START");
    EXPECT_EQ(nboton[3].estado, OCULTO);
}

TEST(DetecBotones, FindsOnlyTheLiveButtonAndOnlyInsideIt) {
    FillTables();
    // want is the index of the button hit, or -1 for none. The live button answers for x 11 to 98
    // and y 431 to 454; the points one pixel further out on each side, such as x 10 and x 99, must
    // already miss.
    struct Case {
        int x, y, want;
    } cases[] = {
        {11, 431, 0},   {98, 454, 0},   {50, 440, 0},                  // inside
        {10, 440, -1},  {99, 440, -1},  {50, 430, -1},  {50, 455, -1}, // the four edges
        {160, 440, -1}, {510, 440, -1}, // STOP and START, behind the end
        {11, 101, -1},  {0, 0, -1},     {639, 479, -1}, {-5, -5, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DetecBotones(c.x, c.y), c.want) << "point (" << c.x << ", " << c.y << ")";
}

TEST(DetecBotones, WalksAFullTableToItsCapacityAndNoFurther) {
    // A row of touching 20-pixel buttons with no end record, so the capacity is the one thing that
    // can stop the search. Button i covers the columns from 20 * i on.
    for (int i = 0; i < NBOTONES; i++)
        nboton[i] = Elemento{1, "B", 0, 20 * i, 0, 20, 20};
    // Five pixels into the last button; the next check looks five pixels into the place where one
    // more button would stand.
    EXPECT_EQ(DetecBotones(20 * (NBOTONES - 1) + 5, 5), NBOTONES - 1);
    EXPECT_EQ(DetecBotones(20 * NBOTONES + 5, 5), -1);
    // x 65 lies in button 3, which starts at 60. It would be hit if its state were not OCULTO.
    nboton[3].estado = OCULTO;
    EXPECT_EQ(DetecBotones(65, 5), -1) << "a hidden button is not hit";
}

// The panel brought up as the program does it, in a folder with the assets.
class Painting : public ::testing::Test {
  protected:
    kt::Panel panel;

    // A fatal failure here makes gtest skip the test body, but TearDown still runs, so Down is
    // also called after an Up that returned false.
    void SetUp() override { ASSERT_TRUE(panel.Up()); }
    void TearDown() override { panel.Down(); }
    // Reads the raw value of one pixel. The pitch is in bytes and may be larger than the visible
    // row, hence pitch / 4 as the row length in pixels. It holds for 32-bit surfaces and checks no
    // bounds: x and y must lie on the surface.
    static Uint32 Pixel(SDL_Surface *s, int x, int y) {
        return ((Uint32 *)s->pixels)[y * (s->pitch / 4) + x];
    }
    static Uint32 White() { return SDL_MapRGB(screen->format, 255, 255, 255); }
    // Text is looked for by exact value. That works because solid rendering does not blend its
    // edges, so a text pixel has the full colour or is absent.
    static Uint32 Ink() { return SDL_MapRGB(screen->format, 25, 25, 25); }
    // Blank columns at the left of a rendered text, before its first glyph pixel.
    static int Bearing(const char *text) {
        // Solid rendering gives an 8-bit surface in which index 0 is the background, so a nonzero
        // byte is a glyph pixel. A failed rendering or a text without ink, such as a space, gives
        // -1.
        SDL_Surface *alone = TTF_RenderText_Solid(font, text, textColor);
        int bearing = -1;
        // Goes column by column, so the first hit is the leftmost one. The break leaves the row
        // loop, and the test of bearing then ends the column loop.
        for (int x = 0; alone != NULL && x < alone->w && bearing < 0; x++)
            for (int y = 0; y < alone->h; y++)
                if (((Uint8 *)alone->pixels)[y * alone->pitch + x] != 0) {
                    bearing = x;
                    break;
                }
        SDL_FreeSurface(alone);
        return bearing;
    }
    // First column from x0 on that holds a pixel of text, within rows y0..y1.
    static int FirstInkColumn(int x0, int y0, int y1) {
        // Columns are the outer loop, so the result is the leftmost ink whatever its row; -1 means
        // there is none up to the right edge of the screen.
        for (int x = x0; x < SCREEN_WIDTH; x++)
            for (int y = y0; y <= y1; y++)
                if (Pixel(screen, x, y) == Ink()) return x;
        return -1;
    }
};

TEST_F(Painting, FillsEveryBoxWhite) {
    PaintEntradas(); // alone: the labels of a full repaint may run into the boxes
    for (int i = 0; i < NENTRADAS && nentrada[i].tipo != FIN_TABLA; i++) {
        const Elemento &e = nentrada[i];
        // Looks at the four corner pixels. The last column of a box is x + w - 1, since x + w is
        // already outside.
        for (int x : {e.x, e.x + e.w - 1})
            for (int y : {e.y, e.y + e.h - 1})
                EXPECT_EQ(Pixel(screen, x, y), White())
                    << e.nombre << " at (" << x << ", " << y << ")";
        // The text starts 2 pixels into the box, and the first glyph may add blank columns of its
        // own. With a bearing of 1 the first ink is expected at e.x + 3.
        EXPECT_EQ(FirstInkColumn(e.x, e.y, e.y + e.h - 1), e.x + 2 + Bearing(textoEntrada[i]))
            << e.nombre << " shows its text from x + 2 on";
    }
    // After a full repaint the port box holds the port's name instead of its table name Puerto,
    // while the time box, with no value yet, holds its table name.
    RepintarPantalla();
    EXPECT_STREQ(textoEntrada[ENTRADA_PUERTO], "COM4");
    EXPECT_STREQ(textoEntrada[ENTRADA_HORA], "HORA");
}

// The panel's own fill must leave exactly what SDL_FillRect leaves, clipping
// included, and the rectangle it was given as it was.
TEST(RellenaRecuadro, LeavesWhatSdlFillRectLeaves) {
    // Rectangles on a 64 x 40 surface, with the fill worked out by SDL itself. For instance {-5,
    // -3, 12, 10} leaves columns 0 to 6 and rows 0 to 6, and {0, 0, 25, 12} under the clip
    // rectangle leaves columns 10 to 24 and rows 5 to 11.
    struct Case {
        const char *name;
        SDL_Rect r;
        bool clip; // a clip rectangle of (10, 5) 30 x 20 is set
    } cases[] = {
        {"inside", {3, 4, 21, 9}, false},
        {"one pixel", {0, 0, 1, 1}, false},
        {"over the right and bottom edges", {50, 30, 40, 40}, false},
        {"from left of and above the surface", {-5, -3, 12, 10}, false},
        {"wholly outside", {70, 10, 5, 5}, false},
        {"empty", {8, 8, 0, 6}, false},
        {"whole surface and more", {-1, -1, 200, 200}, false},
        {"cut by the clip rectangle", {0, 0, 25, 12}, true},
        {"outside the clip rectangle", {45, 30, 5, 5}, true},
    };
    for (const Case &c : cases) {
        SDL_Surface *mine =
            SDL_CreateRGBSurface(SDL_SWSURFACE, 64, 40, 32, 0xff0000, 0xff00, 0xff, 0);
        SDL_Surface *sdl =
            SDL_CreateRGBSurface(SDL_SWSURFACE, 64, 40, 32, 0xff0000, 0xff00, 0xff, 0);
        ASSERT_TRUE(mine != NULL && sdl != NULL) << SDL_GetError();
        for (SDL_Surface *s : {mine, sdl}) {
            // The ground colour goes on before the clip rectangle is set, because SDL_FillRect
            // obeys it and would leave the rest unpainted. A ground other than the fill colour
            // makes a pixel too many or too few show up.
            SDL_FillRect(s, NULL, 0x123456);
            if (c.clip) {
                SDL_Rect clip = {10, 5, 30, 20};
                SDL_SetClipRect(s, &clip);
            }
        }
        // Two copies, because SDL_FillRect may write the clipped rectangle back into its argument.
        // RellenaRecuadro must not, which the check of r against c.r further down settles.
        SDL_Rect r = c.r, r2 = c.r;
        RellenaRecuadro(mine, &r, 0xfedcba);
        SDL_FillRect(sdl, &r2, 0xfedcba);
        int differ = 0;
        // Compares row by row over the 64 visible pixels of 4 bytes, so padding at the end of a
        // row does not count. The sum is the number of rows that differ, not of pixels.
        for (int y = 0; y < 40; y++)
            differ += memcmp((Uint8 *)mine->pixels + y * mine->pitch,
                             (Uint8 *)sdl->pixels + y * sdl->pitch, 64 * 4) != 0;
        EXPECT_EQ(differ, 0) << c.name << ": rows that differ";
        EXPECT_TRUE(r.x == c.r.x && r.y == c.r.y && r.w == c.r.w && r.h == c.r.h) << c.name;
        SDL_FreeSurface(mine);
        SDL_FreeSurface(sdl);
    }
}

TEST_F(Painting, DrawsTheLampFromTheCellOfItsState) {
    // State 255 is expected to show the same cell as state 1, so a lamp need not hold exactly 1 to
    // be lit.
    struct Case {
        Uint8 estado;
        int cx, cy;
    } cases[] = {{0, CELDA_APAGADA_X, CELDA_APAGADA_Y},
                 {1, CELDA_TIPO3_X, CELDA_TIPO3_Y},
                 {255, CELDA_TIPO3_X, CELDA_TIPO3_Y}};
    const Elemento &lamp = nluz[LUZ_GPS];
    // Cyan is the transparent colour of the sheet: where a cell has it, the background must show
    // through.
    Uint32 key = SDL_MapRGB(dots->format, 0, 255, 255);
    for (const Case &c : cases) {
        nluz[LUZ_GPS].estado = c.estado;
        RepintarPantalla();
        int drawn = 0;
        // Left of the label only: the cell's own pixels, or the background where it is cyan.
        for (int y = 0; y < CELDA_H; y++)
            for (int x = 0; x < ETIQUETA_DX; x++) {
                // Values from the sheet, the background and the screen are compared raw, so this
                // relies on the three surfaces sharing one pixel format.
                Uint32 cell = Pixel(dots, c.cx + x, c.cy + y);
                Uint32 want = cell == key ? Pixel(background, lamp.x + x, lamp.y + y) : cell;
                drawn += cell != key;
                ASSERT_EQ(Pixel(screen, lamp.x + x, lamp.y + y), want)
                    << "lamp estado " << (int)c.estado << " at cell pixel (" << x << ", " << y
                    << ")";
            }
        // Without this count a cell that is all cyan would pass, since the comparison above would
        // then only find background on background.
        EXPECT_GT(drawn, 50) << "the lamp cell has a lens";
    }
}

TEST_F(Painting, ALampTurnedOffKeepsNothingOfItsLitCell) {
    const Elemento &lamp = nluz[LUZ_GPS];
    nluz[LUZ_GPS].estado = 0;
    RepintarPantalla();
    // The reference covers the full cell, label included, because both lamp states carry the same
    // label and it must come back as well.
    std::vector<Uint32> unlit;
    for (int y = 0; y < CELDA_H; y++)
        for (int x = 0; x < CELDA_W; x++)
            unlit.push_back(Pixel(screen, lamp.x + x, lamp.y + y));
    // Lit, then out again without a full repaint, as a lost receiver does it.
    nluz[LUZ_GPS].estado = 1;
    PaintLuces();
    // The state has to change before each call of PaintLuces; a lamp that already shows its state
    // is passed over and the call would test nothing.
    nluz[LUZ_GPS].estado = 0;
    PaintLuces();
    int differ = 0;
    // The same order of rows and columns in which unlit was filled, so pixel (x, y) is entry y *
    // CELDA_W + x.
    for (int y = 0; y < CELDA_H; y++)
        for (int x = 0; x < CELDA_W; x++)
            differ += Pixel(screen, lamp.x + x, lamp.y + y) != unlit[y * CELDA_W + x];
    EXPECT_EQ(differ, 0) << "pixels of the lamp that still show the lit cell";
}

TEST_F(Painting, CentresButtonLabelsByTheirMeasuredWidth) {
    // Labels of chosen widths, found by measuring candidates with the font.
    auto FindText = [](int width) {
        const char chars[] = "il1.:-IJTWMmo0";
        for (char a : chars)
            for (char b : chars)
                for (int i = 1; i < 12; i++)
                    for (int j = 0; j < 12; j++) {
                        std::string s = std::string(i, a) + std::string(j, b);
                        int w = 0, h = 0;
                        if (!s.empty() && TTF_SizeText(font, s.c_str(), &w, &h) == 0 && w == width)
                            return s;
                    }
        return std::string();
    };
    // For a button 89 wide the offsets follow 45 - width / 2 in whole numbers, held at 0: 30 gives
    // 45 - 15 = 30, 89 gives 45 - 44 = 1, 90 gives 0, and 120 would give -15 and stays at the
    // button's left edge.
    struct Case {
        int width;
        int offset; // expected left edge of the label from the button's left edge
    } cases[] = {{120, 0}, {90, 0}, {89, 1}, {30, 30}};
    SDL_Surface *sheet = dots;
    dots = NULL; // the label alone, on a plain screen
    for (const Case &c : cases) {
        std::string text = FindText(c.width);
        ASSERT_FALSE(text.empty()) << "no candidate label " << c.width << " pixels wide";
        int bearing = Bearing(text.c_str());
        // Clears away the previous label, and the grey differs from the ink, so the first ink
        // found belongs to this label.
        SDL_FillRect(screen, NULL, SDL_MapRGB(screen->format, 200, 200, 200));
        Paintbutton(100, 200, 89, 25, text.c_str(), 0);
        // The search starts at column 0, not at the button, so a label that begins too far left is
        // caught as well. The bearing is added because ink begins after the glyph's own blank
        // columns.
        EXPECT_EQ(FirstInkColumn(0, 200, 230), 100 + c.offset + bearing)
            << "label \"" << text << "\", " << c.width << " pixels wide";
    }
    dots = sheet;
}

TEST_F(Painting, NotesWhatALineRepaintsForTheUpdateThatFollows) {
    RepintarPantalla();
    EXPECT_EQ(nSucios, 0) << "a whole-screen update leaves nothing to show";
    TextEntrada(ENTRADA_HORA, "12:35:19");
    nluz[LUZ_GPS].estado = !nluz[LUZ_GPS].estado; // a lamp showing its state is not drawn again
    PaintLuces();
    const Elemento &box = nentrada[ENTRADA_HORA];
    const Elemento &lamp = nluz[LUZ_GPS];
    // Tells whether a point lies in a noted rectangle. nSucios can exceed SUCIOS_MAX when more
    // places are noted than fit, so the index is bounded by both.
    auto Covered = [](int x, int y) {
        for (int i = 0; i < nSucios && i < SUCIOS_MAX; i++)
            if (x >= sucios[i].x && x < sucios[i].x + sucios[i].w && y >= sucios[i].y &&
                y < sucios[i].y + sucios[i].h)
                return true;
        return false;
    };
    // Tests the corners of the box and the lamp, last column and row included; a rectangle one
    // pixel short would miss one of them.
    for (const Elemento *e : {&box, &lamp})
        for (int x : {e->x, e->x + e->w - 1})
            for (int y : {e->y, e->y + e->h - 1})
                EXPECT_TRUE(Covered(x, y)) << e->nombre << " corner (" << x << ", " << y << ")";
    EXPECT_FALSE(Covered(0, 0)) << "the title was not painted";
    ActualizaCambios();
    EXPECT_EQ(nSucios, 0);
    // A box drawn again for every line is noted once.
    for (int i = 0; i < SUCIOS_MAX + 5; i++)
        TextEntrada(ENTRADA_SAT, i % 2 ? "07" : "08");
    // The two texts alternate because a repeated text is not drawn at all. Each turn therefore
    // really paints, and the count stays at 1 since the place is the same.
    EXPECT_EQ(nSucios, 1) << "the SAT box drawn " << SUCIOS_MAX + 5 << " times";
    ActualizaCambios();
    // More places than the list holds: the next update shows the whole screen.
    for (int i = 0; i < SUCIOS_MAX + 5; i++)
        MarcaSucio(2 * i, 0, 1, 1);
    // A count beyond the capacity is the sign that the list overflowed; the entries themselves end
    // at SUCIOS_MAX.
    EXPECT_GT(nSucios, SUCIOS_MAX);
    ActualizaCambios();
    EXPECT_EQ(nSucios, 0);
    // The same texts and lamp again change nothing, so nothing is noted.
    TextEntrada(ENTRADA_HORA, "12:35:19");
    // The loop above ended with i = SUCIOS_MAX + 4, and an even i writes "08". This check
    // therefore needs an even SUCIOS_MAX; with an odd one the box would show "07" and be drawn
    // again.
    TextEntrada(ENTRADA_SAT, "08");
    PaintLuces();
    EXPECT_EQ(nSucios, 0) << "an unchanged box or lamp was drawn again";
}

// Where an update sends rectangles, it sends the squares whose pixels changed
// since the last one: every changed pixel, and of a box drawn again with a
// new time and position only the glyphs that differ.
TEST_F(Painting, AnUpdateCutToWhatChangedLeavesNoChangedPixelUnsent) {
    // A GGA of that time and position, its checksum right.
    auto Line = [](const char *body) {
        unsigned char sum = 0;
        for (const char *c = body; *c; c++)
            sum ^= (unsigned char)*c;
        snprintf(VARI, sizeof VARI, "$%s*%02X", body, sum);
        kt::Console console; // the logged fix
        ReparteLinea(VARI);
    };
    RepintarPantalla();
    Line("GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000");
    ActualizaCambios();
    // Makes the present screen the state that RecortaCambios compares with. The copy in sent is
    // the test's own record of the same pixels, so the result is judged without using the code
    // under test.
    GuardaEnviado(screen);
    std::vector<Uint32> sent(screen->w * screen->h);
    for (int y = 0; y < screen->h; y++)
        for (int x = 0; x < screen->w; x++)
            sent[y * screen->w + x] = Pixel(screen, x, y);
    // One second later, with the last digit of latitude and longitude changed. A few glyphs
    // differ, while the boxes are painted again as a whole.
    Line("GPGGA,123520.000,4807.0381,N,01131.0002,E,1,08,0.9,545.4,M,46.9,M,,0000");
    ASSERT_GT(nSucios, 0);
    long painted = 0;
    for (int i = 0; i < nSucios; i++)
        painted += sucios[i].w * sucios[i].h;
    SDL_Rect cut[CAMBIOS_MAX];
    // Returns how many rectangles it wrote to cut: 0 when nothing differs, -1 when they do not fit
    // the room given.
    int n = RecortaCambios(screen, sucios, nSucios, cut, CAMBIOS_MAX);
    ASSERT_GT(n, 0);
    long area = 0;
    for (int i = 0; i < n; i++)
        area += cut[i].w * cut[i].h;
    // Counts the pixels that differ from the earlier screen but lie in none of the rectangles. One
    // such pixel would stay stale on the display.
    int unsent = 0;
    for (int y = 0; y < screen->h; y++)
        for (int x = 0; x < screen->w; x++) {
            if (Pixel(screen, x, y) == sent[y * screen->w + x]) continue;
            bool in = false;
            for (int i = 0; i < n && !in; i++)
                in = x >= cut[i].x && x < cut[i].x + cut[i].w && y >= cut[i].y &&
                     y < cut[i].y + cut[i].h;
            unsent += !in;
        }
    EXPECT_EQ(unsent, 0) << "changed pixels outside the " << n << " rectangles";
    // Less than a third of the painted area may go out. This guards against a cut that is correct
    // but merely returns the painted boxes.
    EXPECT_LT(area * 3, painted) << "sent " << area << " of " << painted << " pixels painted";
    // The call before has also brought the kept state up to date, so the same list of painted
    // places now yields nothing.
    EXPECT_EQ(RecortaCambios(screen, sucios, nSucios, cut, CAMBIOS_MAX), 0)
        << "what was sent is not sent again";
    ActualizaCambios();

    // More runs than the room given: the painted rectangles go out whole,
    // and nothing is compared until the next full update.
    Line("GPGGA,123521.000,4807.0382,N,01131.0004,E,1,08,0.9,545.4,M,46.9,M,,0000");
    // Room for one rectangle is too little for this change. After that -1 the kept state no longer
    // matches the screen, so the next call gives -1 even with full room, until GuardaEnviado
    // stores the screen again and the answer is 0.
    EXPECT_EQ(RecortaCambios(screen, sucios, nSucios, cut, 1), -1);
    EXPECT_EQ(RecortaCambios(screen, sucios, nSucios, cut, CAMBIOS_MAX), -1);
    GuardaEnviado(screen);
    EXPECT_EQ(RecortaCambios(screen, sucios, nSucios, cut, CAMBIOS_MAX), 0);
    ActualizaCambios();
}

// The right and bottom edges are outside: a box at x 10 with w 5 owns columns 10 to 14.
bool InRect(int x, int y, const Elemento &e) {
    return x >= e.x && x < e.x + e.w && y >= e.y && y < e.y + e.h;
}

bool InAnyBox(int x, int y) {
    for (int i = 0; i < NENTRADAS && nentrada[i].tipo != FIN_TABLA; i++)
        if (InRect(x, y, nentrada[i])) return true;
    return false;
}

// Width in pixels as the font lays the text out, kerning included, which can differ from the sum
// of the single glyphs.
int TextWidth(const std::string &text) {
    int w = 0, h = 0;
    TTF_SizeText(font, text.c_str(), &w, &h);
    return w;
}

TEST_F(Painting, OverLongValuesStayInsideTheirBoxes) {
    nluz[LUZ_GPS].estado = 0;
    RepintarPantalla();
    // Taken with the lamp off and the boxes showing their starting texts. Both lines below are
    // compared with this one picture.
    std::vector<Uint32> start(screen->w * screen->h);
    for (int y = 0; y < screen->h; y++)
        for (int x = 0; x < screen->w; x++)
            start[y * screen->w + x] = Pixel(screen, x, y);

    // Every value as long as a slot holds; then an ordinary fix over it.
    const char *lines[] = {
        "$GPGGA,123519.000000000,4807.03801234567,N,01131.00001234567,E,1,123456789012345,0.9,"
        "12345678.1234567,M,46.9,M,,0000*47",
        "$GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,5.4,M,46.9,M,,*4C",
    };
    // The boxes that the first line must overfill. The second line is not held to this, as its
    // values are ordinary.
    const int wide[] = {ENTRADA_CADENA2,  ENTRADA_ALTITUD, ENTRADA_LATITUD,
                        ENTRADA_LONGITUD, ENTRADA_SAT,     ENTRADA_COORDENADAS};
    for (const char *line : lines) {
        snprintf(VARI, VARI_MAX, "%s", line);
        ReparteLinea(VARI);
        if (line == lines[0]) {
            for (int i : wide) {
                const Elemento &e = nentrada[i];
                // Makes sure the case tests something: if the text kept for the box fitted after
                // all, staying inside would prove nothing.
                ASSERT_GT(TextWidth(textoEntrada[i]) + ENTRADA_DX, e.w)
                    << e.nombre << " is not over-long";
                // Clipped, not left out: text reaches the box's last columns.
                int ink = 0;
                for (int y = e.y; y < e.y + e.h; y++)
                    for (int x = e.x + e.w - 12; x < e.x + e.w; x++)
                        ink += Pixel(screen, x, y) == Ink();
                EXPECT_GT(ink, 0) << e.nombre << " shows its text up to its right edge";
            }
        }
        // Outside the boxes a pixel may differ in the lamp alone. The comparison is with the
        // picture of the unlit lamp, so the lamp counts as changed after the second line too,
        // although it was already lit by the first.
        int changed_lamp = 0;
        for (int y = 0; y < screen->h; y++)
            for (int x = 0; x < screen->w; x++) {
                if (InAnyBox(x, y)) continue;
                bool differs = Pixel(screen, x, y) != start[y * screen->w + x];
                if (InRect(x, y, nluz[LUZ_GPS])) {
                    changed_lamp += differs;
                    continue;
                }
                ASSERT_FALSE(differs) << "pixel (" << x << ", " << y
                                      << ") outside the boxes after \"" << line << "\"";
            }
        EXPECT_GT(changed_lamp, 0) << "the lamp lit after \"" << line << "\"";
    }
}

TEST_F(Painting, EveryLabelAndTheTitleFitWhereTheyAreDrawn) {
    // A label ends before the box on its row; the title stays on the screen.
    for (int i = 0; i < NTEXTOS && ntexto[i].tipo != FIN_TABLA; i++) {
        const Elemento &t = ntexto[i];
        // The first column after the label, so right == b.x is allowed: the two touch without
        // overlapping.
        int right = t.x + ETIQUETA_DX + TextWidth(t.nombre);
        for (int j = 0; j < NENTRADAS && nentrada[j].tipo != FIN_TABLA; j++) {
            const Elemento &b = nentrada[j];
            // An equal y is what puts a label and a box on the same row.
            if (b.y == t.y) {
                EXPECT_LE(right, b.x) << "label " << t.nombre << " runs into box " << b.nombre;
            }
        }
    }
    for (int i = 0; i < NENTRADAS && nentrada[i].tipo != FIN_TABLA; i++)
        EXPECT_LE(ENTRADA_DX + TextWidth(nentrada[i].nombre), nentrada[i].w)
            << "box name " << nentrada[i].nombre;
    EXPECT_LE(TITULO_X + TextWidth(TITULO), SCREEN_WIDTH);
}

TEST_F(Painting, APortNameTooWideShowsItsEndMarkedAsCut) {
    const std::string byid =
        "/dev/serial/by-id/usb-u-blox_AG_-_www.u-blox.com_u-blox_GNSS_receiver-if00";
    const Elemento &e = nentrada[ENTRADA_PUERTO];
    // The text width left in the box when the inset is kept on both sides.
    const int room = e.w - 2 * ENTRADA_DX;
    // Rows with a want are compared exactly, and so is the empty name, whose want really is empty.
    // The others are checked by their properties, since the cut depends on the font. With 5 pixels
    // of room the mark alone is expected.
    struct Case {
        std::string name;
        int room;
        std::string want; // "" for: the longest end that fits behind the mark
    } cases[] = {
        {"COM4", room, "COM4"}, {"/dev/ttyUSB0", room, "/dev/ttyUSB0"},
        {byid, room, ""},       {std::string(400, 'W') + "-if00", room, ""},
        {byid, 5, "..."},       {"", room, ""},
    };
    for (const Case &c : cases) {
        char buf[TEXTO_ENTRADA_MAX];
        std::string got = FinQueCabe(c.name.c_str(), c.room, buf, (int)sizeof buf);
        if (!c.want.empty() || c.name.empty()) {
            EXPECT_EQ(got, c.want) << "name \"" << c.name << "\" in " << c.room << " px";
            continue;
        }
        ASSERT_EQ(got.compare(0, 3, "..."), 0) << "name \"" << c.name << "\": " << got;
        std::string end = got.substr(3);
        // What follows the mark must be the tail of the name, character for character.
        EXPECT_EQ(c.name.compare(c.name.size() - end.size(), end.size(), end), 0)
            << "name \"" << c.name << "\": " << got << " is not its end";
        EXPECT_LE(TextWidth(got), c.room) << "name \"" << c.name << "\"";
        // The same tail with one more character in front: if the result ends in "if00", this is
        // "...-if00". It has to be too wide, or a longer end would have fitted. The index counts
        // on at least one character having been cut off.
        std::string one_more = "..." + c.name.substr(c.name.size() - end.size() - 1);
        EXPECT_GT(TextWidth(one_more), c.room)
            << "name \"" << c.name << "\": a longer end fits too";
    }

    // On the panel: the box shows exactly that end, and nothing past the box.
    MODEMDEVICE = byid.c_str();
    RepintarPantalla();
    std::vector<Uint32> shown;
    for (int y = e.y; y < e.y + e.h; y++)
        for (int x = e.x; x < e.x + e.w + 20; x++)
            shown.push_back(Pixel(screen, x, y));
    char buf[TEXTO_ENTRADA_MAX];
    std::string end = FinQueCabe(byid.c_str(), room, buf, (int)sizeof buf);
    // Draws the expected end over the same place as a reference; k then walks the saved pixels in
    // the order in which they were stored.
    PaintInput(e.x, e.y, e.w, e.h, end.c_str(), 0);
    size_t k = 0;
    for (int y = e.y; y < e.y + e.h; y++)
        for (int x = e.x; x < e.x + e.w + 20; x++, k++)
            ASSERT_EQ(shown[k], Pixel(screen, x, y))
                << "Puerto pixel (" << x << ", " << y << ") is not \"" << end << "\"";
    // byid is destroyed when the test ends, so the global must not go on pointing into its
    // characters.
    MODEMDEVICE = MODEMDEVICEdefault;
}

TEST_F(Painting, NotesOnlyWhatLiesOnTheScreen) {
    RepintarPantalla();
    // A box that runs past the right edge of the screen.
    const std::string wide(100, 'W');
    // The box starts 40 columns before the right edge and is 100 wide, so 60 of its columns lie
    // off the screen.
    PaintInput(SCREEN_WIDTH - 40, 100, 100, 25, wide.c_str(), 0);
    ASSERT_GT(nSucios, 0);
    // Also protects the loop below, which reads sucios up to nSucios and would run past the array
    // if the list had overflowed.
    ASSERT_LE(nSucios, SUCIOS_MAX);
    bool to_edge = false;
    for (int i = 0; i < nSucios; i++) {
        const SDL_Rect &r = sucios[i];
        std::string what = "rectangle " + std::to_string(i) + " (" + std::to_string(r.x) + ", " +
                           std::to_string(r.y) + ", " + std::to_string(r.w) + " x " +
                           std::to_string(r.h) + ")";
        EXPECT_LE(r.x + r.w, SCREEN_WIDTH) << what;
        EXPECT_LE(r.y + r.h, SCREEN_HEIGHT) << what;
        // The limits above would also hold for rectangles cut too short, so at least one has to
        // reach the last column.
        if (r.x + r.w == SCREEN_WIDTH) to_edge = true;
    }
    EXPECT_TRUE(to_edge) << "the box is noted up to the right edge";
    ActualizaCambios();
    EXPECT_EQ(nSucios, 0);
}

TEST_F(Painting, AnEmptyTextLeavesTheBoxWhite) {
    RepintarPantalla();
    // After the repaint the box shows its name, so the empty text has to wipe something out and
    // not merely draw nothing.
    TextEntrada(ENTRADA_HORA, "");
    const Elemento &e = nentrada[ENTRADA_HORA];
    for (int y = e.y; y < e.y + e.h; y++)
        for (int x = e.x; x < e.x + e.w; x++)
            ASSERT_EQ(Pixel(screen, x, y), White()) << "pixel (" << x << ", " << y << ")";
}

// Every text the goldens show in a box, and texts whose glyph pairs the face
// kerns or whose glyphs reach past their neighbours.
std::vector<std::string> ShownTexts() {
    // \xb0 is the degree sign in Latin-1, the encoding that SDL_ttf's Text functions read. The
    // space after it ends the hex escape.
    std::vector<std::string> texts = {
        "AV",     "To",       "P.",          "LT",      "Wa",  "Y,",           "f/j",
        "rf",     "\xb0",     "12\xb0 km/h", "G12",     "R65", "3D  PDOP 1.9", "EXIT",
        "GPS ok", "HORA UTC", "N.SATELITES", "KESTREL", " ",   "_|_"};
    // Starts with the texts listed above, so a golden text that repeats one of them is not added
    // again.
    std::vector<std::string> seen(texts);
    std::string list = kt::Shell("cat " KESTREL_SOURCE_DIR "/tests/golden/*.panel");
    size_t at = 0;
    // Takes what stands between " [" and a "]" that ends its line, so a bracket inside a text does
    // not cut it: a line ending in " [08]" gives 08. Going on from end keeps the search moving
    // forward.
    while ((at = list.find(" [", at)) != std::string::npos) {
        size_t end = list.find("]\n", at);
        if (end == std::string::npos) break;
        std::string t = list.substr(at + 2, end - at - 2);
        at = end;
        if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
        seen.push_back(t);
        texts.push_back(t);
    }
    return texts;
}

TEST_F(Painting, TextsFromKeptGlyphsMatchTheirWholeRendering) {
    std::vector<std::string> texts = ShownTexts();
    // The list above holds 20 texts by itself, so this fails if the golden files are not found or
    // give too little, rather than passing on the fixed texts alone.
    ASSERT_GT(texts.size(), 40u) << "the goldens' texts";
    const SDL_Color amber = {255, 176, 0, 0};
    struct Face {
        const char *name;
        TTF_Font *f;
        SDL_Color color;
    } faces[] = {{"font", font, textColor}, {"fuenteChica", fuenteChica, amber}};
    const int x = 7, y = 120;
    const Uint32 paper = SDL_MapRGB(screen->format, 200, 220, 240);
    SDL_Rect all = {0, 0, SCREEN_WIDTH, SCREEN_HEIGHT};
    std::vector<Uint32> want, got;
    // The rows the text is drawn on, and two either side.
    auto rows = [&](std::vector<Uint32> &v) {
        const Uint32 *p = (const Uint32 *)screen->pixels;
        v.assign(p + (y - 2) * (screen->pitch / 4), p + (y + 30) * (screen->pitch / 4));
    };
    int kerned = 0;
    for (const Face &face : faces) {
        for (const std::string &t : texts) {
            int w = 0, h = 0;
            ASSERT_EQ(TTF_SizeText(face.f, t.c_str(), &w, &h), 0) << t;
            EXPECT_EQ(MideTexto(face.f, t.c_str()), w) << face.name << " \"" << t << "\"";
            int plain = 0;
            // The cast matters for \xb0: where char is signed it would be negative and turn into
            // another character code.
            for (char ch : t) {
                int a = 0;
                TTF_GlyphMetrics(face.f, (Uint8)ch, NULL, NULL, NULL, NULL, &a);
                plain += a;
            }
            // Judged on two-character texts, where a difference between the summed advances and
            // the measured width comes from that one pair.
            if (t.size() == 2 && plain != w) kerned++;
            // Whole, then cut to a box that ends inside the text.
            SDL_Rect box = {(Sint16)(x + 1), (Sint16)(y + 2), (Uint16)(w > 4 ? w - 4 : 1), 18};
            for (const SDL_Rect *cut : {(const SDL_Rect *)NULL, (const SDL_Rect *)&box}) {
                RellenaRecuadro(screen, &all, paper);
                SDL_Surface *whole = TTF_RenderText_Solid(face.f, t.c_str(), face.color);
                ASSERT_NE(whole, (SDL_Surface *)NULL) << t;
                SDL_Rect part = {0, 0, (Uint16)whole->w, (Uint16)whole->h};
                SDL_Rect at = {(Sint16)x, (Sint16)y, 0, 0};
                if (cut != NULL) {
                    // The source rectangle is the box seen from the text's own corner, here (1,
                    // 2), so the part copied lands where it would lie in the uncut text. The blit
                    // trims whatever reaches past the rendering.
                    part = SDL_Rect{(Sint16)(cut->x - x), (Sint16)(cut->y - y), cut->w, cut->h};
                    at = SDL_Rect{cut->x, cut->y, 0, 0};
                }
                SDL_UpperBlit(whole, &part, screen, &at);
                SDL_FreeSurface(whole);
                rows(want);
                RellenaRecuadro(screen, &all, paper);
                SDL_Rect drawn = EscribeTexto(face.f, face.color, x, y, t.c_str(), cut);
                rows(got);
                std::string what =
                    std::string(face.name) + (cut ? " cut" : " whole") + " \"" + t + "\"";
                EXPECT_EQ(drawn.x, cut ? box.x : x) << what;
                EXPECT_EQ(drawn.w, cut ? box.w : w) << what;
                // The box begins 2 rows down, so h - 2 rows of the text are left, but no more than
                // the box's 18: h 16 gives 14, h 25 gives 18.
                EXPECT_EQ(drawn.h, cut ? std::min(h - 2, (int)box.h) : h) << what;
                size_t i = 0;
                // Stops at the first pixel that differs; reaching the end means the two are equal.
                // For the message the index is turned back into a column by the remainder and into
                // a row by the quotient plus y - 2.
                while (i < want.size() && want[i] == got[i])
                    i++;
                EXPECT_EQ(i, want.size()) << what << ": pixel (" << i % (screen->pitch / 4) << ", "
                                          << y - 2 + (int)(i / (screen->pitch / 4)) << ") differs";
            }
        }
    }
    EXPECT_GT(kerned, 0) << "no pair of the texts is kerned: the layout's kerning goes untried";
}

TEST_F(Painting, EveryRepaintShowsTheBoxesTextsAgain) {
    // A box that already shows its text draws nothing; a full repaint (the f
    // and m keys', a new video mode's) draws every box again, the same.
    RepintarPantalla();
    TextEntrada(ENTRADA_HORA, "12:35:19");
    TextEntrada(ENTRADA_LATITUD, "4807.0380");
    ActualizaCambios();
    // Copies the screen's memory row after row, padding included, so the later comparison takes in
    // the whole screen and not just the two boxes.
    std::vector<Uint32> before((Uint32 *)screen->pixels,
                               (Uint32 *)screen->pixels + screen->h * (screen->pitch / 4));
    TextEntrada(ENTRADA_HORA, "12:35:19");
    EXPECT_EQ(nSucios, 0) << "the same text again";
    // Drops the kept glyphs, so the repaint has to render them again and cannot pass by reusing
    // the old ones.
    OlvidaLetras();
    RepintarPantalla();
    TextEntrada(ENTRADA_HORA, "12:35:19");
    TextEntrada(ENTRADA_LATITUD, "4807.0380");
    std::vector<Uint32> after((Uint32 *)screen->pixels,
                              (Uint32 *)screen->pixels + screen->h * (screen->pitch / 4));
    EXPECT_TRUE(before == after) << "the repaint, from glyphs rendered anew, shows the same";
    // A full repaint leaves nSucios at 0, so the count can come only from the two TextEntrada
    // calls. It shows that the repaint made them draw texts that were equal to the earlier ones.
    EXPECT_GT(nSucios, 0) << "the boxes drawn again after the repaint";
}

} // namespace
