// The kestrel binary as a user runs it: in a folder holding the assets, on a
// pseudo-terminal standing in for the receiver, judged by its console, its
// exit status and gpsreg.txt.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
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

const char kCoords[] = "48 07.0380'N 011 31.0000'E";
const std::regex kRecord(R"((\d\d):(\d\d):(\d\d)  48 07\.0380'N 011 31\.0000'E)");
const std::regex kHeader(
    R"(FECHA (Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4})");

// A GGA sentence in the common layout, its time `t` seconds after midnight.
std::string Gga(int t, const char *talker = "$GPGGA") {
    char s[128];
    t %= 86400;
    snprintf(s, sizeof s,
             "%s,%02d%02d%02d.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*47\r\n",
             talker, t / 3600, t / 60 % 60, t % 60);
    return s;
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

int Count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

bool WaitUntil(const std::function<bool()> &cond, double seconds) {
    double end = kt::Now() + seconds;
    while (kt::Now() < end) {
        if (cond()) return true;
        usleep(20000);
    }
    return cond();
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
    Feeder(const kt::Pty &pty, int first) : Writer(pty, [k = first]() mutable { return Gga(k++); }, 1.0) {}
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
// Assets and display that fail: the documented message and status, and the
// log as far as start-up got.

struct AssetCase {
    const char *name;
    void (*spoil)(const std::string &dir);
    std::vector<std::string> env;
    const char *message; // a whole console line, or null for none
    int status;
    bool headed; // the log holds this run's header; otherwise no log at all
};

void PrintTo(const AssetCase &c, std::ostream *os) {
    *os << c.name;
}

class ProgramAssets : public ::testing::TestWithParam<AssetCase> {};

TEST_P(ProgramAssets, EndWithTheMessageAndStatus) {
    const AssetCase &c = GetParam();
    RunFolder run;
    c.spoil(run.dir.path);
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave}, c.env);
    ASSERT_TRUE(p.Wait(15)) << "still running; console:\n" << p.Output();
    std::string out = p.Output();
    EXPECT_EQ(p.ExitCode(), c.status) << out;
    if (c.message) {
        EXPECT_EQ(Count(out, "\n" + std::string(c.message) + "\n"), 1) << out;
    }
    EXPECT_EQ(Count(out, "MODO WINDOWS"), 0) << out;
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
                                1,
                                true},
                      AssetCase{"FontMissing",
                                [](const std::string &d) { unlink((d + "/seta.ttf").c_str()); },
                                {},
                                "Error cargando Font",
                                2,
                                true},
                      AssetCase{"SpriteSheetTruncated",
                                [](const std::string &d) {
                                    ASSERT_EQ(truncate((d + "/navpix1.png").c_str(), 100), 0);
                                },
                                {},
                                "Error al cargar navpix1.png",
                                1,
                                true},
                      AssetCase{"FontIsText",
                                [](const std::string &d) {
                                    kt::WriteFile(d + "/seta.ttf", "not a font at all\n");
                                },
                                {},
                                "Error cargando Font",
                                2,
                                true},
                      AssetCase{"NoVideoDriver",
                                [](const std::string &) {},
                                {"SDL_VIDEODRIVER=nonexistent"},
                                nullptr,
                                1,
                                false}),
    [](const ::testing::TestParamInfo<AssetCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A live feed at 1 Hz, and the records it leaves in gpsreg.txt.

const int kNoon = 12 * 3600;

TEST(ProgramLog, RecordsComeEveryFiveSecondsBehindAFreshHeader) {
    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    Feeder feed(pty, kNoon);
    usleep(12000000);
    feed.Stop();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();

    Log log = ReadLog(run.log);
    EXPECT_TRUE(log.stray.empty());
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(run.log);
    ExpectFreshHeader(log.runs[0]);
    std::vector<int> t = RecordTimes(log.runs[0]);
    ASSERT_GE(t.size(), 3u) << kt::ReadFile(run.log);
    EXPECT_LE(t.size(), 5u) << kt::ReadFile(run.log);
    // The first sentence handed on is logged, and the first cycle's run-out
    // may take the next one; from then on a record per run of the interval.
    EXPECT_LE(t[0], kNoon + 1) << kt::ReadFile(run.log);
    for (size_t i = 1; i < t.size(); i++) {
        int gap = t[i] - t[i - 1];
        EXPECT_GE(gap, i == 1 ? 1 : 4) << "record " << i << "\n" << kt::ReadFile(run.log);
        EXPECT_LE(gap, 7) << "record " << i << "\n" << kt::ReadFile(run.log);
    }
    EXPECT_EQ(Count(p.Output(), std::string("\n") + kCoords + "\n"), (int)t.size()) << p.Output();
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
    ASSERT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 2; }, 12)) << kt::ReadFile(run.log);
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
    bool reported; // "****Error registro salida****" once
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
}

INSTANTIATE_TEST_SUITE_P(
    , ProgramLogPlace,
    ::testing::Values(
        LogPlaceCase{"IsADirectory",
                     [](const std::string &l) { ASSERT_EQ(mkdir(l.c_str(), 0755), 0); }, true},
        LogPlaceCase{
            "LinkIntoMissingFolder",
            [](const std::string &l) { ASSERT_EQ(symlink("missing/gpsreg.txt", l.c_str()), 0); },
            true},
        LogPlaceCase{"OnFullDisk",
                     [](const std::string &l) { ASSERT_EQ(symlink("/dev/full", l.c_str()), 0); },
                     false}),
    [](const ::testing::TestParamInfo<LogPlaceCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Faults the program must survive.

TEST(ProgramFaults, ReceiverVanishingLeavesItRunningAndReporting) {
    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    {
        Feeder feed(pty, kNoon);
        ASSERT_TRUE(WaitUntil([&] { return LogRecords(run.log) >= 1; }, 8)) << p.Output();
    }
    pty.CloseMaster();
    const std::string failed = "\nError leyendo Bytes 0 \n";
    ASSERT_TRUE(WaitUntil([&] { return Count(p.Output(), failed) >= 1; }, 5)) << p.Output();
    int first = Count(p.Output(), failed);
    double t0 = kt::Now();
    usleep(1000000);
    int n = Count(p.Output(), failed) - first;
    double dt = kt::Now() - t0;
    // One failed read a cycle, about ten a second: never a busy loop.
    EXPECT_GE(n, 3) << "over " << dt << " s";
    EXPECT_LE(n, 30) << "over " << dt << " s";
    EXPECT_FALSE(p.Wait(0)) << p.Output();
    EXPECT_EQ(StopWith(p, SIGTERM), 0) << p.Output();
}

class ProgramStartPause : public ::testing::TestWithParam<int> {};

TEST_P(ProgramStartPause, ASignalInThePauseEndsItCleanly) {
    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    EXPECT_EQ(StopWith(p, GetParam()), 0) << p.Output();
}

INSTANTIATE_TEST_SUITE_P(, ProgramStartPause, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

TEST(ProgramFaults, AStreamWithoutPauseStillEndsOnSigterm) {
    RunFolder run;
    kt::Pty pty;
    kt::Program p(run.dir.path, {pty.slave});
    ASSERT_TRUE(Started(p));
    int k = 0;
    Writer flood(pty, [&] { return Gga(k++); }, 0);
    usleep(7000000);
    double t0 = kt::Now();
    int status = StopWith(p, SIGTERM, 10);
    double took = kt::Now() - t0;
    flood.Stop();
    EXPECT_EQ(status, 0) << p.Output();
    EXPECT_LT(took, 3.0) << "from SIGTERM to the end";

    Log log = ReadLog(run.log);
    ASSERT_EQ(log.runs.size(), 1u) << kt::ReadFile(run.log);
    std::vector<int> t = RecordTimes(log.runs[0]);
    EXPECT_GE(t.size(), 1u);
    for (size_t i = 0; i < t.size(); i++) {
        EXPECT_LT(t[i], k) << "a time never sent";
        if (i > 0) {
            EXPECT_GT(t[i], t[i - 1]) << "records out of order";
        }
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
            if (c != '\n' && c != '$') s += c;
        }
        return s;
    };
    std::string long_gga = Gga(bad);
    long_gga.resize(long_gga.size() - 2);
    long_gga += std::string(300 - long_gga.size(), ',') + "\r\n";
    // Every epoch carries all of it ahead of its proper sentence, so whenever
    // the store flag is set the noise is what the program meets first.
    const std::string noise = garbage(60) + "\r\n" + std::string("\0\0\0\r\n", 5) +
                              std::string("\0", 1) + Gga(bad) +  // the zero ends the text first
                              long_gga +                         // over-long: dropped, never cut
                              "$GPRMC,120001.00,A,4807.03\r\n" + // cut sentences
                              ",4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*47\r\n" +
                              Gga(other, "$GNGGA") + Gga(other, "$GLGGA") + // other talkers
                              "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n" +
                              std::string("\n\r\n\n", 4) + // empty lines
                              std::string(300, 'X') +
                              Gga(bad) +              // no line end: dropped with the next
                              garbage(40) + Gga(bad); // runs into the sentence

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

} // namespace
