// The line path over every line of the receiver captures: the assembler alone,
// fix processing without painting, and fix processing with the panel painted
// and the changed rectangles shown under SDL's dummy video driver; the sky's
// parsing and the bay's painting; and what one retry of the port costs a cycle.
//
// The lines are the ones the program's own assembler hands on from each
// capture's bytes, so binary noise, bare LF endings and over-long lines are
// treated exactly as on a live port.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app.h"
#include "log.h"
#include "loop.h"
#include "nmea.h"
#include "cielo.h"
#include "bahia.h"
#include "panel.h"
#include "reloj.h"
#include "reparto.h"
#include "serial.h"

namespace {

Uint32 StillClock() {
    return 0;
}

// Nothing is logged, as between two records: the clock stands inside the
// store interval.
void NoRecordDue() {
    RelojTicks = StillClock;
    next_time = TICK_INTERVAL;
    almacen = false;
}

std::string g_bytes;              // every capture, one after the other
std::vector<std::string> g_lines; // what the assembler handed on from them
std::vector<std::string> g_gga;   // those of them that reach the "$GPGG" branch
bool g_panel = false;             // the panel is up under the dummy driver
std::string g_panel_error;        // why it is not
std::string g_dir;                // the temporary run folder
char g_old_cwd[4096];

std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void Collect(const char *linea) {
    g_lines.emplace_back(linea);
}
void Discard(const char *) {}

void LoadCaptures() {
    std::vector<std::string> names;
    if (DIR *d = opendir(KESTREL_NMEA_DIR)) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::string bytes = ReadFile(std::string(KESTREL_NMEA_DIR) + "/" + n);
        // Each capture starts the assembler afresh, as a new port would.
        ContadorI = 0;
        descartando = false;
        entregaLinea = Collect;
        for (unsigned char b : bytes)
            EntraByte(b);
        g_bytes += bytes;
    }
    entregaLinea = ReparteLinea;
    ContadorI = 0;
    descartando = false;
    for (const std::string &l : g_lines)
        if (l.compare(0, 5, "$GPGG") == 0) g_gga.push_back(l);
}

bool HaveCaptures(benchmark::State &state) {
    if (!g_lines.empty()) return true;
    state.SkipWithError("no captures in " KESTREL_NMEA_DIR);
    return false;
}

// As the assembler does it: the line into the work buffer, then processing.
inline void Feed(const std::string &l) {
    size_t n = std::min(l.size(), (size_t)VARI_MAX - 1);
    memcpy(VARI, l.data(), n);
    VARI[n] = '\0';
    ReparteLinea(VARI);
}

// Argument 0: every line, as a receiver mixes them; 1: the "$GPGG" lines
// alone, the ones that fill boxes, so their own cost shows.
const std::vector<std::string> &Lines(benchmark::State &state) {
    return state.range(0) == 0 ? g_lines : g_gga;
}

void Count(benchmark::State &state, const std::vector<std::string> &lines) {
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)lines.size());
    state.SetLabel(std::to_string(lines.size()) +
                   (state.range(0) == 0 ? " lines" : " $GPGG lines"));
}

// The panel as the program brings it up, in a folder of its own holding the
// assets, so that the log it opens lands there too.
void PanelUp() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    char tmpl[] = "/tmp/kestrel-bench-XXXXXX";
    if (mkdtemp(tmpl) == NULL || getcwd(g_old_cwd, sizeof g_old_cwd) == NULL) {
        g_panel_error = "no temporary folder";
        return;
    }
    g_dir = tmpl;
    for (const char *name : {"navpix1.png", "navpix2.jpg", "seta.ttf"}) {
        std::string bytes = ReadFile(std::string(KESTREL_RUN_DIR) + "/" + name);
        if (bytes.empty()) {
            g_panel_error = std::string("no ") + name + " in " KESTREL_RUN_DIR;
            return;
        }
        std::ofstream(g_dir + "/" + name, std::ios::binary) << bytes;
    }
    if (chdir(g_dir.c_str()) != 0) {
        g_panel_error = "cannot enter " + g_dir;
        return;
    }
    MODEMDEVICE = MODEMDEVICEdefault;
    Inibotones();
    IniLuces();
    Inientradas();
    Initextos();
    if (!init() || !load_files()) {
        g_panel_error = std::string("panel did not come up: ") + SDL_GetError();
        return;
    }
    RepintarPantalla();
    g_panel = true;
}

void PanelDown() {
    if (!g_dir.empty()) {
        if (font != NULL) TTF_CloseFont(font);
        font = NULL;
        if (fuenteChica != NULL) TTF_CloseFont(fuenteChica);
        fuenteChica = NULL;
        TTF_Quit();
        clean_up();
        CierraRegistro();
        if (chdir(g_old_cwd) != 0) {
        }
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

void BM_EntraByte(benchmark::State &state) {
    if (!HaveCaptures(state)) return;
    entregaLinea = Discard;
    ContadorI = 0;
    descartando = false;
    for (auto _ : state) {
        for (unsigned char b : g_bytes)
            EntraByte(b);
        benchmark::ClobberMemory();
    }
    entregaLinea = ReparteLinea;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g_bytes.size());
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)g_lines.size());
    state.SetLabel(std::to_string(g_bytes.size()) + " bytes, " + std::to_string(g_lines.size()) +
                   " lines");
}
BENCHMARK(BM_EntraByte);

void BM_Split(benchmark::State &state) {
    if (!HaveCaptures(state)) return;
    const std::vector<std::string> &lines = Lines(state);
    for (auto _ : state) {
        for (const std::string &l : lines) {
            size_t n = std::min(l.size(), (size_t)VARI_MAX - 1);
            memcpy(VARI, l.data(), n);
            VARI[n] = '\0';
            split(',');
        }
        benchmark::ClobberMemory();
    }
    Count(state, lines);
}
BENCHMARK(BM_Split)->ArgName("gga_only")->Arg(0)->Arg(1);

// Split and the box, time and coordinates texts as fix processing forms them;
// with no screen every painter and the display update return at once.
void BM_ProcesoEntradas_NoPainting(benchmark::State &state) {
    if (!HaveCaptures(state)) return;
    SDL_Surface *held = screen;
    screen = NULL;
    NoRecordDue();
    const std::vector<std::string> &lines = Lines(state);
    for (auto _ : state) {
        for (const std::string &l : lines)
            Feed(l);
        benchmark::ClobberMemory();
    }
    screen = held;
    Count(state, lines);
}
BENCHMARK(BM_ProcesoEntradas_NoPainting)->ArgName("gga_only")->Arg(0)->Arg(1);

// The whole of fix processing with the panel painted as each line leaves it; a
// box or lamp that already shows its text or state is not drawn again, and
// the display update is once per cycle (BM_DisplayUpdate), not per line.
void BM_ProcesoEntradas_Painting(benchmark::State &state) {
    if (!HaveCaptures(state)) return;
    if (!g_panel) {
        state.SkipWithError(g_panel_error.c_str());
        return;
    }
    NoRecordDue();
    const std::vector<std::string> &lines = Lines(state);
    for (auto _ : state) {
        for (const std::string &l : lines)
            Feed(l);
    }
    Count(state, lines);
}
BENCHMARK(BM_ProcesoEntradas_Painting)
    ->ArgName("gga_only")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The display update alone: the whole screen (ActualizaPantalla, which a
// full repaint ends with), against the rectangles a GGA line can change at
// most (the entry boxes and the lamps, from the panel's own tables), which
// is what a line's ActualizaCambios passes. SDL 1.2 over SDL2 presents a
// whole-screen update at once, but a partial one only copies the rectangles
// and leaves the present to the next event pump (at most once a frame), so
// the second figure is the per-line part of that cost alone.
void BM_DisplayUpdate(benchmark::State &state) {
    if (!g_panel) {
        state.SkipWithError(g_panel_error.c_str());
        return;
    }
    SDL_Rect rects[NENTRADAS + NLUCES];
    int n = 0;
    for (int i = 0; i < NENTRADAS && nentrada[i].tipo != FIN_TABLA; i++)
        rects[n++] = {(Sint16)nentrada[i].x, (Sint16)nentrada[i].y, (Uint16)nentrada[i].w,
                      (Uint16)nentrada[i].h};
    for (int i = 0; i < NLUCES && nluz[i].tipo != FIN_TABLA; i++)
        rects[n++] = {(Sint16)nluz[i].x, (Sint16)nluz[i].y, (Uint16)nluz[i].w, (Uint16)nluz[i].h};
    bool whole = state.range(0) == 0;
    for (auto _ : state) {
        if (whole)
            SDL_Flip(screen);
        else
            SDL_UpdateRects(screen, n, rects);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(whole ? "SDL_Flip, whole screen"
                         : std::to_string(n) + " rectangles, SDL_UpdateRects, present deferred");
}

// The sky's own parsing of every line, GSV, GSA, RMC and VTG of every talker.
void BM_Cielo(benchmark::State &state) {
    if (!HaveCaptures(state)) return;
    BorraCielo();
    for (auto _ : state) {
        for (const std::string &l : g_lines)
            LeeCielo(l.c_str(), RelojTicks());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)g_lines.size());
    state.SetLabel(std::to_string(g_lines.size()) + " lines");
}
BENCHMARK(BM_Cielo);

// A line to the sky as the dispatcher hands it on: a GGA read once.
static void Cielo(const char *linea) {
    LecturaGga gga;
    LeeGga(linea, &gga);
    if (gga.gga)
        TomaCalidad(&gga.fijo, gga.resultado, RelojTicks());
    else
        LeeCielo(linea, RelojTicks());
}

// The bay's share of each epoch of every capture: the sky's lines parsed, then
// the once-a-cycle check that draws what changed. An epoch ends at a GGA.
void BM_BahiaEpoca(benchmark::State &state) {
    if (!HaveCaptures(state)) return;
    if (!g_panel) {
        state.SkipWithError(g_panel_error.c_str());
        return;
    }
    std::vector<size_t> fines; // index past each epoch's last line
    for (size_t i = 0; i < g_lines.size(); i++)
        if (g_lines[i].size() > 6 && g_lines[i].compare(3, 4, "GGA,") == 0) fines.push_back(i + 1);
    BorraCielo();
    for (auto _ : state) {
        size_t desde = 0;
        for (size_t fin : fines) {
            for (size_t i = desde; i < fin; i++)
                Cielo(g_lines[i].c_str());
            PintaCielo();
            nSucios = 0;
            desde = fin;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)fines.size());
    state.SetLabel(std::to_string(fines.size()) + " epochs");
}
BENCHMARK(BM_BahiaEpoca)->Unit(benchmark::kMicrosecond);

// The bay drawn again after one bar's signal changed, as between two epochs
// of a steady sky, where only that bar's slot is drawn; and drawn whole, as
// after a full repaint (25 bars of two constellations, their marks in the plot).
void BM_PaintBahia(benchmark::State &state) {
    if (!g_panel) {
        state.SkipWithError(g_panel_error.c_str());
        return;
    }
    Bahia b;
    VaciaBahia(&b);
    b.nbarras = 25;
    b.modo = MODO_3D;
    b.velocidad = 123;
    b.rumbo = 84;
    for (int i = 0; i < 25; i++)
        b.barra[i] = BarraSat{(Sint16)(i < 16 ? i + 1 : i + 49),
                              (Sint16)(20 + i),
                              (Uint8)(i % 3 != 0),
                              (Uint8)(i < 16 ? SISTEMA_GPS : SISTEMA_GLONASS),
                              (Sint16)(i * 3),
                              (Sint16)(i * 14)};
    b.npuntos = 25;
    memcpy(b.punto, b.barra, sizeof(BarraSat) * 25);
    bool whole = state.range(0) == 1;
    for (auto _ : state) {
        b.barra[0].snr = (Sint16)(b.barra[0].snr == 20 ? 21 : 20);
        if (whole) NotaBahiaTapada();
        PintaBahia(&b);
    }
    nSucios = 0;
    state.SetItemsProcessed((int64_t)state.iterations());
    state.SetLabel(whole ? "drawn whole, as after a full repaint" : "one bar changed");
}
BENCHMARK(BM_PaintBahia)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_DisplayUpdate)->ArgName("changed_only")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What one retry of the port costs the cycle that makes it: the open of a
// name that is missing, and the open and configuration of a pty that is
// there (closed again each time, as a port that keeps failing is).
void BM_AbrePuerto(benchmark::State &state) {
    std::string name = "/dev/kestrel-bench-missing";
    int master = -1;
    if (state.range(0) == 1) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        name = ptsname(master);
    }
    MODEMDEVICE = name.c_str();
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1); // the reason line of the first attempt
    for (auto _ : state) {
        benchmark::DoNotOptimize(AbrePuerto());
        CierraSerie();
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    if (master >= 0) close(master);
    MODEMDEVICE = MODEMDEVICEdefault;
    state.SetLabel(state.range(0) == 1 ? "a pty, opened and configured" : "a missing name");
}
BENCHMARK(BM_AbrePuerto)->ArgName("present")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    LoadCaptures();
    PanelUp();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PanelDown();
    return 0;
}
