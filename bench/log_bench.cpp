// The cost of a record in gpsreg.txt: the program's own record (one whole
// write, checked against rotation, then forced to the disk) against the same
// line written without the sync; and the cost the recording adds to a drain
// of one epoch, without the sync and with it. Runs in a fresh folder under
// KESTREL_BENCH_DIR (default /tmp), which should be on the disk whose cost
// is wanted: a tmpfs syncs for free.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "grabacion.h"
#include "log.h"

namespace {

const char kHora[] = "12:35:19";
const char kCoords[] = "48 07.0380'N 011 31.0000'E";

// A fresh folder to log in, left again and removed at the end.
struct Folder {
    std::string path;
    char old_cwd[4096];
    Folder() {
        const char *base = getenv("KESTREL_BENCH_DIR");
        path = std::string(base != NULL ? base : "/tmp") + "/kestrel-bench-XXXXXX";
        if (mkdtemp(&path[0]) == NULL || getcwd(old_cwd, sizeof old_cwd) == NULL ||
            chdir(path.c_str()) != 0)
            path.clear();
    }
    ~Folder() {
        if (path.empty()) return;
        unlink(REGISTRO_NOMBRE);
        if (chdir(old_cwd) != 0) {
        }
        rmdir(path.c_str());
    }
};

void BM_RecordSynced(benchmark::State &state) {
    Folder folder;
    if (folder.path.empty()) {
        state.SkipWithError("no folder to log in");
        return;
    }
    // The console echo of each record goes nowhere while the clock runs.
    fflush(stdout);
    int console = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    AbreRegistro();
    if (ficheroGPS == NULL) {
        dup2(console, 1);
        close(console);
        state.SkipWithError("the log did not open");
        return;
    }
    for (auto _ : state) {
        almacen = true;
        RegistraHora(kHora);
        RegistraCoordenadas(kCoords);
    }
    CierraRegistro();
    fflush(stdout);
    dup2(console, 1);
    close(console);
}
BENCHMARK(BM_RecordSynced)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RecordUnsynced(benchmark::State &state) {
    Folder folder;
    if (folder.path.empty()) {
        state.SkipWithError("no folder to log in");
        return;
    }
    int fd = open(REGISTRO_NOMBRE, O_WRONLY | O_CREAT | O_APPEND, 0644);
    char linea[LINEA_REGISTRO_MAX];
    int n = snprintf(linea, sizeof linea, "%s  %s\n", kHora, kCoords);
    for (auto _ : state) {
        if (write(fd, linea, (size_t)n) != n) {
            state.SkipWithError("write failed");
            break;
        }
    }
    close(fd);
}
BENCHMARK(BM_RecordUnsynced)->UseRealTime()->Unit(benchmark::kMicrosecond);

const char kGrabacion[] = "bench.nmea";

// An epoch as a receiver at 38400 baud sends it, in the reads a drain makes.
const char *const kEpoch[] = {
    "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59\r\n",
    "$GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n",
    "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n",
    "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n",
    "$GPGSV,2,2,08,15,51,123,44,17,10,060,38,19,05,222,35,22,69,312,47*7A\r\n",
    "$GPVTG,084.4,T,087.5,M,022.4,N,041.5,K*43\r\n",
};

Uint32 benchTicks = 0;
Uint32 BenchTicks() {
    return benchTicks;
}

// One drain's recording: each read's bytes gathered, then one write, and
// the sync when `paso` milliseconds per drain make it due (0: never).
void Drains(benchmark::State &state, Uint32 paso) {
    Folder folder;
    if (folder.path.empty()) {
        state.SkipWithError("no folder to record in");
        return;
    }
    RelojTicks = BenchTicks;
    AbreGrabacion(kGrabacion);
    if (ficheroGrabacion < 0) {
        state.SkipWithError("the recording did not open");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        for (const char *s : kEpoch) {
            GrabaBytes((const unsigned char *)s, (int)strlen(s));
            bytes += strlen(s);
        }
        benchTicks += paso;
        VuelcaGrabacion();
    }
    CierraGrabacion();
    RelojTicks = SDL_GetTicks;
    state.SetBytesProcessed((int64_t)bytes);
    unlink(kGrabacion);
}

void BM_RecordingDrain(benchmark::State &state) {
    Drains(state, 0);
}
BENCHMARK(BM_RecordingDrain)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Every drain a second after the last: the once-a-second sync each time.
void BM_RecordingDrainSynced(benchmark::State &state) {
    Drains(state, GRABACION_SYNC_MS);
}
BENCHMARK(BM_RecordingDrainSynced)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
