// kestrel-sim: stands in for a GPS receiver on a serial port, so the monitor
// can be run and tested without hardware.
#include "sim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns the command line into one run of the simulated serial line and cleans up after it. main
// fills a Run with the line, the replay and log descriptors, the start time and the deadline, then
// hands it to synth_run here or to replay_run, which share its helpers for stopping and logging.
// The signal handler only sets a flag; the send and wait loops poll it through sim_signalled and
// unwind with a RunEnd. That value decides whether main lingers for the reader and which status it
// exits with. Order matters: descriptors 0 to 2 are filled before anything is opened, and the
// port's path is printed before the clock starts.
constexpr uint64_t SEED_DEFAULT = 1;
// 315,360,000 seconds, or about 3.2e17 ns, against an int64_t limit of about 9.2e18, so adding it
// to the monotonic clock cannot overflow.
constexpr uint64_t SECONDS_MAX = 10ULL * 365 * 24 * 3600; // keeps deadline arithmetic in range
constexpr uint64_t COUNT_MAX = 1ULL << 62;
constexpr uint32_t NOISE_ONE_IN = 2; // chance of junk before each sentence
// Noise draws on a stream of its own, so the feed is the same with and
// without --noise.
constexpr uint64_t NOISE_STREAM = 0x6E6F697365ULL;
// Counts the newline too, so the longest sentence run_log_gga writes is 299 bytes.
constexpr size_t LOG_LINE_MAX = 300;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_TROUBLE = 1;

// volatile sig_atomic_t is what a handler may portably write. It is never cleared, so after the
// first signal any later send or wait stops too.
static volatile sig_atomic_t g_signalled = 0;

static void on_signal(int) {
    g_signalled = 1;
}

bool sim_signalled() {
    return g_signalled != 0;
}

static const char USAGE[] =
    "Usage: kestrel-sim [OPTION]...\n"
    "A simulated GPS receiver on a pseudo-terminal, for running and testing the\n"
    "monitor without hardware.\n"
    "\n"
    "It opens a pseudo-terminal and prints the path of its serial end (for example\n"
    "/dev/pts/7) as the first line on standard output, then starts sending at once.\n"
    "The output is NMEA 0183 paced like a 38400-baud 8N1 line (3840 bytes a second,\n"
    "never faster). The port is raw, without echo, and may be opened, closed and\n"
    "reopened by the reader at any time; whatever the reader writes is discarded.\n"
    "If nobody reads for so long that the pseudo-terminal's buffer fills (about five\n"
    "seconds of output), the unread backlog is dropped and sending goes on: the sim\n"
    "never blocks on a missing reader.\n"
    "\n"
    "Without --replay it is a receiver at 1 Hz moving at about 4 m/s on a 120 m\n"
    "loop near 47 17'N 8 33'E. Each epoch is GPGGA, GPRMC, GPGSA and three GPGSV\n"
    "(with --talker, another talker in place of GP), every sentence ended by CR LF,\n"
    "times hhmmss.sss (UTC from the system clock at start, one second more each\n"
    "epoch), positions ddmm.mmmm and dddmm.mmmm.\n"
    "Satellites in use, HDOP, altitude and fix quality (1, or 2 with DGPS) vary.\n"
    "Every 120 epochs there is a 10-epoch stretch without a fix (GGA quality 0 with\n"
    "empty position, RMC status V); in the first 120 it starts at epoch\n"
    "30 + SEED mod 81, in cycle C at 30 + (SEED + 37*C) mod 81 of that cycle.\n"
    "Stopped (Ctrl+Z, SIGSTOP) and continued, it goes on at the current second;\n"
    "the epochs it missed are not sent.\n"
    "\n"
    "Options:\n"
    "  --link PATH       also make PATH a symbolic link to the serial end (an existing\n"
    "                    symbolic link is replaced, anything else is left alone and\n"
    "                    the sim exits with status 1); removed on exit\n"
    "  --replay FILE     send FILE byte for byte instead (binary and broken lines and\n"
    "                    line endings as they are), pausing until the next second of\n"
    "                    the replay clock before each receiver epoch: before the time\n"
    "                    sentence (GGA, RMC, GLL, ZDA, GNS, GBS, GST, GRS; any talker)\n"
    "                    that names a new second, of the type learnt from the log as\n"
    "                    the one that begins the epoch; lines without a time stay with\n"
    "                    the epoch before them (kestrel-sim(1) has the whole rule)\n"
    "  --fast            with --replay: no pauses, just the line rate\n"
    "  --loop            with --replay: start the file again at its end (otherwise the\n"
    "                    sim ends there)\n"
    "  --saturate        the synthesised epochs back to back at the full line rate\n"
    "                    (times still advance one second per epoch)\n"
    "  --noise           mix garbage bytes, zero bytes, over-long lines, cut sentences,\n"
    "                    bad checksums and other talkers ($GNGGA, $GLGGA, $INGGA, with\n"
    "                    the epoch's time and position; $GPGGA in place of the feed's\n"
    "                    own talker) into the synthesised feed; each epoch's own GGA\n"
    "                    is still sent whole on a line of its own, and no GGA is ever\n"
    "                    cut or corrupted\n"
    "  --talker XX       send every synthesised sentence with talker XX instead of\n"
    "                    GP, e.g. GN for a multi-GNSS receiver ($GNGGA, $GNRMC...);\n"
    "                    two capital letters or digits\n"
    "  --seed N          makes the synthesised feed, its outages and its noise\n"
    "                    repeatable (default 1)\n"
    "  --count N         stop after N epochs (with --replay: after N GGA lines)\n"
    "  --seconds N       stop after N seconds; with --count, the first limit reached\n"
    "                    ends the run\n"
    "  --log-gga FILE    append each epoch's GGA sentence sent (without CR LF) to\n"
    "                    FILE, one a line, written as soon as it is on the line\n"
    "                    (with --replay: the GPGGA lines whose checksum is right)\n"
    "  -h, --help        show this help\n"
    "  --version         show the version\n"
    "\n"
    "On a normal end (--count, --seconds, end of a replay) it waits up to a second\n"
    "for the reader to take what is still queued. SIGTERM, SIGINT and SIGHUP end it\n"
    "after the write in progress. Either way it closes the pseudo-terminal, removes\n"
    "the --link link and exits with status 0. Wrong options exit with status 2,\n"
    "other failures with status 1 (a port path that cannot be printed among them).\n";

// Returns the exit status so that parse_options can report and return in one statement. The
// argument is put in quotes, so `before` and `after` must bring their own spaces.
static int usage_error(const char *before, const char *arg, const char *after) {
    fprintf(stderr, "kestrel-sim: %s'%s'%s\n", before, arg, after);
    fprintf(stderr, "Try 'kestrel-sim --help' for more information.\n");
    return EXIT_USAGE;
}

// Digits only: strtoull alone would take "-1", " 7" and "7x".
static bool parse_number(const char *text, uint64_t min, uint64_t max, uint64_t *out) {
    // Without this an empty value would pass the digit loop and strtoull would read it as 0, which
    // --seed accepts.
    if (text[0] == '\0') return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    // strtoull leaves errno alone on success, and its overflow result UINT64_MAX is also a valid
    // seed, so only a freshly cleared errno tells the two apart. On failure *out is not touched.
    errno = 0;
    unsigned long long v = strtoull(text, nullptr, 10);
    if (errno != 0 || v < min || v > max) return false;
    *out = v;
    return true;
}

// A deadline of 0 means no time limit, the same convention line_wait_until follows.
bool run_past_deadline(const Run *run) {
    return run->deadline_ns != 0 && mono_ns() >= run->deadline_ns;
}

// Both feeds log through here: synth_run passes the sentence with its line end, replay_run
// without, and the trimming makes them come out alike. A failed write is reported but does not end
// the run.
void run_log_gga(Run *run, const char *sentence, size_t len) {
    if (run->log_fd < 0) return;
    char line[LOG_LINE_MAX];
    while (len > 0 && (sentence[len - 1] == '\n' || sentence[len - 1] == '\r'))
        --len;
    // Room is needed for the newline as well; a sentence that does not fit is left out whole, not
    // cut.
    if (len + 1 > sizeof line) return;
    memcpy(line, sentence, len);
    line[len] = '\n';
    // One write per line: a test reading the file meanwhile never sees half.
    if (write(run->log_fd, line, len + 1) < 0)
        fprintf(stderr, "kestrel-sim: cannot write the GGA log: %s\n", strerror(errno));
}

// line_wait_until returns false both for a signal and for the deadline; this tells them apart. If
// both have happened the signal wins, and main then does not linger.
RunEnd stop_reason() {
    return sim_signalled() ? RUN_SIGNAL : RUN_DONE;
}

// RUN_DONE here means only that the bytes went out and the caller may go on; the other two values
// end the run.
static RunEnd send_or_end(Run *run, const char *data, size_t len) {
    switch (line_send(&run->line, data, len)) {
    case SEND_OK:
        return RUN_DONE;
    case SEND_STOPPED:
        return RUN_SIGNAL;
    default:
        return RUN_FAILED;
    }
}

// Sends one epoch per pass: wait for its second, build its sentences, send them with optional junk
// in between. `sent` counts epochs actually sent, so those skipped after a stop do not use up
// --count.
static RunEnd synth_run(Run *run, const Options *opt) {
    Receiver rx;
    receiver_init(&rx, opt->seed, time(nullptr), opt->talker);
    uint64_t noise_rng = opt->seed ^ NOISE_STREAM;
    Epoch ep;
    NoiseItem junk;
    for (uint64_t sent = 0;; ++sent) {
        if (!opt->saturate) {
            // Counted from the start of the run, not from the previous epoch, so small delays do
            // not add up: epoch 3 is due 3 s after the start however late epoch 2 was.
            int64_t due = run->start_ns + static_cast<int64_t>(rx.epoch) * NS_PER_SEC;
            if (!line_wait_until(&run->line, due, run->deadline_ns)) return stop_reason();
            // A whole second went by unsent: the process was stopped (Ctrl+Z,
            // SIGSTOP) or starved, perhaps inside the wait. A receiver does
            // not save up the epochs meanwhile; it goes on at the current one.
            int64_t now = mono_ns();
            // If epoch 5 was due at 5 s and it is now 8.3 s, the lag is 3.3 s and the feed goes on
            // at epoch 8. A lag of 0.4 s skips nothing: the epoch goes out late and the next is
            // still due on its own second.
            if (now - due >= NS_PER_SEC)
                receiver_skip_to(&rx, static_cast<uint64_t>((now - run->start_ns) / NS_PER_SEC));
        } else if (run_past_deadline(run)) {
            // Saturated epochs never go through line_wait_until, which otherwise watches the
            // deadline between epochs.
            return RUN_DONE;
        }
        receiver_epoch(&rx, &ep);
        for (int i = 0; i < ep.count; ++i) {
            // Testing the option first means no draw is made without --noise. The junk goes before
            // a sentence, never inside one.
            if (opt->noise && rand_below(&noise_rng, NOISE_ONE_IN) == 0) {
                noise_item(&noise_rng, &ep, &junk);
                RunEnd e = send_or_end(run, junk.text, junk.len);
                if (e != RUN_DONE) return e;
            }
            RunEnd e = send_or_end(run, ep.text[i], ep.len[i]);
            if (e != RUN_DONE) return e;
            // Reached only after the whole sentence was written, so a GGA interrupted by a signal
            // is not logged. It also stands before the deadline test, so the last GGA of a timed
            // run is still recorded.
            if (i == ep.gga) run_log_gga(run, ep.text[i], ep.len[i]);
            // line_send does not look at the deadline, so a timed run ends between sentences,
            // possibly within an epoch.
            if (run_past_deadline(run)) return RUN_DONE;
        }
        // `sent` goes up only after the loop body, hence the + 1: with --count 1 the run ends
        // while it is still 0.
        if (opt->count != 0 && sent + 1 >= opt->count) return RUN_DONE;
    }
}

// Starting at 256 keeps these clear of the character codes getopt_long also returns: 'h', ':' and
// '?'.
enum OptionId {
    OPT_LINK = 256,
    OPT_REPLAY,
    OPT_FAST,
    OPT_LOOP,
    OPT_SATURATE,
    OPT_NOISE,
    OPT_SEED,
    OPT_COUNT,
    OPT_SECONDS,
    OPT_LOG_GGA,
    OPT_TALKER,
    OPT_VERSION,
};

// The closing entry with a null name ends the table for getopt_long and for the loop in
// ambiguous_option. --help returns 'h' so that it shares the case of -h.
static const option LONG_OPTIONS[] = {
    {"link", required_argument, nullptr, OPT_LINK},
    {"replay", required_argument, nullptr, OPT_REPLAY},
    {"fast", no_argument, nullptr, OPT_FAST},
    {"loop", no_argument, nullptr, OPT_LOOP},
    {"saturate", no_argument, nullptr, OPT_SATURATE},
    {"noise", no_argument, nullptr, OPT_NOISE},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"count", required_argument, nullptr, OPT_COUNT},
    {"seconds", required_argument, nullptr, OPT_SECONDS},
    {"log-gga", required_argument, nullptr, OPT_LOG_GGA},
    {"talker", required_argument, nullptr, OPT_TALKER},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};
// The 13 names with their dashes take 97 characters and the 12 separators 24, so 122 bytes with
// the terminator. Check this sum when adding an option, or the list of candidates may be cut.
constexpr size_t OPTION_NAMES_MAX = 160; // every long option name, ", " between

// Two capital letters or digits, as NMEA talkers are.
static bool parse_talker(const char *text) {
    // Text shorter than a talker fails on its terminating NUL, so nothing past the end is read.
    for (size_t i = 0; i < TALKER_LEN; ++i)
        if (!((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9')))
            return false;
    // Refuses longer text: "GNX" passes the loop but has an X where the end should be.
    return text[TALKER_LEN] == '\0';
}

// getopt_long reports an ambiguous abbreviation just as it does an unknown
// option; tell them apart. Fills `names` with the candidates.
static bool ambiguous_option(const char *word, char *names, size_t cap) {
    // Only long options can be abbreviated, so a bad short one is left to be reported as unknown.
    if (strncmp(word, "--", 2) != 0) return false;
    const char *name = word + 2;
    // Leaves out an attached value: "--se=5" is compared as "se", which fits seed and seconds, and
    // `names` becomes "--seed, --seconds".
    size_t len = strcspn(name, "=");
    // An empty name would be a prefix of the whole table.
    if (len == 0) return false;
    int matches = 0;
    names[0] = '\0';
    for (const option *o = LONG_OPTIONS; o->name; ++o) {
        if (strncmp(o->name, name, len) != 0) continue;
        if (strlen(o->name) == len) return false; // an exact name is never ambiguous
        size_t used = strlen(names);
        snprintf(names + used, cap - used, "%s--%s", matches ? ", " : "", o->name);
        ++matches;
    }
    return matches > 1;
}

// Returns -1 to go on, else the exit status.
static int parse_options(int argc, char **argv, Options *opt) {
    // Zero stands for "not given" throughout: null paths and talker, flags off, no count or time
    // limit. The checks after the loop rely on it.
    memset(opt, 0, sizeof *opt);
    opt->seed = SEED_DEFAULT;
    // Silences getopt_long's own messages; usage_error words them instead.
    opterr = 0;
    for (;;) {
        // Within a cluster of short options ("-vq") optind only moves on
        // after its last letter, so the word at fault is found from where
        // optind stood before the call.
        int before = optind;
        // The '+' stops at the first argument that is not an option and keeps argv in order, which
        // the lookup of `word` needs. The ':' makes a missing value come back as ':' and not as
        // '?'.
        int c = getopt_long(argc, argv, "+:h", LONG_OPTIONS, nullptr);
        if (c == -1) break;
        // After "--link" with no value optind has moved past it, so the word is one back. Inside
        // "-vq", after the 'v', optind has not moved and still points at the word.
        const char *word = optind > before ? argv[optind - 1] : argv[optind];
        switch (c) {
        case 'h':
            // Acts at once, so options after --help are not checked, while a wrong one before it
            // still ends with status 2.
            fputs(USAGE, stdout);
            return 0;
        case OPT_VERSION:
            printf("kestrel-sim %s\n", KESTREL_VERSION);
            return 0;
        case OPT_LINK:
            opt->link_path = optarg;
            break;
        case OPT_REPLAY:
            opt->replay_path = optarg;
            break;
        case OPT_FAST:
            opt->fast = true;
            break;
        case OPT_LOOP:
            opt->loop = true;
            break;
        case OPT_SATURATE:
            opt->saturate = true;
            break;
        case OPT_NOISE:
            opt->noise = true;
            break;
        case OPT_LOG_GGA:
            opt->log_gga_path = optarg;
            break;
        case OPT_SEED:
            if (!parse_number(optarg, 0, UINT64_MAX, &opt->seed))
                return usage_error("--seed wants a whole number, not ", optarg, "");
            break;
        case OPT_COUNT:
            if (!parse_number(optarg, 1, COUNT_MAX, &opt->count))
                return usage_error("--count wants a whole number from 1, not ", optarg, "");
            break;
        case OPT_SECONDS:
            if (!parse_number(optarg, 1, SECONDS_MAX, &opt->seconds))
                return usage_error("--seconds wants a whole number from 1, not ", optarg, "");
            break;
        case OPT_TALKER:
            if (!parse_talker(optarg))
                return usage_error("--talker wants two capital letters or digits, not ", optarg,
                                   "");
            opt->talker = optarg;
            break;
        case ':':
            return usage_error("option ", word, " needs a value");
        default: {
            char names[OPTION_NAMES_MAX];
            if (ambiguous_option(word, names, sizeof names)) {
                char after[OPTION_NAMES_MAX + 32];
                snprintf(after, sizeof after, " is ambiguous: %s", names);
                return usage_error("option ", word, after);
            }
            return usage_error("unknown option ", word, "");
        }
        }
    }
    if (optind < argc) return usage_error("unexpected argument ", argv[optind], "");
    // Combinations are checked only after the loop, so the order in which options were given does
    // not matter.
    if (!opt->replay_path && opt->fast)
        return usage_error("", "--fast", " only goes with --replay");
    if (!opt->replay_path && opt->loop)
        return usage_error("", "--loop", " only goes with --replay");
    if (opt->replay_path && opt->saturate)
        return usage_error("", "--saturate", " does not go with --replay");
    if (opt->replay_path && opt->noise)
        return usage_error("", "--noise", " does not go with --replay");
    if (opt->replay_path && opt->talker)
        return usage_error("", "--talker", " does not go with --replay");
    // Filled in only now because the test above takes a non-null talker to mean that --talker was
    // given.
    if (!opt->talker) opt->talker = TALKER_DEFAULT;
    return -1;
}

// From here on the three ending signals set the flag and no longer kill the process, so main gets
// to run_close and the link is removed.
static void install_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a signal should cut a sleep short.
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // With the signal ignored, printing the path into a closed pipe fails with an error main can
    // handle, where the default action would kill the process before it removed the link.
    signal(SIGPIPE, SIG_IGN);
    // A parent may hand these down blocked; we rely on them arriving.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

static int open_replay(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "kestrel-sim: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    struct stat st;
    // Opening a directory read-only succeeds and only reading it would fail, by which time the pty
    // and the link would exist.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "kestrel-sim: %s is a directory, not a log to replay\n", path);
        close(fd);
        return -1;
    }
    return fd;
}

// A closed descriptor 0, 1 or 2 would be handed to the first file opened:
// the pty's master as descriptor 1 would get the path printed for the user,
// and messages for stderr would go down the serial line.
static bool take_standard_descriptors() {
    // open returns the lowest free number, so going upwards from 0 makes it match: with 0 and 1
    // closed, the first open gives 0 and the second 1. Anything else is treated as failure.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int got = open("/dev/null", O_RDWR);
        if (got != fd) {
            if (got >= 0) close(got);
            return false;
        }
    }
    return true;
}

// Needs a line that line_open has been called on, successful or not, since it reads the line's
// descriptors. `linked` must be true only if this run made the link.
static void run_close(Run *run, const Options *opt, bool linked) {
    line_close(&run->line);
    // line_close resets the descriptors but leaves slave_path in place, so it can still be
    // compared with the link's target.
    if (linked) link_remove(opt->link_path, run->line.slave_path);
    if (run->replay_fd >= 0) close(run->replay_fd);
    if (run->log_fd >= 0) close(run->log_fd);
}

int main(int argc, char **argv) {
    if (!take_standard_descriptors()) return EXIT_TROUBLE;
    Options opt;
    int status = parse_options(argc, argv, &opt);
    if (status >= 0) return status;
    install_signals();

    Run run;
    // -1 marks a file that is not open; run_log_gga and run_close both test for it.
    run.log_fd = -1;
    run.replay_fd = -1;
    if (opt.replay_path) {
        run.replay_fd = open_replay(opt.replay_path);
        if (run.replay_fd < 0) return EXIT_TROUBLE;
    }
    if (opt.log_gga_path) {
        run.log_fd = open(opt.log_gga_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (run.log_fd < 0) {
            fprintf(stderr, "kestrel-sim: cannot open %s: %s\n", opt.log_gga_path, strerror(errno));
            // Closed by hand because line_open has not yet set the descriptors that run_close
            // would read.
            if (run.replay_fd >= 0) close(run.replay_fd);
            return EXIT_TROUBLE;
        }
    }
    bool ok = line_open(&run.line);
    // The link needs the path that line_open fills in, so it is not tried when that failed.
    bool linked = ok && opt.link_path && link_make(opt.link_path, run.line.slave_path);
    if (!ok || (opt.link_path && !linked)) {
        // Passes false because no link was made on this path; whatever stands at that name is left
        // alone.
        run_close(&run, &opt, false);
        return EXIT_TROUBLE;
    }

    // Whoever started us waits for this line; without it the port is lost.
    if (printf("%s\n", run.line.slave_path) < 0 || fflush(stdout) != 0) {
        // The flush in the condition matters: into a pipe or file printf may only fill a buffer,
        // so the path would not reach the reader and a write error would not show.
        fprintf(stderr, "kestrel-sim: cannot print the port's path: %s\n", strerror(errno));
        run_close(&run, &opt, linked);
        return EXIT_TROUBLE;
    }

    // Taken after the path is out, so setup does not count against --seconds and epoch 0 is due at
    // once.
    run.start_ns = mono_ns();
    run.deadline_ns =
        opt.seconds ? run.start_ns + static_cast<int64_t>(opt.seconds) * NS_PER_SEC : 0;
    RunEnd end = opt.replay_path ? replay_run(&run, &opt) : synth_run(&run, &opt);
    // Only a normal end waits for the reader; after a signal or a failure the port is closed
    // without delay.
    if (end == RUN_DONE) line_linger(&run.line);

    run_close(&run, &opt, linked);
    // Being ended by a signal is a normal way to stop, so it gives status 0 as well.
    return end == RUN_FAILED ? EXIT_TROUBLE : 0;
}
