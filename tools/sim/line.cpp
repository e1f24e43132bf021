// The simulated serial line: a pty whose master we write at 38400 8N1 pace.
#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Keeps the budget arithmetic small: once this much wire time has gone by
// the origin moves forward by exactly that much.
constexpr int64_t LINE_REBASE_SECONDS = 60;
constexpr int LINGER_STEP_MS = 10;
constexpr int STALL_RETRY_MS = 10;

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
}

bool line_open(Line *line) {
    line->master = -1;
    line->slave = -1;
    line->slave_path[0] = '\0';
    line->origin_ns = mono_ns();
    line->sent = 0;
    line->flushes = 0;

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        fprintf(stderr, "kestrel-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
        return false;
    }
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, line->slave_path, sizeof line->slave_path) != 0) {
        fprintf(stderr, "kestrel-sim: cannot set up the pseudo-terminal: %s\n", strerror(errno));
        close(master);
        return false;
    }
    int slave = open(line->slave_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        fprintf(stderr, "kestrel-sim: cannot open %s: %s\n", line->slave_path, strerror(errno));
        close(master);
        return false;
    }
    // Raw from the start: a reader that opens the port before configuring it
    // must see the bytes unchanged, and nothing may be echoed back at us.
    termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B38400);
        cfsetospeed(&tio, B38400);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cflag &= ~HUPCL;
        tcsetattr(slave, TCSANOW, &tio);
    }
    int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        fprintf(stderr, "kestrel-sim: cannot make the master non-blocking: %s\n", strerror(errno));
        close(slave);
        close(master);
        return false;
    }
    line->master = master;
    line->slave = slave;
    return true;
}

void line_close(Line *line) {
    if (line->master >= 0) close(line->master);
    if (line->slave >= 0) close(line->slave);
    line->master = -1;
    line->slave = -1;
}

static void line_drain(Line *line) {
    char scratch[LINE_DRAIN_MAX];
    for (;;) {
        ssize_t n = read(line->master, scratch, sizeof scratch);
        if (n <= 0) return;
    }
}

// Sleeps at most until t_ns (and at most one slice), draining the master.
static void line_nap(Line *line, int64_t t_ns) {
    int64_t left = t_ns - mono_ns();
    if (left <= 0) return;
    int64_t ms = (left + 999999) / 1000000;
    int timeout = ms > LINE_SLICE_MS ? LINE_SLICE_MS : static_cast<int>(ms);
    pollfd p = {line->master, POLLIN, 0};
    int r = poll(&p, 1, timeout);
    if (r > 0 && (p.revents & POLLIN)) {
        line_drain(line);
    } else if (r > 0) {
        // Error or hang-up reported without data: poll would return at once
        // again, so sleep the slice out instead of spinning.
        timespec ts = {0, static_cast<long>(timeout) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

// Bytes the wire has room for now.
static int64_t line_due(Line *line, int64_t now) {
    int64_t elapsed = now - line->origin_ns;
    // Past a rebase period the line has certainly been idle; this also keeps
    // the multiplication below from overflowing after a very long pause.
    if (elapsed > 2 * LINE_REBASE_SECONDS * NS_PER_SEC)
        elapsed = 2 * LINE_REBASE_SECONDS * NS_PER_SEC;
    int64_t due = elapsed * LINE_BYTES_PER_SEC / NS_PER_SEC - line->sent;
    if (due > LINE_CREDIT_MAX) {
        // The line sat idle; time not used for sending is gone, as on a UART.
        line->origin_ns = now - LINE_CREDIT_MAX * NS_PER_SEC / LINE_BYTES_PER_SEC;
        line->sent = 0;
        due = (now - line->origin_ns) * LINE_BYTES_PER_SEC / NS_PER_SEC;
    }
    return due;
}

static int64_t line_when_due(const Line *line, int64_t bytes) {
    int64_t n = line->sent + bytes;
    return line->origin_ns + (n * NS_PER_SEC + LINE_BYTES_PER_SEC - 1) / LINE_BYTES_PER_SEC;
}

static void line_account(Line *line, int64_t n) {
    line->sent += n;
    constexpr int64_t rebase_bytes = LINE_REBASE_SECONDS * LINE_BYTES_PER_SEC;
    if (line->sent >= rebase_bytes) {
        line->sent -= rebase_bytes;
        line->origin_ns += LINE_REBASE_SECONDS * NS_PER_SEC;
    }
}

// The pty buffer only fills when nobody has read for several seconds. What is
// in it is stale by then, so it is dropped and the feed carries on: a reader
// that comes back gets current sentences, and the sim never blocks on it.
static void line_drop_backlog(Line *line) {
    if (line->flushes == 0)
        fprintf(stderr, "kestrel-sim: nobody is reading %s; dropping unread output\n",
                line->slave_path);
    line->flushes++;
    tcflush(line->slave, TCIFLUSH);
}

SendResult line_send(Line *line, const char *data, size_t len) {
    size_t off = 0;
    bool just_flushed = false;
    while (off < len) {
        if (sim_signalled()) return SEND_STOPPED;
        int64_t now = mono_ns();
        int64_t due = line_due(line, now);
        size_t left = len - off;
        if (due <= 0) {
            int64_t want = static_cast<int64_t>(left) < LINE_WAKE_BYTES ? static_cast<int64_t>(left)
                                                                        : LINE_WAKE_BYTES;
            line_nap(line, line_when_due(line, want));
            continue;
        }
        size_t n = left;
        if (n > static_cast<size_t>(due)) n = static_cast<size_t>(due);
        if (n > LINE_WRITE_MAX) n = LINE_WRITE_MAX;
        ssize_t w = write(line->master, data + off, n);
        if (w > 0) {
            off += static_cast<size_t>(w);
            line_account(line, w);
            just_flushed = false;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!just_flushed) {
                line_drop_backlog(line);
                just_flushed = true;
            } else {
                line_nap(line, mono_ns() + STALL_RETRY_MS * 1000000LL);
            }
            continue;
        }
        fprintf(stderr, "kestrel-sim: write to the pseudo-terminal failed: %s\n",
                w < 0 ? strerror(errno) : "nothing written");
        return SEND_FAILED;
    }
    return SEND_OK;
}

bool line_wait_until(Line *line, int64_t t_ns, int64_t deadline_ns) {
    for (;;) {
        if (sim_signalled()) return false;
        int64_t now = mono_ns();
        if (deadline_ns != 0 && now >= deadline_ns) return false;
        if (now >= t_ns) return true;
        int64_t until = t_ns;
        if (deadline_ns != 0 && deadline_ns < until) until = deadline_ns;
        line_nap(line, until);
    }
}

static bool line_queue_empty(const Line *line) {
    int queued = 0;
    if (ioctl(line->slave, TIOCINQ, &queued) != 0) return true;
    return queued == 0;
}

void line_linger(Line *line) {
    int64_t end = mono_ns() + LINE_LINGER_NS;
    int empty_checks = 0;
    // Two empty looks in a row: a byte can be on its way from the master's
    // side into the slave's queue at the moment of the first.
    while (empty_checks < 2 && mono_ns() < end && !sim_signalled()) {
        empty_checks = line_queue_empty(line) ? empty_checks + 1 : 0;
        line_nap(line, mono_ns() + LINGER_STEP_MS * 1000000LL);
    }
}

bool link_make(const char *link_path, const char *target) {
    struct stat st;
    if (lstat(link_path, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "kestrel-sim: %s exists and is not a symbolic link; not replacing it\n",
                    link_path);
            return false;
        }
        if (unlink(link_path) != 0) {
            fprintf(stderr, "kestrel-sim: cannot remove the old link %s: %s\n", link_path,
                    strerror(errno));
            return false;
        }
    } else if (errno != ENOENT) {
        fprintf(stderr, "kestrel-sim: cannot check %s: %s\n", link_path, strerror(errno));
        return false;
    }
    if (symlink(target, link_path) != 0) {
        fprintf(stderr, "kestrel-sim: cannot link %s to %s: %s\n", link_path, target,
                strerror(errno));
        return false;
    }
    return true;
}

void link_remove(const char *link_path, const char *target) {
    // Only our own link: another sim may have taken the name over meanwhile.
    char now[SLAVE_PATH_MAX];
    ssize_t n = readlink(link_path, now, sizeof now - 1);
    if (n < 0) return;
    now[n] = '\0';
    if (strcmp(now, target) == 0) unlink(link_path);
}
