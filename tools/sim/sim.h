// kestrel-sim: a simulated GPS receiver on a pseudo-terminal.
// Shared declarations of the line (pty + pacing), the synthesised receiver,
// the noise mixer and the replayer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "suma.h" // SumaXor: the monitor's own checksum

// --- the wire -------------------------------------------------------------
// 38400 baud, 8N1: one start bit, eight data bits, one stop bit.
constexpr int64_t LINE_BYTES_PER_SEC = 38400 / 10;
constexpr int64_t NS_PER_SEC = 1000000000;
// Bytes the line may owe after an idle spell; keeps a burst after a pause
// to a few milliseconds of wire time instead of the whole pause.
constexpr int64_t LINE_CREDIT_MAX = 32;
// Largest single write to the master.
constexpr size_t LINE_WRITE_MAX = 64;
// How many bytes' worth of time to sleep for when the budget is spent.
constexpr int64_t LINE_WAKE_BYTES = 16;
// Longest single sleep, so a signal or deadline is noticed promptly even if
// the signal lands just before poll() is entered.
constexpr int LINE_SLICE_MS = 20;
// Scratch for whatever the reader writes towards the receiver.
constexpr size_t LINE_DRAIN_MAX = 256;
// How long a normal end waits for a reader to take what is still queued.
constexpr int64_t LINE_LINGER_NS = NS_PER_SEC;
constexpr size_t SLAVE_PATH_MAX = 128;

struct Line {
    int master;
    int slave; // held open for the whole run so the pty never hangs up
    char slave_path[SLAVE_PATH_MAX];
    int64_t origin_ns; // wire time at which byte 0 of `sent` was due
    int64_t sent;      // bytes written since origin_ns
    uint64_t flushes;  // times the unread backlog was thrown away
};

enum SendResult { SEND_OK, SEND_STOPPED, SEND_FAILED };

int64_t mono_ns();
bool sim_signalled(); // SIGTERM or SIGINT seen

bool line_open(Line *line);
void line_close(Line *line);
// Writes all of data at the line rate. Stops early only on a signal, after
// the write in progress.
SendResult line_send(Line *line, const char *data, size_t len);
// Idles (draining the master) until t_ns. False when a signal arrives or
// deadline_ns (0: none) passes first.
bool line_wait_until(Line *line, int64_t t_ns, int64_t deadline_ns);
// Gives a reader up to LINE_LINGER_NS to take the queued bytes.
void line_linger(Line *line);

bool link_make(const char *link_path, const char *target);
void link_remove(const char *link_path, const char *target);

// --- NMEA helpers -----------------------------------------------------------
constexpr size_t SENTENCE_MAX = 128; // 82 allowed by NMEA, with room to spare
constexpr size_t TALKER_LEN = 2;     // "GP" of "$GPGGA"
constexpr char TALKER_DEFAULT[] = "GP";

// Appends "*HH\r\n" to the sentence body in buf[0..len) (which starts with
// '$'). Returns the new length, or 0 if it does not fit.
size_t nmea_seal(char *buf, size_t cap, size_t len);

// --- pseudo-random numbers (deterministic from --seed) ---------------------
uint64_t rand_next(uint64_t *state);
uint32_t rand_below(uint64_t *state, uint32_t n);

// --- the synthesised receiver ---------------------------------------------
constexpr int SATS_IN_VIEW = 12;
constexpr int GSV_PER_EPOCH = 3;
constexpr int EPOCH_SENTENCES = 3 + GSV_PER_EPOCH; // GGA, RMC, GSA, GSV x3
constexpr uint32_t OUTAGE_PERIOD = 120;            // seconds (epochs) per outage cycle
constexpr uint32_t OUTAGE_LENGTH = 10;
constexpr uint32_t OUTAGE_EARLIEST = 30; // first second of a cycle it may start
constexpr uint32_t OUTAGE_SPREAD = OUTAGE_PERIOD - OUTAGE_LENGTH - OUTAGE_EARLIEST + 1;
constexpr uint32_t OUTAGE_CYCLE_STEP = 37;

struct Satellite {
    int prn;
    double elev_phase; // radians; elevation follows |sin| of a slow phase
    double azim_base;  // degrees
};

struct Receiver {
    uint64_t seed;
    uint64_t rng;
    time_t t0;                   // UTC of epoch 0
    uint64_t epoch;              // next epoch to build
    char talker[TALKER_LEN + 1]; // of every sentence sent
    int used;                    // satellites in use while there is a fix
    int since_outage;
    Satellite sats[SATS_IN_VIEW];
};

struct Epoch {
    char text[EPOCH_SENTENCES][SENTENCE_MAX];
    size_t len[EPOCH_SENTENCES];
    int count;
    int gga;                     // index of the GGA sentence
    char talker[TALKER_LEN + 1]; // the receiver's, for noise built around it
};

void receiver_init(Receiver *rx, uint64_t seed, time_t t0, const char *talker);
void receiver_epoch(Receiver *rx, Epoch *out);
// Moves on to a later epoch without building the ones between.
void receiver_skip_to(Receiver *rx, uint64_t epoch);
bool receiver_outage(uint64_t seed, uint64_t epoch);

// --- noise ------------------------------------------------------------------
constexpr size_t NOISE_ITEM_MAX = 640;
struct NoiseItem {
    char text[NOISE_ITEM_MAX];
    size_t len;
};
// One piece of junk built around this epoch's sentences. Always ends with a
// line end, so whatever follows it starts on a line of its own.
void noise_item(uint64_t *rng, const Epoch *ep, NoiseItem *out);

// --- a run ------------------------------------------------------------------
struct Options {
    const char *link_path;
    const char *replay_path;
    const char *log_gga_path;
    const char *talker; // of every synthesised sentence
    bool fast;
    bool loop;
    bool saturate;
    bool noise;
    uint64_t seed;
    uint64_t count;   // 0: no limit
    uint64_t seconds; // 0: no limit
};

struct Run {
    Line line;
    int log_fd;    // -1 without --log-gga
    int replay_fd; // -1 without --replay
    int64_t start_ns;
    int64_t deadline_ns; // 0: none
};

enum RunEnd { RUN_DONE, RUN_SIGNAL, RUN_FAILED };

// Why a wait ended early: a signal, or else the --seconds deadline.
RunEnd stop_reason();

RunEnd replay_run(Run *run, const Options *opt);
// Appends one intact GPGGA (without its line end) to the --log-gga file.
void run_log_gga(Run *run, const char *sentence, size_t len);
bool run_past_deadline(const Run *run);
