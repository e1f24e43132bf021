// The writer's queue and thread in process: the full queue keeps records
// and leaves recording pieces out whole, telling the next piece where; and
// the thread writes what the loop queued, whose failures the loop says.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cola.h"
#include "escritor.h"
#include "grabacion.h"
#include "log.h"
#include "kit.h"

namespace {

// Builds n bytes out of 12-byte sentences, pads the rest with 'x' and then overwrites the last
// byte with end, so a caller chooses whether the piece stops at a line's end or inside one.
// Lines(100, '\n') is 8 sentences (96 bytes), "xxx" and a newline. n must be at least 1, as back()
// needs a byte to stand on.
std::string Lines(int n, char end) {
    std::string s;
    while ((int)s.size() + 12 <= n)
        s += "$GPGGA,x*00\n";
    s.resize(n, 'x');
    s.back() = end;
    return s;
}

// The pointer is into s itself, so it holds only while s lives and is not changed.
const unsigned char *Bytes(const std::string &s) {
    return (const unsigned char *)s.data();
}

// The queue and its loss counters are globals, so they are reset on both sides of a test: the
// exact counts expected below start from nought, and nothing queued is left for the next test.
class Queue : public ::testing::Test {
  protected:
    void SetUp() override { ReiniciaCola(); }
    void TearDown() override { ReiniciaCola(); }
};

TEST_F(Queue, AFullQueueLeavesRecordingPiecesOutWholeAndKeepsRecords) {
    struct Case {
        const char *name;
        char lostEnd; // the last byte of the piece left out
        int flags;    // what the next piece taken in is told
    } cases[] = {
        {"lost piece of whole lines", '\n', COLA_PERDIDA},
        {"lost piece ending inside a line", 'x', COLA_PERDIDA | COLA_PERDIDA_ABIERTA},
    };
    // TomaGrabacion is not told the size of the buffer, so it must hold the largest piece queued
    // here.
    static unsigned char out[COLA_TROZO_MAX];
    for (const Case &c : cases) {
        // SetUp runs once for the whole test, not for each case; without this the second case
        // would begin with the first one's loss counts.
        ReiniciaCola();
        std::string full = Lines(COLA_TROZO_MAX, '\n');
        int taken = 0;
        while (EncolaGrabacion(Bytes(full), (int)full.size()))
            taken++;
        // The refused one was a whole-line piece; the one after it is c's.
        std::string lost = Lines(COLA_TROZO_MAX, c.lostEnd);
        EXPECT_FALSE(EncolaGrabacion(Bytes(lost), (int)lost.size())) << c.name;
        // Each piece takes 8 bytes of the queue besides its own, which is why the division is not
        // by COLA_TROZO_MAX alone.
        EXPECT_EQ(taken, COLA_GRABACION_MAX / (COLA_TROZO_MAX + 8)) << c.name;
        // Two were refused: the piece that ended the filling loop and c's own. The first always
        // ends in a newline, so in the second case the open-line flag shows that the latest loss
        // decides.
        EXPECT_EQ(colaTrozosPerdidos, 2u) << c.name;
        EXPECT_EQ(colaBytesPerdidos, (unsigned long long)(full.size() + lost.size())) << c.name;
        // Records have room of their own.
        EXPECT_TRUE(EncolaRegistro(NULL, "12:00:00  48 07.0380'N 011 31.0000'E\n")) << c.name;

        // A value no flags can have, so the 0 expected next must have been written by the call.
        int flags = -1;
        // Taking one full piece out makes the room that the two 100-byte pieces below go into.
        EXPECT_EQ(TomaGrabacion(out, &flags), COLA_TROZO_MAX) << c.name;
        EXPECT_EQ(flags, 0) << c.name << ": the first piece came before any loss";
        std::string next = Lines(100, '\n');
        ASSERT_TRUE(EncolaGrabacion(Bytes(next), (int)next.size())) << c.name;
        ASSERT_TRUE(EncolaGrabacion(Bytes(next), (int)next.size())) << c.name;
        // Counts from 1 because the first of the taken pieces is already out; what remains after
        // this are the two short ones.
        for (int i = 1; i < taken; i++)
            ASSERT_EQ(TomaGrabacion(out, &flags), COLA_TROZO_MAX) << c.name;
        EXPECT_EQ(TomaGrabacion(out, &flags), 100) << c.name;
        EXPECT_EQ(flags, c.flags) << c.name << ": the piece after the loss";
        EXPECT_EQ(memcmp(out, next.data(), next.size()), 0) << c.name;
        EXPECT_EQ(TomaGrabacion(out, &flags), 100) << c.name;
        EXPECT_EQ(flags, 0) << c.name << ": only the first piece after it is told";
        EXPECT_EQ(TomaGrabacion(out, &flags), -1) << c.name;
    }
}

TEST_F(Queue, RecordsBeyondItsRoomAreRefusedAndCounted) {
    for (int i = 0; i < COLA_REGISTROS_MAX; i++)
        ASSERT_TRUE(EncolaRegistro(i == 0 ? "\nFECHA x\n\n" : NULL, "12:00:00  a\n")) << i;
    // The refusal leaves the entries already queued alone: the first one out is still the oldest,
    // with its header.
    EXPECT_FALSE(EncolaRegistro(NULL, "12:00:05  b\n"));
    EXPECT_EQ(colaRegistrosPerdidos, 1u);
    EntradaRegistro e;
    ASSERT_TRUE(TomaRegistro(&e));
    EXPECT_STREQ(e.cabecera, "\nFECHA x\n\n");
    EXPECT_STREQ(e.linea, "12:00:00  a\n");
    EXPECT_TRUE(EncolaRegistro(NULL, "12:00:10  c\n")) << "a taken entry makes room";
}

// The thread itself, on real files in a folder of the test's own.
class Writer : public ::testing::Test {
  protected:
    kt::TempDir dir;
    char old_cwd[4096];
    // The log is opened by a bare relative name, so the working directory decides where gpsreg.txt
    // lands; it must change before any test opens it.
    void SetUp() override {
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    // The thread is stopped before the files and state it works on are closed and reset. A test
    // cut short by an ASSERT gets here with it still running. The fixture's members are destroyed
    // after this, so the directory is left before dir goes.
    void TearDown() override {
        TerminaEscritor(ESCRITOR_GRACIA_MAX_MS);
        CierraGrabacion();
        ReiniciaRegistro();
        if (chdir(old_cwd) != 0) {
        }
    }
    // Plays the loop's part for one fix: the request, then the time, then the coordinates. The log
    // line joins the last two with two blanks, while the console shows the coordinates alone.
    void Record(const char *hora, const char *coords) {
        PideRegistro();
        RegistraHora(hora);
        RegistraCoordenadas(coords);
    }
    // The writer's thread changes this count, so it is read under the queue's lock. Static, like
    // Waiting, so that the captureless lambdas given to WaitUntil can call it.
    static unsigned long Done() {
        pthread_mutex_lock(&colaCerrojo);
        unsigned long n = colaRegistrosHechos;
        pthread_mutex_unlock(&colaCerrojo);
        return n;
    }
    // Notices the writer has left for the loop and the loop has not yet said.
    static int Waiting() {
        pthread_mutex_lock(&colaCerrojo);
        int n = colaAvisosN;
        pthread_mutex_unlock(&colaCerrojo);
        return n;
    }
};

TEST_F(Writer, WritesWhatTheLoopQueuedAndFinishesAtTheEnd) {
    AbreRegistro();
    AbreGrabacion("rec.nmea");
    ArrancaEscritor();
    ASSERT_TRUE(escritorEnMarcha);
    kt::Console console;
    CabeceraRegistro();
    std::string header = cabecera;
    Record("12:00:00", "48 07.0380'N 011 31.0000'E");
    std::string bytes = "$GPGGA,1*00\r\n$GPRMC,2*00\r\n";
    GrabaBytes(Bytes(bytes), (int)bytes.size());
    VuelcaGrabacion();
    Record("12:00:05", "48 07.0391'N 011 31.0012'E");
    // Has to come before the files are closed, since the thread may still have queued records and
    // pieces to put in them.
    EXPECT_TRUE(TerminaEscritor(ESCRITOR_GRACIA_MAX_MS));
    EXPECT_FALSE(escritorEnMarcha);
    CierraGrabacion();
    CierraRegistro();
    EXPECT_EQ(console.Text(), "48 07.0380'N 011 31.0000'E\n48 07.0391'N 011 31.0012'E\n")
        << "nothing left unwritten, nothing failed";
    EXPECT_EQ(kt::ReadFile("gpsreg.txt"), header + "12:00:00  48 07.0380'N 011 31.0000'E\n" +
                                              "12:00:05  48 07.0391'N 011 31.0012'E\n");
    EXPECT_EQ(kt::ReadFile("rec.nmea"), bytes);
}

TEST_F(Writer, AFailureFoundByTheWriterIsSaidOnceByTheLoop) {
    // /dev/full opens like any file and fails each write with ENOSPC, so the log starts out active
    // and only the writer can find the failure.
    ASSERT_EQ(symlink("/dev/full", "gpsreg.txt"), 0);
    AbreRegistro();
    ASSERT_TRUE(registroActivo);
    ArrancaEscritor();
    kt::Console console;
    Record("12:00:00", "48 07.0380'N 011 31.0000'E");
    // Waits until the failure has come back as a notice, so the second record is made with the log
    // already failing and must not add a second message.
    ASSERT_TRUE(kt::WaitUntil([] { return Waiting() == 1; }, 10));
    Record("12:00:05", "48 07.0391'N 011 31.0012'E");
    EXPECT_TRUE(TerminaEscritor(ESCRITOR_GRACIA_MAX_MS)); // its lines printed, in order
    EXPECT_EQ(console.Text(),
              "48 07.0380'N 011 31.0000'E\n48 07.0391'N 011 31.0012'E\n"
              "Error writing gpsreg.txt: No space left on device; fixes are not logged until it "
              "can be written again\n");
}

// The log's own checks with the writer's thread doing the writes: a disk
// that fills and empties is said failing and working again once each, by
// the loop; a log renamed, removed or cut in place goes on behind a new
// header of the writer's, the old records left where they went.
TEST_F(Writer, TheLogsChecksHoldWithTheWriterWriting) {
    struct Case {
        const char *name;
        // A plain function pointer suffices as the lambdas capture nothing. An ASSERT failing
        // inside one returns from the lambda only, not from the test.
        void (*away)();
        bool kept; // the first record is still in gpsreg.1
    } cases[] = {
        {"renamed", [] { ASSERT_EQ(rename("gpsreg.txt", "gpsreg.1"), 0); }, true},
        {"removed", [] { ASSERT_EQ(unlink("gpsreg.txt"), 0); }, false},
        {"copied and truncated",
         [] {
             kt::WriteFile("gpsreg.1", kt::ReadFile("gpsreg.txt"));
             ASSERT_EQ(truncate("gpsreg.txt", 0), 0);
         },
         true},
    };
    const std::string one = "12:00:00  48 07.0380'N 011 31.0000'E\n";
    const std::string two = "12:00:05  48 07.0391'N 011 31.0012'E\n";
    for (const Case &c : cases) {
        unlink("gpsreg.1");
        unlink("gpsreg.txt");
        AbreRegistro();
        ArrancaEscritor();
        ASSERT_TRUE(escritorEnMarcha) << c.name;
        kt::Console console;
        CabeceraRegistro();
        Record("12:00:00", "48 07.0380'N 011 31.0000'E");
        // The first record must be in the old file before that is moved, removed or cut; otherwise
        // it could end up behind the new header.
        ASSERT_TRUE(kt::WaitUntil([] { return Done() == 1; }, 10)) << c.name;
        c.away();
        Record("12:00:05", "48 07.0391'N 011 31.0012'E");
        EXPECT_TRUE(TerminaEscritor(ESCRITOR_GRACIA_MAX_MS)) << c.name;
        CierraRegistro();
        std::string now = kt::ReadFile("gpsreg.txt");
        // The new header's date is the writer's own, so only the shape is checked: one header,
        // then the second record and nothing else. With a 33-byte header and the 37-byte record
        // the file has 70 bytes, and its first "\n\n" must be at 70 - 37 - 2 = 31. The size test
        // comes before compare, which throws on a start past the end.
        EXPECT_TRUE(now.rfind("\nFECHA ", 0) == 0 && now.size() > two.size() &&
                    now.compare(now.size() - two.size(), two.size(), two) == 0 &&
                    now.find("\n\n") == now.size() - two.size() - 2)
            << c.name << ": " << now;
        if (c.kept) {
            EXPECT_EQ(kt::ReadFile("gpsreg.1"), std::string(cabecera) + one) << c.name;
        }
        EXPECT_EQ(console.Text(), "48 07.0380'N 011 31.0000'E\n48 07.0391'N 011 31.0012'E\n")
            << c.name;
        ReiniciaRegistro();
    }
}

TEST_F(Writer, AFullDiskIsSaidOnceAndItsRecoveryOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string where = dir / "disk";
    ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
    if (mount("kestrel-full", where.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    // Made only once the mount has succeeded, and run however the test body ends, before TearDown.
    // MNT_DETACH lets it work while the log is open or the working directory is still inside.
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{where};
    ASSERT_EQ(chdir(where.c_str()), 0);
    // The log 10 bytes short of a page and the rest of the disk taken: a
    // header gets 10 bytes in and no more.
    const std::string before = std::string(4085, 'x') + "\n";
    kt::WriteFile("gpsreg.txt", before);
    // Must follow the writing of the log: 4086 bytes leave 10 free in its 4096-byte page, and the
    // filler takes the other pages.
    ASSERT_TRUE(kt::FillDisk("filler"));
    AbreRegistro();
    ASSERT_TRUE(registroActivo);
    ArrancaEscritor();
    kt::Console console;
    CabeceraRegistro();
    Record("12:00:00", "48 07.0380'N 011 31.0000'E");
    // A record counts as done once the writer has dealt with it, even if it could not be written.
    // Waiting for that makes sure the first record met the full disk before the filler goes.
    ASSERT_TRUE(kt::WaitUntil([] { return Done() == 1; }, 10));
    EXPECT_EQ(kt::ReadFile("gpsreg.txt"), before) << "nothing partial while full";
    ASSERT_EQ(unlink("filler"), 0);
    Record("12:00:05", "48 07.0391'N 011 31.0012'E");
    EXPECT_TRUE(TerminaEscritor(ESCRITOR_GRACIA_MAX_MS));
    CierraRegistro();
    // The record of 12:00:00 is lost for good, but the header that failed with it is written ahead
    // of the next record that fits.
    EXPECT_EQ(kt::ReadFile("gpsreg.txt"),
              before + cabecera + "12:00:05  48 07.0391'N 011 31.0012'E\n");
    EXPECT_EQ(console.Text(),
              "48 07.0380'N 011 31.0000'E\n48 07.0391'N 011 31.0012'E\n"
              "Error writing gpsreg.txt: No space left on device; fixes are not logged until it "
              "can be written again\n"
              "Logging to gpsreg.txt works again\n");
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
}

} // namespace
