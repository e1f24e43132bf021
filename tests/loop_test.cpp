// The main loop's event handling, in process under SDL's dummy driver: every
// way out, the mode keys, and mouse presses and releases, read back from the
// screen. Events are pushed with SDL_PushEvent; Escape is held by writing the
// keyboard state array, which survives SDL_PumpEvents.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "bahia.h"
#include "baudios.h"
#include "cielo.h"
#include "loop.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "reparto.h"
#include "serial.h"
#include "support.h"

namespace {

SDL_Event Key(SDLKey sym, Uint8 type = SDL_KEYDOWN) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    return e;
}

SDL_Event Mouse(Uint8 type, int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.button.button = button;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = (Uint16)x;
    e.button.y = (Uint16)y;
    return e;
}

SDL_Event Motion(int x, int y) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.x = (Uint16)x;
    e.motion.y = (Uint16)y;
    return e;
}

SDL_Event Quit() {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_QUIT;
    return e;
}

const char *Name(const SDL_Event &e) {
    switch (e.type) {
    case SDL_KEYDOWN:
        return "key down";
    case SDL_KEYUP:
        return "key up";
    case SDL_MOUSEBUTTONDOWN:
        return "mouse press";
    case SDL_MOUSEBUTTONUP:
        return "mouse release";
    case SDL_MOUSEMOTION:
        return "mouse motion";
    case SDL_QUIT:
        return "SDL_QUIT";
    default:
        return "other event";
    }
}

// The screen's pixels, row by row, whatever the surface's pitch.
typedef std::vector<Uint32> Pixels;

Pixels Snapshot() {
    Pixels p;
    if (screen == NULL) return p;
    for (int y = 0; y < screen->h; y++) {
        const Uint32 *row = (const Uint32 *)((const Uint8 *)screen->pixels + y * screen->pitch);
        p.insert(p.end(), row, row + screen->w);
    }
    return p;
}

// "" when equal, else where they first differ.
std::string Difference(const Pixels &a, const Pixels &b) {
    if (a.size() != b.size()) return "sizes differ";
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return "first difference at (" + std::to_string(i % SCREEN_WIDTH) + ", " +
                   std::to_string(i / SCREEN_WIDTH) + ")";
    return "";
}

// The panel up as start-up leaves it, just before the loop: in a folder with
// the assets, tables filled, display and assets loaded, first repaint done.
class Loop : public ::testing::Test {
  protected:
    kt::Panel panel;
    bool quit = false;
    int pressed = 0; // as the entry function starts it
    Pixels first_repaint;

    void SetUp() override {
        ASSERT_TRUE(panel.Up());
        SDL_GetKeyState(NULL)[SDLK_ESCAPE] = 0;
        RepintarPantalla();
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        first_repaint = Snapshot();
    }
    void TearDown() override { panel.Down(); }
    static void Push(const std::vector<SDL_Event> &events) {
        for (SDL_Event e : events)
            ASSERT_EQ(SDL_PushEvent(&e), 0) << Name(e);
    }
    // SDL and the panel up again after a case that shut them down.
    static void BackUp() {
        if (SDL_WasInit(SDL_INIT_VIDEO)) return;
        TTF_CloseFont(font);
        TTF_Quit();
        ASSERT_EQ(init(), 1);
        ASSERT_EQ(load_files(), 1);
        RepintarPantalla();
    }
    static int Queued() {
        int n = 0;
        SDL_Event e;
        while (SDL_PollEvent(&e))
            n++;
        return n;
    }
    // What the call left on the screen must be exactly what paint() paints over
    // it, and must differ from what was there before.
    static void ExpectPaintedLike(const Pixels &before, void (*paint)(), const char *what) {
        Pixels got = Snapshot();
        paint();
        EXPECT_EQ(Difference(got, Snapshot()), "") << what;
        EXPECT_NE(Difference(before, got), "") << what << " changed nothing";
    }
};

TEST_F(Loop, QuitConditionsSetQuitAndTheQueueIsStillEmptied) {
    struct Case {
        const char *name;
        bool escape_held;
        std::vector<SDL_Event> events;
        bool quits;
    } cases[] = {
        {"Escape held, a mouse motion", true, {Motion(300, 200)}, true},
        {"Escape held, a mouse release", true, {Mouse(SDL_MOUSEBUTTONUP, 300, 200)}, true},
        {"an Escape key-down alone, key state up", false, {Key(SDLK_ESCAPE)}, true},
        {"SDL_QUIT", false, {Quit()}, true},
        {"an Escape key-up alone", false, {Key(SDLK_ESCAPE, SDL_KEYUP)}, false},
        {"a mouse motion, Escape up", false, {Motion(300, 200)}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quit = false;
        SDL_GetKeyState(NULL)[SDLK_ESCAPE] = c.escape_held;
        Push(c.events);
        // Events after the trigger belong to the same drain.
        Push({Motion(310, 210), Key(SDLK_a), Mouse(SDL_MOUSEBUTTONUP, 310, 210)});
        EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
        EXPECT_EQ(quit, c.quits);
        SDL_GetKeyState(NULL)[SDLK_ESCAPE] = 0;
        EXPECT_EQ(Queued(), 0) << "the drain stops only at the end of the queue";
        EXPECT_NE(screen, nullptr);
    }
}

TEST_F(Loop, FAndMSwitchTheModeAndRepaintTheWholePanel) {
    struct Step {
        SDLKey key;
        bool full;
    } steps[] = {{SDLK_f, true}, {SDLK_m, false}, {SDLK_f, true}, {SDLK_f, true}, {SDLK_m, false}};
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++) + ": key " + (s.key == SDLK_f ? "f" : "m"));
        // Values in the boxes, which the repaint must replace by the boxes' names.
        TextEntrada(ENTRADA_HORA, "12:00:00");
        TextEntrada(ENTRADA_SAT, "07");
        TextEntrada(ENTRADA_PUERTO, "elsewhere");
        Push({Key(s.key)});
        ASSERT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ((screen->flags & SDL_FULLSCREEN) != 0, s.full);
        EXPECT_EQ(screen->w, SCREEN_WIDTH);
        EXPECT_EQ(screen->h, SCREEN_HEIGHT);
        EXPECT_STREQ(textoEntrada[ENTRADA_HORA], "HORA");
        EXPECT_STREQ(textoEntrada[ENTRADA_SAT], "SAT");
        EXPECT_STREQ(textoEntrada[ENTRADA_PUERTO], "COM4");
        EXPECT_EQ(Difference(Snapshot(), first_repaint), "") << "the panel as first painted";
        EXPECT_FALSE(quit);
        EXPECT_EQ(pressed, 0);
    }
}

// "n" writes the satellites' numbers beside their marks in the sky plot, and
// takes them away again; nothing else changes.
TEST_F(Loop, NShowsAndHidesTheNumbersOfTheSkyPlot) {
    Bahia b;
    VaciaBahia(&b);
    b.nbarras = b.npuntos = 1;
    b.barra[0] = b.punto[0] = BarraSat{23, 40, 1, SISTEMA_GPS, 90, 0};
    PintaBahia(&b);
    Pixels before = Snapshot();
    auto NumberInk = [] {
        int ink = 0;
        for (int y = BAHIA_Y; y < BAHIA_Y + BAHIA_H; y++)
            for (int x = PLANO_CX + PLANO_PUNTO + 1; x < PLANO_X + PLANO_W; x++) {
                const Uint32 *row =
                    (const Uint32 *)((const Uint8 *)screen->pixels + y * screen->pitch);
                ink += row[x] ==
                       SDL_MapRGB(screen->format, COLOR_NUMERO.r, COLOR_NUMERO.g, COLOR_NUMERO.b);
            }
        return ink;
    };
    ASSERT_EQ(NumberInk(), 0) << "numbers in the plot before the key";
    Push({Key(SDLK_n)});
    ASSERT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
    EXPECT_TRUE(numerosPlano);
    EXPECT_GT(NumberInk(), 0) << "no number beside the mark";
    Pixels shown = Snapshot();
    for (int y = 0; y < SCREEN_HEIGHT; y++)
        for (int x = 0; x < SCREEN_WIDTH; x++) {
            bool plot =
                x >= PLANO_X && x < PLANO_X + PLANO_W && y >= BAHIA_Y && y < BAHIA_Y + BAHIA_H;
            if (plot) continue;
            ASSERT_EQ(shown[y * SCREEN_WIDTH + x], before[y * SCREEN_WIDTH + x])
                << "(" << x << ", " << y << ") outside the plot changed";
        }
    Push({Key(SDLK_n)});
    ASSERT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
    EXPECT_FALSE(numerosPlano);
    EXPECT_EQ(Difference(Snapshot(), before), "") << "the numbers stay";
    EXPECT_FALSE(quit);
    VaciaBahia(&b);
    PintaBahia(&b);
}

TEST_F(Loop, OtherKeysDoNothing) {
    TextEntrada(ENTRADA_HORA, "12:00:00");
    Pixels before = Snapshot();
    struct Case {
        const char *name;
        SDL_Event event;
    } cases[] = {
        {"a", Key(SDLK_a)},
        {"q", Key(SDLK_q)},
        {"Return", Key(SDLK_RETURN)},
        {"F1", Key(SDLK_F1)},
        {"f released", Key(SDLK_f, SDL_KEYUP)},
        {"m released", Key(SDLK_m, SDL_KEYUP)},
        {"n released", Key(SDLK_n, SDL_KEYUP)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Push({c.event});
        EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
        EXPECT_FALSE(quit);
        EXPECT_EQ(pressed, 0);
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(screen->flags & SDL_FULLSCREEN, 0u);
        EXPECT_STREQ(textoEntrada[ENTRADA_HORA], "12:00:00");
        EXPECT_EQ(Difference(Snapshot(), before), "");
    }
}

TEST_F(Loop, AnExposeShowsTheSurfaceAsItIsWithoutPainting) {
    TextEntrada(ENTRADA_HORA, "12:00:00"); // painted, not yet shown
    ASSERT_GT(nSucios, 0);
    Pixels before = Snapshot();
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_VIDEOEXPOSE;
    Push({e, e});
    EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
    EXPECT_FALSE(quit);
    EXPECT_EQ(pressed, 0);
    EXPECT_EQ(Difference(Snapshot(), before), "") << "nothing is drawn anew";
    EXPECT_STREQ(textoEntrada[ENTRADA_HORA], "12:00:00");
    EXPECT_EQ(nSucios, 0) << "the whole surface was shown, nothing is left pending";
}

TEST_F(Loop, APressAndReleaseOutsideEveryButtonChangeNothing) {
    // Set up so that a wrong repaint would show: EXIT drawn pressed, and the
    // lamp's state changed without painting it.
    PaintBoton(BOTON_EXIT, 1);
    nluz[LUZ_GPS].estado = 1;
    Pixels before = Snapshot();
    struct Case {
        int x, y;
    } cases[] = {{300, 100}, {10, 440}, {99, 440}, {50, 430}, {50, 455}, {160, 440}, {510, 440}};
    for (const Case &c : cases) {
        SCOPED_TRACE("at (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
        pressed = 0;
        Push({Mouse(SDL_MOUSEBUTTONDOWN, c.x, c.y)});
        EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
        EXPECT_EQ(pressed, -1);
        EXPECT_EQ(Difference(Snapshot(), before), "") << "after the press";
        Push({Mouse(SDL_MOUSEBUTTONUP, c.x, c.y)});
        EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
        EXPECT_EQ(pressed, -1);
        EXPECT_EQ(Difference(Snapshot(), before), "") << "after the release";
        EXPECT_FALSE(quit);
    }
}

TEST_F(Loop, AReleaseBeforeAnyPressRepaintsButtonsAndLamps) {
    PaintBoton(BOTON_EXIT, 1);
    nluz[LUZ_GPS].estado = 1;
    Pixels before = Snapshot();
    ASSERT_EQ(pressed, 0);
    Push({Mouse(SDL_MOUSEBUTTONUP, 300, 100)});
    EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
    EXPECT_EQ(pressed, -1);
    ExpectPaintedLike(
        before,
        [] {
            PaintBotones();
            PaintLuces();
        },
        "buttons up and lamps");
    // Once pressed is -1, another release repaints nothing.
    PaintBoton(BOTON_EXIT, 1);
    before = Snapshot();
    Push({Mouse(SDL_MOUSEBUTTONUP, 300, 100)});
    EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
    EXPECT_EQ(Difference(Snapshot(), before), "");
}

TEST_F(Loop, ALiveButtonOtherThanExitPrintsTheWorkBufferAndShowsPressed) {
    // The tables hold one live button; make "STOP" live to reach this path.
    nboton[1].tipo = 1;
    nboton[2].tipo = FIN_TABLA;
    RepintarPantalla();
    snprintf(VARI, sizeof VARI, "%s", "$GPGGA,last line");
    Pixels before = Snapshot();
    kt::Console out;
    Push({Mouse(SDL_MOUSEBUTTONDOWN, 190, 440)});
    int status = AtiendeEventos(&quit, &pressed);
    EXPECT_EQ(out.Text(), "$GPGGA,last line\n");
    EXPECT_EQ(status, SIGUE);
    EXPECT_EQ(pressed, 1);
    ExpectPaintedLike(
        before, [] { PaintBoton(1, 1); }, "STOP pressed");
    before = Snapshot();
    Push({Mouse(SDL_MOUSEBUTTONUP, 190, 440)});
    EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
    EXPECT_EQ(pressed, -1);
    ExpectPaintedLike(
        before,
        [] {
            PaintBotones();
            PaintLuces();
        },
        "buttons up again");
    EXPECT_FALSE(quit);
}

// A press on EXIT shuts down at once; SDL is brought up again by the next SetUp.
TEST_F(Loop, APressOnExitWithAnyButtonShutsDownAtOnce) {
    struct Case {
        const char *name;
        Uint8 button;
        int x, y;
    } cases[] = {
        {"left button", SDL_BUTTON_LEFT, 50, 440},
        {"wheel up", SDL_BUTTON_WHEELUP, 50, 440},
        {"wheel down", SDL_BUTTON_WHEELDOWN, 11, 454},
        {"right button", SDL_BUTTON_RIGHT, 98, 431},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(BackUp());
        quit = false;
        pressed = 0;
        Push({Mouse(SDL_MOUSEBUTTONDOWN, c.x, c.y, c.button)});
        EXPECT_EQ(AtiendeEventos(&quit, &pressed), 0);
        EXPECT_EQ(pressed, BOTON_EXIT);
        EXPECT_EQ(screen, nullptr);
        EXPECT_EQ(background, nullptr);
        EXPECT_EQ(dots, nullptr);
        EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u) << "SDL is shut down";
        EXPECT_EQ(ficheroGPS, nullptr) << "the log is closed";
    }
}

TEST_F(Loop, APressOnExitLeavesTheRestOfTheQueueUnread) {
    snprintf(VARI, sizeof VARI, "%s", "never printed");
    kt::Console out;
    Push({Mouse(SDL_MOUSEBUTTONDOWN, 50, 440), Quit(), Key(SDLK_ESCAPE), Key(SDLK_f),
          Mouse(SDL_MOUSEBUTTONUP, 50, 440)});
    int status = AtiendeEventos(&quit, &pressed);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(quit) << "the SDL_QUIT and Escape behind the press were taken";
    EXPECT_EQ(pressed, BOTON_EXIT) << "the release behind the press was taken";
    EXPECT_EQ(screen, nullptr) << "the f behind the press set a mode";
    EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
}

// The start-up pause answers the window as the loop does: the close control
// and Escape end it there, EXIT shuts down at once.
TEST_F(Loop, ThePauseBeforeTheLoopAnswersTheWaysOut) {
    struct Case {
        const char *name;
        SDL_Event event;
        int status;
        bool quit;
    } cases[] = {
        {"SDL_QUIT", Quit(), SIGUE, true},
        {"Escape", Key(SDLK_ESCAPE), SIGUE, true},
        {"a press on EXIT", Mouse(SDL_MOUSEBUTTONDOWN, 50, 440), 0, false},
    };
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(BackUp());
        quit = false;
        pressed = 0;
        almacen = false;
        Push({c.event});
        double t0 = kt::Now();
        EXPECT_EQ(PreBucle(&quit, &pressed), c.status) << c.name;
        double took = kt::Now() - t0;
        EXPECT_EQ(quit, c.quit) << c.name;
        // Well inside the pause, which a missed event would sit out in full.
        EXPECT_LT(took, ARRANQUE_MS / 2000.0) << c.name;
        EXPECT_FALSE(almacen) << c.name << ": the sequence after the pause ran";
    }
}

// Standard error of this process, caught in a file until Text().
class Errors {
  public:
    Errors() {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    ~Errors() { Text(); }
    std::string Text() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return kt::ReadFile(path_);
    }

  private:
    kt::TempDir dir_;
    std::string path_ = dir_ / "stderr.txt";
    int saved_ = -1;
};

// A display that refuses full screen, as one without a full-screen mode of
// the panel's size does: f must leave the panel in a window instead.
TEST_F(Loop, AFailedFullScreenSwitchFallsBackToAWindow) {
    struct Refusal {
        Refusal() {
            // With its reason, as SDL_SetVideoMode gives one when it refuses.
            PonModo = [](int w, int h, int bpp, Uint32 flags) {
                if (!(flags & SDL_FULLSCREEN)) return SDL_SetVideoMode(w, h, bpp, flags);
                SDL_SetError("No full-screen mode of %dx%d", w, h);
                return (SDL_Surface *)NULL;
            };
        }
        ~Refusal() { PonModo = SDL_SetVideoMode; }
    } refusal;
    TextEntrada(ENTRADA_HORA, "12:00:00");
    Push({Key(SDLK_f)});
    Errors errors;
    ASSERT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
    std::string said = errors.Text();
    // SDL's reason, never empty, within the one line.
    EXPECT_TRUE(std::regex_match(said, std::regex("Cannot switch to full screen: [^\n]+; back in a "
                                                  "window\n")))
        << said;
    ASSERT_NE(screen, nullptr) << "no display surface after the refused full screen";
    EXPECT_EQ(screen->flags & SDL_FULLSCREEN, 0u);
    EXPECT_EQ(screen->w, SCREEN_WIDTH);
    EXPECT_EQ(screen->h, SCREEN_HEIGHT);
    EXPECT_EQ(Difference(Snapshot(), first_repaint), "")
        << "the window shows the panel as first painted";
}

// What a failed mode change leaves: no display surface. Nothing is painted,
// an update is no failure, and every way out still works.
TEST_F(Loop, WithoutADisplaySurfaceNothingIsPaintedAndTheWaysOutWork) {
    screen = NULL;
    snprintf(VARI, sizeof VARI, "%s",
             "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59");
    ReparteLinea(VARI);
    EXPECT_STREQ(textoEntrada[ENTRADA_HORA], "12:35:19") << "the line is still taken";
    RepintarPantalla();
    Push({Mouse(SDL_MOUSEBUTTONDOWN, 300, 200), Mouse(SDL_MOUSEBUTTONUP, 300, 200), Motion(5, 5)});
    EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE)
        << "an update without a surface is no failure";
    EXPECT_FALSE(quit);
    Push({Key(SDLK_ESCAPE)});
    EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
    EXPECT_TRUE(quit) << "Escape";
    quit = false;
    Push({Quit()});
    EXPECT_EQ(AtiendeEventos(&quit, &pressed), SIGUE);
    EXPECT_TRUE(quit) << "the close control";
    Push({Mouse(SDL_MOUSEBUTTONDOWN, 50, 440)});
    EXPECT_EQ(AtiendeEventos(&quit, &pressed), 0) << "EXIT";
}

Uint32 fake_now = 0;
Uint32 FakeTicks() {
    return fake_now;
}

// The fix lamp is lit only while GGA sentences keep coming: it goes out,
// repainted, once GPS_CADUCA_MS pass without one or the port fails.
TEST_F(Loop, TheLampGoesOutWhenGgaSentencesStopOrThePortFails) {
    const char fix[] =
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59";
    const char nofix[] = "$GPGGA,,,,,,0,00,99.99,,,,,,*48";
    const char rmc[] = "$GPRMC,123519.000,A,4807.0380,N,01131.0000,E,0.0,0.0,230394,,,A*6A";
    auto Line = [](const char *text) {
        snprintf(VARI, sizeof VARI, "%s", text);
        ReparteLinea(VARI);
    };
    RelojTicks = FakeTicks;
    struct Restore {
        ~Restore() { RelojTicks = SDL_GetTicks; }
    } restore;
    fake_now = 50000;
    kt::Console console; // the cycles' lines about the missing default port
    Line(fix);
    ASSERT_EQ(nluz[LUZ_GPS].estado, 1);

    struct Step {
        const char *what;
        Uint32 advance;   // clock moved on before the step
        const char *line; // a line received then, or none
        int lamp;         // the lamp after the cycle that follows
    } steps[] = {
        {"other sentences do not keep it lit", GPS_CADUCA_MS / 2, rmc, 1},
        {"just short of the span", GPS_CADUCA_MS / 2 - 1, nullptr, 1},
        {"the span has passed", 1, nullptr, 0},
        {"the next fix lights it", 1000, fix, 1},
        {"a slow receiver's next fix", GPS_CADUCA_MS - 1, fix, 1},
        {"within the span of that fix", GPS_CADUCA_MS - 1, nullptr, 1},
        {"a GGA without a fix puts it out", 0, nofix, 0},
        {"and no span relights it", GPS_CADUCA_MS, nullptr, 0},
    };
    for (const Step &s : steps) {
        fake_now += s.advance;
        if (s.line) Line(s.line);
        Pixels before = Snapshot();
        int lit = nluz[LUZ_GPS].estado;
        EXPECT_EQ(CorreCiclo(&quit, &pressed), SIGUE) << s.what;
        EXPECT_EQ(nluz[LUZ_GPS].estado, s.lamp) << s.what;
        if (lit != s.lamp) ExpectPaintedLike(before, PaintLuces, s.what);
    }

    // A port that fails puts it out at once, long before the span.
    kt::Pty pty;
    std::string port = pty.slave;
    MODEMDEVICE = port.c_str();
    Inirs232();
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    pty.Write(std::string(fix) + "\r\n");
    EXPECT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
    ASSERT_EQ(nluz[LUZ_GPS].estado, 1) << "lit by the fix from the port";
    pty.CloseMaster();
    Pixels before = Snapshot();
    EXPECT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
    EXPECT_EQ(hSerial, PUERTO_INVALIDO);
    EXPECT_EQ(nluz[LUZ_GPS].estado, 0) << "the port failed";
    ExpectPaintedLike(before, PaintLuces, "the lamp put out by the failure");
}

// Each timed duty is due at its time, not before, and the cycle that runs
// then ends it: a deadline that stayed due would spin the loop.
TEST_F(Loop, EachTimedDutyIsDueAtItsTimeAndTheCycleThenEndsIt) {
    RelojTicks = FakeTicks;
    struct Restore {
        ~Restore() { RelojTicks = SDL_GetTicks; }
    } restore;
    fake_now = 200000;
    kt::Console console; // the missing port's lines, the logged fix
    kt::TempDir dir;
    std::string absent = dir / "absent";
    MODEMDEVICE = absent.c_str();
    Inirs232();
    almacen = true; // as the pause before the loop leaves it
    snprintf(VARI, sizeof VARI, "%s",
             "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59");
    ReparteLinea(VARI); // lit, and logged: the store interval runs from the record
    fake_now += 1000;   // the sky comes a second later
    LeeCielo("$GPGSV,1,1,02,05,30,100,41,06,40,200,38*72", RelojTicks());
    ASSERT_FALSE(cieloVacio);
    CorreCiclo(&quit, &pressed); // the port's retry is due too: out of the way
    struct Duty {
        const char *what;
        Uint32 (*falta)();
        Uint32 span;  // from the last time it ran or was started
        Uint32 since; // ms of that span already gone
        Uint32 after; // what the function says once the cycle ran it
    } duties[4] = {
        {"the store interval", FaltaAlmacen, TICK_INTERVAL - REGISTRO_HOLGURA_MS, 1000,
         UINT32_MAX}, // then the flag waits for a sentence
        {"the retry of a missing port", FaltaReintento, PUERTO_REINTENTO_MS, 0,
         PUERTO_REINTENTO_MS},
        {"the fix lamp's span", FaltaLampara, GPS_CADUCA_MS, 1000, UINT32_MAX},
        {"the bay's span", FaltaCielo, GPS_CADUCA_MS, 0, UINT32_MAX},
    };
    for (const Duty &d : duties)
        EXPECT_EQ(d.falta(), d.span - d.since) << d.what;
    // The nearest first: each is due at its own tick, none a tick sooner.
    Uint32 start = fake_now;
    for (Uint32 t = start; t <= start + GPS_CADUCA_MS; t++) {
        fake_now = t;
        bool due[4], any = false;
        for (int i = 0; i < 4; i++)
            any |= due[i] = duties[i].falta() == 0;
        if (!any) continue;
        ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
        for (int i = 0; i < 4; i++) {
            Uint32 f = duties[i].falta();
            EXPECT_NE(f, 0u) << duties[i].what << " still due after the cycle at +" << t - start;
            if (due[i]) {
                EXPECT_EQ(f, duties[i].after)
                    << duties[i].what << ", after the cycle at +" << t - start;
            }
        }
    }
    EXPECT_EQ(nluz[LUZ_GPS].estado, 0) << "the lamp went out";
    EXPECT_TRUE(cieloVacio) << "the bay cleared";
}

// What is painted is shown on the cycle after, wherever the ticks stand: across
// their sign bit and their wrap, and after a leap of 25 days, more than half
// their range, without an update (a machine asleep, a monitor left alone).
TEST_F(Loop, WhatIsPaintedIsShownAcrossTheWrapAndAfterALeap) {
    RelojTicks = FakeTicks;
    struct Restore {
        ~Restore() { RelojTicks = SDL_GetTicks; }
    } restore;
    kt::Console console; // the missing port's lines
    const Uint32 day = 86400000u;
    const struct {
        const char *what;
        Uint32 start;
        std::vector<Uint32> advances; // the clock moved on before each paint
    } cases[] = {
        {"across 2^31 ms", 0x80000000u - 500, {200, 200, 200, 200, 200}},
        {"across 2^32 ms", 0xFFFFFFFFu - 499, {200, 200, 200, 200, 200}},
        {"a leap of 25 days", 10000, {25 * day, 200, 200}},
        {"a leap of 25 days onto the wrap", 0x80000000u, {25 * day, 200, 25 * day}},
    };
    // The console holds stdout, and the failures with it, until the end.
    std::string held;
    for (const auto &c : cases) {
        fake_now = c.start;
        for (size_t i = 0; i <= c.advances.size(); i++) {
            if (i > 0) fake_now += c.advances[i - 1];
            MarcaSucio(0, 0, 8, 8);
            if (CorreCiclo(&quit, &pressed) != SIGUE || nSucios != 0)
                held +=
                    std::string(c.what) + ": not shown at tick " + std::to_string(fake_now) + "\n";
        }
    }
    console.Text();
    EXPECT_EQ(held, "");
}

// The second look at events comes REPASO_MS after them wherever the ticks
// stand, and after a leap of 25 days it is long due, not 24.9 days ahead.
// The wait says so: nothing else is due, and without a display descriptor
// it is cut to CICLO_MS; a deadline is waited for one tick past.
TEST_F(Loop, TheSecondLookAtEventsComesAcrossTheWrapAndAfterALeap) {
    kt::Pty pty;
    MODEMDEVICE = pty.slave.c_str();
    Inirs232();
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    RelojTicks = FakeTicks;
    struct Restore {
        ~Restore() {
            RelojTicks = SDL_GetTicks;
            CierraSerie();
        }
    } restore;
    ApagaGps();
    ReiniciaCielo();
    PideRegistro();
    ActualizaCambios();
    ASSERT_EQ(nSucios, 0);
    ASSERT_EQ(conexionPantalla, -1);
    const Uint32 day = 86400000u;
    const Uint32 idle = CICLO_MS + 1;
    const struct {
        const char *what;
        Uint32 start;
        std::vector<std::pair<Uint32, Uint32>> steps; // the clock moved on, then the wait
    } cases[] = {
        {"from tick 10000", 10000, {{REPASO_MS - 40, 41}, {40, 0}}},
        {"across 2^31 ms", 0x80000000u - 200, {{REPASO_MS - 40, 41}, {40, 0}}},
        {"across 2^32 ms", 0xFFFFFFFFu - 199, {{REPASO_MS - 40, 41}, {40, 0}}},
        {"a leap of 25 days", 10000, {{25 * day, 0}}},
        {"a leap of 25 days from the sign bit", 0x80000000u - 100, {{25 * day, 0}}},
    };
    for (const auto &c : cases) {
        fake_now = c.start;
        Push({Motion(300, 200)});
        ASSERT_EQ(AtiendeEventos(&quit, &pressed), SIGUE) << c.what;
        for (const auto &s : c.steps) {
            fake_now += s.first;
            EXPECT_EQ(EsperaCiclo(), s.second) << c.what << ", tick " << fake_now;
        }
        // The look made, nothing is left to look at.
        ASSERT_EQ(AtiendeEventos(&quit, &pressed), SIGUE) << c.what;
        EXPECT_EQ(EsperaCiclo(), idle) << c.what << ", after the look";
    }
}

// Without a port a read fails and says so once for each attempt to open it,
// not at every wake-up of the cycle.
TEST_F(Loop, WithoutAPortTheFailedReadIsToldOncePerAttempt) {
    RelojTicks = FakeTicks;
    struct Restore {
        ~Restore() { RelojTicks = SDL_GetTicks; }
    } restore;
    fake_now = 300000;
    kt::TempDir dir;
    std::string absent = dir / "absent";
    MODEMDEVICE = absent.c_str();
    kt::Console console;
    Inirs232();
    const std::string none = "Error leyendo Bytes 0 \n";
    std::string expected = "PUERTO NO EXISTE !! \n";
    struct Step {
        Uint32 advance;
        bool told;
    } steps[] = {{0, true},  {0, false},   {500, false}, {500, true},
                 {0, false}, {999, false}, {1, true}};
    for (const Step &s : steps) {
        fake_now += s.advance;
        ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
        if (s.told) expected += none;
    }
    EXPECT_EQ(console.Text(), expected);
}

// Under the dummy driver no descriptor tells of events: the wait keeps the
// cycle's clock. A silence it saw on the port is not waited for again.
TEST_F(Loop, WithoutADisplayDescriptorTheWaitKeepsTheCycleClock) {
    EXPECT_EQ(conexionPantalla, -1);
    kt::Pty pty;
    MODEMDEVICE = pty.slave.c_str();
    Inirs232();
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    // Nothing else due meanwhile: no lamp, no sky, the store interval far off.
    ApagaGps();
    ReiniciaCielo();
    next_time = RelojTicks() + 60000;
    ContadorI = 0;
    entregaLinea = NotaLinea;
    double t0 = kt::Now();
    EsperaCiclo();
    double t1 = kt::Now();
    DrenaSerie();
    double t2 = kt::Now();
    EXPECT_GE(t1 - t0, 0.095) << "a silent port";
    EXPECT_LT(t1 - t0, 1.0);
    EXPECT_LT(t2 - t1, 0.040) << "the silence was seen by the wait";
    DrenaSerie();
    EXPECT_GE(kt::Now() - t2, 0.040) << "a silence seen once is used once";

    // An event already in SDL's queue, or bytes read ahead: no wait at all.
    Push({Motion(300, 200)});
    EXPECT_EQ(EsperaCiclo(), 0u) << "an event waiting";
    Queued();
    unsigned long lines = lineasEntregadas;
    pty.Write("ONE\r\nTWO\r\n");
    EsperaCiclo();
    unsigned char b;
    while (ReadSerie(hSerial, &b, 1) > 0 && b != '\n') {
    }
    EXPECT_EQ(EsperaCiclo(), 0u) << "bytes read ahead";
    DrenaSerie();
    EXPECT_EQ(lineasEntregadas, lines + 1) << "TWO, from what was read ahead";
    entregaLinea = ReparteLinea;
    CierraSerie();
}

// A receiver that never pauses must not keep a cycle from its events.
// GGA and GSA lines written on the port without a pause, from a thread with a
// time bound, so a drain that never gives up fails a test instead of hanging it.
struct Stream {
    kt::Pty pty;
    std::string burst;
    std::unique_ptr<kt::Writer> writer;

    // timed: each GGA a second on, so the drain learns where epochs end; else
    // one time throughout, as a receiver whose epochs tell no end, and its
    // drains end only at their limit.
    bool Start(bool timed = true) {
        if (pty.master < 0) return false;
        MODEMDEVICE = pty.slave.c_str();
        Inirs232();
        if (hSerial == PUERTO_INVALIDO) return false;
        for (int i = 0; i < 50; i++) {
            char line[128];
            snprintf(line, sizeof line,
                     timed ? "$GPGGA,1235%02d,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"
                           : "$GPGGA,123500,4807.038,N,01131.000,E,1,08,0.9,5%02d.4,M,46.9,M,,",
                     i);
            burst += kt::WithSum(line) + "\r\n$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n";
        }
        writer.reset(new kt::Writer(
            pty, [this] { return burst; }, 0, 10));
        while (writer->Written() < 4096 && !writer->RanOut())
            usleep(1000);
        return true;
    }
    long Written() const { return writer->Written(); }
};

TEST_F(Loop, ACycleEndsOnEscapeUnderAStreamWithNoPause) {
    Stream stream;
    ASSERT_TRUE(stream.Start()) << "the pty slave " << stream.pty.slave << " did not open";

    unsigned long lines = lineasEntregadas;
    long before = stream.Written();
    Push({Key(SDLK_ESCAPE)});
    double start = kt::Now();
    int status = CorreCiclo(&quit, &pressed);
    double took = kt::Now() - start;
    long during = stream.Written() - before;

    EXPECT_EQ(status, SIGUE);
    EXPECT_TRUE(quit);
    EXPECT_LT(took, 2.0) << "the cycle took " << took << " s";
    EXPECT_GT(lineasEntregadas, lines) << "the drain read lines from the stream";
    EXPECT_GT(during, 1000) << "the writer kept streaming through the cycle";
}

// While the receiver is still sending when a drain runs out of time, what its
// lines painted waits for the rest of the epoch, but not for long.
TEST_F(Loop, UnderAStreamWithNoPauseWhatIsPaintedIsShownWithinAFewCycles) {
    Stream stream;
    ASSERT_TRUE(stream.Start()) << "the pty slave " << stream.pty.slave << " did not open";
    ActualizaCambios();
    // Cycle for a while: most drains run to their limit in a stream like this
    // (a loaded machine may stall the writer now and then), and each painted
    // change must still be shown soon.
    int held = 0, shown = 0, limited = 0;
    double last = kt::Now(), longest = 0, end = kt::Now() + 2;
    while (kt::Now() < end) {
        bool shown_before = nSucios == 0;
        ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
        // A drain cut short right after an update: what it painted waits.
        if (drenajeCortado && shown_before) limited++;
        if (nSucios > 0) {
            held++;
        } else {
            shown++;
            longest = std::max(longest, kt::Now() - last);
            last = kt::Now();
        }
    }
    // Whether a drain reaches its limit depends on how fast the writer's
    // thread gets to run; only one that did leaves the rest of its epoch
    // for the next cycle.
    if (limited > 0) {
        EXPECT_GT(held, 0) << "every cycle showed its half of the stream at once";
    }
    EXPECT_GT(shown, 0) << "nothing shown in 2 s of cycles";
    EXPECT_LT(longest, 1.5) << "a painted change waited " << longest << " s";
}

// What a drain cut short painted waits for the rest of its epoch only as long
// as the silence that would have ended the drain: an epoch that just
// outlasts the drain's limit is shown once the port falls silent.
TEST_F(Loop, APaintedChangeHeldForItsEpochWaitsNoLongerThanASilence) {
    Stream stream;
    ASSERT_TRUE(stream.Start(false)) << "the pty slave " << stream.pty.slave << " did not open";
    bool held = false;
    for (int i = 0; i < 50 && !held; i++) {
        ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE);
        // Painted by this drain, not one before whose hold ran out already.
        held = drenajeCortado && nSucios > 0 && RelojTicks() - suciosDesde < 150;
    }
    ASSERT_TRUE(held) << "no drain of the stream ran to its limit with something painted";
    stream.writer->Stop();
    // Bytes the drain read ahead would make the wait none at all.
    unsigned char b;
    while (QuedanBytes())
        ReadSerie(hSerial, &b, 1);
    EXPECT_LE(EsperaCiclo(), (Uint32)LECTURA_ESPERA_MS + 1);
}

// Each epoch is shown in the cycle that reads it: where the receiver dates
// its sentences, as soon as its last one is whole (the drain ends with it,
// never reading the silence after it), ten a second as well as one; where
// it dates none, once the silence after it has come.
TEST_F(Loop, EachEpochIsShownInTheCycleThatReadsIt) {
    RelojTicks = FakeTicks;
    struct Restore {
        ~Restore() { RelojTicks = SDL_GetTicks; }
    } restore;
    struct Case {
        const char *what;
        bool timed;
        Uint32 step; // ms from one epoch to the next
        int epochs;
        int learnt; // epochs read before the end is known; 0 where it never is
    } cases[] = {
        {"1 Hz", true, 1000, 4, 1},
        {"10 Hz", true, 100, 12, 1},
        {"no times", false, 1000, 3, 0},
    };
    for (const Case &c : cases) {
        kt::Pty pty;
        MODEMDEVICE = pty.slave.c_str();
        Inirs232();
        ASSERT_NE(hSerial, PUERTO_INVALIDO) << c.what;
        entregaLinea = ReparteLinea;
        fake_now = 300000;
        for (int e = 0; e < c.epochs; e++) {
            char t[16] = "";
            int ms = e * (int)c.step;
            if (c.timed) snprintf(t, sizeof t, "1200%02d.%02d", ms / 1000 % 60, ms % 1000 / 10);
            char gga[128], gll[128];
            snprintf(gga, sizeof gga, "$GPGGA,%s,4807.038,N,01131.000,E,1,08,0.9,%03d.4,M,46.9,M,,",
                     t, 100 + e);
            snprintf(gll, sizeof gll, "$GPGLL,4807.038,N,01131.000,E,%s,A,A", t);
            pty.Write(kt::WithSum(gga) + "\r\n$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n" +
                      kt::WithSum(gll) + "\r\n");
            fake_now += c.step;
            std::string what = std::string(c.what) + ", epoch " + std::to_string(e);
            ASSERT_EQ(CorreCiclo(&quit, &pressed), SIGUE) << what;
            char alt[16];
            snprintf(alt, sizeof alt, "%03d.4", 100 + e);
            EXPECT_STREQ(textoEntrada[ENTRADA_ALTITUD], alt) << what;
            EXPECT_EQ(nSucios, 0) << what << ": painted, not shown";
            EXPECT_FALSE(drenajeCortado) << what;
            EXPECT_EQ(epocaCerrada, c.learnt > 0 && e >= c.learnt)
                << what << (epocaCerrada ? ": ended by its last line" : ": ended by a silence");
        }
        ReiniciaSerie();
    }
}

} // namespace
