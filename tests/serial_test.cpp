// The serial port on a real pseudo-terminal, and the line assembler fed
// through it.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "baudios.h"
#include "display.h"
#include "log.h"
#include "nmea.h"
#include "reparto.h"
#include "serial.h"
#include "support.h"

namespace {

std::string Open(const std::string &name) {
    MODEMDEVICE = name.c_str();
    kt::Console console;
    Inirs232();
    return console.Text();
}

std::vector<std::string> handed;
void Record(const char *linea) {
    NotaLinea(linea);
    handed.push_back(linea);
}

class Port : public ::testing::Test {
  protected:
    kt::Pty pty;
    void TearDown() override { ReiniciaSerie(); }
};

TEST(PortName, MapsComNumbersToSerialDevicesAndNeverCutsAName) {
    const std::string longest(PUERTO_NOMBRE_MAX - 1, '/');
    struct Case {
        std::string name, path;
        int result;
    } cases[] = {
        {"COM4", "/dev/ttyS3", RUTA_OK},
        {"COM1", "/dev/ttyS0", RUTA_OK},
        {"com12", "/dev/ttyS11", RUTA_OK},
        {"COM01", "/dev/ttyS0", RUTA_OK},
        {"COM4x", "COM4x", RUTA_OK},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", RUTA_OK},
        // COM and digits that number no port name no file of the working folder.
        {"COM0", "", RUTA_NO_COM},
        {"COM", "", RUTA_NO_COM},
        {"COM0000000000", "", RUTA_NO_COM},
        {"COM99999999999", "", RUTA_NO_COM},
        {longest, longest, RUTA_OK},
        {longest + "x", "", RUTA_LARGA},
    };
    for (const Case &c : cases) {
        char path[PUERTO_NOMBRE_MAX];
        std::string shown =
            c.name.size() > 40 ? std::to_string(c.name.size()) + " characters" : c.name;
        EXPECT_EQ(RutaPuerto(c.name.c_str(), path, sizeof path), c.result) << "name " << shown;
        EXPECT_EQ(std::string(path), c.path) << "name " << shown;
    }
}

TEST_F(Port, OpensAt38400EightNoneOneRaw) {
    EXPECT_EQ(Open(pty.slave), "");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave_fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B38400);
    EXPECT_EQ(cfgetospeed(&t), B38400);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), (tcflag_t)CS8);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_NE(fcntl(hSerial, F_GETFL) & O_NONBLOCK, 0)
        << "no read may block; poll gives the time-out";
}

// A port is not this program's to keep: each way out puts back the modes it
// had, a shell's cooked ones or another program's speed.
TEST_F(Port, TheModesFoundAtOpenArePutBackOnEachWayOut) {
    struct Case {
        const char *what;
        void (*out)();
    } cases[] = {
        {"a shutdown", CierraSerie},
        {"the watchdog's exit, which cannot close", SueltaExclusivo},
        {"the module started again", ReiniciaSerie},
    };
    for (const Case &c : cases) {
        struct termios t;
        ASSERT_EQ(tcgetattr(pty.slave_fd, &t), 0);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        t.c_lflag |= ICANON | ECHO;
        t.c_iflag |= ICRNL;
        ASSERT_EQ(tcsetattr(pty.slave_fd, TCSANOW, &t), 0);
        EXPECT_EQ(Open(pty.slave), "") << c.what;
        ASSERT_EQ(tcgetattr(pty.master, &t), 0);
        EXPECT_EQ(t.c_lflag & ICANON, 0u) << c.what << ": not raw while open";
        c.out();
        ASSERT_EQ(tcgetattr(pty.master, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), B9600) << c.what;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), (tcflag_t)(ICANON | ECHO)) << c.what;
        EXPECT_NE(t.c_iflag & ICRNL, 0u) << c.what;
        CierraSerie();
    }
}

// Cut at the old 256 bytes, this name was the root folder.
TEST_F(Port, ALongNameIsUsedWhole) {
    std::string name = std::string(PUERTO_NOMBRE_MAX - 1 - pty.slave.size(), '/') + pty.slave;
    EXPECT_EQ(Open(name), "");
    EXPECT_NE(hSerial, PUERTO_INVALIDO);
}

TEST_F(Port, ReadsAWaitingByteAtOnceAndGivesUpAfterSilence) {
    Open(pty.slave);
    unsigned char b = 0;
    double t0 = kt::Now();
    EXPECT_EQ(ReadSerie(hSerial, &b, 1), -2);
    double silent = kt::Now() - t0;
    EXPECT_GE(silent, 0.040);
    EXPECT_LE(silent, 0.500);

    // A busy machine can only slow a read down, never bring it under the
    // time-out it would wait: the fastest of a few reads is the one judged.
    double fastest = 1e9;
    for (char c : std::string("$GP")) {
        pty.Write(std::string(1, c));
        t0 = kt::Now();
        EXPECT_EQ(ReadSerie(hSerial, &b, 1), 1);
        fastest = std::min(fastest, kt::Now() - t0);
        EXPECT_EQ(b, c);
    }
    EXPECT_LT(fastest, 0.040) << "a waiting byte must not wait for the time-out";
}

TEST_F(Port, HandsOutBytesInOrderAndPurgeDiscardsThoseReadAhead) {
    Open(pty.slave);
    pty.Write("ABCDEF");
    unsigned char b[4] = {0};
    EXPECT_EQ(ReadSerie(hSerial, b, 1), 1);
    EXPECT_EQ(b[0], 'A');
    EXPECT_EQ(ReadSerie(hSerial, b, 2), 2);
    EXPECT_EQ(std::string((char *)b, 2), "BC");
    PurgaSerie();
    EXPECT_EQ(ReadSerie(hSerial, b, 1), -2) << "a purge leaves nothing to read";
    pty.Write("G");
    EXPECT_EQ(ReadSerie(hSerial, b, 1), 1);
    EXPECT_EQ(b[0], 'G');
}

TEST_F(Port, ReportsEachFailureAsTheConsoleLineItOwns) {
    kt::TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "socket").c_str());
    ASSERT_EQ(bind(sock, (struct sockaddr *)&addr, sizeof addr), 0);
    // COM0 must not reach this file through the working folder.
    kt::WriteFile(dir / "COM0", "not a port\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const std::string toolong(PUERTO_NOMBRE_MAX, '/');
    const std::string nots = "not a serial device; not retried)\n";
    // A plain file of the test's own: no other program can hold a lock on
    // it, as one may on a shared /dev/null.
    const std::string plain = dir / "plain";
    kt::WriteFile(plain, "");
    struct Case {
        const char *what;
        std::string name;
        std::string console;
        bool open, retried;
    } cases[] = {
        {"missing device", "/dev/ttyS99", "PUERTO NO EXISTE !! \n", false, true},
        {"missing COM port", "COM77", "PUERTO NO EXISTE !! \n", false, true},
        {"not a directory", plain + "/x", "PUERTO NO EXISTE !! \n", false, true},
        {"COM0", "COM0", "PUERTO NO EXISTE !! \n", false, false},
        {"a directory", dir / "folder",
         "Cannot open port " + dir / "folder" + ": Is a directory (" + nots, false, false},
        {"a socket", dir / "socket",
         "Cannot open port " + dir / "socket" + ": No such device or address (" + nots, false,
         false},
        {"a name too long", toolong, "Cannot open port " + toolong + ": File name too long\n",
         false, false},
        // Opens, but is no terminal: its settings cannot be read; it stays open.
        {"not a terminal", plain,
         "Error get Status!!\nPort " + plain +
             " is not a serial device (Inappropriate ioctl for device); not retried\n",
         true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Open(c.name), c.console) << c.what;
        EXPECT_EQ(hSerial != PUERTO_INVALIDO, c.open) << c.what;
        EXPECT_EQ(PuertoReintentable(), c.retried) << c.what;
        CierraSerie();
    }
    EXPECT_EQ(chdir(cwd), 0);
    close(sock);
}

TEST_F(Port, AHeldPortSaysItIsBusy) {
    int holder = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Open(pty.slave), "Cannot open port " + pty.slave +
                                   ": Device or resource busy (another program holds it)\n");
    EXPECT_EQ(hSerial, PUERTO_INVALIDO);
    close(holder);
    EXPECT_EQ(Open(pty.slave), "") << "free again";
    EXPECT_NE(hSerial, PUERTO_INVALIDO);
}

TEST_F(Port, AHangUpFailsEachReadWithoutSpinning) {
    Open(pty.slave);
    pty.CloseMaster();
    kt::Console console;
    double t0 = kt::Now();
    for (int i = 0; i < 5; i++)
        DrenaSerie();
    EXPECT_LT(kt::Now() - t0, 0.5) << "each drain ends at its first failed read";
    std::string once = "Error leyendo Bytes 0 \n";
    EXPECT_EQ(console.Text(), once + once + once + once + once);
}

// The real gpsd holding the receiver: the monitor names it and says how to
// read the receiver through it.
TEST_F(Port, AReceiverGpsdHoldsPointsToGpsd) {
    const char *gpsd = "/usr/sbin/gpsd";
    if (access(gpsd, X_OK) != 0)
        GTEST_SKIP() << "gpsd is not installed (tools/install-deps installs it)";
    // gpsd runs as root, as its service does: started by an ordinary user it
    // opens the device again and again while it sets it up, and the test's own
    // opens, exclusive for that user, keep taking it from under gpsd.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: gpsd is started here as its service runs";
    kt::TempDir dir;
    // A loopback port nobody listens on, for gpsd's clients.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(getsockname(s, (struct sockaddr *)&a, &len), 0);
    close(s);
    const std::string port = std::to_string(ntohs(a.sin_port)), sock = dir / "gpsd.sock";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // As a gpsd started from a shell: the receiver's end only. Holding the
        // pair's other end too, it would be the pty's maker, which holds
        // nothing from the monitor (gpsd started as root closes it itself).
        close(pty.master);
        close(pty.slave_fd);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(gpsd, gpsd, "-N", "-n", "-b", "-S", port.c_str(), "-F", sock.c_str(),
              pty.slave.c_str(), (char *)NULL);
        _exit(127);
    }
    const std::string line = "Cannot open port " + pty.slave + ": it is in use by gpsd (process " +
                             std::to_string(pid) + "; read it through gpsd://localhost)\n";
    // Until gpsd has the device open; not by opening it meanwhile, since an
    // ordinary user's open holds it exclusive and gpsd's own open would fail.
    struct stat want;
    ASSERT_EQ(stat(pty.slave.c_str(), &want), 0);
    bool holds = kt::WaitUntil(
        [&] {
            for (int fd = 0; fd < 64; fd++) {
                struct stat got;
                std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
                if (stat(link.c_str(), &got) == 0 && got.st_rdev == want.st_rdev &&
                    got.st_ino == want.st_ino)
                    return true;
            }
            return false;
        },
        10);
    ASSERT_TRUE(holds) << "gpsd never opened " << pty.slave;
    // gpsd may close and open it again while it sets the device up.
    std::string said;
    EXPECT_TRUE(kt::WaitUntil(
        [&] {
            said = Open(pty.slave);
            CierraSerie();
            return said == line;
        },
        10))
        << said;
    EXPECT_STREQ(motivoBahia, "in use by gpsd");
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
}

// ---- an ordinary user, and other programs on the same port ----

// What `body` prints on standard output when run in a child process; the
// child's process id in *child when asked for.
std::string InChild(const std::function<void()> &body, pid_t *child = nullptr) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        body();
        fflush(stdout);
        _exit(0);
    }
    if (child != nullptr) *child = pid;
    close(out[1]);
    std::string text;
    double end = kt::Now() + 10;
    char buf[512];
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (kt::Now() > end || poll(&p, 1, 100) < 0) break;
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return text;
}

// What Inirs232 prints when run by the user nobody, in a child process, and
// "[open]" when the port opened. Root passes every permission check and
// TIOCEXCL, so only an ordinary user sees these failures.
std::string OpenAsNobody(const std::string &name) {
    struct passwd *pw = getpwnam("nobody");
    struct group *gr = getgrnam("nogroup");
    if (pw == NULL || gr == NULL) return "no user nobody";
    return InChild([&] {
        if (setgroups(0, NULL) != 0 || setgid(gr->gr_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(1);
        MODEMDEVICE = name.c_str();
        Inirs232();
        if (hSerial != PUERTO_INVALIDO) printf("[open]\n");
        CierraSerie();
    });
}

TEST_F(Port, AsAnOrdinaryUserEachFailureSaysWhyAndAMonitorThatEndedLeavesThePortFree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
    const std::string why = "Cannot open port " + pty.slave + ": ";
    struct Case {
        const char *what;
        void (*before)(const kt::Pty &);
        std::string console;
    } cases[] = {
        {"a root-owned pty", [](const kt::Pty &) {},
         why + "Permission denied (serial ports belong to the dialout group: sudo adduser $USER "
               "dialout, then log in "
               "again)\n"},
        {"a pty another program holds exclusively",
         [](const kt::Pty &p) {
             chmod(p.slave.c_str(), 0666);
             ioctl(p.slave_fd, TIOCEXCL);
         },
         why + "Device or resource busy (another program holds it)\n"},
        {"a pty after a monitor ended",
         [](const kt::Pty &p) {
             ioctl(p.slave_fd, TIOCNXCL);
             chmod(p.slave.c_str(), 0666);
             Open(p.slave);
             CierraSerie();
         },
         "[open]\n"},
    };
    for (const Case &c : cases) {
        c.before(pty);
        EXPECT_EQ(OpenAsNobody(pty.slave), c.console) << c.what;
    }
}

// An ordinary user's own processes are looked at as root's all are: a pty
// one of them holds is refused naming it. Root's holder of another pty,
// which that user cannot look at, is no reason to refuse it.
TEST_F(Port, AsAnOrdinaryUserAPtyItsOwnProcessHoldsIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
    struct passwd *pw = getpwnam("nobody");
    struct group *gr = getgrnam("nogroup");
    if (pw == NULL || gr == NULL) GTEST_SKIP() << "no user nobody";
    ASSERT_EQ(chmod(pty.slave.c_str(), 0666), 0);
    std::string said = InChild([&] {
        if (setgroups(0, NULL) != 0 || setgid(gr->gr_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(1);
        // A process that changed its user is hidden from that user's look
        // at /proc, as one started by them is not.
        prctl(PR_SET_DUMPABLE, 1);
        int ready[2];
        if (pipe(ready) != 0) _exit(1);
        pid_t holder = fork();
        if (holder == 0) {
            close(pty.master);
            int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
            ssize_t w = write(ready[1], fd >= 0 ? "x" : "-", 1);
            (void)w;
            pause();
            _exit(0);
        }
        char x = 0;
        if (read(ready[0], &x, 1) != 1 || x != 'x') _exit(1);
        printf("holder %d\n", (int)holder);
        MODEMDEVICE = pty.slave.c_str();
        Inirs232();
        if (hSerial != PUERTO_INVALIDO) printf("[open]\n");
        CierraSerie();
        kill(holder, SIGKILL);
        waitpid(holder, NULL, 0);
    });
    int holder = 0;
    ASSERT_EQ(sscanf(said.c_str(), "holder %d", &holder), 1) << said;
    EXPECT_EQ(said, "holder " + std::to_string(holder) + "\nCannot open port " + pty.slave +
                        ": it is in use by serial_test (process " + std::to_string(holder) + ")\n");
    // Root's process holding another pty it did not make.
    kt::Pty other;
    ASSERT_EQ(chmod(other.slave.c_str(), 0666), 0);
    fflush(stdout);
    pid_t rootHolder = fork();
    if (rootHolder == 0) {
        close(other.master);
        pause();
        _exit(0);
    }
    EXPECT_EQ(OpenAsNobody(other.slave), "[open]\n");
    kill(rootHolder, SIGKILL);
    waitpid(rootHolder, NULL, 0);
}

bool alarmed = false;
void OnAlarm(int) {
    alarmed = true;
}

// Another program reading the same pty, polling every 2 ms, takes most bytes
// between this program's poll and its read; no read may then wait.
TEST_F(Port, ASecondReaderNeverMakesADrainWait) {
    int ready[2], stop[2], taken[2];
    ASSERT_EQ(pipe(ready) | pipe(stop) | pipe(taken), 0);
    fflush(stdout);
    pid_t reader = fork();
    if (reader == 0) {
        int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        long got = 0;
        double end = kt::Now() + 20; // bounded, whatever the test does
        while (kt::Now() < end) {
            struct pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            poll(p, 2, 2);
            if (p[1].revents) break;
            char b[64];
            ssize_t n = read(fd, b, sizeof b);
            if (n > 0) got += n;
        }
        if (write(taken[1], &got, sizeof got) != (ssize_t)sizeof got) _exit(1);
        _exit(0);
    }
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    Open(pty.slave);
    ASSERT_NE(hSerial, PUERTO_INVALIDO);

    // A read that blocks is cut by the alarm, so the test fails, never hangs.
    struct sigaction sa = {};
    sa.sa_handler = OnAlarm;
    sigaction(SIGALRM, &sa, NULL);
    double longest = 0;
    for (int i = 0; i < 30; i++) {
        pty.Write("$");
        alarmed = false;
        alarm(3);
        double t0 = kt::Now();
        DrenaSerie();
        longest = std::max(longest, kt::Now() - t0);
        alarm(0);
        EXPECT_FALSE(alarmed) << "drain " << i << " waited for a byte another program took";
    }
    signal(SIGALRM, SIG_DFL);
    EXPECT_LT(longest, 1.0) << "the longest drain took " << longest << " s";

    ASSERT_EQ(write(stop[1], "s", 1), 1);
    long got = 0;
    EXPECT_EQ(read(taken[0], &got, sizeof got), (ssize_t)sizeof got);
    waitpid(reader, NULL, 0);
    EXPECT_GT(got, 0) << "the second reader took no byte: the race was not run";
    for (int fd : {ready[0], ready[1], stop[0], stop[1], taken[0], taken[1]})
        close(fd);
}

// ---- a receiver that comes and goes ----

Uint32 fake_now = 0;
Uint32 FakeTicks() {
    return fake_now;
}

// A name that stays while what it names comes and goes, as a simulator's
// --link or a udev by-id name does.
struct Link {
    std::string path;
    explicit Link(const kt::TempDir &dir) : path(dir / "gps") {}
    void To(const std::string &target) const {
        std::string tmp = path + ".new";
        unlink(tmp.c_str());
        EXPECT_EQ(symlink(target.c_str(), tmp.c_str()), 0) << target;
        EXPECT_EQ(rename(tmp.c_str(), path.c_str()), 0) << target;
    }
};

class Reopen : public ::testing::Test {
  protected:
    kt::TempDir dir;
    Link link{dir};
    void SetUp() override {
        fake_now = 100000;
        RelojTicks = FakeTicks;
        MODEMDEVICE = link.path.c_str();
    }
    void TearDown() override {
        ReiniciaSerie();
        RelojTicks = SDL_GetTicks;
    }
    // What one cycle's watch and drain print, the clock moved on by ms first.
    static std::string Cycle(Uint32 ms) {
        fake_now += ms;
        kt::Console console;
        VigilaPuerto();
        DrenaSerie();
        return console.Text();
    }
};

// A missing port is tried again a second after the last try wherever the
// ticks stand: across their sign bit and their wrap, and after a leap of 25
// days (more than half their range), when the try is long due.
TEST_F(Reopen, AMissingPortIsTriedAgainAcrossTheWrapAndAfterALeap) {
    link.To(dir / "absent");
    const Uint32 day = 86400000u;
    const struct {
        const char *what;
        Uint32 start;   // tick of the first try
        Uint32 advance; // ms after it
        bool tried;
        Uint32 left; // FaltaReintento
    } cases[] = {
        {"across 2^31 ms, too soon", 0x80000000u - 500, PUERTO_REINTENTO_MS - 1, false, 1},
        {"across 2^31 ms, due", 0x80000000u - 500, PUERTO_REINTENTO_MS, true, 0},
        {"across 2^32 ms, too soon", 0xFFFFFFFFu - 499, PUERTO_REINTENTO_MS - 1, false, 1},
        {"across 2^32 ms, due", 0xFFFFFFFFu - 499, PUERTO_REINTENTO_MS, true, 0},
        {"a leap of 25 days", 10000, 25 * day, true, 0},
        {"a leap of 25 days onto the sign bit", 0x80000000u - 1000, 25 * day, true, 0},
    };
    for (const auto &c : cases) {
        ReiniciaSerie();
        MODEMDEVICE = link.path.c_str();
        fake_now = c.start;
        EXPECT_EQ(Open(link.path), "PUERTO NO EXISTE !! \n") << c.what;
        unsigned long before = intentosPuerto;
        fake_now += c.advance;
        EXPECT_EQ(FaltaReintento(), c.left) << c.what;
        Cycle(0);
        EXPECT_EQ(intentosPuerto - before, c.tried ? 1u : 0u) << c.what;
    }
}

TEST_F(Reopen, APortThatComesAndGoesIsTriedAgainEachSecondAndSaysWhyOnce) {
    link.To(dir / "absent");
    const std::string none = "Error leyendo Bytes 0 \n"; // each cycle without a port
    EXPECT_EQ(Open(link.path), "PUERTO NO EXISTE !! \n");
    EXPECT_EQ(Cycle(999), none) << "too soon to try again";
    EXPECT_EQ(Cycle(1), none) << "tried again, the same reason is not repeated";
    EXPECT_EQ(hSerial, PUERTO_INVALIDO);

    auto a = std::make_unique<kt::Pty>();
    int holder = open(a->slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    link.To(a->slave);
    const std::string busy =
        "Cannot open port " + link.path + ": Device or resource busy (another program holds it)\n";
    EXPECT_EQ(Cycle(1000), busy + none) << "a new reason is printed";
    EXPECT_EQ(Cycle(1000), none);
    close(holder);
    EXPECT_EQ(Cycle(500), none);
    EXPECT_EQ(hSerial, PUERTO_INVALIDO);
    EXPECT_EQ(Cycle(500), "Port " + link.path + " is back\n");
    ASSERT_NE(hSerial, PUERTO_INVALIDO);
    struct termios t;
    ASSERT_EQ(tcgetattr(a->master, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B38400) << "configured as at start-up";
    EXPECT_NE(fcntl(hSerial, F_GETFL) & O_NONBLOCK, 0);

    handed.clear();
    entregaLinea = Record;
    a->Write("$GPGGA,1235");
    EXPECT_EQ(Cycle(100), "");
    EXPECT_EQ(ContadorI, 11);
    a.reset(); // the receiver goes: the pair is gone
    link.To(dir / "absent");
    EXPECT_EQ(Cycle(100), none);
    EXPECT_EQ(hSerial, PUERTO_INVALIDO) << "a failed read closes the port";
    EXPECT_EQ(ContadorI, 0) << "the half line is dropped";
    EXPECT_EQ(Cycle(500), none) << "not yet a second after the failure";
    EXPECT_EQ(Cycle(500), "PUERTO NO EXISTE !! \n" + none) << "the loss is told";

    kt::Pty b;
    link.To(b.slave);
    EXPECT_EQ(Cycle(1000), "Port " + link.path + " is back\n");
    b.Write("19.000,4807\r\nNEW\r\n");
    EXPECT_EQ(Cycle(100), "");
    EXPECT_EQ(handed, (std::vector<std::string>{"19.000,4807", "NEW"}));
}

TEST_F(Reopen, WhatCanNeverBeAPortIsNotTriedAgain) {
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    kt::Pty pty;
    struct Case {
        const char *what;
        std::string target;
    } cases[] = {{"a directory", dir / "folder"}, {"/dev/null", "/dev/null"}};
    for (const Case &c : cases) {
        link.To(c.target);
        EXPECT_NE(Open(link.path), "") << c.what;
        Cycle(100); // /dev/null opens, and its end of file closes it
        EXPECT_EQ(hSerial, PUERTO_INVALIDO) << c.what;
        link.To(pty.slave);
        Cycle(5000);
        EXPECT_EQ(hSerial, PUERTO_INVALIDO) << c.what << ": tried again";
    }
}

// A terminal as a shell's is: canonical, echoing. The monitor taking it would
// switch both off.
void Cook(const kt::Pty &pty) {
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave_fd, &t), 0);
    t.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(pty.slave_fd, TCSANOW, &t), 0);
}
bool Cooked(const kt::Pty &pty) {
    struct termios t;
    return tcgetattr(pty.slave_fd, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
}

// A pty that hung up gives its number to the next one made, which is not
// the receiver: named by its number it is not opened again; through a link,
// only once the link is made anew.
TEST_F(Reopen, APtyThatHungUpIsNotReopenedWhenItsNumberComesBack) {
    if (!kt::OwnPtys()) GTEST_SKIP() << kt::NO_OWN_PTYS;
    const std::string none = "Error leyendo Bytes 0 \n";
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "through a link" : "by its number");
        auto a = std::make_unique<kt::Pty>();
        const std::string slave = a->slave;
        if (linked) link.To(slave);
        const std::string name = linked ? link.path : slave;
        EXPECT_EQ(Open(name), "");
        ASSERT_NE(hSerial, PUERTO_INVALIDO);
        a.reset();
        EXPECT_EQ(Cycle(100), none) << "the hang-up";
        std::unique_ptr<kt::Pty> other = kt::PtyNumbered(slave, 10);
        ASSERT_NE(other, nullptr) << "the number of " << slave << " never came back";
        Cook(*other);
        std::string said;
        for (int i = 0; i < 4; i++)
            said += Cycle(1000);
        EXPECT_EQ(hSerial, PUERTO_INVALIDO) << "took the pty that got the number";
        EXPECT_TRUE(Cooked(*other)) << "its modes were changed";
        const std::string why =
            linked ? "Port " + name +
                         " hung up and its link still names the same pseudo-terminal, which the "
                         "next terminal made may get; it is opened again once the link is made "
                         "anew\n"
                   : "Port " + name +
                         " hung up; a pseudo-terminal named by its number is not opened again, "
                         "since the next terminal made may get that number; not retried\n";
        EXPECT_EQ(said, why + none + none + none + none) << "said once";
        EXPECT_EQ(PuertoReintentable(), linked);
        EXPECT_STREQ(motivoBahia,
                     linked ? "pty hung up; waiting for a new link" : "pty hung up; not reopened");
        if (!linked) continue;
        // Made anew, as a simulator started again makes it: to the same number.
        link.To(other->slave);
        EXPECT_EQ(Cycle(1000), "Port " + name + " is back\n");
        EXPECT_NE(hSerial, PUERTO_INVALIDO);
        EXPECT_STREQ(motivoBahia, "");
        CierraSerie();
    }
}

// After a hang-up only a link made anew is followed: some link of its chain
// has another inode or another target. A link merely touched (`touch -h`)
// or moved away and back is the stale one still, naming whatever pty got
// the number since.
TEST_F(Reopen, AfterAHangUpOnlyALinkMadeAnewAnywhereInItsChainIsFollowed) {
    // Each case takes the hung-up pty's number back.
    if (!kt::OwnPtys()) GTEST_SKIP() << kt::NO_OWN_PTYS;
    struct Case {
        const char *what;
        bool chained; // the name leads to an inner link, which leads to the pty
        void (*after)(const std::string &outer, const std::string &inner, const std::string &slave);
        bool followed;
    } cases[] = {
        {"the link touched", false,
         [](const std::string &outer, const std::string &, const std::string &) {
             EXPECT_EQ(lutimes(outer.c_str(), NULL), 0);
         },
         false},
        {"the link moved away and back", false,
         [](const std::string &outer, const std::string &, const std::string &) {
             EXPECT_EQ(rename(outer.c_str(), (outer + ".away").c_str()), 0);
             EXPECT_EQ(rename((outer + ".away").c_str(), outer.c_str()), 0);
         },
         false},
        {"the inner link touched", true,
         [](const std::string &, const std::string &inner, const std::string &) {
             EXPECT_EQ(lutimes(inner.c_str(), NULL), 0);
         },
         false},
        {"the inner link made anew", true,
         [](const std::string &, const std::string &inner, const std::string &slave) {
             std::string tmp = inner + ".new";
             EXPECT_EQ(symlink(slave.c_str(), tmp.c_str()), 0);
             EXPECT_EQ(rename(tmp.c_str(), inner.c_str()), 0);
         },
         true},
    };
    const std::string none = "Error leyendo Bytes 0 \n";
    const std::string inner = dir / "inner";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto a = std::make_unique<kt::Pty>();
        const std::string slave = a->slave;
        unlink(inner.c_str());
        if (c.chained) {
            ASSERT_EQ(symlink(slave.c_str(), inner.c_str()), 0);
            link.To(inner);
        } else {
            link.To(slave);
        }
        EXPECT_EQ(Open(link.path), "");
        ASSERT_NE(hSerial, PUERTO_INVALIDO);
        a.reset();
        EXPECT_EQ(Cycle(100), none) << "the hang-up";
        std::unique_ptr<kt::Pty> other = kt::PtyNumbered(slave, 10);
        ASSERT_NE(other, nullptr) << "the number of " << slave << " never came back";
        Cook(*other);
        c.after(link.path, inner, other->slave);
        std::string said = Cycle(1000);
        said += Cycle(1000);
        if (c.followed) {
            EXPECT_EQ(said, "Port " + link.path + " is back\n") << "a link made anew is followed";
            EXPECT_NE(hSerial, PUERTO_INVALIDO);
        } else {
            EXPECT_EQ(said, "Port " + link.path +
                                " hung up and its link still names the same pseudo-terminal, "
                                "which the next terminal made may get; it is opened again once "
                                "the link is made anew\n" +
                                none + none);
            EXPECT_EQ(hSerial, PUERTO_INVALIDO) << "took the pty that got the number";
            EXPECT_TRUE(Cooked(*other)) << "its modes were changed";
        }
        ReiniciaSerie();
        MODEMDEVICE = link.path.c_str();
    }
}

// A terminal another process holds open is that process's: refused naming
// it, its modes left alone, and tried again each second until it lets go.
// The pty's maker, which holds the master (this test), is no such holder.
TEST_F(Reopen, ATerminalAnotherProcessHoldsIsRefusedNamingIt) {
    struct Case {
        const char *what;
        const char *named; // the holder's name, set with prctl; this test's own when null
        bool session;      // the holder leads a session from it, as a shell does
        std::string shown, hint;
    } cases[] = {
        {"a shell's terminal", nullptr, true, "serial_test", ""},
        {"gpsd's receiver", "gpsd", false, "gpsd", "; read it through gpsd://localhost"},
        {"a holder named with control bytes", "\x1b[2J\x07x", false, "?[2J?x", ""},
    };
    const std::string none = "Error leyendo Bytes 0 \n";
    for (const Case &c : cases) {
        for (bool linked : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (linked ? ", through a link" : ", by its number"));
            kt::Pty tty;
            Cook(tty);
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            fflush(stdout);
            pid_t holder = fork();
            if (holder == 0) {
                close(tty.master);
                if (c.session && (setsid() < 0 || ioctl(tty.slave_fd, TIOCSCTTY, 0) != 0)) _exit(1);
                if (c.named != nullptr) prctl(PR_SET_NAME, c.named);
                ssize_t w = write(ready[1], "x", 1);
                (void)w;
                pause();
                _exit(0);
            }
            close(ready[1]);
            char x;
            ASSERT_EQ(read(ready[0], &x, 1), 1) << "the holder did not start";
            close(ready[0]);
            if (linked) link.To(tty.slave);
            const std::string name = linked ? link.path : tty.slave;
            EXPECT_EQ(Open(name), "Cannot open port " + name + ": it is in use by " + c.shown +
                                      " (process " + std::to_string(holder) + c.hint + ")\n");
            EXPECT_EQ(hSerial, PUERTO_INVALIDO);
            EXPECT_EQ(std::string(motivoBahia), "in use by " + c.shown);
            EXPECT_EQ(Cycle(1000) + Cycle(1000), none + none) << "tried again, said once";
            EXPECT_EQ(hSerial, PUERTO_INVALIDO);
            EXPECT_TRUE(Cooked(tty)) << "the terminal's modes were changed";
            kill(holder, SIGKILL);
            waitpid(holder, NULL, 0);
            EXPECT_EQ(Cycle(1000), "Port " + name + " is back\n") << "let go, it is taken";
            EXPECT_NE(hSerial, PUERTO_INVALIDO);
            CierraSerie();
            EXPECT_TRUE(Cooked(tty)) << "its modes were not put back";
        }
    }
}

// This program's own terminal, however named, is the shell's that started
// it: never taken, not even to be read.
TEST_F(Reopen, ItsOwnControllingTerminalIsRefused) {
    kt::Pty tty;
    Cook(tty);
    link.To(tty.slave);
    const std::vector<std::string> names = {"/dev/tty", tty.slave, link.path};
    pid_t child = 0;
    std::string said = InChild(
        [&] {
            if (setsid() < 0 || ioctl(tty.slave_fd, TIOCSCTTY, 0) != 0) {
                printf("no terminal\n");
                return;
            }
            for (const std::string &name : names) {
                printf("%s", Open(name).c_str());
                printf("[%s]\n", hSerial != PUERTO_INVALIDO ? "open"
                                 : PuertoReintentable()     ? "retried"
                                                            : "not retried");
                ReiniciaSerie();
            }
        },
        &child);
    std::string expected;
    for (const std::string &name : names) {
        bool linked = name == link.path;
        expected += "Cannot open port " + name +
                    ": it is a terminal, not a receiver (the controlling terminal of serial_test, "
                    "process " +
                    std::to_string(child) + "; " +
                    (linked ? "tried again once the link is made anew" : "not retried") + ")\n[" +
                    (linked ? "retried" : "not retried") + "]\n";
    }
    EXPECT_EQ(said, expected);
    EXPECT_TRUE(Cooked(tty)) << "the terminal's modes were changed";
}

// A shell's terminal in a devpts mounted elsewhere, in another mount
// namespace: whatever its number, the shell holding it is found.
TEST_F(Reopen, AShellsTerminalInAnotherNamespaceIsRefusedNamingIt) {
    if (geteuid() != 0) GTEST_SKIP() << "a devpts of its own needs root";
    const std::string pts = dir / "pts";
    ASSERT_EQ(mkdir(pts.c_str(), 0755), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(stdout);
    pid_t owner = fork();
    if (owner == 0) {
        // The terminal's master end, as a terminal window holds it.
        close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
            mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0)
            _exit(2);
        int master = open((pts + "/ptmx").c_str(), O_RDWR | O_NOCTTY);
        int unlock = 0;
        unsigned number = 0;
        if (master < 0 || ioctl(master, TIOCSPTLCK, &unlock) != 0 ||
            ioctl(master, TIOCGPTN, &number) != 0)
            _exit(3);
        pid_t shell = fork();
        if (shell == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(master);
            std::string path = pts + "/" + std::to_string(number);
            int tty = open(path.c_str(), O_RDWR | O_NOCTTY);
            if (tty < 0 || setsid() < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(4);
            pid_t me = getpid();
            ssize_t w = write(ready[1], &me, sizeof me) + write(ready[1], &number, sizeof number);
            (void)w;
            pause();
            _exit(0);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t shell = 0;
    unsigned number = 0;
    bool took = read(ready[0], &shell, sizeof shell) == (ssize_t)sizeof shell &&
                read(ready[0], &number, sizeof number) == (ssize_t)sizeof number;
    close(ready[0]);
    if (!took) {
        int status = 0;
        waitpid(owner, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
            GTEST_SKIP() << "no devpts of its own could be mounted here";
        FAIL() << "the shell took no terminal (status " << status << ")";
    }
    const std::string name =
        "/proc/" + std::to_string(shell) + "/root" + pts + "/" + std::to_string(number);
    EXPECT_EQ(Open(name), "Cannot open port " + name + ": it is in use by serial_test (process " +
                              std::to_string(shell) + ")\n");
    EXPECT_EQ(hSerial, PUERTO_INVALIDO);
    CierraSerie();
    kill(shell, SIGKILL);
    kill(owner, SIGKILL);
    waitpid(owner, NULL, 0);
}

// A container, or another test run, numbers the terminals of its own devpts
// from 0 as well: a shell's terminal there with our receiver's number is
// another terminal, and no reason to refuse ours.
TEST_F(Reopen, AShellsTerminalInAnotherDevptsWithTheSameNumberIsNoReason) {
    if (geteuid() != 0) GTEST_SKIP() << "a devpts of its own needs root";
    kt::Pty receiver;
    const int number = atoi(receiver.slave.c_str() + receiver.slave.rfind('/') + 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t shell = fork();
    if (shell == 0) {
        close(ready[0]);
        // The mount that holds /dev/pts private, whether or not / is a
        // mount point (a chroot's is not).
        if (unshare(CLONE_NEWNS) != 0 ||
            (mount(NULL, "/dev/pts", NULL, MS_REC | MS_PRIVATE, NULL) != 0 &&
             mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) ||
            mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0)
            _exit(2);
        // Terminals from 0 on, until one has the receiver's number.
        int master = -1;
        unsigned got = 0;
        for (int i = 0; i <= number; i++) {
            master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
            if (master < 0 || ioctl(master, TIOCGPTN, &got) != 0) _exit(3);
            if ((int)got == number) break;
        }
        int unlock = 0;
        if ((int)got != number || ioctl(master, TIOCSPTLCK, &unlock) != 0) _exit(3);
        std::string path = "/dev/pts/" + std::to_string(number);
        int tty = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (tty < 0 || setsid() < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(4);
        ssize_t w = write(ready[1], "x", 1);
        (void)w;
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    bool took = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!took) {
        int status = 0;
        waitpid(shell, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
            GTEST_SKIP() << "no devpts of its own could be mounted here";
        FAIL() << "the shell took no terminal numbered " << number << " (status " << status << ")";
    }
    EXPECT_EQ(Open(receiver.slave), "") << receiver.slave;
    EXPECT_NE(hSerial, PUERTO_INVALIDO) << "refused for another devpts' shell";
    CierraSerie();
    // An ordinary user cannot look at that shell, another user's, at all.
    ASSERT_EQ(chmod(receiver.slave.c_str(), 0666), 0);
    EXPECT_EQ(OpenAsNobody(receiver.slave), "[open]\n") << "refused as an ordinary user";
    kill(shell, SIGKILL);
    waitpid(shell, NULL, 0);
}

TEST(NoPort, ReadsFailWithTheMessageAndPurgeIsHarmless) {
    hSerial = PUERTO_INVALIDO;
    kt::Console console;
    unsigned char b;
    EXPECT_EQ(ReadSerie(hSerial, &b, 1), -1);
    PurgaSerie();
    WriteSerie(hSerial, &b, 1);
    CierraSerie();
    EXPECT_EQ(console.Text(), "Error leyendo Bytes 0 \nError mandado Bytes 0   \n");
}

// ---- the line assembler ----

class Assembler : public Port {
  protected:
    void SetUp() override {
        Open(pty.slave);
        ASSERT_NE(hSerial, PUERTO_INVALIDO);
        entregaLinea = Record;
        ContadorI = 0;
        descartando = false;
        handed.clear();
    }
    void TearDown() override { ReiniciaSerie(); }
};

TEST_F(Assembler, HandsOnEachLineAsTheDriverDeliversIt) {
    const std::string gga =
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59";
    const std::string longline(150, 'x');
    struct Case {
        const char *what;
        std::vector<std::string> cycles; // bytes arriving before each drain
        std::vector<std::string> lines;  // what fix processing receives, in order
    } cases[] = {
        {"CR LF cut off", {gga + "\r\n"}, {gga}},
        {"a bare LF keeps the last character", {gga + "\n"}, {gga}},
        {"CR CR LF leaves no CR", {"ABC\r\r\n"}, {"ABC"}},
        {"a CR inside the line stays", {"A\rB\r\n"}, {"A\rB"}},
        {"LF CR endings", {"\r" + gga + "\n\r" + gga + "\n\r", "\rONE\n\r"}, {gga, gga, "ONE"}},
        {"a lone LF", {"\n"}, {""}},
        {"CR LF alone", {"\r\n"}, {""}},
        {"two in one burst", {"ONE\r\nTWO\r\n"}, {"ONE", "TWO"}},
        {"spread over cycles", {"$GPGGA,1235", "19.000,4807\r", "\n"}, {"$GPGGA,123519.000,4807"}},
        {"a line holding a zero byte is dropped whole",
         {std::string("AB\0CD\r\n", 7) + std::string("\0\r\n", 3) + "NEXT\r\n"},
         {"NEXT"}},
        {"an over-long line is dropped whole", {longline + "\r\n" + "GOOD\r\n"}, {"GOOD"}},
        {"an over-long line over cycles", {longline, longline, "tail\r\nNEXT\r\n"}, {"NEXT"}},
        {"the longest line that fits", {std::string(98, 'y') + "\r\n"}, {std::string(98, 'y')}},
        {"the longest bare-LF line", {std::string(100, 'y') + "\n"}, {std::string(100, 'y')}},
        {"one byte too many", {std::string(100, 'y') + "z\r\nOK\r\n"}, {"OK"}},
        {"noise before a sentence is dropped at its $", {"\x9c\xe3junk" + gga + "\r\n"}, {gga}},
        {"an AIS sentence starts at its !",
         {"\xfe!AIVDM,1,1,,A,13u?etPv2;0n:dDPwUM1U1Cb069D,0*24\r\n"},
         {"!AIVDM,1,1,,A,13u?etPv2;0n:dDPwUM1U1Cb069D,0*24"}},
        {"zero bytes before the $ go with the noise",
         {std::string("\0\x29\0", 3) + gga + "\r\n"},
         {gga}},
        {"a zero byte inside the sentence still drops it",
         {gga.substr(0, 20) + std::string(1, '\0') + gga.substr(20) + "\r\nNEXT\r\n"},
         {"NEXT"}},
        {"a $ cuts the sentence before it short", {"$GPGGA,1235" + gga + "\r\n"}, {gga}},
        {"a sentence behind an over-long run of noise", {longline + gga + "\r\n"}, {gga}},
        {"a sentence behind noise over cycles", {longline, longline, gga + "\r\n"}, {gga}},
        {"a sentence over-long from its $",
         {"noise" + std::string("$") + longline + "\r\nOK\r\n"},
         {"OK"}},
    };
    for (const Case &c : cases) {
        handed.clear();
        for (const std::string &bytes : c.cycles) {
            pty.Write(bytes);
            DrenaSerie();
        }
        EXPECT_EQ(handed, c.lines) << c.what;
        EXPECT_EQ(ContadorI, 0) << c.what << ": nothing left over";
    }
}

// A receiver set to a binary protocol and NMEA both sends its frames right
// before its sentences, on the same line as far as line feeds go. Each
// epoch: a frame, GGA, another frame, RMC, as one write.
TEST_F(Assembler, SentencesBehindBinaryFramesReachFixProcessing) {
    const std::string gga =
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59";
    const std::string rmc =
        kt::WithSum("$GPRMC,123519.000,A,4807.0380,N,01131.0000,E,0.0,0.0,241226,,,A");
    // Measured Navigation Data (41 bytes, its length field 0x00 0x29) and
    // NAV-PVT (92 bytes), mostly zeros as on a receiver without a fix.
    std::string sirf_payload(41, '\0');
    sirf_payload[0] = 0x02;
    std::string pvt(92, '\0');
    pvt[0] = 0x18;
    pvt[20] = 0x03;
    // Bytes that read as a line feed, '$' and '!' inside the payload.
    std::string awkward = pvt;
    awkward[8] = '\n';
    awkward[30] = '$';
    awkward[31] = '!';
    struct Case {
        const char *what;
        std::string frame;
    } cases[] = {
        {"SiRF binary", kt::SirfFrame(sirf_payload)},
        {"UBX", kt::UbxFrame(0x01, 0x07, pvt)},
        {"UBX with LF, $ and ! in its payload", kt::UbxFrame(0x01, 0x07, awkward)},
        {"a short UBX acknowledgement", kt::UbxFrame(0x05, 0x01, "\x06\x01")},
    };
    for (const Case &c : cases) {
        handed.clear();
        for (int epoch = 0; epoch < 30; epoch++) {
            pty.Write(c.frame + gga + "\r\n" + c.frame + rmc + "\r\n");
            DrenaSerie();
        }
        EXPECT_EQ(std::count(handed.begin(), handed.end(), gga), 30) << c.what;
        EXPECT_EQ(std::count(handed.begin(), handed.end(), rmc), 30) << c.what;
        for (const std::string &line : handed)
            EXPECT_TRUE(line == gga || line == rmc || line.find('$') == std::string::npos)
                << c.what << ": a sentence handed on with something before it: " << line;
    }
}

TEST_F(Assembler, ADrainOfAStreamWithoutPauseGivesUpInTime) {
    const std::string line =
        "$GPGSV,3,1,12,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n";
    // The writer gives up after its bound, so a drain without one ends then
    // and fails below instead of hanging the test.
    kt::Writer writer(
        pty, [&] { return line; }, 0, 5);
    while (writer.Written() < 4096 && !writer.RanOut())
        usleep(1000);
    double t0 = kt::Now();
    DrenaSerie();
    double took = kt::Now() - t0;
    bool streaming = !writer.RanOut();
    writer.Stop();
    EXPECT_TRUE(streaming) << "the writer ran out before the drain gave up";
    EXPECT_LT(took, 1.0) << "the drain must hand the cycle back to the events";
    EXPECT_FALSE(handed.empty());
}

TEST_F(Assembler, ADrainOutOfTimeFinishesTheLineItsLastReadTook) {
    // Half a line every 5 ms: the drain never meets a silence and ends by
    // its time limit, its last read mostly ending inside a line.
    const std::string line = "L000000000000000000\r\n";
    for (int round = 0; round < 3; round++) {
        PurgaSerie();
        ContadorI = 0;
        handed.clear();
        bool mitad = false;
        kt::Writer writer(
            pty,
            [&] {
                mitad = !mitad;
                return mitad ? line.substr(0, 10) : line.substr(10);
            },
            0.005, 5);
        usleep(30000);
        DrenaSerie();
        writer.Stop();
        ASSERT_FALSE(writer.RanOut());
        int driver = 0;
        ASSERT_EQ(ioctl(hSerial, FIONREAD, &driver), 0);
        // What was written and neither assembled nor left in the driver was
        // read ahead and is still held: only whole lines may stay behind.
        long held = writer.Written() - (long)handed.size() * (long)line.size() - ContadorI - driver;
        EXPECT_TRUE(ContadorI == 0 || held == 0)
            << "round " << round << ": " << ContadorI << " bytes of a line assembled, " << held
            << " more read and held back";
        EXPECT_TRUE(drenajeCortado) << "round " << round;
    }
}

} // namespace
