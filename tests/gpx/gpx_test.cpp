// kestrel-gpx: the conversion in process through gpxconv, then the real
// binary on files and standard input.
#include <fcntl.h>
#include <iostream>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpxconv.h"
#include "kit.h"

namespace {

// A memory limit for a run that might grow without end (none under the
// sanitizer, whose shadow memory needs the address space).
#ifdef KESTREL_SANITIZED
const char LIMIT[] = "";
#else
// ulimit -v counts in KiB, so this allows about 390 MiB of address space. The text is put ahead of
// a command given to sh -c, hence the "; " at its end; the empty variant leaves that command as it
// is.
const char LIMIT[] = "ulimit -v 400000; ";
#endif

// The prologue expected byte for byte. Outline cuts it off the front of a document before it reads
// the tracks, so a change to the converter's header has to be made here too, or the outlines
// compared begin with "?no head".
const char HEAD[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gpx version=\"1.1\" creator=\"kestrel-gpx\" xmlns=\"http://www.topografix.com/GPX/1/1\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
    "http://www.topografix.com/GPX/1/1/gpx.xsd\">\n";
// With HEAD this makes the whole document of a log that has no points. Outline spells the same
// closing line itself.
const char TAIL[] = "</gpx>\n";

// What one conversion in process gives. The gpx text is filled whatever the result, so a test can
// also check that a refused input wrote nothing.
struct Converted {
    GpxResult result;
    bool ok;
    std::string gpx;
    GpxTally tally;
};

// Runs ConvertLog on a string: the log goes through a temporary file, since the converter reads a
// FILE, and the document is caught in a memory stream. If the temporary file can't be made, the
// caller gets an empty text and ok false on top of the failed expectation.
Converted Convert(const std::string &log) {
    Converted c{};
    FILE *in = tmpfile();
    EXPECT_NE(in, nullptr);
    if (in == nullptr) return c;
    // Written by length, not as a C string, so NUL bytes in a test's log reach the converter.
    fwrite(log.data(), 1, log.size(), in);
    // Needed twice over: the stream stands at the end of what was written, and C wants a
    // reposition between writing to a stream and reading from it.
    rewind(in);
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    c.result = ConvertLog(in, out, &c.tally);
    c.ok = c.result == GPX_OK;
    // Closing the memory stream flushes it and settles buf and len; before that they may lag
    // behind what was written. The buffer outlives the stream and is freed by hand below.
    fclose(out);
    fclose(in);
    c.gpx.assign(buf, len);
    free(buf);
    return c;
}

// The tracks and points of a GPX text, one per line: "[name]" for a track,
// "~" where a further segment of it starts, "lat lon time" for a point ("-"
// for no time). Any line of another shape comes out as "?line" so a
// structural fault shows in the comparison.
std::string Outline(const std::string &gpx) {
    // Built once, as the table tests call this for each case. regex_match wants the whole line, so
    // the indentation and the absence of trailing text are checked as well. A point without a time
    // is a self-closed trkpt and gets its own pattern.
    static const std::regex name(R"re(    <name>(.*)</name>)re");
    static const std::regex timed(
        R"re(      <trkpt lat="([-0-9.]+)" lon="([-0-9.]+)"><time>([-0-9T:Z]+)</time></trkpt>)re");
    static const std::regex untimed(R"re(      <trkpt lat="([-0-9.]+)" lon="([-0-9.]+)"/>)re");
    std::string head(HEAD);
    std::string body = gpx;
    std::string out;
    // On a mismatch the body stays uncut, so its prologue lines come out as "?" lines too. An
    // empty text gives "?no head" and "?no tail".
    if (body.compare(0, head.size(), head) != 0)
        out += "?no head\n";
    else
        body.erase(0, head.size());
    std::istringstream lines(body);
    std::string line;
    std::smatch m;
    bool tail = false;
    bool first_segment = false;
    while (std::getline(lines, line)) {
        // Tested before the shapes below, so even a well-formed track is reported when it follows
        // the closing line.
        if (tail)
            out += "?after tail: " + line + "\n";
        else if (line == "  <trk>")
            first_segment = true;
        else if (line == "    <trkseg>") {
            // A track's first segment leaves no mark, only a later one does: two segments of one
            // point each read as point, "~", point.
            if (!first_segment) out += "~\n";
            first_segment = false;
        } else if (line == "    </trkseg>" || line == "  </trk>")
            continue;
        else if (line == "</gpx>")
            tail = true;
        else if (std::regex_match(line, m, name))
            out += "[" + m[1].str() + "]\n";
        else if (std::regex_match(line, m, timed))
            out += m[1].str() + " " + m[2].str() + " " + m[3].str() + "\n";
        else if (std::regex_match(line, m, untimed))
            out += m[1].str() + " " + m[2].str() + " -\n";
        else
            out += "?" + line + "\n";
    }
    // Shows a document cut short, which could otherwise have the same outline as a whole one.
    if (!tail) out += "?no tail\n";
    return out;
}

// Every <trk> holds a name then one or more non-empty trksegs, in this
// order, and nests right.
void ExpectNesting(const std::string &gpx) {
    // Outline drops the closing tags, so their order is checked here, by walking the lines with a
    // small state machine. Lines that fit no branch, such as the prologue, are passed over. A
    // wrong state is reported but the walk goes on from the state the line leads to, so one fault
    // does not make each later line fail.
    std::istringstream lines(gpx);
    std::string line;
    int state = 0; // 0 outside trk, 1 after <trk>, 2 after name, 3 in trkseg, 4 after </trkseg>
    bool points = false;
    while (std::getline(lines, line)) {
        if (line == "  <trk>") {
            EXPECT_EQ(state, 0);
            state = 1;
        } else if (line.rfind("    <name>", 0) == 0) {
            EXPECT_EQ(state, 1);
            state = 2;
        } else if (line == "    <trkseg>") {
            EXPECT_TRUE(state == 2 || state == 4) << state;
            state = 3;
            // Cleared for each segment, so points of an earlier one can't hide an empty one.
            points = false;
        } else if (line.rfind("      <trkpt", 0) == 0) {
            EXPECT_EQ(state, 3);
            points = true;
        } else if (line == "    </trkseg>") {
            EXPECT_EQ(state, 3);
            EXPECT_TRUE(points) << "an empty trkseg";
            state = 4;
        } else if (line == "  </trk>") {
            EXPECT_EQ(state, 4);
            state = 0;
        }
    }
    // Anything but 0 here means the text ended inside a track.
    EXPECT_EQ(state, 0);
}

// A literal with NUL bytes in it, whole.
#define WITH_NUL(s) std::string(s, sizeof s - 1)

// The header as it stands in a log, between blank lines. Most cases start with it, so their
// records fall on 2026-12-22.
const std::string H1 = "\nFECHA Tue Dec 22 13:36:24 2026\n\n";
// One good record, used as the known neighbour of whatever a test puts in. Its position comes out
// as 48 + 7.0380/60 = 48.1173000 and 11 + 31/60 = 11.5166667. Its time is an hour before that of
// H1, and it still belongs to the same day.
const std::string FIX = "12:35:19  48 07.0380'N 011 31.0000'E\n";

// ---------------------------------------------------------------- in process

TEST(GpxConvert, SampleLogGivesTheWholeDocument) {
    // Both files are opened as binary and compared byte for byte, so layout counts here, unlike in
    // the tests that go through Outline.
    std::ifstream log(GPX_DATA_DIR "/sample.log", std::ios::binary);
    std::ifstream gpx(GPX_DATA_DIR "/sample.gpx", std::ios::binary);
    ASSERT_TRUE(log && gpx) << "test data missing in " GPX_DATA_DIR;
    std::stringstream l, g;
    l << log.rdbuf();
    g << gpx.rdbuf();
    Converted c = Convert(l.str());
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.gpx, g.str());
    EXPECT_EQ(c.tally.tracks, 3);
    EXPECT_EQ(c.tally.points, 6);
    EXPECT_EQ(c.tally.undated, 1);
    EXPECT_EQ(c.tally.nofix, 1);
    EXPECT_EQ(c.tally.malformed, 1);
}

// Only a FECHA line (even one whose date can't be read) says the input is a
// log; without one nothing at all is written.
TEST(GpxConvert, InputWithoutAHeaderIsNotALog) {
    // The last case holds a word that merely begins with FECHA: the word has to end there to make
    // a header. The records alone are good ones, which shows that records don't make a log.
    const struct {
        const char *what;
        std::string input;
    } cases[] = {
        {"empty", ""},
        {"an NMEA capture",
         "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
         "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n"},
        {"records alone", FIX + "12:35:24  48 07.0391'N 011 31.0012'E\n  '  '\n"},
        {"blank lines and text", "\n\nhello\nFECHAS Tue Dec 22 13:36:24 2026\n"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        Converted c = Convert(t.input);
        EXPECT_EQ(c.result, GPX_NOT_A_LOG);
        EXPECT_EQ(c.gpx, "");
    }
    // A header without a date is enough to accept the input, but with no records there is no
    // track, so the document is just its head and tail.
    Converted bare = Convert("FECHA \n");
    EXPECT_EQ(bare.result, GPX_OK) << "a bare FECHA line";
    EXPECT_EQ(bare.gpx, std::string(HEAD) + TAIL);
}

// A log and what it should give: the outline in the notation of Outline, and the two counts of
// skipped lines.
struct LogCase {
    const char *what;
    std::string log;
    const char *outline;
    // Counts records without a position and those at 0 N 0 E, timed or not. The letters matter: 0
    // S 0 W is expected as a point, and so is a position one ten-thousandth of a minute off.
    long long nofix;
    // Also counts a header whose date can't be read, as in the bare FECHA case.
    long long malformed;
};

// The expected dates follow two rules. The first fix goes on the day that puts it nearest the
// header: 23:59:58 after a header of 00:00:03 on January 1 is December 31, five seconds back.
// After that, a time earlier than the last fix's means the next day, and an equal one keeps the
// day. A new segment starts after more than 60 seconds, so 12:01:00 to 12:02:01 splits, or after a
// record without a fix.
TEST(GpxConvert, LogsGiveTheirTracks) {
    // Coordinates are expected with at least seven decimals, and more when the minutes carry more
    // than five, not counting trailing zeros. So 18.868545 minutes give .31447575 and 18.8685453
    // give .314475755, but 18.8685400 gives only .3144757. A value that rounds up carries into the
    // degrees, as 59.99999999999 S of degree 0 gives -1.0000000. Longitude 180 is written as -180,
    // and a zero has no minus sign.
    const LogCase cases[] = {
        {"two runs make two tracks",
         H1 + FIX + "\nFECHA Wed Jan  6 00:00:05 2027\n\n00:00:09  48 07.0391'N 011 31.0012'E\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:35:19Z\n"
         "[Kestrel 2027-01-06 00:00:05Z]\n48.1173183 11.5166867 2027-01-06T00:00:09Z\n",
         0, 0},
        {"midnight rollover",
         "\nFECHA Tue Dec 22 23:59:50 2026\n\n23:59:55  48 07.0380'N 011 31.0000'E\n"
         "00:00:00  48 07.0380'N 011 31.0000'E\n00:00:05  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 23:59:50Z]\n48.1173000 11.5166667 2026-12-22T23:59:55Z\n"
         "48.1173000 11.5166667 2026-12-23T00:00:00Z\n48.1173000 11.5166667 2026-12-23T00:00:05Z\n",
         0, 0},
        {"year end",
         "\nFECHA Thu Dec 31 23:59:58 2026\n\n23:59:59  48 07.0380'N 011 31.0000'E\n"
         "00:00:04  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-31 23:59:58Z]\n48.1173000 11.5166667 2026-12-31T23:59:59Z\n"
         "48.1173000 11.5166667 2027-01-01T00:00:04Z\n",
         0, 0},
        {"month ends of leap and common years",
         "\nFECHA Mon Feb 28 23:59:58 2028\n\n00:00:01  01 00.0000'N 001 00.0000'E\n"
         "\nFECHA Tue Feb 29 23:59:59 2028\n\n00:00:01  02 00.0000'N 002 00.0000'E\n"
         "\nFECHA Sun Feb 28 23:59:59 2027\n\n00:00:01  03 00.0000'N 003 00.0000'E\n"
         "\nFECHA Sun Feb 28 23:59:59 2100\n\n00:00:01  04 00.0000'N 004 00.0000'E\n"
         "\nFECHA Tue Feb 28 23:59:59 2000\n\n00:00:01  05 00.0000'N 005 00.0000'E\n"
         "\nFECHA Wed Jun 30 23:59:59 2027\n\n00:00:01  06 00.0000'N 006 00.0000'E\n",
         "[Kestrel 2028-02-28 23:59:58Z]\n1.0000000 1.0000000 2028-02-29T00:00:01Z\n"
         "[Kestrel 2028-02-29 23:59:59Z]\n2.0000000 2.0000000 2028-03-01T00:00:01Z\n"
         "[Kestrel 2027-02-28 23:59:59Z]\n3.0000000 3.0000000 2027-03-01T00:00:01Z\n"
         "[Kestrel 2100-02-28 23:59:59Z]\n4.0000000 4.0000000 2100-03-01T00:00:01Z\n"
         "[Kestrel 2000-02-28 23:59:59Z]\n5.0000000 5.0000000 2000-02-29T00:00:01Z\n"
         "[Kestrel 2027-06-30 23:59:59Z]\n6.0000000 6.0000000 2027-07-01T00:00:01Z\n",
         0, 0},
        // What the monitor writes when the day of its records could be
        // mistaken: a header of the receiver's day at midnight, one after an
        // outage of days (the 16:00 fix two days on is on its own day), and
        // one of the receiver's date right behind a start-up header of a
        // PC clock set wrong.
        {"headers of the receiver's day at midnight and after an outage",
         "\nFECHA Tue Dec 22 23:59:50 2026\n\n23:59:55  48 07.0380'N 011 31.0000'E\n"
         "\nFECHA Wed Dec 23 00:00:00 2026\n\n00:00:00  48 07.0380'N 011 31.0000'E\n"
         "16:00:00  48 07.0380'N 011 31.0000'E\n"
         "\nFECHA Fri Dec 25 16:00:05 2026\n\n16:00:05  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 23:59:50Z]\n48.1173000 11.5166667 2026-12-22T23:59:55Z\n"
         "[Kestrel 2026-12-23 00:00:00Z]\n48.1173000 11.5166667 2026-12-23T00:00:00Z\n"
         "~\n48.1173000 11.5166667 2026-12-23T16:00:00Z\n"
         "[Kestrel 2026-12-25 16:00:05Z]\n48.1173000 11.5166667 2026-12-25T16:00:05Z\n",
         0, 0},
        {"a header of the receiver's date behind one of a PC clock set wrong",
         "\nFECHA Tue Dec 22 10:00:00 2026\n\n\nFECHA Mon Mar 15 16:00:00 2027\n\n"
         "16:00:00  48 07.0380'N 011 31.0000'E\n16:00:05  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2027-03-15 16:00:00Z]\n48.1173000 11.5166667 2027-03-15T16:00:00Z\n"
         "48.1173000 11.5166667 2027-03-15T16:00:05Z\n",
         0, 0},
        {"receiver a few seconds behind the header",
         "\nFECHA Tue Dec 22 12:00:05 2026\n\n12:00:03  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 12:00:05Z]\n48.1173000 11.5166667 2026-12-22T12:00:03Z\n", 0, 0},
        {"receiver behind a header just past midnight",
         "\nFECHA Fri Jan  1 00:00:03 2027\n\n23:59:58  48 07.0380'N 011 31.0000'E\n"
         "00:00:03  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2027-01-01 00:00:03Z]\n48.1173000 11.5166667 2026-12-31T23:59:58Z\n"
         "48.1173000 11.5166667 2027-01-01T00:00:03Z\n",
         0, 0},
        {"a long forward gap keeps the date and starts a segment",
         "\nFECHA Tue Dec 22 08:00:00 2026\n\n08:00:05  48 07.0380'N 011 31.0000'E\n"
         "21:00:00  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 08:00:00Z]\n48.1173000 11.5166667 2026-12-22T08:00:05Z\n"
         "~\n48.1173000 11.5166667 2026-12-22T21:00:00Z\n",
         0, 0},
        {"an earlier time of day than the last fix is the next day, after any gap",
         "\nFECHA Tue Dec 22 10:00:00 2026\n\n10:00:00  48 07.0380'N 011 31.0000'E\n"
         "09:00:00  48 07.0380'N 011 31.0000'E\n09:00:00  48 07.0380'N 011 31.0000'E\n"
         "08:59:59  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 10:00:00Z]\n48.1173000 11.5166667 2026-12-22T10:00:00Z\n"
         "~\n48.1173000 11.5166667 2026-12-23T09:00:00Z\n48.1173000 11.5166667 "
         "2026-12-23T09:00:00Z\n"
         "~\n48.1173000 11.5166667 2026-12-24T08:59:59Z\n",
         0, 0},
        {"timed records without a fix never move the date",
         "\nFECHA Tue Dec 22 10:00:00 2026\n\n10:00:00  48 07.0380'N 011 31.0000'E\n"
         "20:00:00  '  '\n06:00:00  '  '\n11:00:00  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 10:00:00Z]\n48.1173000 11.5166667 2026-12-22T10:00:00Z\n"
         "~\n48.1173000 11.5166667 2026-12-22T11:00:00Z\n",
         2, 0},
        {"a cold start's 00:00:41 before the first fix",
         "\nFECHA Tue Dec 22 13:36:24 2026\n\n00:00:41  '  '\n00:00:46  00 00.0000'N 000 "
         "00.0000'E\n"
         "13:36:30  48 07.0380'N 011 31.0000'E\n13:36:35  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T13:36:30Z\n"
         "48.1173000 11.5166667 2026-12-22T13:36:35Z\n",
         2, 0},
        {"a chipset's 23:59:46 at 0 N 0 E before the first fix",
         "\nFECHA Tue Dec 22 00:10:00 2026\n\n23:59:46  00 00.0000'N 000 00.0000'E\n"
         "23:59:51  00 00.000'N 000 00.00000'E\n00:10:05  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 00:10:00Z]\n48.1173000 11.5166667 2026-12-22T00:10:05Z\n", 2, 0},
        {"0 N 0 E between fixes ends the segment and keeps the date",
         H1 + FIX + "23:59:46  00 00.0000'N 000 00.0000'E\n12:35:29  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:35:19Z\n"
         "~\n48.1173000 11.5166667 2026-12-22T12:35:29Z\n",
         1, 0},
        {"near 0 N 0 E is a place",
         H1 + "12:00:00  00 00.0001'N 000 00.0000'E\n12:00:05  00 00.0000'N 000 00.0001'E\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n0.0000017 0.0000000 2026-12-22T12:00:00Z\n"
         "0.0000000 0.0000017 2026-12-22T12:00:05Z\n",
         0, 0},
        {"a minute between fixes stays in the segment, a second more ends it",
         H1 + "12:00:00  48 07.0380'N 011 31.0000'E\n12:01:00  48 07.0380'N 011 31.0000'E\n"
              "12:02:01  48 07.0380'N 011 31.0000'E\n23:59:30  48 07.0380'N 011 31.0000'E\n"
              "00:00:30  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:00:00Z\n"
         "48.1173000 11.5166667 2026-12-22T12:01:00Z\n~\n48.1173000 11.5166667 "
         "2026-12-22T12:02:01Z\n"
         "~\n48.1173000 11.5166667 2026-12-22T23:59:30Z\n48.1173000 11.5166667 "
         "2026-12-23T00:00:30Z\n",
         0, 0},
        {"southern and western hemispheres",
         H1 + "12:00:00  33 52.5000'S 151 12.6000'E\n12:00:05  34 36.2370'S 058 22.9310'W\n"
              "12:00:10  40 42.7680'N 074 00.3600'W\n12:00:15  00 00.0000'S 000 00.0000'W\n"
              "12:00:20  00 00.00001'S 000 00.00001'W\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n-33.8750000 151.2100000 2026-12-22T12:00:00Z\n"
         "-34.6039500 -58.3821833 2026-12-22T12:00:05Z\n40.7128000 -74.0060000 "
         "2026-12-22T12:00:10Z\n"
         "0.0000000 0.0000000 2026-12-22T12:00:15Z\n-0.0000002 -0.0000002 2026-12-22T12:00:20Z\n",
         0, 0},
        {"minutes with 0, 5, 7 and many decimals",
         H1 + "12:00:00  48 07'N 011 31'E\n12:00:05  47 17.11399'N 008 33.91590'E\n"
              "12:00:10  48 07.0380123'N 011 31.0000100'E\n"
              "12:00:15  48 07.03800000000000000000000001'N 011 31.00000000000000000000000000'E\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n48.1166667 11.5166667 2026-12-22T12:00:00Z\n"
         "47.2852332 8.5652650 2026-12-22T12:00:05Z\n48.117300205 11.5166668 2026-12-22T12:00:10Z\n"
         "48.1173000 11.5166667 2026-12-22T12:00:15Z\n",
         0, 0},
        {"rounding: half up, and a carry into the degrees",
         H1 + "12:00:00  00 00.000003'N 000 00.0000029'E\n12:00:05  00 59.99999999999'S 179 "
              "59.99999'W\n"
              "12:00:10  89 59.99999999999'N 179 59.99999999999'E\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n0.00000005 0.000000048 2026-12-22T12:00:00Z\n"
         "-1.0000000 -179.9999998 2026-12-22T12:00:05Z\n90.0000000 -180.0000000 "
         "2026-12-22T12:00:10Z\n",
         0, 0},
        {"every digit of 6 and 7 decimals of minutes comes back",
         H1 + "12:00:00  44 04.1295864'N 121 18.8685453'W\n12:00:05  44 04.129586'N 121 "
              "18.868545'W\n12:00:10  44 04.1295860'N 121 18.8685400'W\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n44.06882644 -121.314475755 2026-12-22T12:00:00Z\n"
         "44.06882643 -121.31447575 2026-12-22T12:00:05Z\n"
         "44.06882643 -121.3144757 2026-12-22T12:00:10Z\n",
         0, 0},
        {"poles and the date line",
         H1 + "12:00:00  90 00.0000'N 180 00.0000'W\n12:00:05  90 00.0000'S 180 00.0000'E\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n90.0000000 -180.0000000 2026-12-22T12:00:00Z\n"
         "-90.0000000 -180.0000000 2026-12-22T12:00:05Z\n",
         0, 0},
        {"records without a fix, timed or not", H1 + "  '  '\n" + FIX + "12:35:24  '  '\n",
         "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:35:19Z\n", 2, 0},
        {"records before any header go undated",
         FIX + "12:35:24  48 07.0391'N 011 31.0012'E\n" + H1 + FIX,
         "[Kestrel (no date)]\n48.1173000 11.5166667 -\n48.1173183 11.5166867 -\n"
         "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:35:19Z\n",
         0, 0},
        {"a run without good records gives no track",
         H1 + "  '  '\n12:3\n" + "\nFECHA Wed Dec 23 09:00:00 2026\n\n" +
             "09:00:01  48 07.0380'N 011 31.0000'E\n",
         "[Kestrel 2026-12-23 09:00:00Z]\n48.1173000 11.5166667 2026-12-23T09:00:01Z\n", 1, 1},
        {"a bare FECHA starts an undated run", H1 + FIX + "\nFECHA \n\n" + FIX,
         "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:35:19Z\n"
         "[Kestrel (no date)]\n48.1173000 11.5166667 -\n",
         0, 1},
        {"CR LF line ends and a last line without LF",
         "\r\nFECHA Tue Dec 22 13:36:24 2026\r\n\r\n12:35:19  48 07.0380'N 011 31.0000'E\r\n"
         "12:35:24  48 07.0391'N 011 31.0012'E",
         "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:35:19Z\n"
         "48.1173183 11.5166867 2026-12-22T12:35:24Z\n",
         0, 0},
    };
    for (const LogCase &t : cases) {
        SCOPED_TRACE(t.what);
        Converted c = Convert(t.log);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(Outline(c.gpx), t.outline);
        // Run on the document itself, as a misplaced closing tag would not show in the outline.
        ExpectNesting(c.gpx);
        EXPECT_EQ(c.tally.nofix, t.nofix);
        EXPECT_EQ(c.tally.malformed, t.malformed);
    }
}

TEST(GpxConvert, MalformedRecordsAreSkippedAndCounted) {
    // Most of these differ from a good record in one detail, so each shows one check of the
    // parser. The last lacks the blank after FECHA and so counts as a bad record, not as a header:
    // the run before it keeps its date.
    const std::string bad[] = {
        "12:35:24  48 07.03", // cut
        "garbage",
        "12:00:00  48 07.0380'X 011 31.0000'E", // hemisphere letters
        "12:00:00  48 07.0380'N 011 31.0000'N",
        "12:00:00  48 07.0380'n 011 31.0000'e",
        "12:00:00  48 60.0000'N 011 31.0000'E", // minutes
        "12:00:00  48 07.0380'N 011 60.0000'E",
        "12:00:00  48 7.038'N 011 31.0000'E",
        "12:00:00  48 07.'N 011 31.0000'E",
        "12:00:00  48 07,0380'N 011 31.0000'E",
        "12:00:00  91 00.0000'N 011 31.0000'E", // degrees
        "12:00:00  90 00.0001'N 011 31.0000'E",
        "12:00:00  48 07.0380'N 181 00.0000'E",
        "12:00:00  48 07.0380'N 180 00.0100'W",
        "12:00:00  048 07.0380'N 011 31.0000'E",
        "12:00:00  48 07.0380'N 11 31.0000'E",
        "12:00:00  -8 07.0380'N 011 31.0000'E",
        "  48 07.0380'N 011 31.0000'E", // time
        "24:00:00  48 07.0380'N 011 31.0000'E",
        "12:60:00  48 07.0380'N 011 31.0000'E",
        "12:00:60  48 07.0380'N 011 31.0000'E",
        "12:0:00  48 07.0380'N 011 31.0000'E",
        "12:00:00 48 07.0380'N 011 31.0000'E", // blanks and ends
        "12:00:00   48 07.0380'N 011 31.0000'E",
        "12:00:00  48 07.0380'N  011 31.0000'E",
        "12:00:00  48 07.0380'N 011 31.0000'E x",
        "12:00:00  48 07.0380'N 011 31.0000'E ",
        "12:00:00  '  ' ",
        "12:00:00  ' '",
        " ",
        WITH_NUL("12:00:00  48 07.0380'N\0 011 31.0000'E"), // NUL bytes
        WITH_NUL("12:00:00  48 07.0380'N 011 31.0000'E\0"),
        "FECHATue Dec 22 13:36:24 2026",
    };
    for (const std::string &line : bad) {
        SCOPED_TRACE("line: " + line);
        // The bad line sits between a dated header and a good record. A line taken by mistake
        // would show as an extra point, a changed date or a new track in the outline.
        Converted c = Convert(H1 + line + "\n" + FIX);
        EXPECT_EQ(Outline(c.gpx),
                  "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:35:19Z\n");
        EXPECT_EQ(c.tally.malformed, 1);
        // Tells a damaged line from a record without a fix: "'  '" with a trailing blank belongs
        // to the first kind.
        EXPECT_EQ(c.tally.nofix, 0);
    }
}

// A header whose date can't be read still ends the run before it, so the
// records after it are not put on that run's date.
TEST(GpxConvert, UnreadableHeadersStartUndatedRuns) {
    // Some are misshapen, others well formed but impossible: 2027 is not a leap year, nor is 2100,
    // which divides by 100 but not by 400. A year before 1970 is refused as well.
    const char *bad[] = {
        "FECHA",
        "FECHA ",
        "FECHA Tue Dez 22 13:36:24 2026",
        "FECHA Xyz Dec 22 13:36:24 2026",
        "FECHA Sat Feb 29 13:36:24 2027",
        "FECHA Thu Apr 31 13:36:24 2027",
        "FECHA Mon Feb 29 13:36:24 2100",
        "FECHA Tue Dec  0 13:36:24 2026",
        "FECHA Tue Dec 22 24:00:00 2026",
        "FECHA Tue Dec 22 13:36:24 26",
        "FECHA Tue Dec 22 13:36:24 2026 ",
        "FECHA Tue Dec 22 13:36:24 1969",
        "FECHA  Tue Dec 22 13:36:24 2026",
    };
    for (const char *header : bad) {
        SCOPED_TRACE(header);
        // The same record stands on both sides of the bad header. Were the header merely skipped,
        // the second would join the first track with a date; instead it has to open an undated
        // one.
        Converted c = Convert(H1 + FIX + "\n" + header + "\n\n" + FIX);
        EXPECT_EQ(Outline(c.gpx),
                  "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:35:19Z\n"
                  "[Kestrel (no date)]\n48.1173000 11.5166667 -\n");
        // The header itself is the one malformed line; the record behind it is good and is written
        // without a time.
        EXPECT_EQ(c.tally.malformed, 1);
    }
    // The usual form pads a one-digit day with a blank, as in "Jan  6"; a zero is accepted too.
    Converted good = Convert("\nFECHA Tue Dec 08 13:36:24 2026\n\n" + FIX);
    EXPECT_EQ(Outline(good.gpx),
              "[Kestrel 2026-12-08 13:36:24Z]\n48.1173000 11.5166667 2026-12-08T12:35:19Z\n")
        << "a zero-padded day of the month";
}

// The line buffer holds GPX_LINE_MAX characters: a record that just fits is
// read, one character more and the whole line goes, not just its tail.
TEST(GpxConvert, OverlongLinesAreSkippedWhole) {
    std::string fits = "12:00:00  48 07.0380'N 011 31.";
    const std::string end = "'E";
    // Pads the minutes with zeros, which leave the value at 31 and so the expected longitude
    // unchanged. The text before them has 30 characters and the end 2, so GPX_LINE_MAX - 32 zeros
    // fill the line exactly.
    fits += std::string(GPX_LINE_MAX - fits.size() - end.size(), '0') + end;
    ASSERT_EQ((int)fits.size(), GPX_LINE_MAX);
    // Its first GPX_LINE_MAX characters alone would make a good record.
    std::string over = fits + "0";

    // Three long lines: one that fits, one that is a character too long, and one many times the
    // buffer's size. The record after them shows that reading picks up again at the next line.
    Converted c = Convert(H1 + fits + "\n" + over + "\n" + std::string(100000, 'x') + "\n" + FIX);
    // The "~" comes from the 35 minutes between the two good records, not from the skipped lines.
    EXPECT_EQ(Outline(c.gpx),
              "[Kestrel 2026-12-22 13:36:24Z]\n48.1173000 11.5166667 2026-12-22T12:00:00Z\n"
              "~\n48.1173000 11.5166667 2026-12-22T12:35:19Z\n");
    // One for each overlong line. The 100000 characters count once, not once for each bufferful.
    EXPECT_EQ(c.tally.malformed, 2);
}

// Random bytes with records strewn in: every good record comes out, and the
// document keeps its shape with nothing but plain ASCII in it.
TEST(GpxConvert, BinaryGarbageKeepsTheDocumentWhole) {
    std::string log = H1;
    // A fixed start value makes the bytes the same on each run, so a failure can be repeated.
    unsigned state = 12345;
    int records = 0;
    for (int block = 0; block < 200; block++) {
        for (int i = 0; i < 500; i++) {
            // A linear congruential step; unsigned arithmetic makes its overflow well defined. The
            // byte is taken from bit 16 up because the lowest bits of such a generator repeat
            // after a short cycle.
            state = state * 1103515245u + 12345u;
            log += (char)(state >> 16);
        }
        // The line feed ends whatever line the random bytes left open. Without it the record would
        // be the tail of a garbage line and be lost with it.
        log += "\n" + FIX;
        records++;
    }
    Converted c = Convert(log);
    EXPECT_TRUE(c.ok);
    // Equality works both ways: no good record was lost and no garbage was taken for one.
    EXPECT_EQ(c.tally.points, records);
    ExpectNesting(c.gpx);
    std::string outline = Outline(c.gpx);
    // Outline marks each fault with "?", and nothing else in an outline of these records contains
    // one. The message is cut to 2000 characters to keep a failure readable.
    EXPECT_EQ(outline.find('?'), std::string::npos) << outline.substr(0, 2000);
    // The document is checked byte by byte, so a control or non-ASCII byte copied from the input
    // is found wherever it lands. The cast makes a high byte print as 128 to 255, not as a
    // negative number.
    for (char ch : c.gpx)
        ASSERT_TRUE(ch == '\n' || (ch >= ' ' && ch <= '~')) << "byte " << (int)(unsigned char)ch;
}

TEST(GpxConvert, SummaryLines) {
    char text[GPX_SUMMARY_MAX];
    // The tallies are filled in the order of the struct's members: the third number is the points
    // without a time, the fourth the records without a fix, the fifth the malformed ones. So {1,
    // 3, 0, 1, 1} skips 1 + 1 = 2 records. The cases cover nothing to say, singular and plural.
    struct {
        GpxTally tally;
        const char *skipped;
        const char *undated;
    } cases[] = {
        {{1, 3, 0, 0, 0}, "", ""},
        {{1, 3, 0, 1, 1}, "kestrel-gpx: skipped 2 records (1 without a fix, 1 malformed)", ""},
        {{1, 3, 1, 0, 1},
         "kestrel-gpx: skipped 1 record (0 without a fix, 1 malformed)",
         "kestrel-gpx: wrote 1 point without a time (no dated header before it)"},
        {{1, 3, 3, 12, 0},
         "kestrel-gpx: skipped 12 records (12 without a fix, 0 malformed)",
         "kestrel-gpx: wrote 3 points without a time (no dated header before them)"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.skipped);
        // Both summaries share one buffer, so with nothing to report each has to write an empty
        // string. In the second case, the skip line would otherwise still be there when the
        // undated summary is compared.
        SkipSummary(&t.tally, text, sizeof text);
        EXPECT_STREQ(text, t.skipped);
        UndatedSummary(&t.tally, text, sizeof text);
        EXPECT_STREQ(text, t.undated);
    }
}

// ---------------------------------------------------------------- the binary

class GpxBinary : public ::testing::Test {
  protected:
    // Each test gets a directory of its own. mkdtemp replaces the X's in place, so the template
    // has to be a writable array and not a literal.
    void SetUp() override {
        char tmpl[] = "/tmp/kestrel-gpx-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const char *f : {"out", "err", "log", "garbage"})
            unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }

    // Runs argv[0] with the rest as arguments, standard input from in_path.
    kt::Caught Run(const std::vector<std::string> &args, const std::string &in_path = "/dev/null") {
        // Standard input is /dev/null unless a test names a file, so a program that reads it by
        // mistake meets its end at once and does not wait for a terminal.
        return kt::RunCaught(args, in_path, dir + "/out", dir + "/err");
    }

    // Evaluates one XPath expression on a file with xmllint and returns what it prints. Line ends
    // are cut from the back, so a count can be compared with a plain "3". A failed evaluation is
    // reported with its expression.
    std::string XPath(const std::string &file, const std::string &expr) {
        kt::Caught r = Run({"xmllint", "--xpath", expr, file});
        EXPECT_EQ(r.status, 0) << expr << "\n" << r.err;
        while (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.out;
    }

    std::string dir;
    const std::string sample = GPX_DATA_DIR "/sample.log";
    // The same numbers as the tally of the sample in process: one record without a fix and one
    // malformed make two skipped, and one point is undated. The order of the two lines counts, as
    // stderr is compared whole.
    const std::string sample_err =
        "kestrel-gpx: skipped 2 records (1 without a fix, 1 malformed)\n"
        "kestrel-gpx: wrote 1 point without a time (no dated header before it)\n";
};

TEST_F(GpxBinary, ConvertsAFileAndLeavesItAlone) {
    // Read before the run, so the last check can tell whether the program wrote to its input.
    std::string before = kt::ReadFile(sample);
    kt::Caught r = Run({KESTREL_GPX_BIN, sample});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kt::ReadFile(GPX_DATA_DIR "/sample.gpx"));
    EXPECT_EQ(r.err, sample_err);
    EXPECT_EQ(kt::ReadFile(sample), before);
}

TEST_F(GpxBinary, ConvertsStandardInput) {
    // No argument and "-" both mean standard input, and have to give the same output and messages
    // as the file named outright.
    for (const std::vector<std::string> &args : {std::vector<std::string>{KESTREL_GPX_BIN},
                                                 std::vector<std::string>{KESTREL_GPX_BIN, "-"}}) {
        SCOPED_TRACE(args.size() == 1 ? "no argument" : "\"-\"");
        kt::Caught r = Run(args, sample);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kt::ReadFile(GPX_DATA_DIR "/sample.gpx"));
        EXPECT_EQ(r.err, sample_err);
    }
}

TEST_F(GpxBinary, CleanLogWritesNothingOnStderr) {
    std::string log = dir + "/log";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program opens it.
    std::ofstream(log) << H1 << FIX;
    kt::Caught r = Run({KESTREL_GPX_BIN, log});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(GpxBinary, UnreadableFileIsOneLineAndExit1) {
    // Two ways to fail: the first path doesn't exist, while the second is a directory, which Linux
    // lets a program open for reading but not read. Either way the message has to name the path.
    for (const std::string &path : {dir + "/no-such-log.txt", dir}) {
        SCOPED_TRACE(path);
        kt::Caught r = Run({KESTREL_GPX_BIN, path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Wrong usage has status 2, apart from the 1 of an input that can't be converted.
    kt::Caught r = Run({KESTREL_GPX_BIN, "a", "b"});
    EXPECT_EQ(r.status, 2) << "two files";
    EXPECT_EQ(r.out, "");
}

// What is not a log is said once on stderr, with no GPX at all, status 1.
TEST_F(GpxBinary, NotALogIsOneLineAndExit1) {
    std::string text = dir + "/log";
    std::ofstream(text)
        << "hello\n$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a text file", {KESTREL_GPX_BIN, text}},
        {"an empty file", {KESTREL_GPX_BIN, "/dev/null"}},
    };
    // The capture is optional: where it can't be read, a note is printed and the other cases still
    // run.
    const std::string capture = KESTREL_NMEA_DIR "/gp-320fw-2019-04-07-coldboot.log";
    if (access(capture.c_str(), R_OK) == 0)
        cases.push_back({"a receiver capture", {KESTREL_GPX_BIN, capture}});
    else
        std::cout << "[  NOTE    ] " << capture << " absent: the capture case is left out\n";
    for (const auto &t : cases) {
        SCOPED_TRACE(t.first);
        kt::Caught r = Run(t.second);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message opens with the path as it was given, which is the second element of the
        // command.
        EXPECT_EQ(r.err, "kestrel-gpx: " + t.second[1] +
                             " is not a fix log: it has no FECHA header line\n");
    }
    // With no path to name, the message speaks of standard input.
    kt::Caught r = Run({KESTREL_GPX_BIN}, text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrel-gpx: standard input is not a fix log: it has no FECHA header line\n");
}

// Bytes without a line end for megabytes (a device, a binary file) are not
// a log: it ends at once, status 1, and what it had written stays a whole
// document. Run under a time and memory limit, as a reader that waits for
// the line end would run on for ever.
TEST_F(GpxBinary, InputWithoutLineEndsEnds) {
    std::string head = dir + "/head-then-zeros";
    {
        std::ofstream f(head, std::ios::binary);
        f << "FECHA Tue Dec 22 13:36:24 2026\n12:35:19  48 07.0380'N 011 31.0000'E\n";
        // 5 << 20 is 5 MiB, past the 4 MB at which the reader gives up on a line.
        f << std::string(5 << 20, '\0');
    }
    // Past 2 GiB, a size a 32-bit off_t cannot hold: a hole, no disk.
    std::string big = dir + "/big";
    {
        // The inner block closes the stream, so the two lines are on disk before truncate changes
        // the file's size.
        std::ofstream f(big, std::ios::binary);
        f << "FECHA Tue Dec 22 13:36:24 2026\n12:35:19  48 07.0380'N 011 31.0000'E\n";
    }
    // Grows the file to 3 GiB, and the added part reads as zeros. The LL is needed because 3 << 30
    // does not fit a 32-bit int.
    ASSERT_EQ(truncate(big.c_str(), 3LL << 30), 0) << big;
    const struct {
        const char *what;
        std::string path;
        // Whether part of a document is expected before the failure: the two files begin with a
        // header and a good record, /dev/zero with neither.
        bool gpx;
    } cases[] = {{"/dev/zero", "/dev/zero", false},
                 {"a log and then zeros", head, true},
                 {"a log and then zeros past 2 GiB", big, true}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        // The shell sets the limit and then gives way to timeout through exec, so the program
        // inherits it. The binary and the path are passed as $0 and $1 and need no quoting inside
        // the command. A run stopped by timeout ends with status 124, so it can't pass for the
        // expected 1.
        kt::Caught r = Run({"sh", "-c", std::string(LIMIT) + "exec timeout 60 \"$0\" \"$1\"",
                            KESTREL_GPX_BIN, t.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kestrel-gpx: " + t.path + " is not a fix log: 4 MB without a line end\n");
        if (t.gpx) {
            EXPECT_NE(r.out.find("<trkpt lat=\"48.1173000\""), std::string::npos) << r.out;
            // "</gpx>" and its line feed are 7 characters: the document was closed although the
            // input was refused halfway.
            EXPECT_EQ(r.out.substr(r.out.size() - 7), "</gpx>\n");
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(GpxBinary, HelpAndVersion) {
    for (const char *opt : {"-h", "--help", "--version"}) {
        SCOPED_TRACE(opt);
        // The sample is on standard input, so an option that was ignored would show as a converted
        // document.
        kt::Caught r = Run({KESTREL_GPX_BIN, opt}, sample);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The version is compared whole, the help only by its first line, so the rest of the help
        // can change freely.
        if (std::string(opt) == "--version")
            EXPECT_EQ(r.out, "kestrel-gpx " KESTREL_VERSION "\n");
        else
            EXPECT_EQ(r.out.rfind("usage: kestrel-gpx [FILE]\n", 0), 0u) << r.out;
    }
}

// No Debian package ships the GPX 1.1 schema, so xmllint checks that the
// output is well-formed and XPath checks its structure in the GPX namespace.
TEST_F(GpxBinary, OutputIsWellFormedGpx) {
    // Only this test needs xmllint, so without it the test is skipped and not failed.
    if (!kt::OnPath("xmllint"))
        GTEST_SKIP() << "xmllint not found on PATH (Debian package libxml2-utils)";
    std::string garbage = dir + "/garbage";
    {
        std::ofstream g(garbage, std::ios::binary);
        unsigned state = 99;
        g << H1;
        for (int i = 0; i < 20000; i++) {
            state = state * 1103515245u + 12345u;
            g << (char)(state >> 16);
            // True at 0, 1000 and so on up to 19000, which strews 20 records among the 20000
            // bytes; hence the 20 points expected below. The line feed ahead of each record closes
            // the garbage line before it.
            if (i % 1000 == 0) g << "\n" << FIX;
        }
    }
    // Picks the root by local name and namespace, because no prefix is bound for a plain name to
    // match. With a wrong namespace it selects nothing, so the version comes out empty and the
    // counts as 0.
    const std::string gpx =
        "/*[local-name()='gpx' and namespace-uri()='http://www.topografix.com/GPX/1/1']";
    struct {
        std::string log;
        // Numbers as text, the way XPath prints them. The sample has 6 points but 5 times, as one
        // of them is undated; the garbage has a dated header, so all 20 have one.
        const char *trk, *trkpt, *timed;
    } cases[] = {{sample, "3", "6", "5"}, {garbage, "1", "20", "20"}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.log);
        kt::Caught r = Run({KESTREL_GPX_BIN, t.log});
        ASSERT_EQ(r.status, 0) << r.err;
        // Reuses a name TearDown removes. The garbage log has its own file, so writing the output
        // here doesn't overwrite an input.
        std::string out = dir + "/log";
        std::ofstream(out, std::ios::binary) << r.out;
        kt::Caught lint = Run({"xmllint", "--noout", out});
        EXPECT_EQ(lint.status, 0) << lint.err;
        EXPECT_EQ(lint.err, "");
        EXPECT_EQ(XPath(out, "string(" + gpx + "/@version)"), "1.1");
        EXPECT_EQ(XPath(out, "count(" + gpx + "/*[local-name()='trk'])"), t.trk);
        // Takes the first child element of each track and keeps it if it is a name. A count equal
        // to that of the tracks means each has its name first.
        EXPECT_EQ(XPath(out, "count(" + gpx + "/*[local-name()='trk']/*[1][local-name()='name'])"),
                  t.trk);
        EXPECT_EQ(
            XPath(out, "count(" + gpx + "/*/*[local-name()='trkseg']/*[local-name()='trkpt'])"),
            t.trkpt);
        // Counts the points within range and compares with the total, so a single one outside
        // makes the numbers differ. Longitude 180 itself is excluded, which is why the converter's
        // output has -180 for it.
        EXPECT_EQ(
            XPath(out,
                  "count(//*[local-name()='trkpt'][@lat >= -90 and @lat <= 90 and @lon >= -180 and "
                  "@lon < 180])"),
            t.trkpt);
        EXPECT_EQ(XPath(out, "count(//*[local-name()='trkpt']/*[local-name()='time'])"), t.timed);
    }
}

} // namespace
