// The cost of a record in gpsreg.txt: the program's own record (one whole
// write, checked against rotation, then forced to the disk) against the same
// line written without the sync. Runs in a fresh folder under
// KESTREL_BENCH_DIR (default /tmp), which should be on the disk whose cost
// is wanted: a tmpfs syncs for free.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
