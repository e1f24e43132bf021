// own-ptys CMD [ARG...]: runs CMD with pseudo-terminals no other program on
// the machine can reach, and whose numbers no other program's can take.
//
// A freed /dev/pts/N goes to the next openpty, whoever calls it: a monitor or
// gpsd retrying a stale path, or a simulator's link left behind, would open a
// test's pty (and hold it exclusive, or read its bytes). CMD runs in a mount
// and a process namespace of its own, with a new devpts instance on
// /dev/pts, whose numbers start at 0 and hold only what CMD and its children
// open, and a /proc that shows only them, so the processes a test finds
// holding a terminal are its own. When CMD ends, whatever it left running in
// there ends with it.
//
// Root has the namespaces as they are. Anyone else has them inside a user
// namespace that maps their own user and group to themselves alone: CMD runs
// as the same user, without privileges, and decides what it may do by the
// user it really is; only the mounts are made with the namespace's powers,
// which end when CMD starts.
//
// All of it or nothing: where a namespace, the new devpts or the new /proc is
// refused (a chroot whose / is not a mount point, unprivileged namespaces
// switched off), CMD runs as if own-ptys were not there, on the machine's
// /dev/pts and /proc, and what was set up is gone with the process that
// tried. KESTREL_OWN_PTYS=1 in CMD's environment says it has its own.
#include <errno.h>
#include <fcntl.h>
#include <initializer_list>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const size_t PATH_CAP = 64;    // longest path made private here
const size_t MAP_CAP = 64;     // one line of uid_map or gid_map
const size_t REASON_CAP = 160; // why there are no ptys of its own

pid_t forwardTo = -1;          // where SIGTERM, SIGINT and SIGHUP are passed on
char refusal[REASON_CAP] = ""; // the step refused, for the message

void ForwardSignal(int sig) {
    if (forwardTo > 0) kill(forwardTo, sig);
}

void ForwardSignalsTo(pid_t pid) {
    forwardTo = pid;
    struct sigaction sa = {};
    sa.sa_handler = ForwardSignal;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, NULL);
}

bool Refused(const char *what) {
    snprintf(refusal, sizeof refusal, "%s: %s", what, strerror(errno));
    return false;
}

// Nothing mounted on `path` may show in the machine's namespace: the mount
// that holds it (the nearest mount point at or above it) is made private.
// A chroot's / that is not a mount point leaves nothing to make private
// when no mount point lies between it and `path`.
bool MakePrivate(const char *path) {
    char p[PATH_CAP];
    snprintf(p, sizeof p, "%s", path);
    for (;;) {
        if (mount(NULL, p, NULL, MS_REC | MS_PRIVATE, NULL) == 0) return true;
        if (errno != EINVAL || strcmp(p, "/") == 0) {
            char what[PATH_CAP + 48];
            snprintf(what, sizeof what, "no mount point of its own holds %s", path);
            return Refused(what);
        }
        char *slash = strrchr(p, '/');
        if (slash == p)
            p[1] = '\0';
        else
            *slash = '\0';
    }
}

bool WriteText(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Refused(path);
    ssize_t n = write(fd, text, strlen(text));
    int saved = errno;
    close(fd);
    errno = saved;
    if (n != (ssize_t)strlen(text)) return Refused(path);
    return true;
}

// The user and group outside, each mapped to itself and nothing else.
bool MapSelf(uid_t uid, gid_t gid) {
    char line[MAP_CAP];
    snprintf(line, sizeof line, "%u %u 1\n", (unsigned)uid, (unsigned)uid);
    if (!WriteText("/proc/self/uid_map", line)) return false;
    // An unprivileged gid_map needs setgroups refused first.
    if (!WriteText("/proc/self/setgroups", "deny")) return false;
    snprintf(line, sizeof line, "%u %u 1\n", (unsigned)gid, (unsigned)gid);
    return WriteText("/proc/self/gid_map", line);
}

// Whether /dev/ptmx hands out the ptys of the devpts now on /dev/pts: since
// Linux 4.7 it opens the instance mounted at "pts" beside it, and a bind of
// /dev/pts/ptmx on it does on any kernel.
bool PtmxIsOwn() {
    int master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    int unlock = 0;
    int slave = ioctl(master, TIOCSPTLCK, &unlock) == 0
                    ? ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)
                    : -1;
    struct stat s, pts;
    bool own = slave >= 0 && fstat(slave, &s) == 0 && stat("/dev/pts", &pts) == 0 &&
               s.st_dev == pts.st_dev;
    if (slave >= 0) close(slave);
    close(master);
    return own;
}

// The new devpts instance and /proc, inside the namespaces; false when a
// step is refused.
bool MountOwn() {
    // The whole tree private where / is a mount point; else each mount that
    // holds what is mounted on below.
    bool all_private = mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0;
    if (!all_private && !(MakePrivate("/proc") && MakePrivate("/dev/pts"))) return false;
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0)
        return Refused("a /proc of its own");
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666") !=
        0)
        return Refused("a devpts of its own");
    if (PtmxIsOwn()) return true;
    // The old /dev/ptmx would hand out ptys this /dev/pts does not show.
    if (!all_private && !MakePrivate("/dev/ptmx")) return false;
    if (mount("/dev/pts/ptmx", "/dev/ptmx", NULL, MS_BIND, NULL) != 0)
        return Refused("/dev/ptmx of its own");
    if (PtmxIsOwn()) return true;
    errno = ENODEV;
    return Refused("/dev/ptmx of its own");
}

// The first process of the new namespaces: it mounts, tells the process
// outside whether it could (one byte), runs CMD, reaps whatever ends in
// there, and hands CMD's wait status to the process outside.
[[noreturn]] void Init(char **cmd, int status_fd, bool user_ns, uid_t uid, gid_t gid) {
    // Ended with the process outside, the namespaces and all in them go too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    bool own = (!user_ns || MapSelf(uid, gid)) && MountOwn();
    if (!own) {
        // The process outside runs CMD itself, and says why.
        char said[REASON_CAP + 1];
        int n = snprintf(said, sizeof said, "n%s", refusal);
        if (write(status_fd, said, (size_t)n) < 0) {
        }
        _exit(0);
    }
    if (write(status_fd, "y", 1) != 1) _exit(1);
    pid_t child = fork();
    if (child == 0) {
        close(status_fd);
        setenv("KESTREL_OWN_PTYS", "1", 1);
        execvp(cmd[0], cmd);
        fprintf(stderr, "own-ptys: cannot run %s: %s\n", cmd[0], strerror(errno));
        _exit(127);
    }
    ForwardSignalsTo(child);
    int status = 127 << 8;
    for (;;) {
        int st;
        pid_t w = wait(&st);
        if (w == child) {
            status = st;
            break;
        }
        if (w < 0 && errno != EINTR) break;
    }
    if (write(status_fd, &status, sizeof status) != (ssize_t)sizeof status) {
    }
    _exit(0);
}

ssize_t ReadFully(int fd, void *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, (char *)buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

// CMD in the namespaces; -1 when they could not all be had (CMD has not
// run), else the status to end with.
int RunInOwn(char **cmd) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    bool user_ns = uid != 0;
    int fds[2];
    if (pipe(fds) != 0) return Refused("a pipe"), -1;
    long flags = CLONE_NEWNS | CLONE_NEWPID | (user_ns ? CLONE_NEWUSER : 0);
    // As fork does, with the namespaces the child alone enters: this
    // process stays where it was, to run CMD itself when they are refused.
    pid_t init = (pid_t)syscall(SYS_clone, flags | SIGCHLD, NULL, NULL, NULL, NULL);
    if (init == 0) {
        close(fds[0]);
        Init(cmd, fds[1], user_ns, uid, gid);
    }
    close(fds[1]);
    if (init < 0) {
        Refused(user_ns ? "a user namespace" : "namespaces of its own");
        close(fds[0]);
        return -1;
    }
    char said = 0;
    if (ReadFully(fds[0], &said, 1) != 1 || said != 'y') {
        memset(refusal, 0, sizeof refusal);
        if (ReadFully(fds[0], refusal, sizeof refusal - 1) <= 0)
            snprintf(refusal, sizeof refusal, "the namespaces' first process ended");
        close(fds[0]);
        while (waitpid(init, NULL, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    ForwardSignalsTo(init);
    int status = 127 << 8;
    ReadFully(fds[0], &status, sizeof status);
    close(fds[0]);
    while (waitpid(init, NULL, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        // Ended the way CMD ended, so that ctest names the signal.
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CMD [ARG...]\n", argv[0]);
        return 2;
    }
    int status = RunInOwn(argv + 1);
    if (status >= 0) return status;
    fprintf(stderr, "own-ptys: running on the machine's own ptys (%s)\n", refusal);
    unsetenv("KESTREL_OWN_PTYS");
    execvp(argv[1], argv + 1);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], strerror(errno));
    return 127;
}
