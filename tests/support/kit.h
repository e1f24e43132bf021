// What every test may share without linking the program: temporary folders
// laid out like a run folder, files, real pseudo-terminals, writer threads
// with a time bound, the console caught, and programs run as subprocesses.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

// Opens pseudo-terminals until one gets the number of `slave`, a pty that
// went away, as the next terminal made after it would; null when the number
// is not free again within the seconds. Lower numbers it meets are held
// meanwhile, so that each try gets the next one.
std::unique_ptr<Pty> PtyNumbered(const std::string &slave, double seconds);

// True when this test runs on a devpts of its own (own-ptys had one
// mounted), where no other program on the machine takes a number. On the
// machine's /dev/pts a freed number may go to any program's new terminal:
// a test that needs one back skips there, with NO_OWN_PTYS as its reason.
bool OwnPtys();
const char *const NO_OWN_PTYS = "needs a devpts of its own, where no other program takes a "
                                "terminal's number (ctest runs it through own-ptys, which "
                                "could not have one here)";

// How long a writer thread runs at most: a reader that never gives up then
// fails its test instead of hanging it until ctest's time-out.
const double WRITER_BOUND_S = 30;
const double XVFB_ARRANQUE_S = 10;   // longest an Xvfb may take to take connections
const double PTY_WRITE_BOUND_S = 10; // longest Pty::Write waits for a full pty to take its bytes

// Writes what `next` yields to the master from a thread of its own: a piece
// every `period` seconds, or as fast as the pty takes them when it is 0. It
// stops at Stop(), at the end of the object, or by itself `bound` seconds
// after it started, whichever comes first; a full pty never blocks it.
class Writer {
  public:
    Writer(const Pty &pty, std::function<std::string()> next, double period,
           double bound = WRITER_BOUND_S);
    ~Writer();
    void Stop();
    long Written() const { return written_; } // bytes the pty took so far
    bool RanOut() const { return ran_out_; }  // it stopped at its bound

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> ran_out_{false};
    std::atomic<long> written_{0};
    std::thread thread_;
};

// A program run as a subprocess in a folder, its standard output and error
// going to console.txt in that folder, SDL on its dummy drivers. An
// environment entry without '=' removes that variable; `wrapper`, a command
// and its words such as setpriv, runs the program when one is given; `child`
// runs in the child just before the program (to close or replace its
// standard descriptors).
struct Program {
    pid_t pid = -1;
    std::string out_path;
    int status = -1; // raw wait status, once reaped
    // The kestrel binary of this build.
    Program(const std::string &dir, const std::vector<std::string> &args,
            const std::vector<std::string> &env = {}, const std::vector<std::string> &wrapper = {},
            const std::function<void()> &child = {});
    Program(const std::string &dir, const std::vector<std::string> &args,
            const std::vector<std::string> &env, const std::function<void()> &child);
    // Any other binary, by its path (a plain text, so that a braced port
    // list is never taken for a folder).
    Program(const char *bin, const std::string &dir, const std::vector<std::string> &args,
            const std::vector<std::string> &env, const std::vector<std::string> &wrapper = {},
            const std::function<void()> &child = {});
    ~Program();
    // Waits up to the given seconds; true when it ended (status is set).
    bool Wait(double seconds);
    void Signal(int sig) const;
    int ExitCode() const; // exit status, or -1 when it did not exit normally
    std::string Output() const;
    // Waits until the output holds the text; true when it appeared in time.
    bool WaitForOutput(const std::string &text, double seconds) const;
};

// What a command run to its end left: its exit status (-1 when it did not
// exit normally) and its standard output and error.
struct Caught {
    int status;
    std::string out;
    std::string err;
};
// Runs args[0] (looked up in PATH) with the rest as arguments, standard input
// from in_path, output and error through the files out_path and err_path,
// which it leaves behind; waits for it to end.
Caught RunCaught(const std::vector<std::string> &args, const std::string &in_path,
                 const std::string &out_path, const std::string &err_path);

// An X server of the test's own (Xvfb) on a display number it finds free;
// ended with the object. Without shared memory (-extension MIT-SHM) it is
// as a remote display looks to a client: every pixel through the socket.
struct Xvfb {
    pid_t pid = -1;      // the server, or -1 when none could be started
    std::string display; // ":N"
    explicit Xvfb(bool shared_memory = true);
    ~Xvfb();
    // Ends the server with sig (SIGCONT follows, for a stopped one) and
    // removes its lock and socket, which a server killed outright leaves.
    void End(int sig);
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

double Now(); // monotonic seconds

// The receiver captures beside the checkout (*.log in KESTREL_NMEA_DIR), by
// name; none when the folder is absent.
std::vector<std::string> Captures();
// Polls cond every 20 ms until it holds or the seconds have passed; its last answer.
bool WaitUntil(const std::function<bool()> &cond, double seconds);
// What a shell command line prints on its standard output; empty when no
// shell could be started.
std::string Shell(const std::string &cmd);
// Writes zeros to the file at path until the disk holding it is full, the
// last pages to the byte; false when the file cannot be made.
bool FillDisk(const std::string &path);
// Whether an executable of that name stands in a folder of PATH.
bool OnPath(const char *tool);
// How often needle stands in text, overlapping places included.
int Count(const std::string &text, const std::string &needle);
// An NMEA sentence "$...", or "!...", with its checksum: body + "*HH".
std::string WithSum(const std::string &body);
// A receiver's binary frames, whole: UBX (0xB5 0x62, class, id, length
// little-endian, payload, the two Fletcher bytes over class to payload) and
// SiRF binary (0xA0 0xA2, length big-endian, payload, 15-bit sum big-endian,
// 0xB0 0xB3).
std::string UbxFrame(unsigned char cls, unsigned char id, const std::string &payload);
std::string SirfFrame(const std::string &payload);

} // namespace kt
