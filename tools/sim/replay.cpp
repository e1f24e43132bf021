// Replaying a captured log byte for byte, one second per receiver second.
#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

constexpr size_t REPLAY_BUF_MAX = 1024;
constexpr size_t SENTENCE_NAME_LEN = 5; // talker + type, e.g. "GPGGA"
// Longest line still considered for --log-gga; real GGA lines are far shorter.
constexpr size_t REPLAY_KEEP_MAX = 256;
constexpr size_t GGA_TIME_AT = 7;     // "$GPGGA," comes before the time field
constexpr size_t GGA_SECOND_MAX = 16; // "hhmmss" with room for odd receivers

// The whole second of the last GGA line, to tell a new receiver second from
// another talker's (or a faster rate's) GGA for the same one.
struct ReplayClock {
    bool known; // a GGA with a time has been seen since the last one without
    size_t len;
    char second[GGA_SECOND_MAX];
};

// What we need to know of the line being sent, gathered as its bytes pass.
struct ReplayLine {
    bool dollar; // the first '$' has been seen
    size_t name_len;
    char name[SENTENCE_NAME_LEN];
    char keep[REPLAY_KEEP_MAX]; // from the first '$' on
    size_t keep_len;
    bool keep_overflow;
};

static void replay_line_reset(ReplayLine *ln) {
    ln->dollar = false;
    ln->name_len = 0;
    ln->keep_len = 0;
    ln->keep_overflow = false;
}

static void replay_line_byte(ReplayLine *ln, char c) {
    if (!ln->dollar) {
        if (c != '$') return;
        ln->dollar = true;
    } else if (ln->name_len < SENTENCE_NAME_LEN) {
        ln->name[ln->name_len++] = c;
    }
    if (ln->keep_len < REPLAY_KEEP_MAX)
        ln->keep[ln->keep_len++] = c;
    else
        ln->keep_overflow = true;
}

static bool replay_line_is_gga(const ReplayLine *ln) {
    return ln->name_len == SENTENCE_NAME_LEN && memcmp(ln->name + 2, "GGA", 3) == 0;
}

// True when the GGA line starts a second of its own. A GGA without a time
// (a receiver still looking for its clock) cannot be matched to any other,
// so each one does.
static bool replay_new_second(const ReplayLine *ln, ReplayClock *clock) {
    const char *t = ln->keep + GGA_TIME_AT;
    size_t avail = ln->keep_len > GGA_TIME_AT ? ln->keep_len - GGA_TIME_AT : 0;
    size_t len = 0;
    while (len < avail && t[len] != '.' && t[len] != ',' && t[len] != '*' && t[len] != '\r')
        ++len;
    if (len > GGA_SECOND_MAX) len = GGA_SECOND_MAX;
    if (len == 0 || ln->keep[GGA_TIME_AT - 1] != ',') {
        clock->known = false;
        return true;
    }
    bool same = clock->known && clock->len == len && memcmp(clock->second, t, len) == 0;
    clock->known = true;
    clock->len = len;
    memcpy(clock->second, t, len);
    return !same;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A GPGGA line counts as intact when it is printable text with one '$', one
// '*' and a checksum that matches. Returns its length without the line end.
static size_t replay_line_intact_gpgga(const ReplayLine *ln) {
    if (ln->keep_overflow || ln->name_len != SENTENCE_NAME_LEN || memcmp(ln->name, "GPGGA", 5) != 0)
        return 0;
    size_t len = ln->keep_len;
    while (len > 0 && ln->keep[len - 1] == '\r')
        --len;
    if (len < 10 || ln->keep[len - 3] != '*') return 0;
    for (size_t i = 1; i < len - 3; ++i) {
        char c = ln->keep[i];
        if (c < ' ' || c > '~' || c == '$' || c == '*') return 0;
    }
    int hi = hex_value(ln->keep[len - 2]);
    int lo = hex_value(ln->keep[len - 1]);
    if (hi < 0 || lo < 0 || hi * 16 + lo != SumaXor(ln->keep + 1, len - 4)) return 0;
    return len;
}

RunEnd replay_run(Run *run, const Options *opt) {
    char buf[REPLAY_BUF_MAX];
    ReplayLine ln;
    replay_line_reset(&ln);
    ReplayClock clock = {};
    uint64_t ggas = 0;
    uint64_t pass_bytes = 0;
    int64_t next_epoch = run->start_ns;
    for (;;) {
        ssize_t got = read(run->replay_fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) {
                if (sim_signalled()) return RUN_SIGNAL;
                continue;
            }
            fprintf(stderr, "kestrel-sim: cannot read %s: %s\n", opt->replay_path, strerror(errno));
            return RUN_FAILED;
        }
        if (got == 0) {
            // An empty file would loop without ever sending anything.
            if (!opt->loop || pass_bytes == 0) return RUN_DONE;
            if (lseek(run->replay_fd, 0, SEEK_SET) != 0) {
                fprintf(stderr, "kestrel-sim: cannot rewind %s to loop it: %s\n", opt->replay_path,
                        strerror(errno));
                return RUN_FAILED;
            }
            pass_bytes = 0;
            continue;
        }
        pass_bytes += static_cast<uint64_t>(got);
        size_t n = static_cast<size_t>(got);
        size_t off = 0;
        while (off < n) {
            const char *lf = static_cast<const char *>(memchr(buf + off, '\n', n - off));
            size_t end = lf ? static_cast<size_t>(lf - buf) + 1 : n;
            for (size_t i = off; i < end; ++i)
                if (buf[i] != '\n') replay_line_byte(&ln, buf[i]);
            SendResult r = line_send(&run->line, buf + off, end - off);
            if (r == SEND_STOPPED) return RUN_SIGNAL;
            if (r == SEND_FAILED) return RUN_FAILED;
            off = end;
            if (lf) {
                if (replay_line_is_gga(&ln)) {
                    size_t len = replay_line_intact_gpgga(&ln);
                    if (len > 0) run_log_gga(run, ln.keep, len);
                    ++ggas;
                    if (opt->count != 0 && ggas >= opt->count) return RUN_DONE;
                    if (replay_new_second(&ln, &clock) && !opt->fast) {
                        // Already late (an epoch longer than a second at
                        // line rate): count the next second from now, so the
                        // GGA lines that follow do not rush to catch up.
                        next_epoch += NS_PER_SEC;
                        int64_t now = mono_ns();
                        if (now > next_epoch) next_epoch = now;
                        if (!line_wait_until(&run->line, next_epoch, run->deadline_ns))
                            return stop_reason();
                    }
                }
                replay_line_reset(&ln);
            }
            if (run_past_deadline(run)) return RUN_DONE;
        }
    }
}
