// The serial port on a real pseudo-terminal, and the line assembler fed
// through it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "display.h"
#include "nmea.h"
#include "serial.h"
#include "support.h"

namespace {

std::string Open(const std::string &name) {
    MODEMDEVICE = name.c_str();
    kt::Console console;
    Inirs232();
    return console.Text();
}

class Port : public ::testing::Test {
  protected:
    kt::Pty pty;
    void TearDown() override { CierraSerie(); }
};

TEST(PortName, MapsComNumbersToSerialDevices) {
    struct Case {
        const char *name, *path;
    } cases[] = {
        {"COM4", "/dev/ttyS3"}, {"COM1", "/dev/ttyS0"}, {"com12", "/dev/ttyS11"},
        {"COM0", "COM0"},       {"COM", "COM"},         {"COM4x", "COM4x"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COM99999999", "COM99999999"},
    };
    for (const Case &c : cases) {
        char path[PUERTO_NOMBRE_MAX];
        RutaPuerto(c.name, path, sizeof path);
        EXPECT_STREQ(path, c.path) << "name " << c.name;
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
    EXPECT_EQ(fcntl(hSerial, F_GETFL) & O_NONBLOCK, 0) << "reads block; poll gives the time-out";
}

TEST_F(Port, ReadsAWaitingByteAtOnceAndGivesUpAfterSilence) {
    Open(pty.slave);
    unsigned char b = 0;
    double t0 = kt::Now();
    EXPECT_EQ(ReadSerie(hSerial, &b, 1), -2);
    double silent = kt::Now() - t0;
    EXPECT_GE(silent, 0.040);
    EXPECT_LE(silent, 0.500);

    pty.Write("$");
    t0 = kt::Now();
    EXPECT_EQ(ReadSerie(hSerial, &b, 1), 1);
    EXPECT_LT(kt::Now() - t0, 0.040) << "a waiting byte must not wait for the time-out";
    EXPECT_EQ(b, '$');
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
    struct Case {
        const char *what;
        std::string name;
        std::string console;
        bool open;
    } cases[] = {
        {"missing device", "/dev/ttyS99", "PUERTO NO EXISTE !! \n", false},
        {"missing COM port", "COM77", "PUERTO NO EXISTE !! \n", false},
        {"not a directory", "/dev/null/x", "PUERTO NO EXISTE !! \n", false},
        // Opens, but is no terminal: its settings cannot be read; it stays open.
        {"not a terminal", "/dev/null", "Error get Status!!\n", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Open(c.name), c.console) << c.what;
        EXPECT_EQ(hSerial != PUERTO_INVALIDO, c.open) << c.what;
        CierraSerie();
    }
}

TEST_F(Port, AHeldPortFailsToOpenSilently) {
    int holder = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Open(pty.slave), "");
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
    for (int i = 0; i < 5; i++) DrenaSerie();
    EXPECT_LT(kt::Now() - t0, 0.5) << "each drain ends at its first failed read";
    std::string once = "Error leyendo Bytes 0 \n";
    EXPECT_EQ(console.Text(), once + once + once + once + once);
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

std::vector<std::string> handed;
void Record() { handed.push_back(VARI); }

class Assembler : public Port {
  protected:
    void SetUp() override {
        Open(pty.slave);
        ASSERT_NE(hSerial, PUERTO_INVALIDO);
        EntregaLinea = Record;
        ContadorI = 0;
        descartando = false;
        handed.clear();
    }
    void TearDown() override {
        EntregaLinea = ProcesoEntradas;
        Port::TearDown();
    }
};

TEST_F(Assembler, HandsOnEachLineAsTheDriverDeliversIt) {
    const std::string gga = "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*47";
    const std::string longline(150, 'x');
    struct Case {
        const char *what;
        std::vector<std::string> cycles; // bytes arriving before each drain
        std::vector<std::string> lines;  // what fix processing receives, in order
    } cases[] = {
        {"CR LF cut off", {gga + "\r\n"}, {gga}},
        {"a bare LF eats the last character", {"ABC\n"}, {"AB"}},
        {"a lone LF", {"\n"}, {""}},
        {"CR LF alone", {"\r\n"}, {""}},
        {"two in one burst", {"ONE\r\nTWO\r\n"}, {"ONE", "TWO"}},
        {"spread over cycles", {"$GPGGA,1235", "19.000,4807\r", "\n"}, {"$GPGGA,123519.000,4807"}},
        {"a zero byte cuts the text", {std::string("AB\0CD\r\n", 7)}, {"AB"}},
        {"an over-long line is dropped whole", {longline + "\r\n" + "GOOD\r\n"}, {"GOOD"}},
        {"an over-long line over cycles", {longline, longline, "tail\r\nNEXT\r\n"}, {"NEXT"}},
        {"the longest line that fits", {std::string(98, 'y') + "\r\n"}, {std::string(98, 'y')}},
        {"one byte too many", {std::string(100, 'y') + "z\r\nOK\r\n"}, {"OK"}},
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

TEST_F(Assembler, ADrainOfAStreamWithoutPauseGivesUpInTime) {
    const std::string line = "$GPGSV,3,1,12,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n";
    // The writer gives up after its bound, so a drain without one ends then
    // and fails below instead of hanging the test.
    kt::Writer writer(pty, [&] { return line; }, 0, 5);
    while (writer.Written() < 4096 && !writer.RanOut()) usleep(1000);
    double t0 = kt::Now();
    DrenaSerie();
    double took = kt::Now() - t0;
    bool streaming = !writer.RanOut();
    writer.Stop();
    EXPECT_TRUE(streaming) << "the writer ran out before the drain gave up";
    EXPECT_LT(took, 1.0) << "the drain must hand the cycle back to the events";
    EXPECT_FALSE(handed.empty());
}

} // namespace
