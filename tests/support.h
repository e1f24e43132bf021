// What the tests share: temporary folders laid out like a run folder, real
// pseudo-terminals, and the program run as a subprocess.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kt {

// A fresh folder under /tmp, removed with its contents when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Copies navpix1.png, navpix2.jpg and seta.ttf from the build's run folder.
void CopyAssets(const std::string &dir);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &text);

// SDL without a display or sound card: the dummy drivers.
void UseDummySdl();

// A pseudo-terminal pair whose slave stands in for a receiver's port.
struct Pty {
    int master = -1;
    int slave_fd = -1; // held so the pair never hangs up between the program's opens
    std::string slave;
    Pty();
    ~Pty();
    void Write(const std::string &bytes) const;
    void CloseMaster();
};

// The kestrel binary run as a subprocess in a folder, its standard output
// and error going to files in that folder; through `wrapper` (a command and
// its words, such as setpriv) when one is given.
struct Program {
    pid_t pid = -1;
    std::string out_path;
    int status = -1; // raw wait status, once reaped
    Program(const std::string &dir, const std::vector<std::string> &args,
            const std::vector<std::string> &env = {}, const std::vector<std::string> &wrapper = {});
    ~Program();
    // Waits up to the given seconds; true when it ended (status is set).
    bool Wait(double seconds);
    void Signal(int sig) const;
    int ExitCode() const; // exit status, or -1 when it did not exit normally
    std::string Output() const;
    // Waits until the output holds the text; true when it appeared in time.
    bool WaitForOutput(const std::string &text, double seconds) const;
};

// Standard output of this process, caught in a file until Text() or the end
// of the object.
class Console {
  public:
    Console();
    ~Console();
    std::string Text(); // what was printed; stdout goes back where it was

  private:
    TempDir dir_;
    int saved_ = -1;
};

// The panel brought up in process as start-up leaves it before its first
// repaint: in a fresh folder holding the assets, the widget tables filled,
// the display started (its log in that folder) and the assets loaded.
// Down() takes it all down again and returns to the old working folder.
class Panel {
  public:
    bool Up(); // false, with a test failure, when any step fails
    void Down();

  private:
    TempDir dir_;
    std::string old_cwd_;
};

double Now(); // monotonic seconds

} // namespace kt
