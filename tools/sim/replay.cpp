// Replaying a captured log byte for byte, one second per receiver epoch.
#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

constexpr size_t REPLAY_BUF_MAX = 1024;
constexpr size_t SENTENCE_NAME_LEN = 5; // talker + type, e.g. "GPGGA"
// Longest line still considered for --log-gga; real GGA lines are far shorter.
constexpr size_t REPLAY_KEEP_MAX = 256;
constexpr size_t TYPE_AT = 3;     // "$GP" comes before the sentence type
constexpr size_t TYPE_LEN = 3;    // "GGA"
constexpr size_t FIELDS_AT = 7;   // "$GPGGA," comes before the first field
constexpr size_t SECOND_MAX = 16; // "hhmmss" with room for odd receivers
// Bytes of a line held back until we know whether an epoch starts with it;
// a longer line is judged on these and the rest follows unheld.
constexpr size_t REPLAY_HOLD_MAX = 1024;
// How far into the log we read ahead, before sending anything, to learn
// which sentence begins the receiver's epoch.
constexpr off_t REPLAY_LEARN_MAX = 256 * 1024;
// New seconds one sentence type must begin before it is taken as the one
// that begins the epoch: the first to do so twice.
constexpr int LEAD_STARTS = 2;
// New seconds in a row begun by other types after which the learnt one is
// dropped and learnt again (say, two receivers' logs one after the other).
constexpr int LEAD_STRAYS_MAX = 4;

// The sentences that carry the receiver's time, and the field it is in.
struct TimeType {
    char type[TYPE_LEN + 1];
    int field;
};
static const TimeType TIME_TYPES[] = {
    {"GGA", 1}, {"RMC", 1}, {"GLL", 5}, {"ZDA", 1}, {"GNS", 1}, {"GBS", 1}, {"GST", 1}, {"GRS", 1},
};
constexpr int TIME_TYPE_COUNT = static_cast<int>(sizeof TIME_TYPES / sizeof TIME_TYPES[0]);
constexpr int TIME_TYPE_GGA = 0;

// What a line means for the epochs.
enum ReplayMark {
    MARK_NONE,
    MARK_BEFORE, // an epoch begins with this line: the pause falls before it
    MARK_AFTER,  // a GGA without a time before any type is learnt: pause after it
};

// The receiver's clock as the log has shown it so far, and what we learnt
// of its epoch: which time sentence begins it.
struct ReplayClock {
    bool known; // a second has been named since the last epoch without one
    size_t len;
    char second[SECOND_MAX];
    int lead;                    // TIME_TYPES index; -1 until learnt
    int starts[TIME_TYPE_COUNT]; // new seconds each type began while learning
    int strays;                  // new seconds in a row not begun by lead
};

// What we need to know of the line being sent, gathered as its bytes pass.
struct ReplayLine {
    bool dollar; // the first '$' has been seen
    size_t name_len;
    char name[SENTENCE_NAME_LEN];
    char keep[REPLAY_KEEP_MAX]; // from the first '$' on
    size_t keep_len;
    bool keep_overflow;
    bool judged; // whether an epoch begins with it is decided
    ReplayMark mark;
};

// The time a line names, if it is a time sentence.
struct LineTime {
    int type;   // TIME_TYPES index; -1: no time sentence
    bool timed; // its time field holds a whole second
    size_t len;
    char second[SECOND_MAX];
};

static void replay_line_reset(ReplayLine *ln) {
    ln->dollar = false;
    ln->name_len = 0;
    ln->keep_len = 0;
    ln->keep_overflow = false;
    ln->judged = false;
    ln->mark = MARK_NONE;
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

static bool field_end(char c) {
    return c == ',' || c == '*' || c == '\r';
}

// The whole second of the line's time field (any talker; the line's first
// '$' begins the sentence): the digits up to its decimal point.
static LineTime replay_line_time(const ReplayLine *ln) {
    LineTime t = {-1, false, 0, {}};
    const char *k = ln->keep;
    size_t n = ln->keep_len;
    if (n < FIELDS_AT || k[FIELDS_AT - 1] != ',') return t;
    for (int i = 0; i < TIME_TYPE_COUNT; ++i)
        if (memcmp(k + TYPE_AT, TIME_TYPES[i].type, TYPE_LEN) == 0) t.type = i;
    if (t.type < 0) return t;
    size_t at = FIELDS_AT;
    for (int f = 1; f < TIME_TYPES[t.type].field; ++f) {
        while (at < n && !field_end(k[at]))
            ++at;
        if (at >= n || k[at] != ',') return t; // the sentence ends first
        ++at;
    }
    size_t len = 0;
    while (at + len < n && k[at + len] >= '0' && k[at + len] <= '9')
        ++len;
    bool whole = at + len == n || k[at + len] == '.' || field_end(k[at + len]);
    if (len == 0 || len > SECOND_MAX || !whole) return t;
    t.timed = true;
    t.len = len;
    memcpy(t.second, k + at, len);
    return t;
}

static void replay_clock_reset(ReplayClock *c, int lead) {
    c->known = false;
    c->len = 0;
    c->lead = lead;
    for (int &s : c->starts)
        s = 0;
    c->strays = 0;
}

// A line names a new second when its second is not the last one named (a
// midnight roll-over is one too), so several talkers, or several epochs a
// second, share one. While no type is learnt every new second begins an
// epoch, and the type that begins two first is learnt as the one that does;
// from then on only a new second named by that type does. A sentence of it
// without a time (a receiver still looking for its clock) begins an epoch of
// its own each time; before any type is learnt, each GGA without a time ends
// one.
static ReplayMark replay_clock_line(ReplayClock *c, const LineTime *t) {
    if (t->type < 0) return MARK_NONE;
    if (!t->timed) {
        if (t->type != (c->lead >= 0 ? c->lead : TIME_TYPE_GGA)) return MARK_NONE;
        c->known = false;
        return c->lead >= 0 ? MARK_BEFORE : MARK_AFTER;
    }
    bool same = c->known && c->len == t->len && memcmp(c->second, t->second, t->len) == 0;
    c->known = true;
    c->len = t->len;
    memcpy(c->second, t->second, t->len);
    if (same) return MARK_NONE;
    if (c->lead < 0) {
        if (++c->starts[t->type] >= LEAD_STARTS) {
            c->lead = t->type;
            c->strays = 0;
        }
        return MARK_BEFORE;
    }
    if (t->type == c->lead) {
        c->strays = 0;
        return MARK_BEFORE;
    }
    if (++c->strays >= LEAD_STRAYS_MAX) replay_clock_reset(c, -1);
    return MARK_NONE;
}

static ReplayMark replay_line_judge(ReplayLine *ln, ReplayClock *clock) {
    LineTime t = replay_line_time(ln);
    ln->judged = true;
    ln->mark = replay_clock_line(clock, &t);
    return ln->mark;
}

// Reads the head of the log ahead, so that even the first epochs are told
// apart by the type learnt. A log that cannot be read at an offset (a pipe)
// is learnt as it is sent.
static void replay_learn(int fd, ReplayClock *clock) {
    char buf[REPLAY_BUF_MAX];
    ReplayLine ln;
    replay_line_reset(&ln);
    off_t at = 0;
    while (clock->lead < 0 && at < REPLAY_LEARN_MAX) {
        ssize_t got = pread(fd, buf, sizeof buf, at);
        if (got < 0 && errno == EINTR && !sim_signalled()) continue;
        if (got <= 0) break;
        at += got;
        for (ssize_t i = 0; i < got && clock->lead < 0; ++i) {
            if (buf[i] != '\n') {
                replay_line_byte(&ln, buf[i]);
                continue;
            }
            replay_line_judge(&ln, clock);
            replay_line_reset(&ln);
        }
    }
    replay_clock_reset(clock, clock->lead);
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

// Where the replay stands between sends.
struct ReplayPace {
    int64_t next_epoch; // when the current epoch of the replay clock began
    bool begun;         // an epoch has begun, so the next one waits
    bool just_paused;   // nothing sent since the last pause
};

// Waits for the next second of the replay clock. Already late (an epoch
// longer than a second at line rate): count the next second from now, so
// the epochs that follow do not rush to catch up.
static bool replay_pause(Run *run, ReplayPace *pace) {
    pace->next_epoch += NS_PER_SEC;
    int64_t now = mono_ns();
    if (now > pace->next_epoch) pace->next_epoch = now;
    pace->just_paused = true;
    return line_wait_until(&run->line, pace->next_epoch, run->deadline_ns);
}

// Decides on the held line, pauses before it when an epoch begins with it,
// and sends what was held.
static SendResult replay_send_held(Run *run, const Options *opt, ReplayLine *ln, ReplayClock *clock,
                                   ReplayPace *pace, const char *hold, size_t *held,
                                   bool *stopped) {
    *stopped = false;
    if (!ln->judged && replay_line_judge(ln, clock) == MARK_BEFORE && !opt->fast) {
        if (!pace->begun) {
            pace->begun = true;
            pace->next_epoch = mono_ns();
        } else if (!pace->just_paused && !replay_pause(run, pace)) {
            *stopped = true;
            return SEND_OK;
        }
    }
    // A log that starts inside an epoch: its first second named begins the
    // replay clock, so the first whole epoch waits its turn.
    if (!pace->begun && clock->known) {
        pace->begun = true;
        pace->next_epoch = mono_ns();
    }
    size_t n = *held;
    *held = 0;
    if (n == 0) return SEND_OK;
    pace->just_paused = false;
    return line_send(&run->line, hold, n);
}

RunEnd replay_run(Run *run, const Options *opt) {
    char buf[REPLAY_BUF_MAX];
    char hold[REPLAY_HOLD_MAX];
    size_t held = 0;
    ReplayLine ln;
    replay_line_reset(&ln);
    ReplayClock clock;
    replay_clock_reset(&clock, -1);
    if (!opt->fast) replay_learn(run->replay_fd, &clock);
    ReplayPace pace = {run->start_ns, false, false};
    uint64_t ggas = 0;
    uint64_t pass_bytes = 0;
    bool stopped = false;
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
            // A last line without a line end goes out as it is.
            SendResult r = replay_send_held(run, opt, &ln, &clock, &pace, hold, &held, &stopped);
            if (stopped) return stop_reason();
            if (r == SEND_STOPPED) return RUN_SIGNAL;
            if (r == SEND_FAILED) return RUN_FAILED;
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
            // Held until the line is whole or the hold is full.
            if (!ln.judged) {
                size_t take = end - off;
                if (take > REPLAY_HOLD_MAX - held) take = REPLAY_HOLD_MAX - held;
                for (size_t i = off; i < off + take; ++i)
                    if (buf[i] != '\n') replay_line_byte(&ln, buf[i]);
                memcpy(hold + held, buf + off, take);
                held += take;
                off += take;
                if (held < REPLAY_HOLD_MAX && !(lf && off == end)) continue;
                SendResult r =
                    replay_send_held(run, opt, &ln, &clock, &pace, hold, &held, &stopped);
                if (stopped) return stop_reason();
                if (r == SEND_STOPPED) return RUN_SIGNAL;
                if (r == SEND_FAILED) return RUN_FAILED;
            }
            if (off < end) {
                for (size_t i = off; i < end; ++i)
                    if (buf[i] != '\n') replay_line_byte(&ln, buf[i]);
                SendResult r = line_send(&run->line, buf + off, end - off);
                if (r == SEND_STOPPED) return RUN_SIGNAL;
                if (r == SEND_FAILED) return RUN_FAILED;
                off = end;
            }
            if (lf) {
                if (replay_line_is_gga(&ln)) {
                    size_t len = replay_line_intact_gpgga(&ln);
                    if (len > 0) run_log_gga(run, ln.keep, len);
                    ++ggas;
                    if (opt->count != 0 && ggas >= opt->count) return RUN_DONE;
                }
                if (ln.mark == MARK_AFTER && !opt->fast) {
                    pace.begun = true;
                    if (!replay_pause(run, &pace)) return stop_reason();
                }
                replay_line_reset(&ln);
            }
            if (run_past_deadline(run)) return RUN_DONE;
        }
    }
}
