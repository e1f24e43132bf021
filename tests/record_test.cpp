// The recording KESTREL_RECORD names: the port's bytes through the real drain
// into the file, a full disk, rotation, a file that cannot be made, the sync
// duty; and the kestrel binary recording a pty and a udp source, its
// recording replayed by kestrel-sim into another run's log.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baudios.h"
#include "display.h"
#include "grabacion.h"
#include "log.h"
#include "nmea.h"
#include "reparto.h"
#include "serial.h"
#include "kit.h"

namespace {

using kt::WaitUntil;

Uint32 fake_ticks = 0;
Uint32 FakeTicks() {
    return fake_ticks;
}

void Discard(const char *linea) {
    NotaLinea(linea);
}

const char kErr[] = "; the receiver's bytes are not recorded until it can be written again\n";

// The drain of a pseudo-terminal's port in a folder of the test's own, the
// recording opened there under a relative name.
class Recording : public ::testing::Test {
  protected:
    kt::TempDir dir;
    kt::Pty pty;
    std::string where = dir.path; // the working folder
    char old_cwd[4096];

    void SetUp() override {
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        MODEMDEVICE = pty.slave.c_str();
        Inirs232();
        ASSERT_NE(hSerial, PUERTO_INVALIDO);
        entregaLinea = Discard;
        RelojTicks = FakeTicks;
    }
    void TearDown() override {
        CierraGrabacion();
        CierraSerie();
        entregaLinea = ReparteLinea;
        RelojTicks = SDL_GetTicks;
        if (chdir(old_cwd) != 0) {
        }
    }
    void Enter() { ASSERT_EQ(chdir(where.c_str()), 0); }
    // A 16 KiB disk as the working folder, unmounted with the fixture.
    void SmallDisk() {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        where = dir / "disk";
        ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
        if (mount("kestrel-full", where.c_str(), "tmpfs", 0, "size=16k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        mounted = where;
        Enter();
    }
    // Takes what is left of it but the room in the files' last pages.
    void Fill() { ASSERT_TRUE(kt::FillDisk("filler")); }
    std::string mounted;
    ~Recording() override {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    }
    // One drain of these bytes, as the loop's cycle runs it.
    void Drain(const std::string &bytes) {
        if (!bytes.empty()) pty.Write(bytes);
        DrenaSerie();
    }
};

TEST_F(Recording, HoldsEveryByteAsItCameAfterWhatWasThere) {
    Enter();
    kt::WriteFile("rec.nmea", "an earlier run\n");
    AbreGrabacion("rec.nmea");
    // Binary, zero bytes, broken and over-long lines, odd line ends: all of
    // it is the receiver's. The tty's flow control keeps 0x11 and 0x13.
    std::string binary;
    for (int b = 0; b < 256; b++)
        if (b != 0x11 && b != 0x13) binary += (char)b;
    const std::vector<std::string> drains = {
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59\r\n$GPRMC,12",
        "3519.000,A\n\r\r\n",
        binary,
        std::string(300, 'x') + "\r\n",
        std::string("\0\0$GPGSA\0", 9),
    };
    std::string sent;
    kt::Console console;
    for (const std::string &d : drains) {
        Drain(d);
        sent += d;
        EXPECT_EQ(kt::ReadFile("rec.nmea"), "an earlier run\n" + sent)
            << "after a drain of " << d.size() << " bytes";
    }
    EXPECT_EQ(console.Text(), "");
}

// Days of a fast receiver take a recording past 2 GiB, which a 32-bit
// off_t cannot reach: it goes on there.
TEST_F(Recording, GoesOnPastTwoGigabytes) {
    Enter();
    const off_t big = 3LL << 30; // a hole: no disk
    kt::WriteFile("rec.nmea", "an earlier run\n");
    ASSERT_EQ(truncate("rec.nmea", big), 0);
    AbreGrabacion("rec.nmea");
    kt::Console console;
    const std::string line =
        "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*59\r\n";
    Drain(line);
    struct stat st;
    ASSERT_EQ(stat("rec.nmea", &st), 0);
    ASSERT_GE(st.st_size, big + (off_t)line.size());
    std::string tail(line.size(), '\0');
    int fd = open("rec.nmea", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &tail[0], tail.size(), st.st_size - (off_t)tail.size()),
              (ssize_t)tail.size());
    close(fd);
    EXPECT_EQ(tail, line);
    EXPECT_EQ(console.Text(), "");
}

TEST_F(Recording, IsMadeForItsOwnerAlone) {
    Enter();
    mode_t mask = umask(0);
    AbreGrabacion("rec.nmea");
    umask(mask);
    Drain("$GPGSA,A,3\r\n");
    struct stat st;
    ASSERT_EQ(stat("rec.nmea", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A disk that fills in the middle of a line: the file is cut back to its
// last whole line, the rest of the broken line is left out when it comes,
// and the failure and the recovery are said once each.
TEST_F(Recording, AFullDiskLeavesOnlyWholeLinesAndSaysSoOnce) {
    SmallDisk();
    if (IsSkipped() || HasFatalFailure()) return;
    // 10 bytes short of a page, the rest of the disk taken: 10 bytes more
    // go in and no more.
    const std::string before = std::string(4085, 'x') + "\n";
    kt::WriteFile("rec.nmea", before);
    Fill();

    kt::Console console;
    AbreGrabacion("rec.nmea");
    Drain("$GPGGA,1"); // fits
    EXPECT_EQ(kt::ReadFile("rec.nmea"), before + "$GPGGA,1");
    Drain("23519.000,4807.0380,N*47\r\n$GPRMC,12"); // 2 bytes go in: the half line goes
    EXPECT_EQ(kt::ReadFile("rec.nmea"), before) << "after the short write";
    Drain("3519.000,A*6A\r\n"); // the rest of the broken line: left out, nothing written
    Drain("$GPGSA,A,3,04\r\n"); // too long for the room left
    EXPECT_EQ(kt::ReadFile("rec.nmea"), before) << "after the failed write";
    ASSERT_EQ(unlink("filler"), 0);
    Drain("$GPGSV,1,1,00*79\r\n");
    EXPECT_EQ(kt::ReadFile("rec.nmea"), before + "$GPGSV,1,1,00*79\r\n");
    fake_ticks += GRABACION_CALMA_MS; // writing has worked for a while
    Drain("$GPVTG\r\n");
    EXPECT_EQ(console.Text(), "Error writing rec.nmea: No space left on device" +
                                  std::string(kErr) +
                                  "Recording to rec.nmea works again; 3 lines were left out\n");
}

// A stream without line ends (a receiver's binary protocol) is not cut back
// past what of it is on the disk, nor left out for long after a failure.
TEST_F(Recording, ABinaryStreamKeepsWhatIsOnTheDisk) {
    SmallDisk();
    if (IsSkipped() || HasFatalFailure()) return;
    auto binary = [](int n, int seed) {
        std::string s;
        for (int i = 0; s.size() < (size_t)n; i++) {
            char c = (char)(i * 7 + seed);
            if (c != '\n' && c != 0x11 && c != 0x13) s += c;
        }
        return s;
    };
    const std::string a = binary(1500, 1), b = binary(1500, 2), c = binary(1500, 3);
    std::string d = binary(1500, 4);
    d[1200] = '\n'; // a line end too far on to end what was left out

    kt::Console console;
    AbreGrabacion("rec.nmea");
    Drain("$GPTXT\r\n");
    Drain(a);
    Drain(b);
    Fill(); // 1093 bytes of room left in the recording's page
    Drain(c);
    EXPECT_EQ(kt::ReadFile("rec.nmea"), "$GPTXT\r\n" + a + b) << "after the short write";
    ASSERT_EQ(unlink("filler"), 0);
    Drain(d);
    EXPECT_EQ(kt::ReadFile("rec.nmea"),
              "$GPTXT\r\n" + a + b + d.substr((size_t)GRABACION_LINEA_MAX));
    fake_ticks += GRABACION_CALMA_MS;
    Drain("$GPTXT\r\n");
    EXPECT_EQ(console.Text(), "Error writing rec.nmea: No space left on device" +
                                  std::string(kErr) +
                                  "Recording to rec.nmea works again; 1 line was left out\n");
}

// Rotation or a user cleaning up: the next bytes go to a new file at the
// name, the rotated one keeps what it had, so that both together are the
// stream.
TEST_F(Recording, ARenamedOrRemovedRecordingIsMadeAgain) {
    struct Case {
        const char *name;
        void (*away)();
        bool kept; // the old bytes stay under rec.1
    } cases[] = {
        {"renamed", [] { ASSERT_EQ(rename("rec.nmea", "rec.1"), 0); }, true},
        {"removed", [] { ASSERT_EQ(unlink("rec.nmea"), 0); }, false},
        // As a rotation that makes the new file itself.
        {"replaced",
         [] {
             ASSERT_EQ(rename("rec.nmea", "rec.1"), 0);
             kt::WriteFile("rec.nmea", "");
             ASSERT_EQ(chmod("rec.nmea", 0600), 0);
         },
         true},
    };
    Enter();
    kt::Console console;
    for (const Case &c : cases) {
        unlink("rec.1");
        unlink("rec.nmea");
        AbreGrabacion("rec.nmea");
        Drain("$GPGGA,1235");
        c.away();
        Drain("19.000\r\n$GPRMC\r\n");
        EXPECT_EQ(kt::ReadFile("rec.nmea"), "19.000\r\n$GPRMC\r\n") << c.name;
        if (c.kept) {
            EXPECT_EQ(kt::ReadFile("rec.1"), "$GPGGA,1235") << c.name;
        }
        struct stat st;
        ASSERT_EQ(stat("rec.nmea", &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        CierraGrabacion();
    }
    EXPECT_EQ(console.Text(), "");
}

// A folder that is not there yet: said at start-up, then nothing until the
// file can be made, from the first whole line on.
TEST_F(Recording, AFileThatCannotBeMadeIsToldOnceAndAgainWhenItWorks) {
    Enter();
    kt::Console console;
    AbreGrabacion("later/rec.nmea");
    Drain("$GPGGA,1");
    Drain("23519.000*47\r\n$GPRMC,1");
    ASSERT_EQ(mkdir("later", 0755), 0);
    Drain("23519.000,A*6A\r\n$GPGSA,A,3\r\n");
    EXPECT_EQ(kt::ReadFile("later/rec.nmea"), "$GPGSA,A,3\r\n");
    // Sentences the speed check takes, so the ten seconds raise no hint.
    const std::string vtg = kt::WithSum("$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K") + "\r\n";
    Drain(vtg);
    fake_ticks += GRABACION_CALMA_MS;
    Drain(vtg);
    EXPECT_EQ(kt::ReadFile("later/rec.nmea"), "$GPGSA,A,3\r\n" + vtg + vtg);
    EXPECT_EQ(console.Text(),
              "Error writing later/rec.nmea: No such file or directory" + std::string(kErr) +
                  "Recording to later/rec.nmea works again; 2 lines were left out\n");
}

// A disk that stays full but takes a few bytes into its last page now and
// then: one line for the failure, none for each short success, and the
// recovery said once writing has worked for a while.
TEST_F(Recording, AFullDiskThatTakesAFewBytesNowAndThenIsToldOnce) {
    SmallDisk();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string before = std::string(4085, 'x') + "\n"; // 10 bytes of room
    kt::WriteFile("rec.nmea", before);
    Fill();
    kt::Console console;
    AbreGrabacion("rec.nmea");
    const std::string gsa = kt::WithSum("$GPGSA,A,3,04,05,,,,,,,,,,,2.5,1.3,2.1") + "\r\n";
    const std::string vtg = "$GPVTG\r\n"; // fits the room
    for (int i = 0; i < 3; i++) {
        Drain(gsa);
        EXPECT_EQ(kt::ReadFile("rec.nmea"), before) << "after failure " << i;
        Drain(vtg);
        EXPECT_EQ(kt::ReadFile("rec.nmea"), before + vtg) << "after short success " << i;
        ASSERT_EQ(truncate("rec.nmea", (off_t)before.size()), 0);
        fake_ticks += 1000;
    }
    ASSERT_EQ(unlink("filler"), 0);
    Drain(gsa);
    fake_ticks += GRABACION_CALMA_MS;
    Drain(gsa);
    EXPECT_EQ(console.Text(), "Error writing rec.nmea: No space left on device" +
                                  std::string(kErr) +
                                  "Recording to rec.nmea works again; 3 lines were left out\n");
}

// What the recording must not be: the port (under any name), a terminal or
// another device, the fix log. Each is refused at the start with the
// reason, and no byte goes there.
TEST_F(Recording, ThePortATerminalADeviceOrTheLogIsRefused) {
    Enter();
    kt::Pty other;
    ASSERT_EQ(symlink(pty.slave.c_str(), "port-link"), 0);
    kt::WriteFile("gpsreg.txt", "");
    struct Case {
        std::string name;
        std::string reason;
    } cases[] = {
        {pty.slave, "it is the port the receiver is read from"},
        {"port-link", "it is the port the receiver is read from"},
        {other.slave, "it is a terminal or another device, not a file"},
        {"/dev/null", "it is a terminal or another device, not a file"},
        {"gpsreg.txt", "it is the fix log"},
        {where + "/gpsreg.txt", "it is the fix log"},
    };
    for (const Case &c : cases) {
        kt::Console console;
        AbreGrabacion(c.name.c_str(), pty.slave.c_str());
        Drain("$GPGSA,A,3\r\n");
        EXPECT_EQ(console.Text(), "Not recording to " + c.name + ": " + c.reason + "\n") << c.name;
        EXPECT_FALSE(grabacionActiva) << c.name;
        EXPECT_EQ(ficheroGrabacion, -1) << c.name;
        CierraGrabacion();
    }
    EXPECT_EQ(kt::ReadFile("gpsreg.txt"), "");
    // A log not there yet is the log all the same once the name makes it.
    ASSERT_EQ(unlink("gpsreg.txt"), 0);
    kt::Console console;
    AbreGrabacion("gpsreg.txt", pty.slave.c_str());
    Drain("$GPGSA,A,3\r\n");
    EXPECT_EQ(console.Text(), "Not recording to gpsreg.txt: it is the fix log\n");
    EXPECT_EQ(kt::ReadFile("gpsreg.txt"), "");
}

// Two monitors recording to one file would interleave their lines: the
// second says so and records nothing.
TEST_F(Recording, AFileAnotherMonitorRecordsToIsLeftToIt) {
    Enter();
    kt::WriteFile("rec.nmea", "the first monitor's\n");
    int first = open("rec.nmea", O_WRONLY | O_APPEND);
    ASSERT_GE(first, 0);
    ASSERT_EQ(flock(first, LOCK_EX | LOCK_NB), 0);
    kt::Console console;
    AbreGrabacion("rec.nmea");
    Drain("$GPGSA,A,3\r\n");
    EXPECT_EQ(console.Text(), "Not recording to rec.nmea: another monitor records there\n");
    EXPECT_EQ(kt::ReadFile("rec.nmea"), "the first monitor's\n");
    close(first);
}

// A FIFO whose reader is slow: the pipe fills in the middle of a line. What
// the pipe took of that line is finished first, later lines are left out
// whole and counted, and the console says the reader is not keeping up.
TEST_F(Recording, APipeWithASlowReaderGetsOnlyWholeLines) {
    Enter();
    ASSERT_EQ(mkfifo("rec.fifo", 0600), 0);
    int reader = open("rec.fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int room = fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_GE(room, 4096);
    auto ReadAll = [&] {
        std::string got;
        char buf[4096];
        ssize_t r;
        while ((r = read(reader, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)r);
        return got;
    };
    std::set<std::string> sent;
    auto Lines = [&](int from, int n) {
        std::string bytes;
        for (int i = from; i < from + n; i++) {
            char body[80];
            snprintf(body, sizeof body, "$GPTXT,01,01,02,line %04d of a receiver's talk", i);
            std::string line = kt::WithSum(body) + "\r\n";
            sent.insert(line);
            bytes += line;
        }
        return bytes;
    };
    kt::Console console;
    AbreGrabacion("rec.fifo");
    std::string first = Lines(0, 2 * room / 60); // twice what the pipe holds
    Drain(first);
    std::string got = ReadAll();
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), first.size());
    Drain(Lines(1000, 3));
    got += ReadAll();
    fake_ticks += GRABACION_CALMA_MS;
    Drain(Lines(2000, 1));
    got += ReadAll();
    size_t whole = 0;
    for (size_t at = 0; at < got.size();) {
        size_t end = got.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a line without its end: " << got.substr(at);
        std::string line = got.substr(at, end + 2 - at);
        EXPECT_EQ(sent.count(line), 1u) << "glued or cut: " << line;
        whole++;
        at = end + 2;
    }
    EXPECT_EQ(console.Text(), "Error writing rec.fifo: its reader is not keeping up" +
                                  std::string(kErr) + "Recording to rec.fifo works again; " +
                                  std::to_string(sent.size() - whole) + " lines were left out\n");
    close(reader);
}

// The sync is owed a second after the first unsynced bytes, and paid by the
// first drain after that, bytes or none: what a loop that sleeps until
// something happens asks before it sleeps.
TEST_F(Recording, OwesASyncASecondAfterItsFirstUnsyncedBytes) {
    Enter();
    AbreGrabacion("rec.nmea");
    struct Step {
        Uint32 tick;
        const char *bytes;
        Uint32 wait; // GrabacionEsperaMs after the drain
    } steps[] = {
        {100, "", PLAZO_NINGUNO},
        {200, "$GPGGA\r\n", 1000},
        {700, "$GPRMC\r\n", 500},
        {1199, "", 1},
        {1200, "", PLAZO_NINGUNO},
        // Across the sign bit of the tick count, and across its wrap.
        {0x7FFFFE00u, "$GPGSA\r\n", 1000},
        {0x800001E7u, "", 1},
        {0x800001E8u, "", PLAZO_NINGUNO},
        {0xFFFFFE00u, "$GPGSA\r\n", 1000},
        {0x1E7u, "", 1},
        {0x1E8u, "", PLAZO_NINGUNO},
        // A leap of 25 days, past half the ticks' range: long overdue.
        {0x1000u, "$GPGGA\r\n", 1000},
        {0x1000u + 2160000000u, "", PLAZO_NINGUNO},
    };
    for (const Step &s : steps) {
        fake_ticks = s.tick;
        Drain(s.bytes);
        EXPECT_EQ(GrabacionEsperaMs(), s.wait) << "tick " << s.tick;
    }
}

// ---------------------------------------------------------------------------
// The kestrel binary recording, and its recording replayed.

std::string Checked(const std::string &body) {
    unsigned sum = 0;
    for (char c : body.substr(1))
        sum ^= (unsigned char)c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return body + tail;
}

// Ten epochs a second apart, each GGA at a place of its own so that a log
// record names the sentence it came from; noise between them.
struct Stream {
    std::vector<std::string> pieces; // as sent: datagrams, or writes to the pty
    std::set<std::string> records;   // the log record each GGA would make
    std::string All() const {
        std::string s;
        for (const std::string &p : pieces)
            s += p;
        return s;
    }
};

Stream MakeStream(bool all_bytes) {
    Stream s;
    std::string text;
    for (int k = 0; k < 10; k++) {
        char gga[128], record[64];
        snprintf(gga, sizeof gga,
                 "$GPGGA,1200%02d.000,4807.%04d,N,01131.0000,E,1,08,0.9,545.4,M,"
                 "46.9,M,,0000",
                 k, 380 + k);
        snprintf(record, sizeof record, "12:00:%02d  48 07.%04d'N 011 31.0000'E", k, 380 + k);
        s.records.insert(record);
        text += Checked(gga);
        text += Checked("$GPRMC,1200" + std::string(gga + 11, 6) +
                        ",A,4807.038,N,01131.000,E,"
                        "022.4,084.4,230394,003.1,W");
        if (k == 3) text += std::string("\xb5\x62\x01\x07\0\0broken $GPGG\r\n", 20);
    }
    if (all_bytes) {
        std::string binary;
        for (int b = 0; b < 256; b++)
            binary += (char)b;
        text += binary + "\r\n";
    }
    // Pieces that cut lines anywhere, as a link may.
    for (size_t at = 0, n = 37; at < text.size(); at += n, n = n * 7 % 101 + 13)
        s.pieces.push_back(text.substr(at, n));
    return s;
}

std::vector<std::string> LogRecords(const std::string &path) {
    std::vector<std::string> records;
    std::istringstream in(kt::ReadFile(path));
    for (std::string l; std::getline(in, l);)
        if (l.size() > 10 && l[2] == ':' && l[5] == ':' && l.compare(8, 2, "  ") == 0)
            records.push_back(l);
    return records;
}

int UdpPort() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (struct sockaddr *)&a, len) == 0 &&
        getsockname(s, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// kestrel-sim replaying a file round and round on a pty behind a link;
// ended with the object.
struct Replay {
    pid_t pid = -1;
    Replay(const std::string &file, const std::string &link) {
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execl(KESTREL_SIM, KESTREL_SIM, "--replay", file.c_str(), "--loop", "--link",
                  link.c_str(), (char *)NULL);
            _exit(127);
        }
    }
    ~Replay() {
        if (waitpid(pid, NULL, WNOHANG) == 0) {
            kill(pid, SIGTERM);
            waitpid(pid, NULL, 0);
        }
    }
};

// The monitor hands its port to the recording: the port by a link's name is
// refused as the port, and nothing is written back into it.
TEST(ProgramRecordingRefused, ThePortByAnyNameIsNoRecording) {
    kt::TempDir dir;
    kt::CopyAssets(dir.path);
    kt::Pty pty;
    ASSERT_EQ(symlink(pty.slave.c_str(), (dir / "gps").c_str()), 0);
    kt::Program p(dir.path, {dir / "gps"}, {"KESTREL_RECORD=" + pty.slave});
    EXPECT_TRUE(p.WaitForOutput(
        "Not recording to " + pty.slave + ": it is the port the receiver is read from\n", 10))
        << p.Output();
    EXPECT_TRUE(p.WaitForOutput("MODO WINDOWS\n", 10)) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait(5));
}

class ProgramRecording : public ::testing::TestWithParam<const char *> {};

TEST_P(ProgramRecording, IsWhatWasSentAndReplaysIntoTheSameRecords) {
    const bool udp = std::string(GetParam()) == "udp";
    kt::TempDir dir;
    kt::CopyAssets(dir.path);
    kt::Pty pty;
    int port = udp ? UdpPort() : -1;
    std::string name = udp ? "udp://127.0.0.1:" + std::to_string(port) : pty.slave;
    ASSERT_FALSE(udp && port <= 0);
    Stream stream = MakeStream(udp); // the tty's flow control takes 0x11 and 0x13
    {
        kt::Program p(dir.path, {name}, {"KESTREL_RECORD=rec.nmea"});
        ASSERT_TRUE(p.WaitForOutput("MODO WINDOWS\n", 10)) << p.Output();
        usleep(300000); // past the purge of the port that follows that line
        int out = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const std::string &piece : stream.pieces) {
            if (udp)
                ASSERT_EQ(
                    sendto(out, piece.data(), piece.size(), 0, (struct sockaddr *)&to, sizeof to),
                    (ssize_t)piece.size());
            else
                pty.Write(piece);
            usleep(2000);
        }
        close(out);
        const size_t sent = stream.All().size();
        EXPECT_TRUE(WaitUntil([&] { return kt::ReadFile(dir / "rec.nmea").size() >= sent; }, 10))
            << kt::ReadFile(dir / "rec.nmea").size() << " of " << sent << " bytes";
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait(5));
        EXPECT_EQ(p.ExitCode(), 0) << p.Output();
        EXPECT_EQ(p.Output().find("Error writing"), std::string::npos) << p.Output();
        ASSERT_EQ(kt::ReadFile(dir / "rec.nmea"), stream.All());
        // The log goes on as without a recording, from the first fix on.
        std::vector<std::string> logged = LogRecords(dir / "gpsreg.txt");
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged[0], "12:00:00  48 07.0380'N 011 31.0000'E");
        for (const std::string &r : logged)
            EXPECT_EQ(stream.records.count(r), 1u) << "record \"" << r << "\" is no sentence sent";
    }

    kt::TempDir again;
    kt::CopyAssets(again.path);
    Replay sim(dir / "rec.nmea", again / "gps");
    ASSERT_TRUE(WaitUntil([&] { return access((again / "gps").c_str(), F_OK) == 0; }, 10));
    kt::Program p(again.path, {again / "gps"});
    // The first fix after start-up, and one five seconds later.
    EXPECT_TRUE(WaitUntil([&] { return LogRecords(again / "gpsreg.txt").size() >= 2; }, 30))
        << kt::ReadFile(again / "gpsreg.txt");
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(5));
    std::vector<std::string> records = LogRecords(again / "gpsreg.txt");
    EXPECT_GE(records.size(), 2u) << kt::ReadFile(again / "gpsreg.txt");
    for (const std::string &r : records)
        EXPECT_EQ(stream.records.count(r), 1u) << "record \"" << r << "\" is no sentence sent";
}

INSTANTIATE_TEST_SUITE_P(, ProgramRecording, ::testing::Values("pty", "udp"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

} // namespace
