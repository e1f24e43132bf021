/*
 * Gives the tests throwaway folders, raw pseudo-terminals, the program as a child process, and the
 * panel started inside the test process. Files tie these together: Program and Console send
 * captured output to a file and read it back through ReadFile, and Panel works inside its own
 * TempDir. Destructors release descriptors, children and folders, but Panel has none of its own,
 * so a test that calls Up() has to call Down() too.
 */
#include "support.h"

#include "app.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "serial.h"

#include <fcntl.h>
#include <string.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kt {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kestrel-test-XXXXXX";
    path = mkdtemp(tmpl);
}

TempDir::~TempDir() {
    std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

void CopyAssets(const std::string &dir) {
    for (const char *name : {"navpix1.png", "navpix2.jpg", "seta.ttf"})
        WriteFile(dir + "/" + name, ReadFile(std::string(KESTREL_RUN_DIR) + "/" + name));
}

std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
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
    if (openpty(&master, &slave_fd, name, NULL, NULL) != 0) return;
    slave = name;
    // A program started later must not inherit the master: a copy held
    // there would keep the pair from hanging up when a test closes it.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
    // No echo back into the master, which the tests never read.
    struct termios t;
    tcgetattr(slave_fd, &t);
    // Raw mode also turns off line editing and newline translation, so bytes written to the master
    // reach the reader unchanged and without waiting for a line end.
    cfmakeraw(&t);
    tcsetattr(slave_fd, TCSANOW, &t);
}

Pty::~Pty() {
    CloseMaster();
    if (slave_fd >= 0) close(slave_fd);
}

void Pty::Write(const std::string &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
}

void Pty::CloseMaster() {
    if (master >= 0) close(master);
    master = -1;
}

Program::Program(const std::string &dir, const std::vector<std::string> &args,
                 const std::vector<std::string> &env) {
    out_path = dir + "/console.txt";
    pid = fork();
    if (pid == 0) {
        // _exit, not exit: the child is a copy of the test process, and exit would run its exit
        // handlers and flush its copied stdio buffers.
        if (chdir(dir.c_str()) != 0) _exit(126);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // putenv keeps the pointer it is given, so each string is duplicated. Coming after the SDL
        // settings, the caller's variables can override them.
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        std::vector<char *> argv;
        argv.push_back(strdup(KESTREL_BIN));
        for (const std::string &a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execv(KESTREL_BIN, argv.data());
        _exit(127);
    }
}

Program::~Program() {
    // A status of -1 means the child has not been reaped. Once it has, its pid may belong to
    // another process and must not be killed.
    if (pid > 0 && status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

bool Program::Wait(double seconds) {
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

void Program::Signal(int sig) const { kill(pid, sig); }

int Program::ExitCode() const {
    // A child that exits with 3 gives 3; one that is still running or was ended by a signal gives
    // -1.
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

std::string Program::Output() const { return ReadFile(out_path); }

bool Program::WaitForOutput(const std::string &text, double seconds) const {
    double end = Now() + seconds;
    while (Now() < end) {
        if (Output().find(text) != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

Console::Console() {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open((dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
}

Console::~Console() { Text(); }

std::string Console::Text() {
    if (saved_ >= 0) {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    return ReadFile(dir_ / "stdout.txt");
}

bool Panel::Up() {
    UseDummySdl();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == NULL) return false;
    old_cwd_ = cwd;
    CopyAssets(dir_.path);
    EXPECT_EQ(chdir(dir_.path.c_str()), 0);
    MODEMDEVICE = MODEMDEVICEdefault;
    hSerial = PUERTO_INVALIDO;
    Inibotones();
    IniLuces();
    Inientradas();
    Initextos();
    VARI[0] = '\0';
    EXPECT_EQ(init(), 1) << "display start-up";
    EXPECT_EQ(load_files(), 1) << "assets";
    // EXPECT_EQ records a failure but carries on, so these pointers decide the result and let the
    // caller stop before using a null one.
    return screen != NULL && font != NULL && fuenteChica != NULL && dots != NULL && background != NULL;
}

void Panel::Down() {
    // SDL hands out its own key array here, so this write clears an Escape that a test left
    // pressed.
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_GetKeyState(NULL)[SDLK_ESCAPE] = 0;
    TTF_CloseFont(font);
    font = NULL;
    TTF_CloseFont(fuenteChica);
    fuenteChica = NULL;
    TTF_Quit();
    if (SDL_WasInit(SDL_INIT_EVERYTHING)) clean_up();
    CierraSerie();
    CierraRegistro();
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
}

double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // 12 s and 500000000 ns give 12.5.
    return t.tv_sec + t.tv_nsec / 1e9;
}

} // namespace kt
