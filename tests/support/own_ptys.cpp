// own-ptys CMD [ARG...]: runs CMD with pseudo-terminals no other program on
// the machine can reach, and whose numbers no other program's can take.
//
// A freed /dev/pts/N goes to the next openpty, whoever calls it: a monitor or
// gpsd retrying a stale path, or a simulator's link left behind, would open a
// test's pty (and hold it exclusive, or read its bytes). As root, CMD runs in
// a mount and a process namespace of its own, with a new devpts instance on
// /dev/pts, whose numbers start at 0 and hold only what CMD and its children
// open, and a /proc that shows only them. A pty of the new instance has the
// device number of the machine's pty of the same index, so another
// process's controlling terminal (the seventh field of /proc/PID/stat) would
// otherwise look like one of CMD's ptys; in its own /proc, every controlling
// terminal CMD sees is one of its own instance. When CMD ends, whatever it
// left running in there ends with it.
//
// Anyone else (or where namespaces are refused) runs CMD on the ordinary
// /dev/pts and /proc.
#include <errno.h>
#include <initializer_list>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t forwardTo = -1; // where SIGTERM, SIGINT and SIGHUP are passed on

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

// The new devpts instance and /proc, inside the namespaces; false when a
// step is refused (what was mounted stays in this namespace alone).
bool MountOwn() {
    // Nothing mounted here may show in the machine's namespace.
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return false;
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) return false;
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666") !=
        0)
        return false;
    if (mount("/dev/pts/ptmx", "/dev/ptmx", NULL, MS_BIND, NULL) == 0) return true;
    // The old /dev/ptmx would hand out ptys this /dev/pts does not show.
    umount("/dev/pts");
    return false;
}

// The first process of the new namespace: it runs CMD, reaps whatever ends
// in there, and hands CMD's wait status to the process outside.
[[noreturn]] void Init(char **cmd, int status_fd) {
    if (!MountOwn()) fprintf(stderr, "own-ptys: running on the machine's own ptys\n");
    pid_t child = fork();
    if (child == 0) {
        close(status_fd);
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

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CMD [ARG...]\n", argv[0]);
        return 2;
    }
    int fds[2];
    if (geteuid() == 0 && pipe(fds) == 0 && unshare(CLONE_NEWNS | CLONE_NEWPID) == 0) {
        pid_t init = fork();
        if (init == 0) {
            close(fds[0]);
            // Ended with this process, the namespace and all in it go too.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            Init(argv + 1, fds[1]);
        }
        close(fds[1]);
        if (init > 0) {
            ForwardSignalsTo(init);
            int status = 127 << 8;
            ssize_t n;
            do
                n = read(fds[0], &status, sizeof status);
            while (n < 0 && errno == EINTR);
            while (waitpid(init, NULL, 0) < 0 && errno == EINTR) {
            }
            if (WIFSIGNALED(status)) {
                // Ended the way CMD ended, so that ctest names the signal.
                signal(WTERMSIG(status), SIG_DFL);
                raise(WTERMSIG(status));
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], strerror(errno));
    return 127;
}
