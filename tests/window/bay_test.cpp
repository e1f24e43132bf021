// The real program in a real window under its own Xvfb: a capture fed on a
// pty, and the bay of a screenshot compared with the sky the same bytes give
// in process, bar by bar and mark by mark.
#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bahia.h"
#include "cielo.h"
#include "display.h"
#include "log.h"
#include "loop.h"
#include "nmea.h"
#include "reparto.h"
#include "serial.h"
#include "support.h"

namespace {

const char CAPTURE[] = "ublox-8.log";
const int EPOCHS = 8; // GGAs of the capture fed before the screenshot

bool Exists(const std::string &p) {
    return access(p.c_str(), F_OK) == 0;
}

using kt::Shell;

struct Image {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    bool Load(const std::string &ppm) {
        std::string s = kt::ReadFile(ppm);
        // "P6", width, height, 255, each after blanks or "#" comment lines.
        size_t at = 0;
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; k++) {
            while (at < s.size() && (isspace((unsigned char)s[at]) || s[at] == '#')) {
                if (s[at] == '#') at = s.find('\n', at);
                if (at == std::string::npos) return false;
                at++;
            }
            if (k == 0) {
                if (s.compare(at, 2, "P6") != 0) return false;
                at += 2;
                continue;
            }
            v[k] = atoi(s.c_str() + at);
            while (at < s.size() && isdigit((unsigned char)s[at]))
                at++;
        }
        w = v[1];
        h = v[2];
        if (v[3] != 255) return false;
        int off = (int)at + 1; // the one blank after the header
        if ((int)s.size() < off + 3 * w * h) return false;
        rgb.assign(s.begin() + off, s.begin() + off + 3 * w * h);
        return true;
    }
    bool Is(int x, int y, const SDL_Color &c) const {
        const unsigned char *p = &rgb[3 * (y * w + x)];
        return abs(p[0] - c.r) <= 6 && abs(p[1] - c.g) <= 6 && abs(p[2] - c.b) <= 6;
    }
    int Column(int x, const SDL_Color &c) const {
        int n = 0;
        while (BARRA_BASE_Y - n >= BAHIA_Y && Is(x, BARRA_BASE_Y - n, c))
            n++;
        return n;
    }
};

// A window dump as xwd writes it: 25 big-endian words of header, the
// window's name, the colours, then the rows.
struct Dump {
    int depth = 0, w = 0, h = 0;
    // Pixels whose bits outside red, green and blue are all set, and the others.
    long opaque = 0, seethrough = 0;
    bool Load(const std::string &path) {
        std::string s = kt::ReadFile(path);
        if (s.size() < 100) return false;
        auto word = [&s](int i) {
            const unsigned char *p = (const unsigned char *)s.data() + 4 * i;
            return (Uint32)p[0] << 24 | (Uint32)p[1] << 16 | (Uint32)p[2] << 8 | p[3];
        };
        Uint32 header = word(0), bpp = word(11), line = word(12), colours = word(19);
        bool lsb = word(7) == 0;
        depth = (int)word(3);
        w = (int)word(4);
        h = (int)word(5);
        Uint32 alpha = ~(word(14) | word(15) | word(16));
        size_t off = header + 12 * (size_t)colours;
        if (bpp != 32 || s.size() < off + (size_t)line * h) return false;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const unsigned char *p = (const unsigned char *)s.data() + off + y * line + 4 * x;
                Uint32 v = lsb ? (Uint32)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]
                               : (Uint32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
                ((v & alpha) == alpha ? opaque : seethrough)++;
            }
        return true;
    }
};

// The first EPOCHS epochs of the capture, cut right after a GGA.
std::string Opening(const std::string &bytes) {
    size_t at = 0;
    for (int n = 0; n < EPOCHS; n++) {
        at = bytes.find("GGA,", at);
        if (at == std::string::npos) return "";
        at = bytes.find('\n', at);
        if (at == std::string::npos) return "";
        at++;
    }
    return bytes.substr(0, at);
}

Uint32 Cero() {
    return 0;
}

// With shared memory, and without it as on a remote display, where only the
// squares that changed are sent.
class BayShot : public ::testing::TestWithParam<bool> {};

TEST_P(BayShot, AScreenshotShowsTheSkyOfTheCaptureFed) {
    std::string capture = kt::ReadFile(std::string(KESTREL_NMEA_DIR) + "/" + CAPTURE);
    if (capture.empty()) GTEST_SKIP() << "no " << CAPTURE << " in " KESTREL_NMEA_DIR;
    if (Shell("for t in Xvfb xwd xdotool; do command -v $t; done | wc -l") != "3\n" ||
        !Exists("/usr/bin/convert"))
        GTEST_SKIP() << "needs Xvfb, xwd, xdotool and /usr/bin/convert";
    std::string feed = Opening(capture);
    ASSERT_FALSE(feed.empty());

    // What the bay must show: the same bytes through the same code, in process.
    RelojTicks = Cero;
    BorraCielo();
    EnlazaLineas(ReparteLinea);
    for (unsigned char b : feed)
        EntraByte(b);
    PintaCielo();
    RelojTicks = SDL_GetTicks;
    const Bahia want = bahiaPintada;
    ASSERT_GT(want.nbarras, 20) << "the capture's opening has a sky";
    // Every satellite the sky holds with a place is among the marks wanted.
    SatCielo sats[CIELO_SATS];
    int placed = 0, held = ReuneSatelites(sats, CIELO_SATS);
    for (int i = 0; i < held; i++)
        placed += sats[i].elevacion >= 0 && sats[i].azimut >= 0;
    ASSERT_EQ(want.npuntos, placed);

    kt::Xvfb x(GetParam());
    ASSERT_GE(x.pid, 0) << "no Xvfb display could be started";
    kt::TempDir dir;
    kt::CopyAssets(dir.path);
    kt::Pty pty;
    kt::Program prog(dir.path, {pty.slave}, {"SDL_VIDEODRIVER=x11", "DISPLAY=" + x.display});
    ASSERT_TRUE(prog.WaitForOutput("MODO WINDOWS", 20)) << prog.Output();
    // The purge follows that line at once; what comes in the pause after it
    // is kept for the first cycle.
    usleep(500000);
    std::string wid = Shell(
        "DISPLAY=" + x.display +
        " timeout 20 xdotool search --sync --onlyvisible --name '^Veziviv ov IZA$' | head -n 1");
    ASSERT_FALSE(wid.empty()) << "no window";
    wid.pop_back();
    pty.Write(feed);
    double written = kt::Now();

    // How the bay of a screenshot differs from the sky wanted; "" when alike.
    // A satellite's colour: used, else without a signal, else only in view.
    auto Colour = [](const BarraSat &s) -> const SDL_Color & {
        return s.usado ? COLOR_USADO : s.snr < 0 ? COLOR_MUNON : COLOR_VISTO;
    };
    auto Differs = [&want, &Colour](const Image &img) -> std::string {
        int n = want.nbarras;
        for (int i = 0; i < n; i++) {
            const BarraSat &s = want.barra[i];
            int col = BARRAS_X + i * AnchoBarra(n) + AnchoBarra(n) / 2;
            int h = img.Column(col, Colour(s));
            // A used one without a signal: an outlined stub, its bottom row
            // the column's only one from the baseline.
            bool outline = s.usado && s.snr < 0;
            if (outline ? h != 1 || !img.Is(col, BARRA_BASE_Y - BARRA_MUNON_USADO + 1, COLOR_USADO)
                        : h != AltoBarra(s.snr))
                return "bar " + std::to_string(i) + " (satellite " + std::to_string(s.numero) +
                       ", SNR " + std::to_string(s.snr) + ", used " + std::to_string(s.usado) +
                       ") is " + std::to_string(h) + " pixels high";
        }
        int beyond = BARRAS_X + n * AnchoBarra(n) + AnchoBarra(n) / 2;
        for (const SDL_Color &c : {COLOR_USADO, COLOR_VISTO, COLOR_MUNON})
            if (img.Column(beyond, c) != 0) return "a bar right of the last one";
        // The plot: a mark for every satellite of the sky with a place, bar
        // or none, its middle in the colour of the last mark drawn over it,
        // and no mark's colour where the sky has none.
        int m = want.npuntos, marks = 0;
        for (int i = 0; i < m; i++) {
            int x, y;
            if (!PuntoPlano(want.punto[i], &x, &y)) continue;
            marks++;
            const BarraSat *top = &want.punto[i];
            for (int j = i + 1; j < m; j++) {
                int xj, yj;
                if (PuntoPlano(want.punto[j], &xj, &yj) && abs(xj - x) <= PLANO_PUNTO &&
                    abs(yj - y) <= PLANO_PUNTO)
                    top = &want.punto[j];
            }
            if (!img.Is(x, y, Colour(*top)))
                return "the mark of satellite " + std::to_string(want.punto[i].numero) + " at (" +
                       std::to_string(x) + ", " + std::to_string(y) + ") is not in its colour";
        }
        if (marks == 0) return "no mark in the sky wanted";
        for (int y = BAHIA_Y; y < BAHIA_Y + BAHIA_H; y++)
            for (int x = PLANO_X; x < PLANO_X + PLANO_W; x++) {
                bool near = false;
                for (int i = 0; i < m && !near; i++) {
                    int xi, yi;
                    near = PuntoPlano(want.punto[i], &xi, &yi) && abs(xi - x) <= PLANO_PUNTO &&
                           abs(yi - y) <= PLANO_PUNTO;
                }
                if (near) continue;
                for (const SDL_Color &c : {COLOR_USADO, COLOR_VISTO})
                    if (img.Is(x, y, c))
                        return "a mark's colour at (" + std::to_string(x) + ", " +
                               std::to_string(y) + "), where the sky has no satellite";
            }
        return "";
    };
    // Screenshots until the bay shows the sky, well before the bay's own
    // time-out would clear it.
    std::string ppm = dir / "shot.ppm";
    std::string why = "no screenshot";
    while (!why.empty() && kt::Now() < written + GPS_CADUCA_MS / 1000.0 - 1) {
        usleep(300000);
        Shell("DISPLAY=" + x.display + " xwd -id " + wid +
              " -silent | /usr/bin/convert xwd:- ppm:" + ppm);
        Image img;
        if (!img.Load(ppm) || img.w != SCREEN_WIDTH) continue;
        why = Differs(img);
    }
    std::string png =
        std::string(KESTREL_BINARY_DIR "/screenshots/bay") + (GetParam() ? "" : "-noshm") + ".png";
    Shell("mkdir -p " KESTREL_BINARY_DIR "/screenshots && /usr/bin/convert " + ppm + " png:" + png);
    EXPECT_EQ(why, "") << "the bay of the last screenshot (" << png << ")";

    // Xvfb offers a 32-bit visual, which the window takes over SDL2 so that
    // its frame is copied in whole rows; a compositor would show any pixel
    // whose alpha is not full as see-through. Classic SDL keeps the
    // display's own depth-24 visual, which has no alpha. The program loads
    // the same libSDL as this test.
    std::string xwd = dir / "shot.xwd";
    Shell("DISPLAY=" + x.display + " xwd -id " + wid + " -silent > " + xwd);
    Dump dump;
    ASSERT_TRUE(dump.Load(xwd)) << "no 32-bit window dump";
    EXPECT_EQ(dump.depth, EsCompat() ? 32 : 24) << "SDL 1.2." << (int)SDL_Linked_Version()->patch;
    EXPECT_EQ(dump.w, SCREEN_WIDTH);
    if (dump.depth == 32) {
        EXPECT_EQ(dump.seethrough, 0)
            << "pixels of the window whose alpha is not full, of " << dump.opaque + dump.seethrough;
    }
    prog.Signal(SIGTERM);
    EXPECT_TRUE(prog.Wait(10));
}

INSTANTIATE_TEST_SUITE_P(Display, BayShot, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "SharedMemory" : "NoSharedMemory";
                         });

} // namespace
