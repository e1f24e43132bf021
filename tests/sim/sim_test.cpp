// Runs the real kestrel-sim and reads it through its pseudo-terminal, the way
// the monitor does.
#include "kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Also the deadline ClosedStdoutNeverBecomesThePort uses while it waits for the link. start()
// divides it by 1000.0, because the process helper counts in seconds: 5000 becomes 5.0.
constexpr int START_TIMEOUT_MS = 5000;
constexpr int EXIT_TIMEOUT_MS = 5000;
// A byte sent as 8N1 takes ten bits on the wire, one start bit, eight data bits and one stop bit,
// so 38400 / 10 = 3840.
constexpr int LINE_RATE = 3840; // bytes a second at 38400 8N1

int ms_since(Clock::time_point t0) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// --- the reader's side of the port -----------------------------------------

int open_port(const std::string &path) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, O_NONBLOCK
    // keeps the open itself from waiting for a carrier, and O_CLOEXEC keeps sims spawned later
    // from inheriting the descriptor, which would hold this port open behind the test's back.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Later reads are meant to block, so the flag needed for the open is taken off again. Nothing
    // is called after a failed open, so errno still tells run_to_end() why it failed.
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// One poll-and-read step. False once the far end has hung up.
bool read_some(int fd, std::string *acc, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    // Callers read the clock a second time to work out what is left, so the value can drop below
    // zero: a loop that passes its check at 999 of 1000 ms may ask for -1. poll() takes a negative
    // timeout as "wait for ever", hence the clamp to 0.
    int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    // A timeout and an interrupted poll both count as "still open, nothing new". The caller's own
    // deadline ends the loop, so a true return is no promise that acc grew.
    if (r <= 0) return true;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        acc->append(buf, static_cast<size_t>(n));
        return true;
    }
    // A closed master shows as end of file (or EIO), never as more data.
    return false;
}

// Everything until the sim closes the port, or the timeout.
std::string read_to_end(int fd, int timeout_ms, bool *hung_up) {
    // On a timeout the bytes read so far are still returned, and *hung_up stays false. That flag
    // is how callers tell a feed that ended from one that was merely cut short here.
    std::string acc;
    auto t0 = Clock::now();
    *hung_up = false;
    while (ms_since(t0) < timeout_ms) {
        if (!read_some(fd, &acc, timeout_ms - ms_since(t0))) {
            *hung_up = true;
            break;
        }
    }
    return acc;
}

// Reads for the whole span even if data is already there, so the result can be used to measure a
// rate. A hang-up ends it early, and unlike read_to_end() it does not report that.
std::string read_for(int fd, int ms) {
    std::string acc;
    auto t0 = Clock::now();
    while (ms_since(t0) < ms)
        if (!read_some(fd, &acc, ms - ms_since(t0))) break;
    return acc;
}

// Adds to what acc already holds and tests the condition before the first read, so a condition
// already met returns without touching the port. One step can bring up to 4096 bytes, so acc may
// run past the point where the condition became true; callers carry on from acc and must not
// expect those bytes again.
bool read_until(int fd, std::string *acc, const std::function<bool(const std::string &)> &done,
                int timeout_ms) {
    auto t0 = Clock::now();
    while (!done(*acc)) {
        if (ms_since(t0) >= timeout_ms) return false;
        if (!read_some(fd, acc, timeout_ms - ms_since(t0))) return done(*acc);
    }
    return true;
}

// --- NMEA as the test sees it ----------------------------------------------

int hex_digit(char c) {
    // Lower-case hex gives -1 on purpose: a checksum written as "*4a" is then refused by
    // checksum_ok(), which holds the sim to upper case.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "$...*HH" without the line end; uppercase hex, as the sim writes it.
bool checksum_ok(const std::string &s) {
    // The length test must come first, because s.size() - 3 would wrap round on a shorter string.
    // The shortest text that can pass is "$*00", an empty body with a sum of 0.
    if (s.size() < 4 || s[0] != '$' || s[s.size() - 3] != '*') return false;
    int sum = 0;
    // The sum is the XOR of what stands between '$' and '*'. For "$A*41" the size is 5, so only i
    // = 1 is taken and the sum is 0x41; the digits give 4 * 16 + 1 = 65, the same value. Writing i
    // + 3 < size avoids an unsigned subtraction.
    for (size_t i = 1; i + 3 < s.size(); ++i)
        sum ^= static_cast<unsigned char>(s[i]);
    int hi = hex_digit(s[s.size() - 2]);
    int lo = hex_digit(s[s.size() - 1]);
    return hi >= 0 && lo >= 0 && hi * 16 + lo == sum;
}

// The body starts with '$', which is left out of the sum, and has no '*' yet: "$A" becomes
// "$A*41". The XOR of bytes never exceeds 0xFF, so '*', two digits and the terminator fill the
// four bytes of tail exactly.
std::string with_checksum(const std::string &body) {
    int sum = 0;
    for (size_t i = 1; i < body.size(); ++i)
        sum ^= static_cast<unsigned char>(body[i]);
    char tail[4];
    snprintf(tail, sizeof tail, "*%02X", sum);
    return body + tail;
}

// Gives one piece more than there are separators, so the result is never empty: "a,,b" gives "a",
// "" and "b", and "x\r\n" split at CR LF gives "x" and "". That is why callers drop the last piece
// of a feed that ends with a line end. The separator must not be empty, or the search would never
// move on.
std::vector<std::string> split(const std::string &s, const std::string &sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t next = s.find(sep, at);
        if (next == std::string::npos) {
            out.push_back(s.substr(at));
            return out;
        }
        out.push_back(s.substr(at, next - at));
        at = next + sep.size();
    }
}

// The checksum is cut off first so that it does not stick to the last field. Index 0 is the name
// with its '$', so [1] is the time of a GGA or RMC, [2] the fix mode of a GSA and [6] the quality
// of a GGA.
std::vector<std::string> fields(const std::string &sentence) {
    return split(sentence.substr(0, sentence.find('*')), ",");
}

std::string name_of(const std::string &sentence) {
    return sentence.size() >= 6 ? sentence.substr(1, 5) : "";
}

// Only the first six characters count, so "120001.500" and "120001" both give 43201. std::stoi
// throws on an empty or non-numeric field, so use this on sentences known to carry a time.
int seconds_of_day(const std::string &hhmmss) {
    return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(2, 2)) * 60 +
           std::stoi(hhmmss.substr(4, 2));
}

// Epoch times may cross midnight.
int seconds_between(const std::string &earlier, const std::string &later) {
    // From 235959 to 000001 the difference is 1 - 86399 = -86398; % keeps the sign, and adding
    // 86400 brings it to 2. A clock that steps back one second shows up as 86399, so an upper
    // limit on the result also catches time running backwards.
    return ((seconds_of_day(later) - seconds_of_day(earlier)) % 86400 + 86400) % 86400;
}

// NMEA writes degrees and minutes run together, with two degree digits for a latitude and three
// for a longitude. "4717.0000" with 2 is 47 + 17 / 60 = 47.2833, and "00833.0000" with 3 is 8 + 33
// / 60 = 8.55.
double degrees_of(const std::string &field, int deg_digits) {
    return std::stod(field.substr(0, deg_digits)) + std::stod(field.substr(deg_digits)) / 60.0;
}

// Lines ended by CR LF that are intact GGA sentences of the talker, in order.
std::vector<std::string> intact_gga(const std::string &data, const std::string &talker) {
    std::vector<std::string> out;
    std::vector<std::string> lines = split(data, "\n");
    lines.pop_back(); // what follows the last LF is not a whole line
    const std::string head = "$" + talker + "GGA,";
    for (std::string &l : lines) {
        // Splitting at LF alone and then asking for the CR sorts out lines with a bare LF. Just
        // one CR is removed below, so a line ending CR CR LF keeps one and fails the checksum
        // test, as the '*' is then no longer third from the end.
        if (l.empty() || l.back() != '\r') continue;
        l.pop_back();
        // rfind with position 0 is a prefix test. Garbage in front of the '$' on the same line
        // therefore rules a sentence out even if its checksum is right.
        if (l.rfind(head, 0) == 0 && checksum_ok(l)) out.push_back(l);
    }
    return out;
}

std::vector<std::string> intact_gpgga(const std::string &data) {
    return intact_gga(data, "GP");
}

// Blanks out everything that depends on the clock rather than the seed.
std::string without_clock(const std::string &data) {
    std::string out = data;
    for (size_t i = 0; i < out.size(); ++i) {
        // The checksum goes first because it changes with the time and may hold letters that the
        // digit branch would leave: "*4A" becomes "*##". The text keeps its length and its
        // non-digit bytes, so two feeds of different shape still compare as different.
        if (out[i] == '*' && i + 2 < out.size() && hex_digit(out[i + 1]) >= 0 &&
            hex_digit(out[i + 2]) >= 0) {
            out[i + 1] = out[i + 2] = '#';
            i += 2;
        } else if (out[i] >= '0' && out[i] <= '9') {
            out[i] = '#';
        }
    }
    return out;
}

// --- the sim as a process ---------------------------------------------------

// A sim run by the test; it is killed, if still running, when the test ends.
using Sim = kt::Program *;

// The fixture shared by the tests here: it owns the temporary folder, the sims started in it and
// the ports opened on them. The helpers report trouble through return values ("" for no port, -1
// for no descriptor or no exit) and leave the assertion to the test.
class SimTest : public ::testing::Test {
  protected:
    kt::TempDir tmp;
    // Must stay below tmp: members are initialised in the order they are declared, and this one is
    // read from tmp.
    const std::string dir = tmp.path;
    std::vector<std::unique_ptr<kt::Program>> sims; // after tmp: they go first
    std::vector<int> fds;

    void TearDown() override {
        // TearDown runs before the members are destroyed, so the reader's ends are closed while
        // the sims still exist.
        for (int fd : fds)
            close(fd);
    }

    // Hands the descriptor to TearDown, so a test must not close it as well. A failed open passes
    // through as -1 and is not stored, which lets callers wrap open_port() directly and check the
    // result afterwards.
    int keep(int fd) {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }

    // Runs a binary in a folder of its own, where its standard output and
    // error go to one file, as a user's console shows them.
    Sim spawn_program(const std::string &bin, const std::vector<std::string> &args) {
        // The number of sims so far names the folder, run0, run1 and so on, so two runs in one
        // test never mix their output.
        std::string home = dir + "/run" + std::to_string(sims.size());
        mkdir(home.c_str(), 0755);
        // Held by pointer because callers keep the Sim returned here: when the vector grows, the
        // programs themselves stay where they are.
        sims.push_back(
            std::make_unique<kt::Program>(bin.c_str(), home, args, std::vector<std::string>{}));
        return sims.back().get();
    }

    Sim spawn(const std::vector<std::string> &args) { return spawn_program(KESTREL_SIM, args); }

    // The sim started by a shell, its standard output redirected as given.
    Sim spawn_redirected(const std::vector<std::string> &args, const std::string &redirection) {
        // With sh -c, the first word after the script becomes $0 and the rest "$@", so the sim's
        // path and arguments pass through without being parsed by the shell. The redirection is
        // pasted in as shell code. exec puts the sim in the shell's place, so the process waited
        // for is the sim and not a shell around it.
        std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" " + redirection, KESTREL_SIM};
        sh.insert(sh.end(), args.begin(), args.end());
        return spawn_program("/bin/sh", sh);
    }

    // Starts the sim and returns the port path it prints first ("" if none).
    std::string start(const std::vector<std::string> &args, Sim *sim) {
        *sim = spawn(args);
        // Waiting for the newline makes sure the path is complete before it is cut out. *sim is
        // already set at this point, so after a "" result the caller can still wait for the
        // process or read its output.
        if ((*sim)->pid < 0 || !(*sim)->WaitForOutput("\n", START_TIMEOUT_MS / 1000.0)) return "";
        std::string text = (*sim)->Output();
        std::string first = text.substr(0, text.find('\n'));
        // Standard error lands in the same text, so the first line may be an error message; the
        // prefix test keeps that from being opened as a port.
        return first.rfind("/dev/", 0) == 0 ? first : "";
    }

    // The wait status, or -1 if it has not ended in time.
    int wait_exit(Sim sim, int timeout_ms) {
        // Gives the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS or passed to
        // exited_zero(). A plain comparison with an exit code would be wrong: on Linux, exit code
        // 1 arrives here as 256.
        return sim->Wait(timeout_ms / 1000.0) ? sim->status : -1;
    }

    // Gives the process up to 10 ms to end, so it also slows down the polling loops that call it.
    bool alive(Sim sim) { return !sim->Wait(0.01); }

    // Its standard output and error together.
    std::string output_of(Sim sim) const { return sim->Output(); }

    // hung_up and status are kept apart because they can disagree: the port may close while the
    // process lingers, or the read may time out first. The starting values, no data, false and -1,
    // read as a failed run, so one that never got going cannot pass for a good one.
    struct Outcome {
        std::string data;
        bool hung_up;
        int status;
    };

    // Runs a sim that ends by itself, reading the port until it closes.
    Outcome run_to_end(const std::vector<std::string> &args, int timeout_ms) {
        Outcome o{"", false, -1};
        Sim sim;
        std::string port = start(args, &sim);
        int fd = port.empty() ? -1 : keep(open_port(port));
        // errno belongs to the failed open here, as neither open_port() nor keep() makes another
        // call once the descriptor is negative. With an empty port nothing was opened and errno
        // would be stale, hence the test for that. Other errors fall through to the plain failure
        // below.
        if (fd < 0 && !port.empty() && (errno == ENOENT || errno == EIO)) {
            // A sim with nothing to send may end, and its port with it,
            // before the reader comes: a hang-up with no bytes.
            o.hung_up = true;
            o.status = wait_exit(sim, EXIT_TIMEOUT_MS);
            return o;
        }
        if (fd < 0) return o;
        o.data = read_to_end(fd, timeout_ms, &o.hung_up);
        o.status = wait_exit(sim, EXIT_TIMEOUT_MS);
        return o;
    }

    // Several such runs side by side; each reader on its own thread.
    std::vector<Outcome> run_all_to_end(const std::vector<std::vector<std::string>> &runs,
                                        int timeout_ms) {
        // Start and open happen one after the other on the calling thread, because spawning and
        // keep() both append to the fixture's vectors. The threads only read, and each writes to
        // its own element of out, so no lock is needed.
        std::vector<Outcome> out(runs.size(), Outcome{"", false, -1});
        std::vector<Sim> started(runs.size(), nullptr);
        std::vector<int> ports(runs.size(), -1);
        for (size_t i = 0; i < runs.size(); ++i) {
            std::string port = start(runs[i], &started[i]);
            if (!port.empty()) ports[i] = keep(open_port(port));
        }
        std::vector<std::thread> readers;
        // The index is captured by value since the loop variable moves on while the thread runs. A
        // run without a port gets no reader and keeps its failed outcome.
        for (size_t i = 0; i < runs.size(); ++i)
            if (ports[i] >= 0)
                readers.emplace_back(
                    [&, i] { out[i].data = read_to_end(ports[i], timeout_ms, &out[i].hung_up); });
        for (std::thread &t : readers)
            t.join();
        // The exits are collected once the ports have been read, so a sim is not waited for while
        // its output has no reader.
        for (size_t i = 0; i < runs.size(); ++i)
            out[i].status = wait_exit(started[i], EXIT_TIMEOUT_MS);
        return out;
    }
};

// Takes the result of wait_exit(): -1 for "did not end in time" is ruled out before the macros see
// it, and a sim killed by a signal fails WIFEXITED.
bool exited_zero(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- the synthesised receiver -----------------------------------------------

TEST_F(SimTest, DefaultFeedSendsWholeValidEpochsOnceASecond) {
    const std::string log = dir + "/gga.log";
    // Taken before the sim starts so that the first epoch falls inside the measured time. Epochs
    // go out at about 0, 1 and 2 seconds, which makes 1800 ms a lower limit with some slack.
    auto t0 = Clock::now();
    Sim sim;
    std::string port = start({"--count", "3", "--log-gga", log}, &sim);
    int fd = keep(open_port(port));
    ASSERT_GE(fd, 0) << port;
    // When each byte arrived, to see that an epoch is not sent as one burst.
    Outcome o{"", false, -1};
    std::vector<Clock::time_point> arrival;
    while (ms_since(t0) < 10000) {
        if (!read_some(fd, &o.data, 100)) {
            o.hung_up = true;
            break;
        }
        // Only the bytes added by this read get the current time, since resize leaves earlier
        // entries alone. This keeps arrival the same length as o.data, so a position found in the
        // text can be used as an index here.
        arrival.resize(o.data.size(), Clock::now());
    }
    o.status = wait_exit(sim, EXIT_TIMEOUT_MS);
    int took = ms_since(t0);
    EXPECT_TRUE(exited_zero(o.status)) << "--count 3 should end by itself with status 0";
    EXPECT_TRUE(o.hung_up);
    EXPECT_GE(took, 1800) << "three epochs at 1 Hz span two seconds";
    // Epoch 0 may have queued up before the port was opened; the later ones
    // follow an idle second, which must not turn into a burst.
    for (size_t at = o.data.find("$GPGGA", 1); at != std::string::npos;
         at = o.data.find("$GPGGA", at + 1)) {
        // An epoch runs from its GPGGA to the next one, or to the end of the data for the last.
        // The search above starts at 1 and so passes over epoch 0, which stands at position 0.
        size_t end = o.data.find("$GPGGA", at + 1);
        if (end == std::string::npos) end = o.data.size();
        double secs = std::chrono::duration<double>(arrival[end - 1] - arrival[at]).count();
        // Asks for at least three quarters of the time the wire needs: 384 bytes take 0.1 s at
        // 3840 bytes a second, so they must be spread over 0.075 s or more. A burst would give the
        // first and last byte nearly the same time.
        EXPECT_GE(secs, 0.75 * (end - at) / LINE_RATE)
            << (end - at) << " bytes came in " << secs << " s";
    }

    ASSERT_GE(o.data.size(), 2u);
    EXPECT_EQ(o.data.substr(o.data.size() - 2), "\r\n");
    std::vector<std::string> lines = split(o.data, "\r\n");
    lines.pop_back();
    // Three epochs of six sentences. The empty piece behind the last CR LF was dropped just above.
    ASSERT_EQ(lines.size(), 18u) << o.data;

    // The order of one epoch, indexed by i % 6. The switch below picks its checks by that position
    // alone, so the name is asserted first and the test stops on a mismatch.
    static const char *const order[] = {"GPGGA", "GPRMC", "GPGSA", "GPGSV", "GPGSV", "GPGSV"};
    // Groups 1 to 3 are the time, the latitude and the longitude. A quality of 1 or 2 means a fix,
    // so an epoch without one would not match.
    const std::regex gga_re(
        R"(^\$GPGGA,(\d{6})\.\d{3},(\d{4}\.\d{4}),N,(\d{5}\.\d{4}),E,[12],\d{2},\d+\.\d,\d+\.\d,M,-?\d+\.\d,M,[0-9.]*,\d{4}\*[0-9A-F]{2}$)");
    const std::regex rmc_re(
        R"(^\$GPRMC,(\d{6})\.\d{3},A,\d{4}\.\d{4},N,\d{5}\.\d{4},E,\d+\.\d{2},\d+\.\d,\d{6},,,[AD]\*[0-9A-F]{2}$)");
    std::vector<std::string> gga;
    std::string prev_time;
    double prev_lat = 0, prev_lon = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &s = lines[i];
        SCOPED_TRACE("line " + std::to_string(i) + ": " + s);
        EXPECT_EQ(s.find_first_of("\r\n"), std::string::npos)
            << "a bare CR or LF inside a sentence";
        EXPECT_TRUE(checksum_ok(s));
        ASSERT_EQ(name_of(s), order[i % 6]);
        std::vector<std::string> f = fields(s);
        std::smatch m;
        switch (i % 6) {
        case 0: {
            ASSERT_TRUE(std::regex_match(s, m, gga_re));
            gga.push_back(s);
            double lat = degrees_of(m[2], 2), lon = degrees_of(m[3], 3);
            EXPECT_NEAR(lat, 47.283, 0.01);
            EXPECT_NEAR(lon, 8.55, 0.01);
            if (!prev_time.empty()) {
                EXPECT_EQ(seconds_between(prev_time, m[1]), 1) << "epoch times step by one second";
                // A degree of latitude is about 111320 m; a degree of longitude shrinks with the
                // cosine of the latitude, here to about 75500 m. Positions have four decimals of a
                // minute, or about 0.19 m of latitude, fine enough to judge a step of one metre.
                double metres =
                    std::hypot((lat - prev_lat) * 111320.0,
                               (lon - prev_lon) * 111320.0 * std::cos(lat * std::acos(-1.0) / 180));
                EXPECT_GT(metres, 1.0) << "the receiver moves a few metres a second";
                EXPECT_LT(metres, 10.0);
            }
            // Kept for two users: the RMC that follows in this same epoch must carry this time,
            // and the next GGA must be one second later.
            prev_time = m[1];
            prev_lat = lat;
            prev_lon = lon;
            break;
        }
        case 1:
            ASSERT_TRUE(std::regex_match(s, m, rmc_re));
            EXPECT_EQ(m[1], prev_time) << "RMC carries its epoch's time";
            break;
        case 2:
            // The name, two mode fields, twelve satellite slots and three dilution values make 18.
            // The "3" checked next is the mode for a three-dimensional fix.
            EXPECT_EQ(f.size(), 18u);
            EXPECT_EQ(f[2], "3");
            break;
        default:
            // The name, three counters and four satellites of four fields each make 20. Positions
            // 3, 4 and 5 in the epoch have to be numbered 1, 2 and 3 of 3, and three sentences of
            // four account for the 12 satellites in view.
            ASSERT_EQ(f.size(), 20u) << "four satellites per GSV";
            EXPECT_EQ(f[1], "3");
            EXPECT_EQ(f[2], std::to_string(i % 6 - 2));
            EXPECT_EQ(f[3], "12");
        }
    }
    // The log ends its lines with a bare LF, while the port sends CR LF.
    std::string logged;
    for (const std::string &s : gga)
        logged += s + "\n";
    EXPECT_EQ(kt::ReadFile(log), logged) << "--log-gga lists the GGA sentences as sent";
}

// The seed puts the first no-fix stretch at epoch 30 + seed mod 81.
TEST_F(SimTest, NoFixStretchIsWhereTheSeedPutsIt) {
    struct Case {
        const char *seed;
        int first;
    };
    const Case cases[] = {{"0", 30}, {"2", 32}};
    std::vector<std::vector<std::string>> runs;
    // Runs twelve epochs past the start of the stretch: ten without a fix and two after it, so
    // that both edges are seen. Seed 0 therefore gets 42 epochs and seed 2 gets 44. Saturating
    // saves sending them at one a second.
    for (const Case &c : cases)
        runs.push_back({"--saturate", "--seed", c.seed, "--count", std::to_string(c.first + 12)});
    std::vector<Outcome> outs = run_all_to_end(runs, 15000);

    // Without a fix the GGA keeps its time but loses its position, with quality 0 and no
    // satellites. The RMC below is marked V and still has its time and date.
    const std::regex nofix_gga(R"(^\$GPGGA,\d{6}\.\d{3},,,,,0,00,99\.99,,,,,,\*[0-9A-F]{2}$)");
    const std::regex nofix_rmc(R"(^\$GPRMC,\d{6}\.\d{3},V,,,,,,,\d{6},,,N\*[0-9A-F]{2}$)");
    for (size_t c = 0; c < outs.size(); ++c) {
        SCOPED_TRACE(std::string("--seed ") + cases[c].seed);
        EXPECT_TRUE(exited_zero(outs[c].status));
        std::vector<std::string> lines = split(outs[c].data, "\r\n");
        lines.pop_back();
        int epochs = cases[c].first + 12;
        // The count is asserted before the lines are indexed by epoch. It also shows that a lost
        // fix changes what the sentences say but not how many there are.
        ASSERT_EQ(lines.size(), static_cast<size_t>(epochs * 6));
        for (int e = 0; e < epochs; ++e) {
            SCOPED_TRACE("epoch " + std::to_string(e));
            const std::string &gga = lines[e * 6];
            const std::string &rmc = lines[e * 6 + 1];
            const std::string &gsa = lines[e * 6 + 2];
            EXPECT_TRUE(checksum_ok(gga) && checksum_ok(rmc) && checksum_ok(gsa));
            // Half open: for seed 0 epochs 30 to 39 have no fix, while 29 and 40 do.
            bool outage = e >= cases[c].first && e < cases[c].first + 10;
            // Comparing the match with outage checks both directions: the pattern has to fit
            // inside the stretch and must not fit outside it.
            EXPECT_EQ(std::regex_match(gga, nofix_gga), outage) << gga;
            EXPECT_EQ(std::regex_match(rmc, nofix_rmc), outage) << rmc;
            EXPECT_EQ(fields(gsa)[2], outage ? "1" : "3") << gsa;
            if (!outage) {
                EXPECT_NE(fields(gga)[6], "0") << gga;
                EXPECT_EQ(fields(rmc)[2], "A") << rmc;
            }
            if (e > 0) {
                EXPECT_EQ(seconds_between(fields(lines[(e - 1) * 6])[1], fields(gga)[1]), 1);
            }
        }
    }
}

TEST_F(SimTest, SaturatedFeedKeepsToTheLineRate) {
    Sim sim;
    std::string port = start({"--saturate"}, &sim);
    int fd = keep(open_port(port));
    ASSERT_GE(fd, 0) << port;
    // Reading what had queued up takes no line time at all, so counting it would push the measured
    // rate above what the sim really sends.
    read_for(fd, 500); // the backlog from before the port was open
    auto t0 = Clock::now();
    std::string got = read_for(fd, 2000);
    // The elapsed time is measured rather than taken as 2 s, as the last poll may run slightly
    // over.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double rate = got.size() / secs;
    RecordProperty("bytes_per_second", std::to_string(rate));
    printf("--saturate: %zu bytes in %.3f s = %.1f bytes/s (line rate %d)\n", got.size(), secs,
           rate, LINE_RATE);
    // The nominal rate is 3840. The upper limit leaves under two percent for timing error, while
    // the lower one is loose enough for a busy machine.
    EXPECT_GE(rate, 3000.0);
    EXPECT_LE(rate, 3900.0) << "faster than 38400 baud";

    std::vector<std::string> lines = split(got, "\r\n");
    ASSERT_GT(lines.size(), 3u);
    // The window opens and closes at arbitrary bytes, so the first and last pieces may be parts of
    // sentences and are left out.
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(checksum_ok(lines[i])) << lines[i];
    std::vector<std::string> gga = intact_gpgga(got);
    ASSERT_GE(gga.size(), 10u) << "epochs go back to back";
    // Although many epochs arrive within a second, their times still step by a full second each:
    // in this mode the sentences' clock runs ahead of the real one.
    for (size_t i = 1; i < gga.size(); ++i)
        EXPECT_EQ(seconds_between(fields(gga[i - 1])[1], fields(gga[i])[1]), 1);
}

TEST_F(SimTest, NoiseKeepsEachEpochsGpggaWholeAndIsRepeatable) {
    const int epochs = 12;
    std::vector<std::vector<std::string>> runs;
    // Runs 0 and 1 share a seed and must match; run 2 has another and must differ. runs.size() is
    // read before the new entry is added, so the logs are named gga.0, gga.1 and gga.2, which is
    // how the loop below finds them.
    for (const char *seed : {"3", "3", "4"})
        runs.push_back({"--noise", "--saturate", "--count", std::to_string(epochs), "--seed", seed,
                        "--log-gga", dir + "/gga." + std::to_string(runs.size())});
    std::vector<Outcome> outs = run_all_to_end(runs, 15000);
    for (size_t r = 0; r < outs.size(); ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        EXPECT_TRUE(exited_zero(outs[r].status));
        std::vector<std::string> gga = intact_gpgga(outs[r].data);
        // An exact count, so noise may neither damage an epoch's GPGGA nor add a second valid one.
        ASSERT_EQ(gga.size(), static_cast<size_t>(epochs)) << "one intact GPGGA line per epoch";
        std::string logged;
        for (size_t i = 0; i < gga.size(); ++i) {
            if (i > 0) {
                EXPECT_EQ(seconds_between(fields(gga[i - 1])[1], fields(gga[i])[1]), 1) << gga[i];
            }
            logged += gga[i] + "\n";
        }
        EXPECT_EQ(kt::ReadFile(dir + "/gga." + std::to_string(r)), logged);
    }

    const std::string &d = outs[0].data;
    // Split at LF alone, since the noise may hold stray CRs. Only run 0 is searched, and its fixed
    // seed has to bring out each kind of noise within the twelve epochs.
    std::vector<std::string> lines = split(d, "\n");
    bool nul = d.find('\0') != std::string::npos;
    bool high = false, overlong = false, cut = false, bad_sum = false, talkers = false;
    for (char ch : d)
        high |= static_cast<unsigned char>(ch) >= 0x80;
    for (std::string l : lines) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        overlong |= l.size() >= 150;
        // Two signs of a cut sentence: another '$' further along, as in "$GPRMC,12$GPGSA,...", or
        // a $GP line that never reaches its '*'.
        cut |= l.find('$', 1) != std::string::npos ||
               (l.rfind("$GP", 0) == 0 && l.find('*') == std::string::npos);
        // Lines with a second '$' are left out here. They fail the checksum because they were cut,
        // and would otherwise hide the absence of a whole sentence with a wrong sum.
        bad_sum |= l.rfind("$GP", 0) == 0 && l.find('$', 1) == std::string::npos &&
                   l.find('*') != std::string::npos && !checksum_ok(l);
        // Whatever starts like a GPGGA is an intact one: the monitor logs it.
        if (l.rfind("$GPGG", 0) == 0) {
            EXPECT_TRUE(checksum_ok(l) && l.find('$', 1) == std::string::npos) << l;
        }
        for (const char *t : {"$GNGGA,", "$GLGGA,", "$INGGA,"})
            talkers |= l.rfind(t, 0) == 0 && checksum_ok(l);
    }
    EXPECT_TRUE(nul) << "zero bytes";
    EXPECT_TRUE(high) << "binary garbage";
    EXPECT_TRUE(overlong) << "lines of 150+ characters";
    EXPECT_TRUE(cut) << "cut sentences";
    EXPECT_TRUE(bad_sum) << "a sentence with a wrong checksum";
    EXPECT_TRUE(talkers) << "other talkers";

    // The two runs start at different moments, so their times and checksums differ even for one
    // seed; those are blanked before comparing.
    EXPECT_EQ(without_clock(outs[0].data), without_clock(outs[1].data))
        << "the same seed gives the same feed";
    EXPECT_NE(without_clock(outs[0].data), without_clock(outs[2].data))
        << "another seed gives another feed";
}

// A multi-GNSS receiver: the same feed, every sentence under another talker,
// and noise never makes a second fix of that talker.
TEST_F(SimTest, TalkerNamesEverySentence) {
    const int epochs = 12;
    // The first run is clean and short, to check the name of each sentence; the second adds noise,
    // to check that the GGA count stays right under another talker.
    std::vector<Outcome> outs =
        run_all_to_end({{"--talker", "GN", "--saturate", "--count", "2"},
                        {"--talker", "GN", "--noise", "--saturate", "--count",
                         std::to_string(epochs), "--seed", "3", "--log-gga", dir + "/gn.log"}},
                       15000);
    for (const Outcome &o : outs)
        EXPECT_TRUE(exited_zero(o.status));

    std::vector<std::string> lines = split(outs[0].data, "\r\n");
    lines.pop_back();
    ASSERT_EQ(lines.size(), 12u) << outs[0].data;
    static const char *const order[] = {"GNGGA", "GNRMC", "GNGSA", "GNGSV", "GNGSV", "GNGSV"};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(name_of(lines[i]), order[i % 6]) << lines[i];
        EXPECT_TRUE(checksum_ok(lines[i])) << lines[i];
    }

    // GN is one of the talkers the noise borrows when the feed itself is GP. Here such a line
    // would pass as a fix of its own and make the count 13 or more.
    std::vector<std::string> gga = intact_gga(outs[1].data, "GN");
    ASSERT_EQ(gga.size(), static_cast<size_t>(epochs)) << "one intact GNGGA line per epoch";
    std::string logged;
    for (size_t i = 0; i < gga.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(seconds_between(fields(gga[i - 1])[1], fields(gga[i])[1]), 1) << gga[i];
        }
        logged += gga[i] + "\n";
    }
    EXPECT_EQ(kt::ReadFile(dir + "/gn.log"), logged)
        << "--log-gga lists the talker's GGA sentences";
}

// --- replaying captures -----------------------------------------------------

// A log of our own with what captures hold: binary bytes, zero bytes, mixed
// line ends, bad checksums, other talkers, and no line end at the very end.
std::string own_log(std::string *intact) {
    // *intact receives what --log-gga should hold for this file: just this one sentence, with a
    // bare LF, although the file ends it with CR LF.
    std::string good =
        with_checksum("$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000");
    // A valid sentence with a matching checksum, but from another talker, so it must be replayed
    // and yet stay out of the GGA log.
    std::string other =
        with_checksum("$GNGGA,123520.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000");
    // An array with its size rather than a plain string, because the text holds a zero byte that
    // would end a C string early. Subtracting 1 where it is used drops the terminator.
    static const char binary[] = "\xb5\x62\x01\x07\x00\xff binary first\r\n";
    static const char zeros[] = "zero \0\0 bytes and a bare CR\r in here\r\r\n";
    *intact = good + "\n";
    // The control bytes 0x11 and 0x13, the lone CRs and the mixed line ends are what a terminal in
    // its usual mode would swallow or rewrite; they come through only if the port is set to raw.
    return std::string(binary, sizeof binary - 1) + good + "\r\n" +
           "$GPGGA,123520.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*00\r\n" +
           other + "\n" + std::string(zeros, sizeof zeros - 1) + "\x11\x13 flow control bytes\n" +
           with_checksum("$GPRMC,123520.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") +
           "\r\n" + "no line end at the end";
}

// Chooses one of three sources: a named capture if capture is set, otherwise own_log(), or a file
// without any bytes when empty is true.
struct ReplayCase {
    const char *name;
    const char *capture; // file in the captures folder, or null for own_log() / empty
    bool empty;
    std::vector<std::string> extra;
};

class SimReplayTest : public SimTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(SimReplayTest, FastReplaySendsTheFileByteForByte) {
    const ReplayCase &c = GetParam();
    std::string path = dir + "/replay.log";
    std::string intact;
    std::string bytes;
    if (c.capture) {
        path = std::string(KESTREL_NMEA_DIR) + "/" + c.capture;
        // The captures are not needed to build or run the rest, so the case is skipped, not
        // failed, where they are absent.
        if (!std::filesystem::exists(path))
            GTEST_SKIP() << "no receiver captures at " << KESTREL_NMEA_DIR;
        bytes = kt::ReadFile(path);
    } else if (!c.empty) {
        bytes = own_log(&intact);
        kt::WriteFile(path, bytes);
    } else {
        // With nothing to send the sim can be gone before the port is opened, which is the case
        // run_to_end() reports as a hang-up with no bytes. Together with --loop it also shows that
        // an empty file does not go round for ever.
        kt::WriteFile(path, "");
    }
    std::vector<std::string> args = {"--replay", path, "--log-gga", dir + "/gga.log"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome o = run_to_end(args, 10000);
    EXPECT_TRUE(exited_zero(o.status));
    EXPECT_TRUE(o.hung_up) << "the sim ends at the end of the file";
    // The sizes are compared on their own so that a failure prints two numbers. The contents are
    // then compared inside EXPECT_TRUE, which keeps binary data out of the report.
    EXPECT_EQ(o.data.size(), bytes.size());
    EXPECT_TRUE(o.data == bytes) << "replayed bytes differ from the file";
    std::string logged = kt::ReadFile(dir + "/gga.log");
    // For a capture no expected log is worked out, so each logged line is checked by itself; for
    // the generated files the whole log is known.
    if (c.capture) {
        for (const std::string &l : split(logged, "\n"))
            if (!l.empty()) {
                EXPECT_TRUE(l.rfind("$GPGGA,", 0) == 0 && checksum_ok(l)) << l;
            }
    } else {
        EXPECT_EQ(logged, intact) << "only intact GPGGA lines are logged";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SimReplayTest,
    ::testing::Values(ReplayCase{"own_log", nullptr, false, {"--fast"}},
                      ReplayCase{
                          "corrupt_capture", "gp-320fw-2019-04-07-coldboot.log", false, {"--fast"}},
                      ReplayCase{"empty_file_looped", nullptr, true, {"--fast", "--loop"}}),
    [](const ::testing::TestParamInfo<ReplayCase> &i) { return std::string(i.param.name); });

std::string gga_at(const char *talker, int second) {
    char body[128];
    snprintf(body, sizeof body,
             "$%sGGA,1200%02d.000,4717.0000,N,00833.0000,E,1,08,0.9,412.0,M,47.4,M,,0000", talker,
             second);
    return with_checksum(body);
}

// The file holds three GGA lines and the run is limited to two. What must arrive is therefore
// first and second, with the GSA and the GGA behind them left unsent. The GN line has to count for
// this to come out right.
TEST_F(SimTest, ReplayGivesEachGgaLineItsSecondAndCountsThem) {
    const std::string gsa = with_checksum("$GPGSA,A,3,01,02,03,04,,,,,,,,,1.8,0.9,1.5");
    const std::string first = "$GPRMC,junk\r\n" + gga_at("GP", 1) + "\r\n";
    const std::string second = gsa + "\r\n" + gga_at("GN", 2) + "\r\n"; // any talker counts
    const std::string file = first + second + gsa + "\r\n" + gga_at("GP", 3) + "\r\n";
    kt::WriteFile(dir + "/paced.log", file);

    Sim sim;
    std::string port = start({"--replay", dir + "/paced.log", "--count", "2"}, &sim);
    int fd = keep(open_port(port));
    ASSERT_GE(fd, 0);
    std::string got;
    // Waiting for the exact length of the first part puts the clock reading below just before the
    // pause. The gap then runs up to the hang-up and takes in that pause of about a second.
    ASSERT_TRUE(read_until(
        fd, &got, [&](const std::string &s) { return s.size() >= first.size(); }, 5000));
    auto after_first = Clock::now();
    bool hung_up = false;
    got += read_to_end(fd, 5000, &hung_up);
    int gap = ms_since(after_first);
    EXPECT_TRUE(exited_zero(wait_exit(sim, EXIT_TIMEOUT_MS)))
        << "--count 2 ends after the second GGA line";
    EXPECT_EQ(got, first + second);
    EXPECT_GE(gap, 700) << "the replay waits a second before the next epoch's GGA line";
    EXPECT_LE(gap, 3000);
}

// How a replay came to the reader: its lines, and before which of them it
// paused (a gap of more than PAUSE_S between two lines being complete).
constexpr double PAUSE_S = 0.6;

// lines and paused_before run in step, one entry per complete line. data may also hold the start
// of a line that never ended.
struct Paced {
    std::string data;
    std::vector<std::string> lines; // with their line ends
    std::vector<bool> paused_before;
};

// Skips the '$' and the two talker letters: "$GNGGA" gives "GGA". The length test needs six
// characters from the '$' on, which keeps a cut sentence from being taken for a type.
std::string sentence_type(const std::string &line) {
    size_t at = line.find('$');
    return at == std::string::npos || at + 6 > line.size() ? "" : line.substr(at + 3, 3);
}

// The whole second a GGA or RMC line names ("" for any other line).
std::string second_named(const std::string &line) {
    // Cuts the time at its decimal point, so "120001.500", "120001.00" and "120001" all name the
    // same second. A GGA or RMC with an empty time gives "" too.
    std::string type = sentence_type(line);
    if (type != "GGA" && type != "RMC") return "";
    std::vector<std::string> f = fields(line.substr(line.find('$')));
    return f.size() > 1 ? f[1].substr(0, f[1].find('.')) : "";
}

std::string rmc_at(const std::string &time) {
    return with_checksum("$GPRMC," + time + ",A,4717.0000,N,00833.0000,E,0.1,0.0,301226,,,A");
}

std::string gga_time(const std::string &talker, const std::string &time) {
    return with_checksum("$" + talker + "GGA," + time +
                         ",4717.0000,N,00833.0000,E,1,08,0.9,412.0,M,47.4,M,,0000");
}

// These three carry no time of day, so the replay cannot learn from them which second it is in.
const std::string GSA = with_checksum("$GPGSA,A,3,01,02,03,04,,,,,,,,,1.8,0.9,1.5");
const std::string GSV = with_checksum("$GPGSV,1,1,04,01,40,083,46,02,17,308,41,03,07,344,39");
const std::string VTG = with_checksum("$GPVTG,0.0,T,,M,0.1,N,0.2,K,A");

class SimPaceTest : public SimTest {
  protected:
    // Replays the file in real time until the sim ends or max_lines are in.
    Paced replay_paced(const std::string &path, const std::vector<std::string> &extra,
                       size_t max_lines) {
        Paced p;
        std::vector<std::string> args = {"--replay", path};
        args.insert(args.end(), extra.begin(), extra.end());
        Sim sim;
        std::string port = start(args, &sim);
        int fd = port.empty() ? -1 : keep(open_port(port));
        if (fd < 0) return p;
        std::vector<Clock::time_point> done_at;
        auto t0 = Clock::now();
        // Stops at max_lines so that a case need not wait for the sim to end; a caller that wants
        // everything passes SIZE_MAX. Without a port the result stays empty, and callers find that
        // out by comparing the data.
        while (done_at.size() < max_lines && ms_since(t0) < 30000) {
            if (!read_some(fd, &p.data, 100)) break;
            // One read may complete several lines, or none. Counting the line ends received so far
            // shows how many are new, and those get the same moment, so no pause is seen between
            // them.
            size_t lines = static_cast<size_t>(std::count(p.data.begin(), p.data.end(), '\n'));
            while (done_at.size() < lines)
                done_at.push_back(Clock::now());
        }
        size_t at = 0;
        for (size_t i = 0; i < done_at.size(); ++i) {
            // Always found, because done_at has one entry for each LF in the data.
            size_t lf = p.data.find('\n', at);
            p.lines.push_back(p.data.substr(at, lf + 1 - at));
            at = lf + 1;
            // The first line has nothing before it and is never counted as paused, so callers may
            // look at the line before any paused one.
            p.paused_before.push_back(
                i > 0 &&
                std::chrono::duration<double>(done_at[i] - done_at[i - 1]).count() > PAUSE_S);
        }
        return p;
    }
};

// The pause falls before the sentence that begins the receiver's next
// epoch, never inside one: whatever time sentence it starts with, however
// many talkers or epochs a second it has, and whichever sentences carry no
// time. A receiver without its clock yet still has its epochs told apart by
// the sentence learnt from later ones; a log with no time at all pauses
// after each GGA line.
struct PaceCase {
    const char *name;
    // Each line, and whether the replay pauses before it.
    std::vector<std::pair<std::string, bool>> lines;
};

class SimPaceCaseTest : public SimPaceTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(SimPaceCaseTest, PausesBeforeTheEpoch) {
    const PaceCase &c = GetParam();
    std::string bytes;
    for (const auto &l : c.lines)
        bytes += l.first + "\r\n";
    kt::WriteFile(dir + "/paced.log", bytes);
    Paced p = replay_paced(dir + "/paced.log", {}, c.lines.size());
    // Asserted before the loop because it also ensures one paused_before entry for each line of
    // the case.
    ASSERT_EQ(p.data, bytes) << c.name;
    for (size_t i = 0; i < c.lines.size(); ++i) {
        if (c.lines[i].second) {
            EXPECT_TRUE(p.paused_before[i])
                << c.name << ": no pause before line " << i << ": " << c.lines[i].first;
        } else {
            EXPECT_FALSE(p.paused_before[i])
                << c.name << ": a pause before line " << i << ": " << c.lines[i].first;
        }
    }
}

// What a receiver sends before it knows the time or its position: the fields are there but the
// time is empty, so second_named() gives "" for both.
const std::string NO_TIME_GGA = with_checksum("$GPGGA,,,,,,0,00,99.99,,,,,,");
const std::string NO_TIME_RMC = with_checksum("$GPRMC,,V,,,,,,,,,,N");

// Each flag belongs to the line beside it. In talkers_and_half_seconds, 120001, 120001.000 and
// 120001.500 are one second, so the next pause waits for 120002.000. In logs_back_to_back the
// second log begins its epochs with RMC while GGA is still the learnt type: 130001 to 130004 pass
// without a pause, and the first one comes before the RMC of 130005.
INSTANTIATE_TEST_SUITE_P(
    Epochs, SimPaceCaseTest,
    ::testing::Values(
        // Time-less sentences between the epoch's first time sentence and
        // its GGA, and after it; the log starts inside an epoch.
        PaceCase{"rmc_then_vtg_before_gga",
                 {{gga_time("GP", "120000.00"), false},
                  {GSA, false},
                  {rmc_at("120001.00"), true},
                  {VTG, false},
                  {gga_time("GP", "120001.00"), false},
                  {GSA, false},
                  {GSV, false},
                  {rmc_at("120002.00"), true},
                  {VTG, false},
                  {gga_time("GP", "120002.00"), false},
                  {GSA, false},
                  {rmc_at("120003.00"), true},
                  {VTG, false}}},
        // Several talkers, a receiver at 2 Hz, whole seconds and decimals:
        // one pause a second. A GGA without a time is an epoch of its own.
        PaceCase{"talkers_and_half_seconds",
                 {{NO_TIME_GGA, false},
                  {NO_TIME_GGA, true},
                  {gga_time("GP", "120001"), true},
                  {gga_time("GL", "120001.000"), false},
                  {GSA, false},
                  {gga_time("GP", "120001.500"), false},
                  {gga_time("GP", "120002.000"), true},
                  {gga_time("GL", "120002"), false},
                  {rmc_at("120002.00"), false},
                  {gga_time("GP", "120003"), true},
                  {gga_time("GL", "120003"), false}}},
        // The next second named inside the epoch, by another sentence.
        PaceCase{"second_named_mid_epoch",
                 {{rmc_at("120000"), false},
                  {gga_time("GP", "120000"), false},
                  {GSA, false},
                  {with_checksum("$GPGLL,4717.0000,N,00833.0000,E,120001,A"), false},
                  {rmc_at("120002"), true},
                  {gga_time("GP", "120002"), false},
                  {GSA, false},
                  {with_checksum("$GPGLL,4717.0000,N,00833.0000,E,120003,A"), false},
                  {rmc_at("120004"), true}}},
        PaceCase{"midnight",
                 {{gga_time("GP", "235958.00"), false},
                  {GSA, false},
                  {gga_time("GP", "235959.00"), true},
                  {GSA, false},
                  {gga_time("GP", "000000.00"), true},
                  {GSA, false},
                  {gga_time("GP", "000001.00"), true}}},
        // No time yet: the epochs are told apart by the sentence the later
        // ones begin with.
        PaceCase{"clock_found_late",
                 {{with_checksum("$GPTXT,01,01,02,ANTENNA OK"), false},
                  {NO_TIME_RMC, false},
                  {VTG, false},
                  {NO_TIME_GGA, false},
                  {GSA, false},
                  {NO_TIME_RMC, true},
                  {VTG, false},
                  {NO_TIME_GGA, false},
                  {GSA, false},
                  {rmc_at("120001.00"), true},
                  {VTG, false},
                  {gga_time("GP", "120001.00"), false},
                  {rmc_at("120002.00"), true},
                  {VTG, false}}},
        // Two receivers' logs one after the other: once the learnt type has
        // begun none of four new seconds in a row, it is learnt again.
        PaceCase{"logs_back_to_back",
                 {{gga_time("GP", "120001"), false},
                  {rmc_at("120001"), false},
                  {gga_time("GP", "120002"), true},
                  {rmc_at("120002"), false},
                  {rmc_at("130001"), false},
                  {gga_time("GP", "130001"), false},
                  {rmc_at("130002"), false},
                  {rmc_at("130003"), false},
                  {rmc_at("130004"), false},
                  {rmc_at("130005"), true},
                  {gga_time("GP", "130005"), false},
                  {rmc_at("130006"), true},
                  {gga_time("GP", "130006"), false},
                  {rmc_at("130007"), true}}},
        // Nothing to learn from: each GGA line ends a second.
        PaceCase{"no_time_at_all",
                 {{NO_TIME_RMC, false},
                  {NO_TIME_GGA, false},
                  {GSA, true},
                  {NO_TIME_RMC, false},
                  {NO_TIME_GGA, false},
                  {GSA, true},
                  {NO_TIME_RMC, false}}}),
    [](const ::testing::TestParamInfo<PaceCase> &i) { return std::string(i.param.name); });

// Real receivers' epochs, each begun by its own sentence: a few seconds of
// each capture pause only before that sentence, never inside an epoch.
struct CaptureCase {
    const char *name;
    const char *capture;
    const char *first; // the type of the sentence that begins each epoch
};

class SimCaptureTest : public SimPaceTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(SimCaptureTest, PausesOnlyBetweenEpochs) {
    const CaptureCase &c = GetParam();
    std::string path = std::string(KESTREL_NMEA_DIR) + "/" + c.capture;
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no receiver capture " << c.capture << " at " << KESTREL_NMEA_DIR;
    std::string bytes = kt::ReadFile(path);
    // The sim ends by its own time limit, not by a line count, so how much of the capture arrives
    // is not fixed. The data is therefore compared with just as much of the file's beginning.
    Paced p = replay_paced(path, {"--seconds", "4"}, SIZE_MAX);
    ASSERT_FALSE(p.lines.empty()) << c.capture;
    EXPECT_EQ(p.data, bytes.substr(0, p.data.size())) << c.capture << " is replayed byte for byte";
    size_t pauses = 0;
    for (size_t i = 0; i < p.lines.size(); ++i) {
        if (!p.paused_before[i]) continue;
        ++pauses;
        EXPECT_EQ(sentence_type(p.lines[i]), c.first)
            << c.capture << ": a pause before line " << i << ", after " << p.lines[i - 1]
            << " and before " << p.lines[i];
        std::string second = second_named(p.lines[i]);
        // The line before a pause and the line after it must not name the same second, or the
        // pause would split an epoch. A line that names none cannot be judged and passes.
        EXPECT_TRUE(second.empty() || second != second_named(p.lines[i - 1]))
            << c.capture << ": a pause inside second " << second << ", before " << p.lines[i];
    }
    // Without a single pause the checks in the loop would never have run.
    EXPECT_GE(pauses, 1u) << c.capture;
}

INSTANTIATE_TEST_SUITE_P(
    Captures, SimCaptureTest,
    ::testing::Values(CaptureCase{"bt451", "bt451.log", "RMC"},
                      CaptureCase{"garmin48", "garmin48.log", "RMC"},
                      CaptureCase{"gp320fw", "gp-320fw-2019-04-07-coldboot.log", "RMC"},
                      CaptureCase{"hp58534a", "hp58534a.log", "GGA"},
                      CaptureCase{"humminbird", "humminbird-M37.log", "RMC"},
                      CaptureCase{"sirfstarv", "sirfstarv-nmea.log", "GGA"},
                      CaptureCase{"skytraq", "skytraq-dgps.log", "GGA"},
                      CaptureCase{"ublox8", "ublox-8.log", "RMC"}),
    [](const ::testing::TestParamInfo<CaptureCase> &i) { return std::string(i.param.name); });
TEST_F(SimTest, LoopedReplayStartsOverAndCountsAcrossPasses) {
    // Each pass holds two GGA lines, so a count of 5 is two full passes and one line of the third.
    // The file does not end with a line end, so "no line end" must be followed directly by the "A"
    // of the next pass, with nothing put in between.
    const std::string one = "A\r\n" + gga_at("GP", 1) + "\r\n";
    const std::string file = one + "B\n" + gga_at("GL", 2) + "\r\nno line end";
    kt::WriteFile(dir + "/loop.log", file);
    Outcome o =
        run_to_end({"--replay", dir + "/loop.log", "--fast", "--loop", "--count", "5"}, 10000);
    EXPECT_TRUE(exited_zero(o.status));
    EXPECT_EQ(o.data, file + file + one) << "two passes and the third up to its first GGA line";
}

// --- ending -----------------------------------------------------------------

struct StopCase {
    // The limits are ranges because start-up time and load vary. They apply to the run as a whole,
    // from before the spawn until the exit has been seen.
    const char *name;
    std::vector<std::string> args;
    int min_ms, max_ms;
    size_t min_gga, max_gga;
};

class SimStopTest : public SimTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SimStopTest, EndsByItselfWithStatusZero) {
    const StopCase &c = GetParam();
    auto t0 = Clock::now();
    Outcome o = run_to_end(c.args, 10000);
    int took = ms_since(t0);
    EXPECT_TRUE(exited_zero(o.status)) << "status " << o.status;
    EXPECT_TRUE(o.hung_up);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    size_t n = intact_gpgga(o.data).size();
    EXPECT_GE(n, c.min_gga);
    EXPECT_LE(n, c.max_gga);
}

// count_first and seconds_first set both limits and show that the one reached first ends the run.
// With --seconds 1 a second epoch may or may not still go out at the one-second mark, which is why
// one or two are accepted.
INSTANTIATE_TEST_SUITE_P(
    Limits, SimStopTest,
    ::testing::Values(
        StopCase{"count", {"--count", "1"}, 0, 3000, 1, 1},
        StopCase{"seconds", {"--seconds", "1"}, 800, 4000, 1, 2},
        StopCase{"count_first", {"--count", "1", "--seconds", "30"}, 0, 3000, 1, 1},
        StopCase{"seconds_first", {"--count", "50", "--seconds", "1"}, 800, 4000, 1, 2},
        StopCase{"seconds_saturated", {"--saturate", "--seconds", "1"}, 800, 4000, 5, 12}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

struct SignalCase {
    const char *name;
    int sig;
};

class SimSignalTest : public SimTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SimSignalTest, EndsCleanlyAndRemovesTheLink) {
    const std::string link = dir + "/gps0";
    Sim sim;
    std::string port = start({"--link", link}, &sim);
    ASSERT_FALSE(port.empty());
    // readlink() does not terminate what it writes. The zeroed buffer and the size less one leave
    // a zero behind the path.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << "no link at " << link;
    EXPECT_EQ(std::string(target), port);

    int fd = keep(open_port(link)); // through the link, as a user would
    ASSERT_GE(fd, 0);
    std::string got;
    // Waits for a whole GGA so that the signal hits a sim that is already feeding, not one still
    // starting up.
    EXPECT_TRUE(read_until(
        fd, &got, [](const std::string &s) { return !intact_gpgga(s).empty(); }, 3000));
    sim->Signal(GetParam().sig);
    EXPECT_TRUE(exited_zero(wait_exit(sim, 3000)));
    // lstat() looks at the link itself. stat() would follow it to a port that is gone and fail
    // even if the link had been left behind.
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the sim";
    bool hung_up = false;
    read_to_end(fd, 2000, &hung_up);
    EXPECT_TRUE(hung_up);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimSignalTest,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGINT", SIGINT}),
                         [](const ::testing::TestParamInfo<SignalCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(SimTest, LinkReplacesAStaleLinkButNeverAFile) {
    const std::string link = dir + "/gps-stale";
    // The link points to nothing, as one left by a run that was killed would; the sim has to
    // replace it and not give up because the name is taken.
    ASSERT_EQ(symlink("/dev/pts/does-not-exist", link.c_str()), 0);
    Sim sim;
    std::string port = start({"--link", link}, &sim);
    ASSERT_FALSE(port.empty());
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), port);
    sim->Signal(SIGTERM);
    EXPECT_TRUE(exited_zero(wait_exit(sim, 3000)));

    const std::string file = dir + "/not-a-link";
    kt::WriteFile(file, "keep me");
    // Only the pointer is reused; the first sim stays owned by the fixture. An ordinary file at
    // the link's place must end the run with status 1, be named in the message and keep its
    // contents.
    sim = spawn({"--link", file});
    int status = wait_exit(sim, 3000);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(output_of(sim).find(file), std::string::npos) << output_of(sim);
    EXPECT_EQ(kt::ReadFile(file), "keep me");
}

// --- the reader coming and going --------------------------------------------

TEST_F(SimTest, ReaderMayOpenLateCloseAndReopen) {
    Sim sim;
    std::string port = start({}, &sim);
    ASSERT_FALSE(port.empty());
    // Longer than one epoch, so the sim has to send at least once with no reader there.
    sleep_ms(1200); // nobody has the port open yet
    std::string last;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("opening " + std::to_string(round + 1));
        // Not passed to keep(), because each round closes its own descriptor and TearDown would
        // close the number again. The close comes before the assertion on ok, so a failing round
        // leaves nothing open.
        int fd = open_port(port);
        ASSERT_GE(fd, 0) << port << ": " << strerror(errno);
        std::string got;
        bool ok = read_until(
            fd, &got, [](const std::string &s) { return !intact_gpgga(s).empty(); }, 3000);
        close(fd);
        ASSERT_TRUE(ok) << "no GGA after reopening";
        // The last GGA is used because the data may begin with epochs that queued up while the
        // port was closed.
        std::string t = fields(intact_gpgga(got).back())[1];
        if (!last.empty()) {
            // A repeated epoch would give 0. One that went backwards would wrap round to nearly
            // 86400, and the limit of 60 below catches it.
            EXPECT_GT(seconds_between(last, t), 0)
                << "a later epoch each time: " << last << " then " << t;
            EXPECT_LT(seconds_between(last, t), 60) << last << " then " << t;
        }
        last = t;
        sleep_ms(600);
    }
    EXPECT_TRUE(alive(sim));
}

// Stopped for a few seconds and continued, the receiver reports the current
// second instead of sending the epochs it missed in a burst.
TEST_F(SimTest, StalledFeedGoesOnAtTheCurrentSecond) {
    Sim sim;
    std::string port = start({}, &sim);
    int fd = keep(open_port(port));
    ASSERT_GE(fd, 0) << port;
    std::string before;
    ASSERT_TRUE(read_until(
        fd, &before, [](const std::string &s) { return intact_gpgga(s).size() >= 2; }, 5000));
    // Stopped while it waits for the next second, which then passes unsent.
    before += read_for(fd, 500);
    sim->Signal(SIGSTOP);
    // Whatever was still queued when the sim stopped is read into before, so that old epochs do
    // not count as sent after SIGCONT.
    before += read_for(fd, 3000);
    sim->Signal(SIGCONT);
    std::string after = read_for(fd, 1000);

    std::vector<std::string> old_gga = intact_gpgga(before);
    std::vector<std::string> new_gga = intact_gpgga(after);
    ASSERT_FALSE(old_gga.empty());
    ASSERT_FALSE(new_gga.empty()) << "nothing sent after SIGCONT";
    EXPECT_LE(new_gga.size(), 2u) << "a burst of missed epochs in the second after SIGCONT:\n"
                                  << after;
    // The stop lasts three seconds, so the first epoch after it should be several seconds on from
    // the last one before it. A sim that caught up on missed epochs would show a step of 1 here,
    // and the count above would go past two.
    int skipped = seconds_between(fields(old_gga.back())[1], fields(new_gga.front())[1]);
    EXPECT_GE(skipped, 2) << old_gga.back() << " then " << new_gga.front();
    EXPECT_LE(skipped, 6) << old_gga.back() << " then " << new_gga.front();
    for (size_t i = 1; i < new_gga.size(); ++i)
        EXPECT_EQ(seconds_between(fields(new_gga[i - 1])[1], fields(new_gga[i])[1]), 1)
            << new_gga[i];
}

long cpu_ms(pid_t pid) {
    std::string stat = kt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts behind the last ')'. Two characters on, past the space,
    // stands the state.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(close_paren + 2));
    std::string f[13];
    for (std::string &x : f)
        in >> x; // state .. cstime; utime and stime are the 12th and 13th
    // Both values are in clock ticks: with 100 ticks a second, a sum of 150 gives 1500 ms.
    // Multiplying before dividing keeps the fraction of a second.
    return (std::stol(f[11]) + std::stol(f[12])) * 1000 / sysconf(_SC_CLK_TCK);
}

// Nobody reads until the pty buffer (about five seconds of output) is full
// and the sim says it drops the backlog, while the reader writes plenty
// towards the receiver.
TEST_F(SimTest, FeedNobodyReadsNeitherBlocksNorSpins) {
    Sim sim;
    std::string port = start({"--saturate"}, &sim);
    int fd = keep(open_port(port));
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    // A write to a full queue must return instead of hanging the test. It may also take just part
    // of the data, so the loop moves on by what was taken and naps 5 ms when nothing was.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string chatter(64 * 1024, 'Q');
    size_t sent = 0;
    while (sent < chatter.size() && ms_since(t0) < 5000) {
        ssize_t n = write(fd, chatter.data() + sent, chatter.size() - sent);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else
            sleep_ms(5);
    }
    EXPECT_EQ(sent, chatter.size()) << "the sim does not take what the reader writes";
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // t0 is still the start of the test, so the writing above and this wait share the ten seconds.
    // The sim's own message is the sign that the buffer is full, and alive() ends the wait if it
    // dies instead.
    while (output_of(sim).find("dropping") == std::string::npos && ms_since(t0) < 10000 &&
           alive(sim))
        sleep_ms(50);
    ASSERT_TRUE(alive(sim));
    EXPECT_NE(output_of(sim).find("dropping"), std::string::npos) << "the buffer never filled up";
    sleep_ms(500); // the sim goes on, full buffer and all
    // The time used since the process began, not just in the last half second. By now seconds have
    // gone by with the port unread, and a loop retrying without a rest would have used nearly all
    // of them.
    EXPECT_LT(cpu_ms(sim->pid), 2000) << "the sim spins while nobody reads";

    // Read and thrown away, so that the sentences counted next are mostly new ones and not those
    // left in the buffer.
    read_for(fd, 300); // what is left of the backlog
    std::string fresh = read_for(fd, 1200);
    EXPECT_GE(intact_gpgga(fresh).size(), 5u)
        << "sentences keep coming once the reader reads again";
    EXPECT_TRUE(alive(sim));
}

// --- its standard output ----------------------------------------------------

// Started with stdout closed (">&-"), the sim must not let the pty take
// descriptor 1: its path would be the first line down the serial line.
TEST_F(SimTest, ClosedStdoutNeverBecomesThePort) {
    const std::string link = dir + "/gps0";
    // start() cannot be used here, as no path is printed. The link is the one way to find the
    // port, so the loop below waits for it to appear.
    Sim sim = spawn_redirected({"--link", link, "--count", "2"}, ">&-");
    auto t0 = Clock::now();
    struct stat st;
    while (lstat(link.c_str(), &st) != 0 && ms_since(t0) < START_TIMEOUT_MS && alive(sim))
        sleep_ms(10);
    int fd = keep(open_port(link));
    ASSERT_GE(fd, 0) << "no port at " << link << ": " << output_of(sim);
    bool hung_up = false;
    std::string got = read_to_end(fd, 5000, &hung_up);
    EXPECT_TRUE(exited_zero(wait_exit(sim, EXIT_TIMEOUT_MS))) << output_of(sim);
    EXPECT_EQ(got.find("/dev/"), std::string::npos) << got;
    // Position 0 must hold the first sentence: a path written to the serial line would come before
    // it. With --count 2 the feed then has two GPGGA lines.
    EXPECT_EQ(got.rfind("$GPGGA,", 0), 0u) << "the feed starts with its first epoch:\n" << got;
    EXPECT_EQ(intact_gpgga(got).size(), 2u) << got;
}

// Nobody can learn the port when its path cannot be printed: that is a
// failure, and the run ends at once, link and all.
TEST_F(SimTest, PathThatCannotBePrintedIsAFailure) {
    const std::string link = dir + "/gps0";
    // Writes to /dev/full fail as if the disk were full. Only standard output is redirected, so
    // the error message still reaches output_of().
    Sim sim = spawn_redirected({"--link", link, "--count", "2"}, ">/dev/full");
    int status = wait_exit(sim, EXIT_TIMEOUT_MS);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "did not end";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(output_of(sim).find("cannot print the port's path"), std::string::npos)
        << output_of(sim);
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the sim";
}

// --- options ----------------------------------------------------------------

struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    // 2 for a command line that makes no sense, 1 for a file or folder that cannot be used. Only
    // the first kind is held to the two-line form.
    int status;
    const char *mentions;
};

// The arguments, in place of gtest's dump of the record's bytes.
void PrintTo(const OptionCase &c, std::ostream *os) {
    // gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as
    // OptionCase.
    for (const std::string &a : c.args)
        *os << " '" << a << "'";
}

class SimOptionTest : public SimTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(SimOptionTest, RefusesWithAMessage) {
    const OptionCase &c = GetParam();
    SCOPED_TRACE(::testing::PrintToString(c));
    Sim sim = spawn(c.args);
    int status = wait_exit(sim, 3000);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "did not end";
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    std::string err = output_of(sim);
    // The options are to be refused before any port is announced, so that a caller reading the
    // output never gets a path to a sim about to end.
    EXPECT_EQ(err.find("/dev/pts"), std::string::npos) << "no port is offered: " << err;
    EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
    if (c.status == 2) {
        std::vector<std::string> lines = split(err, "\n");
        // The message and the hint each end with LF, so the split gives those two and an empty
        // piece.
        ASSERT_EQ(lines.size(), 3u) << "one line and a hint: " << err;
        EXPECT_NE(lines[1].find("--help"), std::string::npos) << err;
    }
}

// /dev/null serves as a replay file that can be opened, so the refusal is about the combination of
// options and not the file. Abbreviations are accepted while they are unique: --cou can only be
// --count, whereas --se fits both --seed and --seconds.
INSTANTIATE_TEST_SUITE_P(
    Bad, SimOptionTest,
    ::testing::Values(
        OptionCase{"unknown", {"--bogus"}, 2, "--bogus"},
        OptionCase{"missing_value", {"--count"}, 2, "--count"},
        OptionCase{"zero_count", {"--count", "0"}, 2, "'0'"},
        OptionCase{"count_not_a_number", {"--count", "3x"}, 2, "'3x'"},
        OptionCase{"negative_seconds", {"--seconds", "-1"}, 2, "'-1'"},
        OptionCase{"seed_not_a_number", {"--seed", ""}, 2, "--seed"},
        OptionCase{"fast_without_replay", {"--fast"}, 2, "--fast"},
        OptionCase{"loop_without_replay", {"--loop"}, 2, "--loop"},
        OptionCase{"replay_with_noise", {"--replay", "/dev/null", "--noise"}, 2, "--noise"},
        OptionCase{"replay_saturated", {"--replay", "/dev/null", "--saturate"}, 2, "--saturate"},
        OptionCase{"stray_argument", {"extra"}, 2, "extra"},
        OptionCase{"bad_letter_in_a_cluster", {"--seconds", "5", "-vq"}, 2, "'-vq'"},
        OptionCase{"ambiguous_abbreviation", {"--se", "3"}, 2, "'--se' is ambiguous"},
        OptionCase{"ambiguous_with_value", {"--s=3"}, 2, "'--s=3' is ambiguous"},
        OptionCase{"missing_value_abbreviated", {"--cou"}, 2, "'--cou'"},
        OptionCase{"talker_lower_case", {"--talker", "gn"}, 2, "'gn'"},
        OptionCase{"talker_too_long", {"--talker", "GNX"}, 2, "'GNX'"},
        OptionCase{"talker_one_letter", {"--talker", "G"}, 2, "'G'"},
        OptionCase{"talker_punctuation", {"--talker", "G$"}, 2, "'G$'"},
        OptionCase{
            "talker_with_replay", {"--replay", "/dev/null", "--talker", "GN"}, 2, "--talker"},
        OptionCase{
            "missing_replay_file", {"--replay", "/nonexistent/x.log"}, 1, "/nonexistent/x.log"},
        OptionCase{"replay_a_folder", {"--replay", "/tmp"}, 1, "/tmp"},
        OptionCase{"unwritable_gga_log",
                   {"--log-gga", "/nonexistent/gga.log"},
                   1,
                   "/nonexistent/gga.log"}),
    [](const ::testing::TestParamInfo<OptionCase> &i) { return std::string(i.param.name); });

TEST_F(SimTest, HelpDescribesEveryOption) {
    Sim sim = spawn({"--help"});
    EXPECT_TRUE(exited_zero(wait_exit(sim, 3000)));
    std::string help = output_of(sim);
    // The list goes beyond option names: the help must also mention the line speed, that output is
    // dropped and the signal that ends the sim.
    for (const char *word :
         {"--link", "--replay", "--fast", "--loop", "--saturate", "--noise", "--seed", "--count",
          "--seconds", "--log-gga", "--talker", "--help", "38400", "dropped", "SIGTERM"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

} // namespace
