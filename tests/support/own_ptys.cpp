// own-ptys CMD [ARG...]: runs CMD with pseudo-terminals no other program on
// the machine can reach, and whose numbers no other program's can take.
//
// A freed /dev/pts/N goes to the next openpty, whoever calls it: a monitor or
// gpsd retrying a stale path, or a simulator's link left behind, would open a
// test's pty (and hold it exclusive, or read its bytes). As root, CMD runs in
// a mount namespace of its own with a new devpts instance on /dev/pts, whose
// numbers start at 0 and hold only what CMD and its children open. Anyone
// else (or where namespaces are refused) runs CMD on the ordinary /dev/pts.
//
// A pty of the new instance has the device number of the machine's pty of
// the same index, so a number some session uses as its controlling terminal
// (a shell's, as /proc/PID/stat shows it) is held open here and never handed
// to CMD, which must not look like that session's terminal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const int PTS_MAJOR_FIRST = 136; // the pty slaves' majors, 256 numbers each
const int PTS_MAJOR_LAST = 143;
const int RESERVE_MAX = 256; // the highest pty number held back from CMD

// The pty numbers that are some process's controlling terminal.
std::vector<bool> TerminalsInUse() {
    std::vector<bool> used(RESERVE_MAX + 1, false);
    DIR *d = opendir("/proc");
    if (d == NULL) return used;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = fopen(path.c_str(), "r");
        if (f == NULL) continue;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        // The name in parentheses may hold blanks: fields count from its end.
        const char *after = strrchr(buf, ')');
        long long tty = 0;
        if (after == NULL || sscanf(after + 1, " %*c %*d %*d %*d %lld", &tty) != 1) continue;
        unsigned int maj = major((dev_t)tty), min = minor((dev_t)tty);
        if ((int)maj < PTS_MAJOR_FIRST || (int)maj > PTS_MAJOR_LAST) continue;
        unsigned int index = (maj - PTS_MAJOR_FIRST) * 256 + min;
        if (index <= (unsigned int)RESERVE_MAX) used[index] = true;
    }
    closedir(d);
    return used;
}

// A new devpts instance on /dev/pts, in a mount namespace of this process's
// own; false when any step is refused (then nothing outside has changed).
bool OwnInstance() {
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted here may show in the machine's namespace.
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return false;
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666") !=
        0)
        return false;
    if (mount("/dev/pts/ptmx", "/dev/ptmx", NULL, MS_BIND, NULL) == 0) return true;
    // The old /dev/ptmx would hand out ptys this /dev/pts does not show.
    umount("/dev/pts");
    return false;
}

// Opens the instance's ptys up to the highest number in `used` and keeps
// those numbers open in a child that lives as long as this process (and
// the CMD it becomes); the numbers between are freed again for CMD.
void HoldBack(const std::vector<bool> &used) {
    int highest = -1;
    for (int i = 0; i <= RESERVE_MAX; i++)
        if (used[i]) highest = i;
    if (highest < 0) return;
    std::vector<int> held, freed;
    for (;;) {
        int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY);
        if (fd < 0) break;
        unsigned int n = 0;
        if (ioctl(fd, TIOCGPTN, &n) != 0 || (int)n > highest) {
            close(fd);
            break;
        }
        (used[n] ? held : freed).push_back(fd);
        if ((int)n == highest) break;
    }
    for (int fd : freed)
        close(fd);
    if (held.empty()) return;
    pid_t parent = getpid();
    pid_t holder = fork();
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; fd++)
            dup2(null, fd);
        for (;;)
            pause();
    }
    for (int fd : held)
        close(fd);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CMD [ARG...]\n", argv[0]);
        return 2;
    }
    std::vector<bool> used = TerminalsInUse();
    if (OwnInstance()) HoldBack(used);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], strerror(errno));
    return 127;
}
