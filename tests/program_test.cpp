// The kestrel binary as a user runs it: in a folder holding the assets, on a
// pseudo-terminal standing in for the receiver, judged by its console, its
// exit status and gpsreg.txt.
#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using kt::Count;
using kt::WaitUntil;

const char kCoords[] = "48 07.0380'N 011 31.0000'E";
const std::regex kRecord(R"((\d\d):(\d\d):(\d\d)  48 07\.0380'N 011 31\.0000'E)");
const std::regex kHeader(
    R"(FECHA (Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4})");

// A GGA sentence in the common layout, its time `t` seconds after midnight.
std::string Gga(int t, const char *talker = "$GPGGA") {
    char s[128];
    t %= 86400;
    snprintf(s, sizeof s,
             "%s,%02d%02d%02d.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000", talker,
             t / 3600, t / 60 % 60, t % 60);
    return kt::WithSum(s) + "\r\n";
}

// Sentence `k` of a flood: its time of day k % 86400 and, in the latitude's
// minutes, how often that clock went round, so that no two sentences of a
// flood read alike however fast the program drains them.
std::string FloodGga(long k) {
    char s[128];
    long t = k % 86400;
    snprintf(s, sizeof s,
             "$GPGGA,%02ld%02ld%02ld.000,4807.%04ld,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000",
             t / 3600, t / 60 % 60, t % 60, k / 86400);
    return kt::WithSum(s) + "\r\n";
}

// The flood sentence a record came from, or -1 for a line that is none.
long FloodIndex(const std::string &record) {
    static const std::regex r(R"((\d\d):(\d\d):(\d\d)  48 07\.(\d{4})'N 011 31\.0000'E)");
    std::smatch m;
    if (!std::regex_match(record, m, r)) return -1;
    return std::stol(m[4]) * 86400 + std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 +
           std::stoi(m[3]);
}

int Seconds(const std::smatch &m) {
    return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// gpsreg.txt read back as runs: each header, blank line, FECHA line, blank
// line, and the lines after it up to the next header.
struct LogRun {
    std::string fecha; // the FECHA line
    std::vector<std::string> records;
};
struct Log {
    std::vector<LogRun> runs;
    std::vector<std::string> stray; // lines ahead of the first header
    bool complete_lines = true;     // the file ends with a line end
};

Log ReadLog(const std::string &path) {
    std::string text = kt::ReadFile(path);
    Log log;
    log.complete_lines = text.empty() || text.back() == '\n';
    std::vector<std::string> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].empty() && i + 2 < lines.size() && std::regex_match(lines[i + 1], kHeader) &&
            lines[i + 2].empty()) {
            log.runs.push_back({lines[i + 1], {}});
            i += 2;
        } else if (log.runs.empty()) {
            log.stray.push_back(lines[i]);
        } else {
            log.runs.back().records.push_back(lines[i]);
        }
    }
    return log;
}

// The header's date, as asctime lays out the UTC start, within a minute of now.
void ExpectFreshHeader(const LogRun &run) {
    struct tm tm = {};
    ASSERT_NE(strptime(run.fecha.c_str(), "FECHA %a %b %e %H:%M:%S %Y", &tm), nullptr) << run.fecha;
    double age = difftime(time(NULL), timegm(&tm));
    EXPECT_LE(std::abs(age), 60) << run.fecha;
}

// The times of a run's records; every line must be a well-formed record.
std::vector<int> RecordTimes(const LogRun &run) {
    std::vector<int> times;
    for (const std::string &r : run.records) {
        std::smatch m;
        if (std::regex_match(r, m, kRecord))
            times.push_back(Seconds(m));
        else
            ADD_FAILURE() << "not a record: \"" << r << "\"";
    }
    return times;
}

int LogRecords(const std::string &path) {
    Log log = ReadLog(path);
    return log.runs.empty() ? 0 : (int)log.runs.back().records.size();
}

// A folder laid out like a run folder, with the program started in it.
struct RunFolder {
    kt::TempDir dir;
    std::string log = dir / "gpsreg.txt";
    RunFolder() { kt::CopyAssets(dir.path); }
};

// Waits for the pre-loop line; once it is there the panel is up and the
// 1500 ms pause has begun.
::testing::AssertionResult Started(const kt::Program &p) {
    if (p.WaitForOutput("MODO WINDOWS\n", 10)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"MODO WINDOWS\" within 10 s; console:\n"
                                         << p.Output();
}

// Ends the program with a signal; its exit status, or -1 when it did not
// exit by itself within the bound.
int StopWith(kt::Program &p, int sig, double seconds = 5) {
    p.Signal(sig);
    if (!p.Wait(seconds)) return -1;
    return p.ExitCode();
}

using kt::Writer;

// A receiver sending one GGA sentence a second, times counting up from `first`.
struct Feeder : Writer {
    Feeder(const kt::Pty &pty, int first)
        : Writer(
              pty, [k = first]() mutable { return Gga(k++); }, 1.0) {}
};

// ---------------------------------------------------------------------------
// Console lines of start-up, for each way of naming the port.

const char kPty[] = "@pty"; // stands for the pseudo-terminal's slave path
const char kBin[] = "@bin"; // stands for argv[0]

struct ConsoleCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> lines; // the console's first lines, before "MODO WINDOWS"
    const char *device;             // the device the port maps to, none for the pty
};

// Names the case in test lists and failure messages.
void PrintTo(const ConsoleCase &c, std::ostream *os) {
    *os << c.name;
}

class ProgramConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ProgramConsole, PrintsTheNameAndPortThenRunsUntilSigterm) {
    const ConsoleCase &c = GetParam();
    RunFolder run;
    kt::Pty pty;
    auto fill = [&](std::string s) {
        for (auto [mark, text] :
             {std::pair<std::string, std::string>{kPty, pty.slave}, {kBin, KESTREL_BIN}})
            for (size_t at = s.find(mark); at != std::string::npos;
                 at = s.find(mark, at + text.size()))
                s.replace(at, mark.size(), text);
        return s;
    };
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(fill(a));
    std::string expected;
    for (const std::string &l : c.lines)
        expected += fill(l) + "\n";
    // Where the machine happens to have the device, it is not missing.
    if (c.device != nullptr && access(c.device, F_OK) != 0) expected += "PUERTO NO EXISTE !! \n";
    expected += "MODO WINDOWS\n";

    kt::Program p(run.dir.path, args);
    ASSERT_TRUE(Started(p));
    usleep(2200000); // through the pause and a few cycles of the loop
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
    std::string out = p.Output();
    ASSERT_EQ(out.substr(0, expected.size()), expected);
    // Past start-up, only a port that did not open speaks: one failed read a cycle.
    for (const std::string &l : Lines(out.substr(expected.size())))
        EXPECT_TRUE(c.device != nullptr && l == "Error leyendo Bytes 0 ")
            << "unexpected console line \"" << l << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    , ProgramConsole,
    ::testing::Values(
        ConsoleCase{"NoArgument", {}, {kBin, "Monitorizar GPS COM4"}, "/dev/ttyS3"},
        ConsoleCase{
            "PtyArgument", {kPty}, {kBin, kPty, std::string("Monitorizar GPS ") + kPty}, nullptr},
        ConsoleCase{
            "MissingComPort", {"COM7"}, {kBin, "COM7", "Monitorizar GPS COM7"}, "/dev/ttyS6"},
        ConsoleCase{"TwoArguments", {kPty, "COM7"}, {kBin, "Monitorizar GPS COM4"}, "/dev/ttyS3"},
        ConsoleCase{"PercentInName",
                    {"/tmp/no%sport%n"},
                    {kBin, "/tmp/no%sport%n", "Monitorizar GPS /tmp/no%sport%n"},
                    "/tmp/no%sport%n"}),
    [](const ::testing::TestParamInfo<ConsoleCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Assets and display that fail: the documented message and status, one line
// on standard error naming what failed with SDL's reason, the log as far as
// start-up got, and the port left free for the next user.

// Whether the user nobody can open the pty now, as the next program on it
// would: a start-up that left it marked exclusive makes this fail as busy.
bool NobodyOpens(const std::string &slave) {
    kt::TempDir dir;
    kt::Program p("/bin/sh", dir.path, {"-c", "exec 3<>\"$0\"", slave}, {},
                  {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    return p.Wait(10) && p.ExitCode() == 0;
}

// Modes a program that had the pty before the monitor might have left: a
// shell's cooked ones at 9600 baud. The monitor puts them back on its way out.
void SetCookedModes(const kt::Pty &pty) {
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave_fd, &t), 0);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(pty.slave_fd, TCSANOW, &t), 0);
}
bool CookedModesBack(const kt::Pty &pty) {
    struct termios t;
    return tcgetattr(pty.master, &t) == 0 && cfgetispeed(&t) == B9600 &&
           (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
}

struct AssetCase {
    const char *name;
    void (*spoil)(const std::string &dir);
    std::vector<std::string> env;
    const char *message; // a whole console line, or null for none
    const char *error;   // the start of the line on standard error, SDL's reason after it
    int status;
    bool headed; // the log holds this run's header; otherwise no log at all
};

void PrintTo(const AssetCase &c, std::ostream *os) {
    *os << c.name;
}

class ProgramAssets : public ::testing::TestWithParam<AssetCase> {};

TEST_P(ProgramAssets, EndWithTheMessageAndStatusAndLeaveThePortFree) {
    const AssetCase &c = GetParam();
    RunFolder run;
    c.spoil(run.dir.path);
    kt::Pty pty;
    SetCookedModes(pty);
    kt::Program p(run.dir.path, {pty.slave}, c.env);
    ASSERT_TRUE(p.Wait(15)) << "still running; console:\n" << p.Output();
    std::string out = p.Output();
    EXPECT_EQ(p.ExitCode(), c.status) << out;
    EXPECT_TRUE(CookedModesBack(pty)) << "the port's modes were not put back";
    if (c.message) {
        EXPECT_EQ(Count(out, "\n" + std::string(c.message) + "\n"), 1) << out;
    }
    // The reason follows the text, never empty.
    std::regex error("(^|\n)" + std::string(c.error) + "[^\n]+\n");
    EXPECT_TRUE(std::regex_search(out, error)) << "no \"" << c.error << "...\" line in:\n" << out;
    EXPECT_EQ(Count(out, "MODO WINDOWS"), 0) << out;
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
        ASSERT_EQ(chmod(pty.slave.c_str(), 0666), 0);
        EXPECT_TRUE(NobodyOpens(pty.slave)) << "the port is left marked exclusive";
    }
    if (!c.headed) {
        EXPECT_NE(access(run.log.c_str(), F_OK), 0) << "a log was created";
        return;
    }
    Log log = ReadLog(run.log);
    EXPECT_TRUE(log.stray.empty()) << kt::ReadFile(run.log);
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(run.log);
    EXPECT_TRUE(log.runs[0].records.empty()) << kt::ReadFile(run.log);
    ExpectFreshHeader(log.runs[0]);
}

INSTANTIATE_TEST_SUITE_P(
    , ProgramAssets,
    ::testing::Values(AssetCase{"BackgroundMissing",
                                [](const std::string &d) { unlink((d + "/navpix2.jpg").c_str()); },
                                {},
                                "Error al cargar navpix2.jpg",
                                "Cannot load navpix2\\.jpg: ",
                                1,
                                true},
                      AssetCase{"FontMissing",
                                [](const std::string &d) { unlink((d + "/seta.ttf").c_str()); },
                                {},
                                "Error cargando Font",
                                "Cannot open the font seta\\.ttf: ",
                                2,
                                true},
                      AssetCase{"SpriteSheetTruncated",
                                [](const std::string &d) {
                                    ASSERT_EQ(truncate((d + "/navpix1.png").c_str(), 100), 0);
                                },
                                {},
                                "Error al cargar navpix1.png",
                                "Cannot load navpix1\\.png: ",
                                1,
                                true},
                      AssetCase{"FontIsText",
                                [](const std::string &d) {
                                    kt::WriteFile(d + "/seta.ttf", "not a font at all\n");
                                },
                                {},
                                "Error cargando Font",
                                "Cannot open the font seta\\.ttf: ",
                                2,
                                true},
                      AssetCase{"NoVideoDriver",
                                [](const std::string &) {},
                                {"SDL_VIDEODRIVER=nonexistent"},
                                nullptr,
                                "Cannot start SDL: ",
                                1,
                                false},
                      // Not an invisible run on an off-screen driver.
                      AssetCase{"NoDisplayAtAll",
                                [](const std::string &) {},
                                {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"},
                                nullptr,
                                "No display to show the panel on: ",
                                1,
                                false}),
    [](const ::testing::TestParamInfo<AssetCase> &i) { return std::string(i.param.name); });

// --help and --version are answered, never taken for a port.
TEST(ProgramOptions, HelpAndVersionAreAnsweredWithoutStarting) {
    struct Case {
        const char *arg;
        std::string starts; // what standard output begins with
    } cases[] = {{"--help", "Usage: kestrel [PORT]\n"},
                 {"-h", "Usage: kestrel [PORT]\n"},
                 {"--version", "kestrel " KESTREL_VERSION "\n"}};
    for (const Case &c : cases) {
        RunFolder run;
        kt::Program p(run.dir.path, {c.arg});
        ASSERT_TRUE(p.Wait(10)) << c.arg << " still running; console:\n" << p.Output();
        EXPECT_EQ(p.ExitCode(), 0) << c.arg;
        EXPECT_EQ(p.Output().substr(0, c.starts.size()), c.starts) << c.arg << ":\n" << p.Output();
        EXPECT_EQ(p.Output().find("Monitorizar"), std::string::npos) << c.arg;
        EXPECT_NE(access(run.log.c_str(), F_OK), 0) << c.arg << ": a log was created";
    }
}

// ---------------------------------------------------------------------------
// A live feed at 1 Hz, and the records it leaves in gpsreg.txt.

const int kNoon = 12 * 3600;

TEST(ProgramLog, RecordsComeEveryFiveSecondsBehindAFreshHeader) {
    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    Feeder feed(pty, kNoon);
    // Stopped as soon as the third record is in: a fourth would need another
    // interval.
    EXPECT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 3; }, 40)) << kt::ReadFile(run.log);
    feed.Stop();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();

    Log log = ReadLog(run.log);
    EXPECT_TRUE(log.stray.empty());
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(run.log);
    ExpectFreshHeader(log.runs[0]);
    std::vector<int> t = RecordTimes(log.runs[0]);
    ASSERT_GE(t.size(), 3u) << kt::ReadFile(run.log);
    EXPECT_LE(t.size(), 3u) << kt::ReadFile(run.log);
    // The first sentence handed on is logged, and from then on a record per
    // interval counted from the last one, the first gap included.
    EXPECT_LE(t[0], kNoon + 1) << kt::ReadFile(run.log);
    for (size_t i = 1; i < t.size(); i++) {
        int gap = t[i] - t[i - 1];
        EXPECT_GE(gap, 5) << "record " << i << "\n" << kt::ReadFile(run.log);
        EXPECT_LE(gap, 7) << "record " << i << "\n" << kt::ReadFile(run.log);
    }
    EXPECT_EQ(Count(p.Output(), std::string("\n") + kCoords + "\n"), (int)t.size()) << p.Output();
}

// Stopped for seven seconds while the receiver goes on sending, the monitor
// logs none of what queued meanwhile: the first record after SIGCONT is of a
// sentence sent after it, five seconds or more after the one before.
TEST(ProgramLog, NothingSentWhileTheMonitorWasStoppedIsLogged) {
    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    std::atomic<int> next{kNoon}; // the time of the next sentence the receiver makes
    Writer feed(
        pty, [&] { return Gga(next++); }, 1.0);
    ASSERT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 2; }, 20)) << kt::ReadFile(run.log);
    p.Signal(SIGSTOP);
    size_t before = ReadLog(run.log).runs.back().records.size();
    usleep(7000000);
    int resumed = next.load();
    p.Signal(SIGCONT);
    ASSERT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= (int)before + 2; }, 20))
        << kt::ReadFile(run.log);
    feed.Stop();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
    std::vector<int> t = RecordTimes(ReadLog(run.log).runs.back());
    ASSERT_GE(t.size(), before + 2) << kt::ReadFile(run.log);
    EXPECT_GE(t[before], resumed) << "a record of the backlog\n" << kt::ReadFile(run.log);
    EXPECT_GE(t[before] - t[before - 1], 5) << kt::ReadFile(run.log);
    EXPECT_EQ(t[before + 1] - t[before], 5) << kt::ReadFile(run.log);
}

TEST(ProgramLog, TwoRunsAppendTwoHeadersEachWithItsRecords) {
    RunFolder run;
    kt::Pty pty;
    const int hours[] = {10, 11}; // each run's sentences carry their own hour
    for (int h : hours) {
        SCOPED_TRACE("run of hour " + std::to_string(h));
        kt::Program p(run.dir.path, {pty.slave});
        ASSERT_TRUE(Started(p));
        Feeder feed(pty, h * 3600);
        size_t runs = h == hours[0] ? 1 : 2;
        EXPECT_TRUE(WaitUntil(
            [&] {
                Log log = ReadLog(run.log);
                return log.runs.size() == runs && !log.runs.back().records.empty();
            },
            10))
            << kt::ReadFile(run.log);
        feed.Stop();
        EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
    }
    Log log = ReadLog(run.log);
    EXPECT_TRUE(log.stray.empty()) << kt::ReadFile(run.log);
    ASSERT_EQ(log.runs.size(), 2u) << kt::ReadFile(run.log);
    for (size_t r = 0; r < 2; r++) {
        ExpectFreshHeader(log.runs[r]);
        std::vector<int> t = RecordTimes(log.runs[r]);
        EXPECT_FALSE(t.empty());
        for (int s : t)
            EXPECT_EQ(s / 3600, hours[r]) << "run " << r << "\n" << kt::ReadFile(run.log);
    }
}

TEST(ProgramLog, KillNineLosesNoCompletedRecord) {
    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    Feeder feed(pty, kNoon);
    // Records on disk while the program lives are records that were flushed.
    ASSERT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 2; }, 15)) << kt::ReadFile(run.log);
    std::vector<std::string> before = ReadLog(run.log).runs.back().records;
    p.Signal(SIGKILL);
    ASSERT_TRUE(p.Wait(5));
    feed.Stop();
    ASSERT_TRUE(WIFSIGNALED(p.status));

    Log log = ReadLog(run.log);
    EXPECT_TRUE(log.complete_lines) << kt::ReadFile(run.log);
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(run.log);
    RecordTimes(log.runs[0]);
    ASSERT_GE(log.runs[0].records.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(log.runs[0].records.begin(),
                                       log.runs[0].records.begin() + before.size()),
              before);
}

// A log that cannot be opened or written: the program runs on and still
// echoes each fix it would have logged.
struct LogPlaceCase {
    const char *name;
    void (*place)(const std::string &log);
    bool reported;     // "****Error registro salida****" once
    bool write_failed; // the first failed write said once, and never a recovery
};

void PrintTo(const LogPlaceCase &c, std::ostream *os) {
    *os << c.name;
}

class ProgramLogPlace : public ::testing::TestWithParam<LogPlaceCase> {};

TEST_P(ProgramLogPlace, RunsOnAndEchoesTheFixes) {
    const LogPlaceCase &c = GetParam();
    RunFolder run;
    // Root writes through permissions, so the log is made impossible by
    // what stands at its name instead.
    c.place(run.log);
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    Feeder feed(pty, kNoon);
    std::string echo = std::string("\n") + kCoords + "\n";
    EXPECT_TRUE(WaitUntil([&] { return Count(p.Output(), echo) >= 2; }, 12)) << p.Output();
    EXPECT_FALSE(p.Wait(0)) << "ended by itself; console:\n" << p.Output();
    feed.Stop();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
    EXPECT_EQ(Count(p.Output(), "****Error registro salida****\n"), c.reported ? 1 : 0)
        << p.Output();
    EXPECT_EQ(Count(p.Output(), "\nError writing gpsreg.txt: No space left on device; fixes are "
                                "not logged until it can be written again\n"),
              c.write_failed ? 1 : 0)
        << p.Output();
    EXPECT_EQ(Count(p.Output(), "works again"), 0) << p.Output();
}

INSTANTIATE_TEST_SUITE_P(
    , ProgramLogPlace,
    ::testing::Values(
        LogPlaceCase{"IsADirectory",
                     [](const std::string &l) { ASSERT_EQ(mkdir(l.c_str(), 0755), 0); }, true,
                     false},
        LogPlaceCase{
            "LinkIntoMissingFolder",
            [](const std::string &l) { ASSERT_EQ(symlink("missing/gpsreg.txt", l.c_str()), 0); },
            true, false},
        LogPlaceCase{"OnFullDisk",
                     [](const std::string &l) { ASSERT_EQ(symlink("/dev/full", l.c_str()), 0); },
                     false, true}),
    [](const ::testing::TestParamInfo<LogPlaceCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Faults the program must survive.

TEST(ProgramFaults, ReceiverVanishingLeavesItRunningAndReporting) {
    RunFolder run;
    kt::Pty pty;
    // Through a link, which is tried again (a pty named by its number is not).
    const std::string link = run.dir / "gps";
    ASSERT_EQ(symlink(pty.slave.c_str(), link.c_str()), 0);
    kt::Program p(run.dir.path, {link});
    ASSERT_TRUE(Started(p));
    {
        Feeder feed(pty, kNoon);
        ASSERT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 1; }, 8)) << p.Output();
    }
    pty.CloseMaster();
    // Whole lines, each counted: one after another they share no line end.
    const std::string failed = "Error leyendo Bytes 0 \n";
    ASSERT_TRUE(WaitUntil([&] { return Count(p.Output(), failed) >= 1; }, 5)) << p.Output();
    int first = Count(p.Output(), failed);
    double t0 = kt::Now();
    // One failed read for each attempt to open the port again, about one a
    // second: never a busy loop, nor one at every wake-up of the cycle. Three
    // more come within a few seconds, and not within one and a half.
    EXPECT_TRUE(WaitUntil([&] { return Count(p.Output(), failed) >= first + 3; }, 10))
        << p.Output();
    double dt = kt::Now() - t0;
    EXPECT_GE(dt, 1.5) << "three more failed reads within " << dt << " s:\n" << p.Output();
    EXPECT_FALSE(p.Wait(0)) << p.Output();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
}

// A receiver unplugged and plugged in again, or a simulator restarted on
// the same --link: the name stays, what it names goes and comes back.
TEST(ProgramFaults, AReceiverThatGoesAndComesBackIsReadAgain) {
    RunFolder run;
    const std::string link = run.dir / "gps";
    auto point = [&](const std::string &target) {
        std::string tmp = link + ".new";
        unlink(tmp.c_str());
        ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
    };
    auto a = std::make_unique<kt::Pty>();
    point(a->slave);
    kt::Program p(run.dir.path, {link});
    ASSERT_TRUE(Started(p));
    {
        Feeder feed(*a, kNoon);
        ASSERT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 1; }, 8)) << p.Output();
    }
    size_t before = p.Output().size();
    a.reset();
    point(run.dir / "unplugged");
    const std::string missing = "PUERTO NO EXISTE !! \n";
    ASSERT_TRUE(WaitUntil([&] { return Count(p.Output().substr(before), missing) >= 1; }, 5))
        << p.Output();
    // Two more tries, each failing the same way: each says its failed read.
    const std::string failed = "Error leyendo Bytes 0 \n";
    size_t told = p.Output().size();
    EXPECT_TRUE(WaitUntil([&] { return Count(p.Output().substr(told), failed) >= 2; }, 10))
        << p.Output();
    EXPECT_EQ(Count(p.Output().substr(before), missing), 1) << "the same reason is told once";

    kt::Pty b;
    point(b.slave);
    const std::string back = "Port " + link + " is back\n";
    ASSERT_TRUE(WaitUntil([&] { return Count(p.Output(), back) == 1; }, 3)) << p.Output();
    Feeder feed(b, kNoon + 3600);
    auto later = [&] {
        Log log = ReadLog(run.log);
        if (log.runs.empty()) return false;
        for (int t : RecordTimes(log.runs.back()))
            if (t >= kNoon + 3600) return true;
        return false;
    };
    EXPECT_TRUE(WaitUntil(later, 8)) << "no record from the receiver that came back\n"
                                     << kt::ReadFile(run.log);
    feed.Stop();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
}

// Whether the process has the path open.
bool Holds(pid_t pid, const std::string &path) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == NULL) return false;
    bool held = false;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n) == path) held = true;
    }
    closedir(d);
    return held;
}

// kestrel-sim killed outright leaves its --link naming the pty it freed,
// whose number the next pty made gets: the monitor must neither read that
// one nor hold it, and must follow the link once a simulator makes it anew.
TEST(ProgramFaults, AStaleSimulatorLinkNeverLeadsToAnotherProgramsPty) {
    if (!kt::OwnPtys()) GTEST_SKIP() << kt::NO_OWN_PTYS;
    RunFolder run;
    const std::string link = run.dir / "gps";
    kt::TempDir sims[2];
    auto sim = std::make_unique<kt::Program>(KESTREL_SIM, sims[0].path,
                                             std::vector<std::string>{"--link", link},
                                             std::vector<std::string>{});
    struct stat st;
    ASSERT_TRUE(WaitUntil([&] { return lstat(link.c_str(), &st) == 0; }, 5)) << sim->Output();
    kt::Program p(run.dir.path, {link});
    ASSERT_TRUE(Started(p));
    ASSERT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 1; }, 10)) << p.Output();
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    const std::string freed = target;
    sim->Signal(SIGKILL);
    ASSERT_TRUE(sim->Wait(5));

    std::unique_ptr<kt::Pty> other = kt::PtyNumbered(freed, 10);
    ASSERT_NE(other, nullptr) << "the number of " << freed << " never came back";
    Feeder feed(*other, kNoon);
    const std::string line = "Port " + link +
                             " hung up and its link still names the same pseudo-terminal, which "
                             "the next terminal made may get; it is opened again once the link "
                             "is made anew\n";
    EXPECT_TRUE(p.WaitForOutput(line, 5)) << p.Output();
    // Three tries a second apart or more, none of them taking it.
    EXPECT_FALSE(WaitUntil(
        [&] { return Holds(p.pid, freed) || p.Output().find(kCoords) != std::string::npos; }, 3.5))
        << "the monitor took the other program's pty; console:\n"
        << p.Output();
    feed.Stop();
    EXPECT_EQ(Count(p.Output(), line), 1) << p.Output();

    int before = LogRecords(run.log);
    sim = std::make_unique<kt::Program>(KESTREL_SIM, sims[1].path,
                                        std::vector<std::string>{"--link", link},
                                        std::vector<std::string>{});
    EXPECT_TRUE(p.WaitForOutput("Port " + link + " is back\n", 5)) << p.Output();
    EXPECT_TRUE(WaitUntil([&] { return LogRecords(run.log) > before; }, 10))
        << "nothing logged from the new simulator\n"
        << kt::ReadFile(run.log);
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
    sim->Signal(SIGTERM);
    EXPECT_TRUE(sim->Wait(5));
    EXPECT_EQ(p.Output().find(kCoords), std::string::npos) << p.Output();
}

// A monitor run as root sets TIOCEXCL, which outlives its descriptor on a
// pty: an ordinary user's monitor started afterwards must still open it.
TEST(ProgramFaults, AnOrdinaryUserOpensThePortAfterAMonitorEnded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a monitor as the user nobody";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    kt::Pty pty;
    ASSERT_EQ(chmod(pty.slave.c_str(), 0666), 0);
    {
        RunFolder first;
        kt::Program p(first.dir.path, {pty.slave});
        ASSERT_TRUE(Started(p));
        usleep(1700000); // into the loop
        ASSERT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
    }
    RunFolder run;
    ASSERT_EQ(chmod(run.dir.path.c_str(), 0777), 0);
    kt::Program p(run.dir.path, {pty.slave}, {},
                  {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    ASSERT_TRUE(Started(p));
    Feeder feed(pty, kNoon);
    EXPECT_TRUE(p.WaitForOutput(kCoords, 8)) << "no fix read as nobody; console:\n" << p.Output();
    feed.Stop();
    EXPECT_EQ(Count(p.Output(), "Cannot open port"), 0) << p.Output();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
}

class ProgramStartPause : public ::testing::TestWithParam<int> {};

TEST_P(ProgramStartPause, ASignalInThePauseEndsItCleanlyAndAtOnce) {
    RunFolder run;
    kt::Pty pty;
    SetCookedModes(pty);
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    double t0 = kt::Now();
    EXPECT_EQ(StopWith(p, GetParam()), 0) << p.Output();
    EXPECT_TRUE(CookedModesBack(pty)) << "the port's modes were not put back";
    // About 0.03 s when measured; the pause itself would take 1.5 s.
    EXPECT_LT(kt::Now() - t0, 0.6) << "from the signal to the end";
}

INSTANTIATE_TEST_SUITE_P(, ProgramStartPause, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

TEST(ProgramFaults, AStreamWithoutPauseStillEndsOnSigterm) {
    RunFolder run;
    kt::Pty pty;
    SetCookedModes(pty);
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    long k = 0;
    Writer flood(
        pty, [&] { return FloodGga(k++); }, 0);
    // The flood goes on until a store interval ran out in it: the first
    // sentence is logged at once, the next one an interval later.
    EXPECT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 2; }, 20)) << kt::ReadFile(run.log);
    double t0 = kt::Now();
    int status = StopWith(p, SIGTERM, 10);
    double took = kt::Now() - t0;
    flood.Stop();
    EXPECT_EQ(status, 0) << p.Output();
    EXPECT_LT(took, 3.0) << "from SIGTERM to the end";
    EXPECT_TRUE(CookedModesBack(pty)) << "the port's modes were not put back";

    Log log = ReadLog(run.log);
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(run.log);
    const std::vector<std::string> &records = log.runs[0].records;
    EXPECT_GE(records.size(), 1u);
    long last = -1;
    for (const std::string &r : records) {
        long i = FloodIndex(r);
        ASSERT_GE(i, 0) << "not a record of the flood: \"" << r << "\"";
        EXPECT_LT(i, k) << "\"" << r << "\": a sentence never sent (" << k << " were)";
        EXPECT_GT(i, last) << "\"" << r << "\": records out of order";
        last = i;
    }
}

TEST(ProgramFaults, NoiseAmongSentencesNeverGarblesARecord) {
    // Times no record may show: they come only inside noise.
    const int bad = 23 * 3600 + 59 * 60 + 59;
    const int other = 22 * 3600 + 22 * 60 + 22;
    std::mt19937 rng(7);
    auto garbage = [&](size_t n) {
        std::string s;
        while (s.size() < n) {
            char c = (char)(rng() & 0xff);
            if (c != '\n' && c != '$' && c != '!') s += c;
        }
        return s;
    };
    std::string long_gga = Gga(bad);
    long_gga.resize(long_gga.size() - 2);
    const std::string unended = long_gga;
    long_gga += std::string(300 - long_gga.size(), ',') + "\r\n";
    // A zero byte inside the sentence, after its '$'.
    const std::string zeroed = unended.substr(0, 12) + std::string("\0", 1) + unended.substr(12);
    // Every epoch carries all of it ahead of its proper sentence, so whenever
    // the store flag is set the noise is what the program meets first.
    const std::string noise = garbage(60) + "\r\n" + std::string("\0\0\0\r\n", 5) + zeroed +
                              "\r\n" +   // dropped whole, never cut at the zero
                              long_gga + // over-long: dropped, never cut
                              "$GPRMC,120001.00,A,4807.03\r\n" + // cut sentences
                              ",4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*47\r\n" +
                              Gga(other, "$GNGGA") + Gga(other, "$GLGGA") + // other talkers
                              "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n" +
                              std::string("\n\r\n\n", 4) +               // empty lines
                              unended + std::string(300, 'X') + "\r\n" + // over-long from its $
                              unended + garbage(40) + "\r\n"; // runs into the sentence's end

    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    std::set<int> sent;
    for (int i = 0; i < 32; i++) {
        pty.Write(noise + Gga(kNoon + i));
        sent.insert(kNoon + i);
        usleep(250000);
    }
    EXPECT_FALSE(p.Wait(0)) << p.Output();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();

    Log log = ReadLog(run.log);
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(run.log);
    std::vector<int> t = RecordTimes(log.runs[0]);
    EXPECT_GE(t.size(), 2u) << kt::ReadFile(run.log);
    for (int s : t)
        EXPECT_EQ(sent.count(s), 1u) << "a record of a time only noise held: " << s;
    EXPECT_EQ(Count(p.Output(), std::string("\n") + kCoords + "\n"), (int)t.size()) << p.Output();
}

// ---------------------------------------------------------------------------
// A modern receiver that reports its fix as $GNGGA: shown and logged on
// request, and pointed out once when not requested.

const char kGnCapture[] = KESTREL_NMEA_DIR "/ublox-8.log";
const char kGnHint[] = "Ignoring GGA sentences of talker GN; set KESTREL_TALKERS=GN to use them\n";

// The records the capture's GGA sentences would make: time, two blanks and
// the coordinates text.
std::set<std::string> CaptureRecords(const std::string &bytes) {
    std::set<std::string> records;
    const std::regex gga(
        R"(\$GNGGA,(\d\d)(\d\d)(\d\d)\.\d+,(\d\d)(\d\d\.\d+),([NS]),(\d\d\d)(\d\d\.\d+),([EW]),.*)");
    for (std::string l : Lines(bytes)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        std::smatch m;
        if (std::regex_match(l, m, gga))
            records.insert(m[1].str() + ":" + m[2].str() + ":" + m[3].str() + "  " + m[4].str() +
                           " " + m[5].str() + "'" + m[6].str() + " " + m[7].str() + " " +
                           m[8].str() + "'" + m[9].str());
    }
    return records;
}

// Plays the capture into the pty in pieces, about 7 s in all, so the store
// interval runs out at least once; the program then gets SIGTERM.
void PlayCapture(const kt::Pty &pty, kt::Program &p, const std::string &bytes) {
    const size_t piece = 800;
    std::atomic<size_t> at{0};
    {
        Writer w(
            pty,
            [&]() -> std::string {
                size_t from = at.load();
                if (from >= bytes.size()) return "";
                at = std::min(bytes.size(), from + piece);
                return bytes.substr(from, piece);
            },
            0.1);
        EXPECT_TRUE(WaitUntil([&] { return at.load() >= bytes.size(); }, 30))
            << "capture not written";
    }
    // Every byte read by the program, its last cycle's lines handed on with them.
    auto unread = [&] {
        int n = 0;
        return ioctl(pty.slave_fd, FIONREAD, &n) == 0 ? n : -1;
    };
    EXPECT_TRUE(WaitUntil([&] { return unread() == 0; }, 10)) << unread() << " bytes unread";
    EXPECT_FALSE(p.Wait(0)) << p.Output();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
}

TEST(ProgramTalkers, AGnReceiverIsLoggedWhenAskedFor) {
    std::string bytes = kt::ReadFile(kGnCapture);
    if (bytes.empty()) GTEST_SKIP() << "no capture " << kGnCapture;
    std::set<std::string> want = CaptureRecords(bytes);
    ASSERT_GT(want.size(), 60u) << "the capture's GNGGA sentences";

    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave}, {"KESTREL_TALKERS=GN"});
    ASSERT_TRUE(Started(p));
    PlayCapture(pty, p, bytes);

    Log log = ReadLog(run.log);
    // The capture's receiver dates its fixes in 2017: behind the start-up
    // header, one of the receiver's day goes ahead of the records.
    ASSERT_EQ(log.runs.size(), 2u) << kt::ReadFile(run.log);
    EXPECT_TRUE(log.runs[0].records.empty()) << kt::ReadFile(run.log);
    const std::vector<std::string> &records = log.runs[1].records;
    EXPECT_GE(records.size(), 2u) << kt::ReadFile(run.log);
    for (const std::string &r : records) {
        EXPECT_EQ(want.count(r), 1u) << "record \"" << r << "\" is none of the capture's fixes";
        size_t blanks = r.find("  ");
        ASSERT_NE(blanks, std::string::npos) << r;
        EXPECT_GE(Count(p.Output(), "\n" + r.substr(blanks + 2) + "\n"), 1)
            << "console echo of " << r;
    }
    EXPECT_EQ(p.Output().find("Ignoring"), std::string::npos) << p.Output();
}

TEST(ProgramTalkers, AGnReceiverUnaskedForGetsOneHintLine) {
    std::string bytes = kt::ReadFile(kGnCapture);
    if (bytes.empty()) GTEST_SKIP() << "no capture " << kGnCapture;
    unsetenv("KESTREL_TALKERS");

    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    PlayCapture(pty, p, bytes);

    EXPECT_EQ(Count(p.Output(), kGnHint), 1) << p.Output();
    EXPECT_EQ(Count(p.Output(), "KESTREL_TALKERS"), 1) << p.Output();
    Log log = ReadLog(run.log);
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(run.log);
    EXPECT_TRUE(log.runs[0].records.empty()) << kt::ReadFile(run.log);
}

// A console that is closed, never read or missing cannot stop the monitor or
// cost it a record.

// A console pipe as the program's standard output; what the reader side
// does is the case.
struct PipeCase {
    const char *name;
    bool full; // filled to the brim before the program starts
    // Runs in the test once the program started, with the pipe's read end.
    void (*reader)(int fd);
};

void PrintTo(const PipeCase &c, std::ostream *os) {
    *os << c.name;
}

class ProgramConsolePipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(ProgramConsolePipe, NeitherStopsNorDelaysTheLog) {
    const PipeCase &c = GetParam();
    RunFolder run;
    kt::Pty pty;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    if (c.full) {
        // Through a description of the test's own, so the program's stays
        // blocking as a shell would hand it over.
        int fill = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fill, 0);
        std::string block(512, 'x');
        while (write(fill, block.data(), block.size()) > 0) {
        }
        close(fill);
    }
    int rd = fds[0], wr = fds[1];
    kt::Program p(run.dir.path, {pty.slave}, {}, [rd, wr] {
        dup2(wr, 1);
        close(wr);
        close(rd); // the test's end is the only reader
    });
    close(fds[1]);
    c.reader(fds[0]);
    Feeder feed(pty, kNoon);
    // Three records, five seconds apart.
    EXPECT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 3; }, 20)) << kt::ReadFile(run.log);
    feed.Stop();
    EXPECT_FALSE(p.Wait(0)) << "ended by itself, wait status " << p.status;
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << "wait status " << p.status;
    close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(
    , ProgramConsolePipe,
    ::testing::Values(PipeCase{"ClosedAtOnce", false, [](int fd) { close(fd); }},
                      // `kestrel PORT | head -1`
                      PipeCase{"ClosedAfterTheFirstLine", false,
                               [](int fd) {
                                   char c = 0;
                                   struct pollfd p = {fd, POLLIN, 0};
                                   while (c != '\n' && poll(&p, 1, 10000) == 1 &&
                                          read(fd, &c, 1) == 1) {
                                   }
                                   close(fd);
                               }},
                      // A console that does not drain: a pipe nobody reads.
                      PipeCase{"NeverRead", true, [](int) {}}),
    [](const ::testing::TestParamInfo<PipeCase> &i) { return std::string(i.param.name); });

// The console a terminal whose user pressed Ctrl-S: output stopped.
TEST(ProgramConsolePaused, ATerminalPausedWithCtrlSStillLetsItLog) {
    RunFolder run;
    kt::Pty pty;
    kt::Pty terminal;
    struct termios t;
    ASSERT_EQ(tcgetattr(terminal.slave_fd, &t), 0);
    t.c_iflag |= IXON;
    ASSERT_EQ(tcsetattr(terminal.slave_fd, TCSANOW, &t), 0);
    terminal.Write("\x13");
    std::string tty = terminal.slave;
    kt::Program p(run.dir.path, {pty.slave}, {}, [tty] {
        int fd = open(tty.c_str(), O_WRONLY | O_NOCTTY);
        dup2(fd, 1);
        close(fd);
    });
    Feeder feed(pty, kNoon);
    EXPECT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 3; }, 20)) << kt::ReadFile(run.log);
    feed.Stop();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << "wait status " << p.status;
}

// Started with its standard output closed, the program must not let the
// port take descriptor 1: its console lines would go to the receiver.
TEST(ProgramConsoleClosed, NothingReachesThePort) {
    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave}, {}, [] { close(1); });
    Feeder feed(pty, kNoon);
    EXPECT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 2; }, 15)) << kt::ReadFile(run.log);
    feed.Stop();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
    std::string sent;
    char buf[4096];
    for (;;) {
        struct pollfd f = {pty.master, POLLIN, 0};
        if (poll(&f, 1, 0) != 1 || !(f.revents & POLLIN)) break;
        ssize_t n = read(pty.master, buf, sizeof buf);
        if (n <= 0) break;
        sent.append(buf, (size_t)n);
    }
    EXPECT_EQ(sent.find("MODO WINDOWS"), std::string::npos) << "the port got: " << sent;
    EXPECT_EQ(sent.find(kCoords), std::string::npos) << "the port got: " << sent;
}

// ---------------------------------------------------------------------------
// A real X server that goes away, or stops answering, under the monitor.

// The monitor in a real window on its own X server, fed at 1 Hz, with one
// record on the disk.
struct WindowRun {
    RunFolder run;
    kt::Pty pty;
    kt::Xvfb x;
    std::unique_ptr<kt::Program> p;
    std::unique_ptr<Feeder> feed;
    bool Up() {
        if (x.pid < 0) return false;
        p.reset(new kt::Program(run.dir.path, {pty.slave},
                                {"SDL_VIDEODRIVER", "DISPLAY=" + x.display}));
        feed.reset(new Feeder(pty, kNoon));
        return WaitUntil([&] { return LogRecords(run.log) >= 1; }, 15);
    }
};

using kt::Shell;

// Escape in the start-up pause of a real window ends the monitor there, as
// in the loop: no cycle runs, so the fix sent in the pause is never logged.
TEST(ProgramStartPauseWindow, EscapeInThePauseEndsItThere) {
    if (Shell("command -v xdotool").empty()) GTEST_SKIP() << "needs xdotool";
    kt::Xvfb x;
    if (x.pid < 0) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave}, {"SDL_VIDEODRIVER", "DISPLAY=" + x.display});
    const std::string on = "DISPLAY=" + x.display + " ";
    // The window is up before the pause begins; keys go to the one under the pointer.
    std::string wid =
        Shell(on + "timeout 10 xdotool search --sync --name '^Veziviv ov IZA$' | head -n 1");
    ASSERT_FALSE(wid.empty()) << "no window; console:\n" << p.Output();
    wid.pop_back();
    Shell(on + "xdotool mousemove --window " + wid + " 300 200");
    ASSERT_TRUE(Started(p));
    usleep(100000); // past the purge that follows the line
    pty.Write(Gga(kNoon));
    double t0 = kt::Now();
    Shell(on + "xdotool keydown Escape; sleep 0.1; " + on + "xdotool keyup Escape");
    ASSERT_TRUE(p.Wait(5)) << "still running 5 s after Escape";
    double took = kt::Now() - t0;
    EXPECT_EQ(p.ExitCode(), 0) << p.Output();
    EXPECT_EQ(LogRecords(run.log), 0) << "a cycle ran after Escape:\n" << kt::ReadFile(run.log);
    // The pause has more than a second to go when the key comes.
    EXPECT_LT(took, 1.2) << "from Escape to the end";
}

class ProgramDisplayLost : public ::testing::TestWithParam<int> {};

TEST_P(ProgramDisplayLost, EndsAtOnceWithOneLineAndTheLogWhole) {
    WindowRun w;
    if (w.x.pid < 0) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    ASSERT_TRUE(w.Up()) << "no record within 15 s; console:\n" << w.p->Output();
    usleep(1500000);
    std::vector<std::string> before = ReadLog(w.run.log).runs.back().records;
    double t0 = kt::Now();
    w.x.End(GetParam());
    // Measured at 0.04 to 0.1 s; a program spinning on the dead connection
    // never ends.
    ASSERT_TRUE(w.p->Wait(3)) << "still running 3 s after the X server ended";
    double took = kt::Now() - t0;
    w.feed->Stop();
    EXPECT_LT(took, 1.5);
    EXPECT_EQ(w.p->ExitCode(), 1) << "wait status " << w.p->status;
    std::string out = w.p->Output();
    EXPECT_EQ(
        Count(out, "\nLost the connection to the display " + w.x.display + "; the monitor ends\n"),
        1)
        << out;
    // Nothing else after the start-up lines but the records' echoes and that line.
    std::vector<std::string> lines = Lines(out.substr(out.find("MODO WINDOWS\n") + 13));
    for (size_t i = 0; i + 1 < lines.size(); i++)
        EXPECT_EQ(lines[i], kCoords) << "console line " << i << "\n" << out;
    Log log = ReadLog(w.run.log);
    EXPECT_TRUE(log.complete_lines) << kt::ReadFile(w.run.log);
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(w.run.log);
    RecordTimes(log.runs[0]);
    ASSERT_GE(log.runs[0].records.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(log.runs[0].records.begin(),
                                       log.runs[0].records.begin() + before.size()),
              before);
}

INSTANTIATE_TEST_SUITE_P(, ProgramDisplayLost, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGTERM ? "XvfbSigterm" : "XvfbSigkill");
                         });

// An X server that stops answering (stopped, or a link that hangs) leaves
// every display call waiting: the monitor still ends on SIGTERM, in time.
TEST(ProgramDisplayHung, SigtermStillEndsItWithinASecond) {
    WindowRun w;
    if (w.x.pid < 0) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    ASSERT_TRUE(w.Up()) << "no record within 15 s; console:\n" << w.p->Output();
    kill(w.x.pid, SIGSTOP);
    usleep(1500000); // a sentence or two arrive and their repaint waits on the server
    double t0 = kt::Now();
    w.p->Signal(SIGTERM);
    ASSERT_TRUE(w.p->Wait(5)) << "still running 5 s after SIGTERM";
    double took = kt::Now() - t0;
    w.feed->Stop();
    EXPECT_LT(took, 1.5) << "from SIGTERM to the end";
    EXPECT_EQ(w.p->ExitCode(), 0) << "wait status " << w.p->status;
    Log log = ReadLog(w.run.log);
    EXPECT_TRUE(log.complete_lines) << kt::ReadFile(w.run.log);
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(w.run.log);
    RecordTimes(log.runs[0]);
}

} // namespace
