/*
 * Gives the tests disposable folders, pseudo-terminals, child processes and receiver frames. The
 * classes own what they open and release it in their destructors, with -1 marking a descriptor or
 * pid that is not held. A test can make a TempDir, fill it with CopyAssets(), start a Program
 * there on a Pty's slave name, feed it through Pty::Write() or a Writer, and read Output(). Time
 * limits are measured with Now(), so a change of the wall clock does not stretch or cut them.
 */
#include "kit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kt {

TempDir::TempDir() {
    char tmpl[] = "/tmp/kestrel-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, hence a writable array and not a literal.
    path = mkdtemp(tmpl);
}

TempDir::~TempDir() {
    // A test may have taken permissions away from a folder; rm could not empty it, so the owner's
    // rights come back first.
    std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

void CopyAssets(const std::string &dir) {
    for (const char *name : {"navpix1.png", "navpix2.jpg", "seta.ttf"})
        WriteFile(dir + "/" + name, ReadFile(std::string(KESTREL_RUN_DIR) + "/" + name));
}

// A file that cannot be opened reads as an empty string, the same as an empty one. Xvfb::End()
// counts on that for a lock file that is already gone.
std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Output goes through files rather than pipes, so the child can write any amount while this
// process just waits. In the child, 126 means a file could not be opened and 127 that the command
// could not be run.
Caught RunCaught(const std::vector<std::string> &args, const std::string &in_path,
                 const std::string &out_path, const std::string &err_path) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The status stays -1 when the fork fails or a signal ends the command.
    Caught r{-1, "", ""};
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
    return r;
}

std::string Shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == NULL) return out;
    char buf[256];
    // Reads to the end before pclose() waits for the shell. A line longer than the buffer arrives
    // in pieces of 255 characters, which are joined again.
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

bool FillDisk(const std::string &path) {
    int filler = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (filler < 0) return false;
    char block[512] = {};
    // A short write still counts as progress. Once blocks are refused, single bytes take up what
    // room is left. The file stays, as removing it would free the disk again.
    while (write(filler, block, sizeof block) > 0) {
    }
    while (write(filler, block, 1) > 0) {
    }
    close(filler);
    return true;
}

bool OnPath(const char *tool) {
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string d;
    // An unset PATH gives no folders and so false; empty entries are skipped.
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access((d + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

void UseDummySdl() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

Pty::Pty() {
    char name[256];
    // On failure the slave name stays empty and both descriptors -1, which PtyNumbered() checks
    // and the destructor accepts.
    if (openpty(&master, &slave_fd, name, NULL, NULL) != 0) return;
    slave = name;
    // A program started later must not inherit the master: a copy held
    // there would keep the pair from hanging up when a test closes it.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
    // A receiver's side that never blocks: a write into a full pty (its
    // reader gone or stopped) waits with a bound instead of for good.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // No echo back into the master, which the tests never read.
    struct termios t;
    tcgetattr(slave_fd, &t);
    // Raw mode also turns off line editing, signal characters and newline translation, so binary
    // frames pass unchanged.
    cfmakeraw(&t);
    tcsetattr(slave_fd, TCSANOW, &t);
}

Pty::~Pty() {
    CloseMaster();
    if (slave_fd >= 0) close(slave_fd);
}

// For "/dev/pts/5" with 3 and 4 free as well, the first two rounds get 3 and 4 and keep them in
// the list, and the third gets 5 and returns it. The list then goes out of scope and frees 3 and
// 4. A name outside /dev/pts/ or a failed openpty gives null at once.
std::unique_ptr<Pty> PtyNumbered(const std::string &slave, double seconds) {
    const size_t prefix = strlen("/dev/pts/");
    if (slave.compare(0, prefix, "/dev/pts/") != 0) return nullptr;
    int want = atoi(slave.c_str() + prefix);
    std::vector<std::unique_ptr<Pty>> lower;
    double end = Now() + seconds;
    while (Now() < end) {
        std::unique_ptr<Pty> p(new Pty);
        if (p->slave.empty()) return nullptr;
        if (p->slave == slave) return p;
        // A higher number means the wanted one is taken: this pair closes at the end of the round,
        // and the next round tries again.
        if (atoi(p->slave.c_str() + prefix) < want)
            lower.push_back(std::move(p));
        else
            usleep(20000); // another program has the number for now
    }
    return nullptr;
}

bool OwnPtys() {
    const char *own = getenv("KESTREL_OWN_PTYS");
    return own && strcmp(own, "1") == 0;
}

void Pty::Write(const std::string &bytes) const {
    size_t done = 0;
    double end = Now() + PTY_WRITE_BOUND_S;
    while (done < bytes.size() && Now() < end) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p = {master, POLLOUT, 0};
            poll(&p, 1, 20);
        } else {
            break;
        }
    }
}

void Pty::CloseMaster() {
    if (master >= 0) close(master);
    // Makes a second call, such as the destructor's, do nothing.
    master = -1;
}

// The thread holds a copy of the descriptor number, not of the Pty, so stop the Writer before the
// master closes: the number could then belong to another file. It also uses the flags from its
// first moment, which is why thread_ is declared after them in the class.
Writer::Writer(const Pty &pty, std::function<std::string()> next, double period, double bound)
    : thread_([this, fd = pty.master, next, period, bound] {
          double end = Now() + bound;
          // Asked before each piece, each write and each nap. Stop is tested first, so ran_out_ is
          // set only when the bound passes without a Stop().
          auto go = [&] {
              if (stop_) return false;
              if (Now() < end) return true;
              ran_out_ = true;
              return false;
          };
          while (go()) {
              std::string s = next();
              size_t done = 0;
              while (go() && done < s.size()) {
                  struct pollfd p = {fd, POLLOUT, 0};
                  // The short poll lets a Stop() be noticed while the pty is full.
                  if (poll(&p, 1, 20) <= 0) continue;
                  ssize_t n = write(fd, s.data() + done, s.size() - done);
                  if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                  if (n < 0) return;
                  done += (size_t)n;
                  written_ += n;
              }
              // Counted from the end of the piece, so the period is a gap and not a rate: a piece
              // that takes 0.3 s with a period of 1 starts the next one 1.3 s after its own start.
              double next_at = Now() + period;
              while (go() && Now() < next_at)
                  usleep(10000);
          }
      }) {}

Writer::~Writer() {
    Stop();
}

void Writer::Stop() {
    stop_ = true;
    // After the join no more bytes are written, so Written() is final. A second call finds the
    // thread no longer joinable and returns.
    if (thread_.joinable()) thread_.join();
}

Program::Program(const std::string &dir, const std::vector<std::string> &args,
                 const std::vector<std::string> &env, const std::vector<std::string> &wrapper,
                 const std::function<void()> &child)
    : Program(KESTREL_BIN, dir, args, env, wrapper, child) {}

// Lets a test pass a child hook without spelling out an empty wrapper.
Program::Program(const std::string &dir, const std::vector<std::string> &args,
                 const std::vector<std::string> &env, const std::function<void()> &child)
    : Program(KESTREL_BIN, dir, args, env, {}, child) {}

Program::Program(const char *bin, const std::string &dir, const std::vector<std::string> &args,
                 const std::vector<std::string> &env, const std::vector<std::string> &wrapper,
                 const std::function<void()> &child) {
    out_path = dir + "/console.txt";
    // Built before the fork: a writer thread may hold the allocator's lock
    // at that moment, and the child would wait on it for good.
    std::vector<char *> argv;
    for (const std::string &w : wrapper)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(const_cast<char *>(bin));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The child's environment: this one's, SDL on its dummy drivers, then
    // the test's own variables, each later one replacing a name before it
    // (or, without '=', removing it).
    std::vector<std::string> vars;
    auto put = [&vars](const std::string &var) {
        bool unset = var.find('=') == std::string::npos;
        // The name keeps its '=', so that "TZ=" matches "TZ=UTC" but not "TZDIR=/x".
        std::string name = unset ? var + "=" : var.substr(0, var.find('=') + 1);
        for (size_t i = 0; i < vars.size(); i++)
            if (vars[i].compare(0, name.size(), name) == 0) {
                if (unset)
                    vars.erase(vars.begin() + i);
                else
                    vars[i] = var;
                return;
            }
        if (!unset) vars.push_back(var);
    };
    for (char **e = environ; *e != NULL; e++)
        put(*e);
    put("SDL_VIDEODRIVER=dummy");
    put("SDL_AUDIODRIVER=dummy");
    for (const std::string &e : env)
        put(e);
    // Taken only once vars is complete: these pointers lead into its strings, and a later put()
    // could move or erase them.
    std::vector<char *> envp;
    for (std::string &v : vars)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        // out_path is opened after this change of folder, so dir has to be an absolute path.
        if (chdir(dir.c_str()) != 0) _exit(126);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // An ignored signal stays ignored across exec, so a test runner that ignores one would
        // otherwise pass that on to the program.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL); // as a shell leaves it
        if (child) child();
        // execve does not search PATH: the first word, wrapper or binary, must be a path.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

Program::~Program() {
    // Only a child not yet reaped is killed, since a reaped pid may belong to another process. The
    // test for pid > 0 matters too: kill() with -1 would signal every process it may reach.
    if (pid > 0 && status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

bool Program::Wait(double seconds) {
    // A child can be reaped once only, so later calls answer from the stored status.
    if (status != -1) return true;
    double end = Now() + seconds;
    while (Now() < end) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = st;
            return true;
        }
        usleep(10000);
    }
    return false;
}

void Program::Signal(int sig) const {
    kill(pid, sig);
}

int Program::ExitCode() const {
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

std::string Program::Output() const {
    return ReadFile(out_path);
}

// Reads the whole file anew each time, so text written in several pieces is found, and so is text
// printed before the call. It does not watch for the program's end.
bool Program::WaitForOutput(const std::string &text, double seconds) const {
    double end = Now() + seconds;
    while (Now() < end) {
        if (Output().find(text) != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

Xvfb::Xvfb(bool shared_memory) {
    // The server picks a free display number itself and writes it to the
    // pipe once it takes connections: no race with other servers for one.
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        // -noreset: it would reset whenever its last client left, and a
        // program started in that moment could not open the display.
        const char *args[] = {"Xvfb",     "-displayfd",  fd.c_str(),  "-screen",
                              "0",        "1024x768x24", "-nolisten", "tcp",
                              "-noreset", "-extension",  "MIT-SHM",   nullptr};
        // Entry 9 is "-extension"; a null there ends the list early and leaves MIT-SHM on.
        if (shared_memory) args[9] = nullptr;
        execvp("Xvfb", (char *const *)args);
        _exit(127);
    }
    // With this copy open, read() would never report the end of the pipe when the server dies.
    close(fds[1]);
    std::string number;
    double end = Now() + XVFB_ARRANQUE_S;
    // The number may arrive in parts, "1" and then "2\n"; the newline shows it is whole, giving
    // ":12".
    while (child > 0 && Now() < end && number.find('\n') == std::string::npos) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break; // the server ended: Xvfb missing, or it failed
        number.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (child > 0 && number.find('\n') != std::string::npos) {
        pid = child;
        display = ":" + number.substr(0, number.find('\n'));
    } else if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

Xvfb::~Xvfb() {
    End(SIGTERM);
}

void Xvfb::End(int sig) {
    if (pid < 0) return;
    kill(pid, sig);
    kill(pid, SIGCONT);
    // Waits before looking at the lock, so that the server has finished its own tidying.
    waitpid(pid, nullptr, 0);
    // A server that ended in order removed its lock and socket itself, and
    // another may have taken the display since: only a lock that still
    // names this server is left over from it, and its socket with it.
    std::string n = display.substr(1);
    std::string lock = "/tmp/.X" + n + "-lock";
    // atol skips the blanks before the number in the lock; a missing lock gives 0, which is no
    // server's pid.
    if (atol(ReadFile(lock).c_str()) == (long)pid) {
        unlink(("/tmp/.X11-unix/X" + n).c_str());
        unlink(lock.c_str());
    }
    pid = -1;
}

Console::Console() {
    // Text already buffered belongs to the old output and must leave before descriptor 1 changes.
    fflush(stdout);
    saved_ = dup(1);
    int fd = open((dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
}

Console::~Console() {
    Text();
}

std::string Console::Text() {
    if (saved_ >= 0) {
        // Flushed while descriptor 1 is still the file, or the last text would go to the restored
        // output. Later calls skip this block and read the file again.
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    return ReadFile(dir_ / "stdout.txt");
}

double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

bool WaitUntil(const std::function<bool()> &cond, double seconds) {
    double end = Now() + seconds;
    while (Now() < end) {
        if (cond()) return true;
        usleep(20000);
    }
    // One last look, for a condition that came true during the final sleep; with 0 seconds it is
    // the only one.
    return cond();
}

int Count(const std::string &text, const std::string &needle) {
    int n = 0;
    // Moves on by one place, not by the needle's length: "aa" stands twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::vector<std::string> Captures() {
    std::vector<std::string> names;
    DIR *d = opendir(KESTREL_NMEA_DIR);
    if (d == NULL) return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) names.push_back(n);
    }
    closedir(d);
    // readdir gives names in no set order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string WithSum(const std::string &body) {
    unsigned char sum = 0;
    // Starts after the leading '$' or '!', which the sum leaves out. For "$AB", 0x41 ^ 0x42 is
    // 0x03, so the result is "$AB*03".
    for (size_t i = 1; i < body.size(); i++)
        sum ^= (unsigned char)body[i];
    char tail[4];
    snprintf(tail, sizeof tail, "*%02X", sum);
    return body + tail;
}

std::string UbxFrame(unsigned char cls, unsigned char id, const std::string &payload) {
    std::string f = "\xb5\x62";
    f += (char)cls;
    f += (char)id;
    // Low byte first: 300 bytes are 0x012C, sent as 2C 01. The field holds up to 65535.
    f += (char)(payload.size() & 0xff);
    f += (char)(payload.size() >> 8 & 0xff);
    f += payload;
    unsigned char a = 0, b = 0;
    // Skips the two sync bytes. Class 1, id 2 and no payload sum over 01 02 00 00: a runs 1, 3, 3,
    // 3 and b runs 1, 4, 7, 10, so the frame ends in 03 0A.
    for (size_t i = 2; i < f.size(); i++) {
        a = (unsigned char)(a + (unsigned char)f[i]);
        b = (unsigned char)(b + a);
    }
    f += (char)a;
    f += (char)b;
    return f;
}

std::string SirfFrame(const std::string &payload) {
    std::string f = "\xa0\xa2";
    // High byte first, in 15 bits, so a payload may have up to 32767 bytes.
    f += (char)(payload.size() >> 8 & 0x7f);
    f += (char)(payload.size() & 0xff);
    f += payload;
    unsigned sum = 0;
    for (char c : payload)
        sum = (sum + (unsigned char)c) & 0x7fff;
    f += (char)(sum >> 8);
    f += (char)(sum & 0xff);
    f += "\xb0\xb3";
    return f;
}

} // namespace kt
