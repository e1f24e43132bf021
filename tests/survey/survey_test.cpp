// kestrel-survey: reading and figures in process through surveystat, then
// the real binary on synthetic clouds of known spread, receiver captures
// and bad input, and its picture through xmllint and rsvg-convert.
#include <fcntl.h>
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit.h"
#include "survey.h"

namespace {

// A memory limit for a run that might grow without end (none under the
// sanitizer, whose shadow memory needs the address space).
#ifdef KESTREL_SANITIZED
const char LIMIT[] = "";
#else
// ulimit -v counts KiB, so this caps the address space at about 400 MB. The text is glued in front
// of a command for sh -c, which is why it ends in "; ": the limit is set first and whatever the
// shell then starts inherits it.
const char LIMIT[] = "ulimit -v 400000; ";
#endif

// Written out here because PI is not a standard C++ name.
const double PI = 3.14159265358979323846;

// Metres per degree north and east, worked out here from the WGS84
// ellipsoid, apart from the program's own.
void Radii(double lat, double *north, double *east) {
    // The semi-major axis in metres and the flattening; the squared eccentricity follows from the
    // flattening as f * (2 - f).
    const double a = 6378137.0, f = 1 / 298.257223563;
    double e2 = f * (2 - f);
    double phi = lat * PI / 180;
    // The radius of curvature is a(1 - e2)/w^3 along the meridian and a/w across it, and the
    // second shrinks with cos(phi) towards the poles. Times PI / 180, a radius becomes metres per
    // degree: at the equator w is 1, which gives about 110574 m north and 111319 m east. At 90
    // degrees the east figure is practically 0, so a caller there can use only the north one.
    double w = sqrt(1 - e2 * sin(phi) * sin(phi));
    *north = a * (1 - e2) / (w * w * w) * PI / 180;
    *east = a / w * cos(phi) * PI / 180;
}

// "$" + body + "*HH".
std::string WithSum(const std::string &body) {
    // The NMEA checksum is the XOR of the bytes between "$" and "*", so body must come without
    // either of them.
    unsigned char x = 0;
    for (char c : body)
        x ^= (unsigned char)c;
    // Exactly "*", two hex digits and the terminating NUL. %02X keeps a leading zero, and an
    // unsigned char never needs a third digit.
    char sum[4];
    snprintf(sum, sizeof sum, "*%02X", x);
    return "$" + body + sum;
}

// The numbers of one row of the spread table ("all", "GPS", ...): fixes,
// sd east, sd north, sd up, CEP50, CEP95, CEP99, 2DRMS, max, up50, up95
// (NAN for "-").
std::vector<double> Row(const std::string &report, const std::string &name) {
    // Scans for the table's header line first, so a line above the table that happens to start
    // with the same name is not taken for the row.
    std::istringstream lines(report);
    std::string line;
    bool table = false;
    while (std::getline(lines, line)) {
        if (line.rfind("quality ", 0) == 0) table = true;
        // The name has to start the line, so asking for "GPS" does not find the "DGPS" row.
        if (!table || line.compare(0, name.size(), name) != 0) continue;
        // The name column is ten characters wide and is cut off by position, since a name such as
        // "RTK fixed" holds a space and would split into two columns. A matching line shorter than
        // that would throw out_of_range.
        std::istringstream cols(line.substr(10));
        std::vector<double> v;
        std::string c;
        while (cols >> c)
            v.push_back(c == "-" ? NAN : atof(c.c_str()));
        // A line with another number of columns is passed over and the search goes on, so callers
        // can index 0 to 10 without a check.
        if (v.size() == 11) return v;
    }
    // ADD_FAILURE marks the test failed but lets it run on. Eleven NANs keep the caller's indexing
    // in range, and EXPECT_NEAR fails on each of them as well.
    ADD_FAILURE() << "no row " << name << " in:\n" << report;
    return std::vector<double>(11, NAN);
}

// Returns the text after the label of the first line that starts with key. Labels are padded to 12
// characters, as in "input" and seven spaces. When no line matches, the returned text equals
// nothing a test expects and names the key in the failure message.
std::string Line(const std::string &report, const std::string &key) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(key, 0) == 0) return line.substr(12);
    return "(no " + key + " line)";
}

// A Gaussian cloud of n fixes about (lat, lon), sigma metres east and north.
struct Cloud {
    // Offsets in metres from (LAT0, LON0). Index i in all three vectors is one fix, so they must
    // stay the same length.
    std::vector<double> east, north, up;
};

// The fixed seed makes the cloud repeatable: the same arguments give the same cloud again, which
// PictureOnlyReplacesARegularFile relies on to rebuild its input's text for comparison.
Cloud MakeCloud(int n, double sigma, double sigma_up, unsigned seed) {
    std::mt19937 rng(seed);
    // One unit normal feeds all three axes and is scaled afterwards, so changing a sigma stretches
    // the cloud without changing the underlying draws. The standard does not fix this
    // distribution's algorithm, so another library may give other values from the same seed; tests
    // allow a tolerance for the figures.
    std::normal_distribution<double> g(0.0, 1.0);
    Cloud c;
    for (int i = 0; i < n; i++) {
        c.east.push_back(sigma * g(rng));
        c.north.push_back(sigma * g(rng));
        c.up.push_back(sigma_up * g(rng));
    }
    return c;
}

// North of the equator and east of Greenwich, because the generators below write the letters N and
// E as constants. The point is 47 17.112' N, 8 33.918' E, far enough from a whole degree that
// clouds of metres never cross one.
const double LAT0 = 47.2852, LON0 = 8.5653;

// Whole degrees as text and the minutes of a positive angle.
void Angle(double v, int deg_digits, char *deg_out, double *minutes) {
    // Splits a positive angle: 47.2852 gives 47 and 17.112 minutes, and 8.5653 with three digits
    // gives "008" and 33.918. The minutes are left unrounded for the caller's format, so a value
    // just under 60 could print as 60; points near LAT0, LON0 stay clear of that.
    int d = (int)floor(v);
    *minutes = (v - d) * 60;
    // The 8 is the size of the caller's buffer, which a pointer does not carry; every caller
    // passes a char[8].
    snprintf(deg_out, 8, "%0*d", deg_digits, d);
}

// The cloud as a fix log: one record every 5 s from 23:00:00, past midnight.
std::string CloudLog(const Cloud &c) {
    // Metres are turned into degrees with the scale at LAT0 for the whole cloud, which is ample
    // for a spread of metres.
    double mn, me;
    Radii(LAT0, &mn, &me);
    // One header dates the log, and none is written at midnight, so the reader has to carry the
    // day over by itself when the clock falls back to 00:00:00.
    std::string log = "\nFECHA Tue Dec 22 23:00:00 2026\n\n";
    for (size_t i = 0; i < c.east.size(); i++) {
        // Record 3999 comes 19995 s after 23:00:00, that is 98,795 s into the first day, and wraps
        // to 04:33:15. KnownCloudGivesRayleighCeps expects this time.
        int t = (23 * 3600 + 5 * (int)i) % 86400;
        double lat = LAT0 + c.north[i] / mn, lon = LON0 + c.east[i] / me;
        char d1[8], d2[8], rec[96];
        double m1, m2;
        Angle(lat, 2, d1, &m1);
        Angle(lon, 3, d2, &m2);
        // Four decimals of a minute make a step of about 0.185 m north, so the log itself rounds
        // the cloud by up to 9 cm. Width 7 with a leading zero keeps two digits before the point,
        // as in "07.0380".
        snprintf(rec, sizeof rec, "%02d:%02d:%02d  %s %07.4f'N %s %07.4f'E\n", t / 3600,
                 t / 60 % 60, t % 60, d1, m1, d2, m2);
        log += rec;
    }
    return log;
}

// The cloud as GGA at 1 Hz from 23:30:00: the first half GPS fixes, the
// second DGPS, on the GP and GN talkers by turns.
std::string CloudNmea(const Cloud &c) {
    double mn, me;
    Radii(LAT0, &mn, &me);
    std::string out;
    for (size_t i = 0; i < c.east.size(); i++) {
        // One second per fix, so no two share a time and none counts as a repeat although the
        // talkers alternate. Fix 3999 wraps to 00:36:39.
        int t = (23 * 3600 + 1800 + (int)i) % 86400;
        double lat = LAT0 + c.north[i] / mn, lon = LON0 + c.east[i] / me;
        char d1[8], d2[8], body[160];
        double m1, m2;
        Angle(lat, 2, d1, &m1);
        Angle(lon, 3, d2, &m2);
        // Five decimals of a minute are about 1.9 cm north. The altitude is the cloud's up about
        // 500 m, to a decimetre. GGA carries no date, so a report on this text can give times of
        // day but no calendar day.
        snprintf(body, sizeof body,
                 "%sGGA,%02d%02d%02d.00,%s%08.5f,N,%s%08.5f,E,%d,08,0.9,%.1f,M,47.0,M,,",
                 i % 2 ? "GN" : "GP", t / 3600, t / 60 % 60, t % 60, d1, m1, d2, m2,
                 i < c.east.size() / 2 ? 1 : 2, 500.0 + c.up[i]);
        out += WithSum(body) + "\r\n";
        // A GSA sentence after each GGA, as receivers interleave them; the survey has to pass over
        // it without counting it as skipped or malformed.
        out += WithSum("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1") + "\r\n";
    }
    return out;
}

// The point east and north of (LAT0, LON0) as degrees and minutes of
// latitude (d1, m1) and longitude (d2, m2).
static void Place(double east, double north, char *d1, double *m1, char *d2, double *m2) {
    double mn, me;
    // The scale is that of LAT0, not of the displaced point. That holds for the offsets used here,
    // from millimetres to a few hundred metres.
    Radii(LAT0, &mn, &me);
    Angle(LAT0 + north / mn, 2, d1, m1);
    Angle(LON0 + east / me, 3, d2, m2);
}

// One GGA of a fix east, north and up of (LAT0, LON0) at second t of the
// day, with minutes to seven decimals.
std::string Gga(int t, double east, double north, double up, int quality) {
    char d1[8], d2[8], body[160];
    double m1, m2;
    Place(east, north, d1, &m1, d2, &m2);
    // Callers pass a running second that may go past midnight, so it is wrapped into the day here;
    // the reader sees only the clock going back.
    t %= 86400;
    // Seven decimals of a minute are steps of 0.185 mm, fine enough for clouds of a few
    // millimetres that the log's format would round to a single point.
    snprintf(body, sizeof body,
             "GPGGA,%02d%02d%02d.00,%s%010.7f,N,%s%010.7f,E,%d,12,0.8,%.3f,M,,,,", t / 3600,
             t / 60 % 60, t % 60, d1, m1, d2, m2, quality, 500.0 + up);
    return WithSum(body) + "\r\n";
}

// A log record east and north of (LAT0, LON0) at second t of the day.
std::string Record(int t, double east, double north) {
    // Writes no FECHA header: a caller that wants dated records puts one in front of the first.
    char d1[8], d2[8], rec[96];
    double m1, m2;
    Place(east, north, d1, &m1, d2, &m2);
    t %= 86400;
    snprintf(rec, sizeof rec, "%02d:%02d:%02d  %s %07.4f'N %s %07.4f'E\n", t / 3600, t / 60 % 60,
             t % 60, d1, m1, d2, m2);
    return rec;
}

// Runs the real program as a child process. GoogleTest builds a new fixture for each test, so
// every test starts with its own empty scratch folder, and TearDown removes it with all that was
// written there.
class SurveyBinary : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal. A failed ASSERT here keeps the test body from running.
        char tmpl[] = "/tmp/kestrel-survey-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Runs a program with in_path as its standard input and returns its status and both outputs.
    // The default /dev/null means a program that reads standard input meets the end at once
    // instead of waiting for a terminal.
    kt::Caught Run(const std::vector<std::string> &args, const std::string &in_path = "/dev/null") {
        std::string out = dir + "/.out", err = dir + "/.err";
        kt::Caught r = kt::RunCaught(args, in_path, out, err);
        // The capture files lie in the scratch folder and go as soon as their text is in r, so
        // they do not count as something the program left behind.
        unlink(out.c_str());
        unlink(err.c_str());
        return r;
    }

    // Binary mode keeps CR LF and NUL bytes as the test wrote them. The stream is a temporary, so
    // the file is flushed and closed at the end of that statement, before the path is handed to a
    // program. An existing file is overwritten.
    std::string Write(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The files in the scratch folder, but the run's own output.
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        // -A lists hidden names too, so a scratch file beginning with a dot is noticed. ls sorts
        // its output, which lets two results be compared as vectors.
        std::string cmd = "ls -A '" + dir + "'";
        FILE *p = popen(cmd.c_str(), "r");
        char line[512];
        while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
            std::string n(line);
            // fgets keeps the line end; it is dropped here to leave the bare name.
            n.pop_back();
            if (n != ".out" && n != ".err") names.push_back(n);
        }
        if (p != nullptr) pclose(p);
        return names;
    }

    // Evaluates expr with xmllint. The trailing line ends of its output are removed so the result
    // can be compared as text or handed to atof. A failed run is recorded but does not stop the
    // test, and the result may then be empty.
    std::string XPath(const std::string &file, const std::string &expr) {
        kt::Caught r = Run({"xmllint", "--xpath", expr, file});
        EXPECT_EQ(r.status, 0) << expr << "\n" << r.err;
        while (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.out;
    }

    // The scratch folder's path without a trailing slash; empty until SetUp has run.
    std::string dir;
};

// --------------------------------------------------------------- in process

TEST(SurveyRead, CountsWhatItUsesAndSkips) {
    // Kept without "$" and checksum so that the cases can wrap it with a right sum, a wrong one or
    // none. 4807.038 stands for 48 degrees and 7.038 minutes.
    const std::string gga = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
    // One row is one whole input text with the tally it must give. Each fix sentence or record
    // lands in exactly one counter: in "no fix, estimated, and 0 N 0 E" the three sentences go to
    // nofix, unmeasured and placeholder, one each, and none is used.
    struct Case {
        const char *what;
        std::string text;
        // The kind is found from the content, so a log whose header is gone is still a log, and
        // text with neither records nor sentences is INPUT_NEITHER.
        InputKind kind;
        // Examples from the rows: 60.038 minutes, hemisphere X, altitude "5x" and a cut-off
        // sentence are malformed; a second talker for the same time is repeated; qualities 6, 7
        // and 8 are unmeasured, while 9 is used and the two-digit 10 is malformed.
        long long used, nofix, malformed, placeholder, repeated, unmeasured;
    } cases[] = {
        {"one GGA", WithSum(gga) + "\r\n", INPUT_NMEA, 1, 0, 0, 0, 0, 0},
        {"without a checksum", "$" + gga + "\n", INPUT_NMEA, 1, 0, 0, 0, 0, 0},
        {"a bad checksum", "$" + gga + "*00\n", INPUT_NMEA, 0, 0, 1, 0, 0, 0},
        {"other talkers, and a GGA after noise in mid-line",
         WithSum("INGGA,123520,4807.038,N,01131.000,E,2,08,0.9,545.4,M,,,,") + "\n\x01\x02zz" +
             WithSum("GNGGA,123521,4807.038,N,01131.000,E,4,08,0.9,545.4,M,46.9,M,,") + "\n",
         INPUT_NMEA, 2, 0, 0, 0, 0, 0},
        {"two talkers for one second", WithSum(gga) + "\n" + WithSum("GL" + gga.substr(2)) + "\n",
         INPUT_NMEA, 1, 0, 0, 0, 1, 0},
        {"no fix, estimated, and 0 N 0 E",
         "$GPGGA,,,,,,0,00,99.99,,,,,,*48\n" +
             WithSum("GPGGA,123520,4807.038,N,01131.000,E,6,08,0.9,545.4,M,46.9,M,,") + "\n" +
             WithSum("GPGGA,123521,0000.0000,N,00000.0000,E,1,08,0.9,545.4,M,46.9,M,,") + "\n",
         INPUT_NMEA, 0, 1, 0, 1, 0, 1},
        {"damaged fields",
         WithSum("GPGGA,123519,4860.038,N,01131.000,E,1,08,0.9,545.4,M,,,,") + "\n" +
             WithSum("GPGGA,123519,4807.038,X,01131.000,E,1,08") + "\n" +
             WithSum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,5x,M,,,,") + "\n" +
             WithSum("GPGGA,123519,4807.038,N") + "\n",
         INPUT_NMEA, 0, 0, 4, 0, 0, 0},
        {"a field after the station ID, and trailing empty fields",
         WithSum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,0000,1.8") + "\n" +
             WithSum("GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,,,,") + "\n",
         INPUT_NMEA, 2, 0, 0, 0, 0, 0},
        {"an empty quality with a position",
         WithSum("GPGGA,123519,4807.038,N,01131.000,E,,08,0.9,545.4,M,46.9,M,,") + "\n", INPUT_NMEA,
         0, 1, 0, 0, 0, 0},
        {"qualities 9, 7 and 8, and one of two digits",
         WithSum("GPGGA,123519,4807.038,N,01131.000,E,9,08,0.9,545.4,M,46.9,M,,") + "\n" +
             WithSum("GPGGA,123520,4807.038,N,01131.000,E,7,08,0.9,545.4,M,46.9,M,,") + "\n" +
             WithSum("GPGGA,123521,4807.038,N,01131.000,E,8,08,0.9,545.4,M,46.9,M,,") + "\n" +
             WithSum("GPGGA,123522,4807.038,N,01131.000,E,10,08,0.9,545.4,M,46.9,M,,") + "\n",
         INPUT_NMEA, 1, 0, 1, 0, 0, 2},
        {"a log", "\nFECHA Tue Dec 22 13:36:24 2026\n\n12:35:19  48 07.0380'N 011 31.0000'E\n",
         INPUT_LOG, 1, 0, 0, 0, 0, 0},
        {"a log's records without a fix, its placeholder, and damage",
         "\nFECHA Tue Dec 22 13:36:24 2026\n\n  '  '\n12:35:24  '  '\n"
         "12:35:29  00 00.0000'N 000 00.0000'E\n12:3\n12:35:34  48 67.0380'N 011 31.0000'E\n"
         "12:35:39  48 07.0380'N 011 31.0000'E\n",
         INPUT_LOG, 1, 2, 2, 1, 0, 0},
        {"records whose header was cut off", "12:35:19  48 07.0380'N 011 31.0000'E\n", INPUT_LOG, 1,
         0, 0, 0, 0, 0},
        {"text of neither kind", "hello\nworld\n", INPUT_NEITHER, 0, 0, 0, 0, 0, 0},
        {"CR alone as the line end",
         WithSum(gga) + "\r" + WithSum("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1") + "\r" +
             WithSum("GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") + "\r",
         INPUT_NMEA, 2, 0, 0, 0, 0, 0},
        {"a log with CR line ends, and a CR LF",
         "FECHA Tue Dec 22 13:36:24 2026\r12:35:19  48 07.0380'N 011 31.0000'E\r\n"
         "12:35:20  48 07.0380'N 011 31.0000'E\r",
         INPUT_LOG, 2, 0, 0, 0, 0, 0},
        {"a line past 4096 bytes",
         WithSum(gga) + "\n" + std::string(5000, 'x') + WithSum(gga) + "\n", INPUT_NMEA, 1, 0, 1, 0,
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, so no tally carries over from the one before.
        SurveyInput in;
        ReadSurvey(c.text, &in);
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ((long long)in.fixes.size(), c.used);
        EXPECT_EQ(in.nofix, c.nofix);
        EXPECT_EQ(in.malformed, c.malformed);
        EXPECT_EQ(in.placeholder, c.placeholder);
        EXPECT_EQ(in.repeated, c.repeated);
        EXPECT_EQ(in.unmeasured, c.unmeasured);
    }
}

TEST(SurveyRead, ReadsPositionTimeAndAltitude) {
    SurveyInput in;
    // Three fixes one second apart across midnight, south and west, below sea level. 3352.5 S is
    // 33 + 52.5/60 = 33.875 and 15112.6 W is 151 + 12.6/60 = 151.21, both with a minus sign.
    ReadSurvey(WithSum("GPGGA,235959.50,3352.5000,S,15112.6000,W,2,08,0.9,-12.25,M,,,,") + "\n" +
                   WithSum("GPGGA,000000.50,3352.5000,S,15112.6000,W,2,08,0.9,-12.25,M,,,,") +
                   "\n" +
                   WithSum("GPGGA,000001.50,3352.5000,S,15112.6000,W,9,08,0.9,-12.25,M,,,,") + "\n",
               &in);
    // Fatal on purpose: the lines below index the fixes.
    ASSERT_EQ(in.fixes.size(), 3u);
    EXPECT_EQ(in.fixes[2].quality, QUALITY_DGPS) << "quality 9, SBAS, counts as DGPS";
    const SurveyFix &f = in.fixes[0];
    EXPECT_DOUBLE_EQ(f.lat, -33.875);
    EXPECT_DOUBLE_EQ(f.lon, -151.21);
    EXPECT_EQ(f.quality, QUALITY_DGPS);
    EXPECT_TRUE(f.has_alt);
    EXPECT_DOUBLE_EQ(f.alt, -12.25);
    // Decimals are counted as written, not as needed for the value: "52.5000" has four although
    // one would do. They tell the resolution of the input.
    EXPECT_EQ(f.alt_decimals, 2);
    EXPECT_EQ(f.decimals, 4);
    // Midnight: the second fix is a second later, not a day earlier.
    EXPECT_DOUBLE_EQ(in.fixes[1].t - f.t, 1.0);
}

// A monitor's log dates its records by headers of the receiver's day: one
// at midnight, one after an outage of days. Each fix is put on its own day,
// the 16:00 fix two days on as well.
TEST(SurveyRead, PutsEachRecordOnTheDayOfTheHeaderBeforeIt) {
    SurveyInput in;
    ReadSurvey("\nFECHA Tue Dec 22 23:59:50 2026\n\n23:59:55  48 07.0380'N 011 31.0000'E\n"
               "\nFECHA Wed Dec 23 00:00:00 2026\n\n00:00:00  48 07.0380'N 011 31.0000'E\n"
               "16:00:00  48 07.0380'N 011 31.0000'E\n"
               "\nFECHA Fri Dec 25 16:00:05 2026\n\n16:00:05  48 07.0380'N 011 31.0000'E\n",
               &in);
    ASSERT_EQ(in.fixes.size(), 4u);
    // The 16:00:00 record has no header of its own and comes after 00:00:00, so it stays on Dec
    // 23. The jump to Dec 25 comes from the next header alone; the clock time, five seconds later,
    // would not show it.
    const char *want[] = {"2026-12-22 23:59:55", "2026-12-23 00:00:00", "2026-12-23 16:00:00",
                          "2026-12-25 16:00:05"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(FixTime(in.fixes[i]), want[i]) << "fix " << i;
    const SurveyFix *first, *last;
    TimeSpan(in, &first, &last);
    EXPECT_EQ(FixTime(*first), want[0]);
    EXPECT_EQ(FixTime(*last), want[3]);
}

// A long path is named whole, in the report and in the picture's title.
TEST(SurveyReport, NamesTheInputWhole) {
    SurveyInput in;
    // A single record is enough, since the test looks only at the name. Report and Picture take
    // that name as a label, so no such file has to exist.
    ReadSurvey("12:00:00  48 07.0380'N 011 31.0000'E\n", &in);
    // 300 characters to catch a fixed-size buffer, and <, & and > because the report must print
    // them as they are while the SVG title must escape them.
    std::string name = "/" + std::string(300, 'd') + "/gps<&>.txt";
    std::string r = Report(in, name.c_str());
    EXPECT_EQ(r.substr(0, r.find('\n')), "input       " + name + ", fix log");
    std::string svg = Picture(in, name.c_str());
    EXPECT_NE(svg.find("<title>kestrel-survey: /" + std::string(300, 'd') +
                       "/gps&lt;&amp;&gt;.txt</title>"),
              std::string::npos);
}

// Fixes on both sides of the date line are metres apart, not the Earth's
// width: their mean is on the line.
TEST(SurveySpread, AcrossTheDateLine) {
    SurveyInput in;
    // Each fix lies 0.0054' from the 180th meridian, one on either side. Averaging the raw
    // longitudes would put the mean near 0 degrees.
    ReadSurvey("12:00:00  10 00.0000'N 179 59.9946'E\n12:00:05  10 00.0000'N 179 59.9946'W\n", &in);
    ASSERT_EQ(in.fixes.size(), 2u);
    Spread s;
    MeasureSpread(in.fixes, {}, &s);
    double mn, me;
    Radii(10.0, &mn, &me);
    // +180 and -180 are the same meridian, so either sign is right.
    EXPECT_NEAR(fabs(s.lon), 180.0, 1e-9);
    // Both fixes are equally far from the mean: 0.0054/60 of a degree at latitude 10 is about 9.87
    // m. With equal distances every percentile equals the maximum, hence the CEP95 check.
    EXPECT_NEAR(s.max, 0.0054 / 60 * me, 1e-3);
    EXPECT_NEAR(s.cep95, s.max, 1e-9);
}

// Metres from a pole, fixes on every side of it: the spread is that of the
// cloud on the plane, not of its latitudes and longitudes. The plane here
// is the polar one: a fix (90 - lat) degrees of meridian from the pole
// along its longitude.
TEST(SurveySpread, RightAtThePole) {
    // Only mn is used. At the pole me is practically zero, which is why longitudes cannot be
    // scaled to metres there.
    double mn, me;
    Radii(90.0, &mn, &me);
    for (double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign > 0 ? "north" : "south");
        // The same seed for both poles. The distances do not depend on which way the plane is
        // turned or mirrored, so the expected figures hold for both signs.
        Cloud c = MakeCloud(2000, 1.0, 1.0, 37);
        std::vector<SurveyFix> fixes;
        std::vector<double> x, y;
        for (size_t i = 0; i < c.east.size(); i++) {
            SurveyFix f{};
            // The 0.3 m shift puts the mean off the pole, so its latitude can be checked as well;
            // the pole still lies well within the cloud.
            double px = c.east[i] + 0.3, py = c.north[i];
            f.lat = sign * (90.0 - hypot(px, py) / mn);
            // atan2 gives the full range of -180 to 180 degrees, so the fixes take longitudes all
            // around the pole.
            f.lon = atan2(py, px) * 180 / PI;
            f.quality = QUALITY_GPS;
            fixes.push_back(f);
            x.push_back(px);
            y.push_back(py);
        }
        double mx = 0, my = 0;
        for (size_t i = 0; i < x.size(); i++) {
            mx += x[i] / x.size();
            my += y[i] / y.size();
        }
        std::vector<double> d;
        double sxx = 0, syy = 0;
        for (size_t i = 0; i < x.size(); i++) {
            d.push_back(hypot(x[i] - mx, y[i] - my));
            sxx += (x[i] - mx) * (x[i] - mx);
            syy += (y[i] - my) * (y[i] - my);
        }
        std::sort(d.begin(), d.end());
        Spread s;
        MeasureSpread(fixes, {}, &s);
        double n = (double)d.size();
        // The 50 % point of 2000 sorted distances lies at 0.5 * 1999 = 999.5 and the 95 % point at
        // 1899.05. Indexes 999 and 1899 are taken without interpolating, and the tolerance covers
        // the small step to the next distance.
        EXPECT_NEAR(s.cep50, d[(d.size() - 1) / 2], 0.002);
        EXPECT_NEAR(s.cep95, d[(size_t)(0.95 * (n - 1))], 0.005);
        // The sum of the two variances is the same in any pair of perpendicular axes, so the
        // program may choose its own east and north here.
        EXPECT_NEAR(s.drms2, 2 * sqrt((sxx + syy) / (n - 1)), 0.002);
        EXPECT_NEAR(s.max, d.back(), 0.002);
        // The mean's distance from the pole in degrees of meridian. 1e-8 of a degree is about 1.1
        // mm.
        EXPECT_NEAR(fabs(s.lat), 90.0 - hypot(mx, my) / mn, 1e-8);
    }
}

// One fix has no deviation: the report says "-", not 0.
TEST(SurveyReport, OneFixHasNoDeviation) {
    SurveyInput in;
    ReadSurvey(WithSum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") + "\n",
               &in);
    std::vector<double> v = Row(Report(in, "one"), "all");
    // Columns 1, 2, 3 and 7 are the deviations and 2DRMS, which divide by n - 1 and so have no
    // value for one fix. Row turns their "-" into NAN.
    for (int k : {1, 2, 3, 7})
        EXPECT_TRUE(std::isnan(v[k])) << "column " << k << "\n" << Report(in, "one");
    // The percentiles do exist: the one fix lies on its own mean, so CEP50 and up50 are exactly 0.
    EXPECT_EQ(v[4], 0.0);
    EXPECT_EQ(v[9], 0.0);
}

// --------------------------------------------------------------- the binary

// A Gaussian cloud of known spread, as a log and as NMEA: the CEPs are
// those of a Rayleigh distribution (1.1774 and 2.4477 sigma).
TEST_F(SurveyBinary, KnownCloudGivesRayleighCeps) {
    const double sigma = 3.0, sigma_up = 5.0;
    // With 4000 fixes a standard deviation scatters by about 1.1 %, with the 2000 of one quality
    // by about 1.6 %. The fixed seed makes the result repeatable within the 3 % allowed.
    const int n = 4000;
    Cloud c = MakeCloud(n, sigma, sigma_up, 20261224);
    struct {
        const char *what;
        std::string path;
        const char *first, *last;
        // Rows of the spread table to check. A log carries no quality, so it has "all" alone;
        // CloudNmea gives half its fixes to each of two qualities.
        std::vector<std::string> rows;
    } cases[] = {
        {"log",
         Write("gpsreg.txt", CloudLog(c)),
         "2026-12-22 23:00:00",
         "2026-12-23 04:33:15, 19995 s later",
         {"all"}},
        {"NMEA",
         Write("capture.nmea", CloudNmea(c)),
         "23:30:00",
         "00:36:39 (day 1 after the first), 3999 s later",
         {"all", "GPS", "DGPS"}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        kt::Caught r = Run({KESTREL_SURVEY_BIN, t.path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Line(r.out, "first"), t.first);
        EXPECT_EQ(Line(r.out, "last"), t.last);
        for (const std::string &name : t.rows) {
            SCOPED_TRACE(name);
            std::vector<double> v = Row(r.out, name);
            EXPECT_EQ(v[0], name == "all" ? n : n / 2);
            EXPECT_NEAR(v[1], sigma, 0.03 * sigma) << "sd east";
            EXPECT_NEAR(v[2], sigma, 0.03 * sigma) << "sd north";
            // The share p of a Rayleigh distribution lies within sigma * sqrt(-2 ln(1 - p)): for 3
            // m that is 3.53 m for half the fixes, 7.34 m for 95 % and 9.10 m for 99 %.
            EXPECT_NEAR(v[4], 1.1774 * sigma, 0.03 * 1.1774 * sigma) << "CEP50";
            EXPECT_NEAR(v[5], 2.4477 * sigma, 0.03 * 2.4477 * sigma) << "CEP95";
            // A little more room than the other CEPs get: beyond the 99 % point lie only about 20
            // of the 2000 fixes of one quality.
            EXPECT_NEAR(v[6], 3.0349 * sigma, 0.04 * 3.0349 * sigma) << "CEP99";
            // 2DRMS is twice the root of the summed variances; with equal sigmas of 3 m that is
            // 8.49 m.
            EXPECT_NEAR(v[7], 2 * sqrt(2.0) * sigma, 0.03 * 2 * sqrt(2.0) * sigma) << "2DRMS";
            if (std::string(t.what) == "NMEA") {
                EXPECT_NEAR(v[3], sigma_up, 0.03 * sigma_up) << "sd up";
                // |up| of a normal distribution: 0.6745 and 1.9600 sigma.
                EXPECT_NEAR(v[9], 0.6745 * sigma_up, 0.06 * 0.6745 * sigma_up) << "up50";
                EXPECT_NEAR(v[10], 1.96 * sigma_up, 0.06 * 1.96 * sigma_up) << "up95";
            } else {
                // sd up, up50 and up95, the columns that need an altitude.
                for (int k : {3, 9, 10})
                    EXPECT_TRUE(std::isnan(v[k])) << "a log has no altitude";
            }
        }
    }
}

// A still DGPS receiver: every figure worked out here from the sentences.
TEST_F(SurveyBinary, StillReceiverCapture) {
    // The figures are computed a second time here from the raw text, so a mistake in the program's
    // reader or its formulas shows as a difference.
    const std::string capture = KESTREL_NMEA_DIR "/skytraq-dgps.log";
    if (access(capture.c_str(), R_OK) != 0)
        GTEST_SKIP() << capture << " is absent: the receiver captures are not beside the tree";
    std::string text = kt::ReadFile(capture);
    // Groups 1 to 3 are latitude degrees, minutes and hemisphere, 4 to 6 the same for longitude, 7
    // the quality and 8 the altitude. A GGA with empty position fields does not match.
    static const std::regex gga(
        R"(\$GPGGA,\d{6}\.\d+,(\d{2})(\d{2}\.\d+),([NS]),(\d{3})(\d{2}\.\d+),([EW]),(\d),\d+,[\d.]+,(-?[\d.]+),M)");
    std::vector<double> lat, lon, alt;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), gga);
         it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        lat.push_back((std::stod(m[1]) + std::stod(m[2]) / 60) * (m[3] == "S" ? -1 : 1));
        lon.push_back((std::stod(m[4]) + std::stod(m[5]) / 60) * (m[6] == "W" ? -1 : 1));
        alt.push_back(std::stod(m[8]));
    }
    // Checks the expression above as much as the file: a sentence it missed would shift every
    // figure below.
    ASSERT_EQ(lat.size(), 96u);
    double n = (double)lat.size();
    double mlat = 0, mlon = 0, malt = 0;
    for (size_t i = 0; i < lat.size(); i++) {
        mlat += lat[i] / n;
        mlon += lon[i] / n;
        malt += alt[i] / n;
    }
    double mn, me;
    // Offsets are measured on a flat plane touching the ellipsoid at the mean, so the scale is
    // taken at the mean latitude. It has to be known before the second pass over the fixes.
    Radii(mlat, &mn, &me);
    double se = 0, sn = 0, su = 0;
    std::vector<double> d, u;
    for (size_t i = 0; i < lat.size(); i++) {
        double e = (lon[i] - mlon) * me, no = (lat[i] - mlat) * mn;
        se += e * e;
        sn += no * no;
        su += (alt[i] - malt) * (alt[i] - malt);
        d.push_back(hypot(e, no));
        u.push_back(fabs(alt[i] - malt));
    }
    std::sort(d.begin(), d.end());
    std::sort(u.begin(), u.end());
    auto pct = [&](const std::vector<double> &x, double p) {
        // Percentile with linear interpolation between sorted values. For 96 values and p = 0.95,
        // h is 90.25: a quarter of the way from x[90] to x[91]. x must be sorted, and p must stay
        // below 1 because x[lo + 1] is read.
        double h = p * (x.size() - 1);
        size_t lo = (size_t)h;
        return x[lo] + (h - lo) * (x[lo + 1] - x[lo]);
    };
    double sde = sqrt(se / (n - 1)), sdn = sqrt(sn / (n - 1));
    // In the order of Row's columns, as are the names below; the three lists are walked by one
    // index.
    std::vector<double> want = {n,           sde,          sdn,          sqrt(su / (n - 1)),
                                pct(d, 0.5), pct(d, 0.95), pct(d, 0.99), 2 * hypot(sde, sdn),
                                d.back(),    pct(u, 0.5),  pct(u, 0.95)};

    kt::Caught r = Run({KESTREL_SURVEY_BIN, capture});
    ASSERT_EQ(r.status, 0) << r.err;
    const char *names[] = {"fixes", "sd east", "sd north", "sd up", "CEP50", "CEP95",
                           "CEP99", "2DRMS",   "max",      "up50",  "up95"};
    // The whole capture is DGPS, so both rows must show the same figures.
    for (const char *row : {"all", "DGPS"}) {
        std::vector<double> got = Row(r.out, row);
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_NEAR(got[i], want[i], 0.0015) << row << " " << names[i] << "\n" << r.out;
    }
    char mean[96];
    // The two bytes are the degree sign in UTF-8. The longitude is west and therefore negative;
    // the report prints it positive with a W.
    snprintf(mean, sizeof mean, "%.8f\xc2\xb0N %.8f\xc2\xb0W", mlat, -mlon);
    EXPECT_EQ(Line(r.out, "mean"), mean);
    EXPECT_EQ(Line(r.out, "fixes"),
              "96 used, 0 GGA sentences skipped (0 without a fix, 0 malformed, 0 at 0\xc2\xb0 "
              "0', 0 repeated, 0 not measured)");
    EXPECT_EQ(Line(r.out, "first"), "21:31:21");
    EXPECT_EQ(Line(r.out, "last"), "21:32:56, 95 s later");
    char alt_line[64];
    snprintf(alt_line, sizeof alt_line, "%.4f m (mean)", malt);
    EXPECT_EQ(Line(r.out, "altitude"), alt_line);
    // 0.0000001' of latitude there is 0.185 mm.
    EXPECT_EQ(Line(r.out, "resolution").rfind("0.0000001' = 0.000185 m north", 0), 0u)
        << Line(r.out, "resolution");
}

// What the other captures hold: repeats of one second by two talkers,
// damage, and two sessions out of order.
TEST_F(SurveyBinary, CaptureCounts) {
    // The reasons in brackets must add up to the sentences skipped, as in 8 + 6 = 14 for the cold
    // start. In the last row the two times are 3122.5 s apart and the report gives 3122.
    struct {
        const char *file, *fixes, *first, *last;
    } cases[] = {
        {"sirfstarv-nmea.log",
         "59 used, 59 GGA sentences skipped (0 without a fix, 0 malformed, 0 at 0\xc2\xb0 0', 59 "
         "repeated, 0 not measured)",
         "02:09:35", "02:10:33, 58 s later"},
        {"gp-320fw-2019-04-07-coldboot.log",
         "2 used, 14 GGA sentences skipped (8 without a fix, 6 malformed, 0 at 0\xc2\xb0 0', 0 "
         "repeated, 0 not measured)",
         "00:03:43.030", "00:03:45.030, 2 s later"},
        {"bt451.log",
         "13 used, 4 GGA sentences skipped (4 without a fix, 0 malformed, 0 at 0\xc2\xb0 0', 0 "
         "repeated, 0 not measured)",
         "14:33:06", "15:25:08.500, 3122 s later"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.file);
        std::string capture = std::string(KESTREL_NMEA_DIR "/") + t.file;
        if (access(capture.c_str(), R_OK) != 0) {
            // Each capture is optional by itself: an absent one is noted and the rest are still
            // checked, so the test passes with none of them there.
            std::cout << "[  NOTE    ] " << capture << " absent: left out\n";
            continue;
        }
        kt::Caught r = Run({KESTREL_SURVEY_BIN, capture});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Line(r.out, "fixes"), t.fixes);
        EXPECT_EQ(Line(r.out, "first"), t.first);
        EXPECT_EQ(Line(r.out, "last"), t.last);
    }
}

// Input that cannot be surveyed: one line on stderr, status 1, no report
// and no picture, not even a scratch file.
TEST_F(SurveyBinary, BadInputWritesNothing) {
    std::string binary;
    unsigned state = 7;
    for (int i = 0; i < 20000; i++) {
        // A linear congruential generator on unsigned arithmetic, whose wrap-around is well
        // defined, so the bytes are the same on every run. The character is taken from the higher
        // bits because the lowest ones repeat in short cycles.
        state = state * 1103515245u + 12345u;
        char c = (char)(state >> 16);
        // Without "$" no NMEA sentence can begin by chance.
        binary += c == '$' ? '#' : c;
    }
    struct {
        const char *what;
        std::string name, text, err;
    } cases[] = {
        {"binary only", "binary.log", binary,
         " is neither a fix log nor NMEA: it has no log "
         "record, FECHA header or NMEA sentence\n"},
        {"an empty file", "empty.log", "", " is empty\n"},
        {"a log without fixes", "gpsreg.txt",
         "\nFECHA Tue Dec 22 13:36:24 2026\n\n  '  '\n12:00:00  '  '\n12:00:05  00 00.0000'N 000 "
         "00.0000'E\n",
         " has no fix to survey (fix log: 2 without a fix, 0 malformed, 1 at 0\xc2\xb0 0')\n"},
        {"NMEA without fixes", "nofix.nmea",
         "$GPGGA,,,,,,0,00,99.99,,,,,,*48\r\n$GPRMC,,V,,,,,,,,,,N*53\r\n",
         " has no fix to survey (NMEA: 1 without a fix, 0 malformed, 0 at 0\xc2\xb0 0', 0 not "
         "measured)\n"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        std::string path = Write(t.name, t.text);
        // A picture is asked for as well, to show that input without a fix creates no file for it.
        kt::Caught r = Run({KESTREL_SURVEY_BIN, "--svg", dir + "/out.svg", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kestrel-survey: " + path + t.err);
        // The input is the one file left: neither out.svg nor a temporary file beside it.
        EXPECT_EQ(Files(), std::vector<std::string>{t.name});
        // The same bytes through standard input must be refused with the same words, with
        // "standard input" in place of the path.
        r = Run({KESTREL_SURVEY_BIN}, path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kestrel-survey: standard input" + t.err);
        // Removed so that Files() in the next round sees that round's input alone.
        unlink(path.c_str());
    }
    kt::Caught r = Run({KESTREL_SURVEY_BIN, dir + "/no-such-file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open " + dir + "/no-such-file"), std::string::npos) << r.err;
    // A picture that cannot be written is no success either, and no report.
    std::string log = Write("gpsreg.txt", CloudLog(MakeCloud(10, 1.0, 1.0, 1)));
    // The log is good here and the folder for the picture is missing. An empty standard output
    // means the report is held back until the picture is written.
    r = Run({KESTREL_SURVEY_BIN, "--svg", dir + "/no-such-folder/out.svg", log});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot write the picture"), std::string::npos) << r.err;
}

// Megabytes without a line end are no log or NMEA: refused at once, under
// a time and memory limit that a reader keeping every byte would not meet.
TEST_F(SurveyBinary, InputWithoutLineEndsIsRefusedAtOnce) {
    // 5 MiB of NUL bytes, which is past the 4 MB at which the reader gives up.
    std::string zeros = Write("zeros.log", std::string(5 << 20, '\0'));
    // Past 2 GiB, a size a 32-bit off_t cannot hold: a hole, no disk.
    std::string big = Write("big.log", "");
    // 3 GiB by length alone: truncate extends the file without writing data blocks.
    ASSERT_EQ(truncate(big.c_str(), 3LL << 30), 0) << big;
    for (const std::string &path : {std::string("/dev/zero"), zeros, big}) {
        SCOPED_TRACE(path);
        // The program and the path go in as $0 and $1, not as part of the command text, so they
        // need no escaping. If the time runs out, timeout exits with 124, which fails the status
        // check below instead of hanging the test.
        kt::Caught r = Run({"sh", "-c", std::string(LIMIT) + "exec timeout 60 \"$0\" \"$1\"",
                            KESTREL_SURVEY_BIN, path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kestrel-survey: " + path +
                             " is neither a fix log nor NMEA: 4 MB without a line end\n");
    }
}

// The picture goes only into a new file or over a regular one, keeping its
// mode, following a symbolic link to one; never over the input, a device,
// a FIFO or a link to nothing, which are refused and left as they were.
TEST_F(SurveyBinary, PictureOnlyReplacesARegularFile) {
    // The same small cloud is made again at the end of the test to prove the input unchanged, so
    // both calls must keep the same arguments.
    std::string log = Write("gpsreg.txt", CloudLog(MakeCloud(10, 1.0, 1.0, 1)));
    // Write creates files with mode 0666 less the umask, so the 0644 expected in the table assumes
    // a umask of 022.
    std::string plain = Write("plain.svg", "old"), secret = Write("secret.svg", "old");
    chmod(secret.c_str(), 0600);
    std::string target = Write("target.svg", "old"), fifo = dir + "/fifo", dev = dir + "/null";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // True only if a device node could really be made: even root may be refused mknod, for
    // instance in a container. The numbers 1, 3 are the null device on Linux, so a write into it
    // would do no harm.
    bool root = geteuid() == 0 && mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    // Relative targets are looked up from the folder the link is in, so these work wherever the
    // scratch folder lies.
    ASSERT_EQ(symlink("target.svg", (dir + "/link.svg").c_str()), 0);
    ASSERT_EQ(symlink("gpsreg.txt", (dir + "/input-link.svg").c_str()), 0);
    ASSERT_EQ(symlink("nothing", (dir + "/dangling.svg").c_str()), 0);
    // A row with a NULL reason must succeed and uses the last two fields; a refused row gives the
    // reason's exact words and leaves them blank.
    const struct {
        const char *what;
        std::string svg;
        const char *why;     // NULL when it is written
        std::string written; // the file that then holds the picture
        mode_t mode;
    } cases[] = {
        {"a new file", dir + "/new.svg", NULL, dir + "/new.svg", 0644},
        {"a regular file", plain, NULL, plain, 0644},
        {"a 0600 file", secret, NULL, secret, 0600},
        {"a link to a regular file", dir + "/link.svg", NULL, target, 0644},
        {"the input", log, "it is the input", "", 0},
        {"a link to the input", dir + "/input-link.svg", "it is the input", "", 0},
        {"a link to nothing", dir + "/dangling.svg", "it is a symbolic link to nothing", "", 0},
        {"a FIFO", fifo, "it is a FIFO", "", 0},
        {"a folder", dir, "it is a folder", "", 0},
        {"a device", root ? dev : std::string(), "it is a device", "", 0},
    };
    for (const auto &t : cases) {
        if (t.svg.empty()) continue; // a device node needs root to make
        SCOPED_TRACE(t.what);
        // Taken anew in each round, since the rows that succeed may add files of their own.
        std::vector<std::string> before = Files();
        kt::Caught r = Run({KESTREL_SURVEY_BIN, "--svg", t.svg, log});
        struct stat st;
        if (t.why == NULL) {
            EXPECT_EQ(r.status, 0) << r.err;
            // lstat does not follow links, so this proves the picture is itself a regular file.
            // For the link's row it looks at target.svg, where the new content must arrive.
            ASSERT_EQ(lstat(t.written.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, t.mode);
            EXPECT_EQ(kt::ReadFile(t.written).rfind("<?xml", 0), 0u);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kestrel-survey: will not write the picture over " + t.svg + ": " +
                                 t.why + "\n");
            EXPECT_EQ(Files(), before) << "a scratch file left";
        }
    }
    struct stat st;
    ASSERT_EQ(lstat((dir + "/link.svg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    // Still a FIFO, neither replaced nor written into. Opening it for writing with no reader would
    // have blocked, so the refusal has to come before such an open.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (root) {
        ASSERT_EQ(lstat(dev.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_EQ(kt::ReadFile(log), CloudLog(MakeCloud(10, 1.0, 1.0, 1))) << "the input untouched";
    // Root replacing another user's picture leaves it theirs.
    if (root) {
        // Needs root to give the file away. A picture put in place as a new file would belong to
        // root, so owner, group and mode are all checked afterwards.
        std::string theirs = Write("theirs.svg", "old");
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        chmod(theirs.c_str(), 0640);
        kt::Caught r = Run({KESTREL_SURVEY_BIN, "--svg", theirs, log});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(SurveyBinary, OptionsHelpAndVersion) {
    kt::Caught r = Run({KESTREL_SURVEY_BIN, "--version"});
    EXPECT_EQ(r.status, 0);
    // The strings are joined at compile time, so KESTREL_VERSION must be a string literal.
    EXPECT_EQ(r.out, "kestrel-survey " KESTREL_VERSION "\n");
    for (const char *opt : {"-h", "--help"}) {
        r = Run({KESTREL_SURVEY_BIN, opt});
        EXPECT_EQ(r.status, 0) << opt;
        EXPECT_EQ(r.out.rfind("usage: kestrel-survey [OPTION]... [FILE]\n", 0), 0u) << opt;
    }
    // An unknown option, an option without its value and a second input file. A wrong command line
    // exits with 2, apart from the 1 that input or output failures give, and prints nothing on
    // standard output.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{KESTREL_SURVEY_BIN, "--bogus"},
          std::vector<std::string>{KESTREL_SURVEY_BIN, "--svg"},
          std::vector<std::string>{KESTREL_SURVEY_BIN, "a", "b"}}) {
        r = Run(bad);
        EXPECT_EQ(r.status, 2) << bad.back();
        EXPECT_EQ(r.out, "") << bad.back();
    }
}

// RGBA pixels of a PNG.
struct Image {
    // px holds four bytes a pixel, row after row from the top without padding: pixel (x, y) starts
    // at 4 * (y * w + x).
    int w = 0, h = 0;
    std::vector<unsigned char> px;
};

// Decodes a whole PNG through libpng's simplified interface; false if the file cannot be opened or
// decoded.
bool LoadPng(const std::string &path, Image *img) {
    png_image p;
    // libpng requires the structure to be zeroed and its version set before the first call.
    memset(&p, 0, sizeof p);
    p.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&p, path.c_str())) return false;
    // Set between the two read calls: libpng then converts whatever the file holds to 8-bit RGBA.
    // PNG_IMAGE_SIZE depends on this format, so the buffer is sized after it.
    p.format = PNG_FORMAT_RGBA;
    img->w = (int)p.width;
    img->h = (int)p.height;
    img->px.resize(PNG_IMAGE_SIZE(p));
    return png_image_finish_read(&p, nullptr, img->px.data(), 0, nullptr) != 0;
}

// The picture: well-formed, rendered, and its CEP circles as large as the
// printed CEPs at the scale its scale bar gives.
TEST_F(SurveyBinary, PictureShowsTheCepsToScale) {
    if (!kt::OnPath("xmllint") || !kt::OnPath("rsvg-convert"))
        GTEST_SKIP() << "xmllint or rsvg-convert missing (Debian packages libxml2-utils, "
                        "librsvg2-bin)";
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"log", Write("gpsreg.txt", CloudLog(MakeCloud(500, 2.0, 1.0, 5)))},
        {"NMEA", Write("capture.nmea", CloudNmea(MakeCloud(300, 0.7, 1.0, 6)))},
    };
    const std::string still = KESTREL_NMEA_DIR "/skytraq-dgps.log";
    if (access(still.c_str(), R_OK) == 0) inputs.push_back({"capture", still});
    for (const auto &in : inputs) {
        SCOPED_TRACE(in.first);
        std::string svg = dir + "/out.svg", png = dir + "/out.png";
        kt::Caught r = Run({KESTREL_SURVEY_BIN, "--svg", svg, in.second});
        ASSERT_EQ(r.status, 0) << r.err;
        kt::Caught lint = Run({"xmllint", "--noout", svg});
        EXPECT_EQ(lint.status, 0) << lint.err;
        EXPECT_EQ(lint.err, "");
        // The SVG elements are in a namespace, so a plain /svg would match nothing in XPath; the
        // local name is compared instead.
        const std::string root = "/*[local-name()='svg']";
        EXPECT_EQ(XPath(svg, "string(" + root + "/@version)"), "1.1");
        kt::Caught render = Run({"rsvg-convert", "-o", png, svg});
        ASSERT_EQ(render.status, 0) << render.err;
        Image img;
        ASSERT_TRUE(LoadPng(png, &img));

        // A missing node gives an empty string and so 0, which the checks on the scale further
        // down turn into a failure.
        auto num = [&](const std::string &expr) { return atof(XPath(svg, expr).c_str()); };
        double fx = num("string(//*[@id='frame']/@x)"), fy = num("string(//*[@id='frame']/@y)");
        double fs = num("string(//*[@id='frame']/@width)");
        std::string label = XPath(svg, "string(//*[@id='scalelabel'])");
        std::smatch m;
        std::string path = XPath(svg, "string(//*[@id='scalebar']/@d)");
        // The scale bar is a path whose horizontal segment, "h" and a length, is the bar's length
        // in picture units.
        static const std::regex h(R"( h ([0-9.]+) )");
        ASSERT_TRUE(std::regex_search(path, m, h)) << path;
        // atof reads the number at the start of the label and ignores the unit after it. A bar 100
        // long labelled "2 m", for example, would give 50 units per metre.
        double px_per_m = std::stod(m[1]) / atof(label.c_str());
        ASSERT_GT(px_per_m, 0) << label;

        std::vector<double> all = Row(r.out, "all");
        const struct {
            const char *name;
            unsigned char r, g, b;
            double cep;
        } circles[] = {{"CEP50", 0xe6, 0x00, 0x7e, all[4]}, {"CEP95", 0xff, 0x8c, 0x00, all[5]}};
        for (const auto &c : circles) {
            SCOPED_TRACE(c.name);
            // The box starts inside out, so the first matching pixel sets all four sides; x1 still
            // at -1 afterwards means the colour was not found at all.
            int x0 = img.w, x1 = -1, y0 = img.h, y1 = -1;
            for (int y = (int)fy; y < (int)(fy + fs); y++)
                for (int x = (int)fx; x < (int)(fx + fs); x++) {
                    const unsigned char *p = &img.px[4 * ((size_t)y * img.w + x)];
                    // The margin of 40 on each channel takes in slightly blended pixels and leaves
                    // out the other circle's colour.
                    if (abs(p[0] - c.r) < 40 && abs(p[1] - c.g) < 40 && abs(p[2] - c.b) < 40) {
                        x0 = std::min(x0, x);
                        x1 = std::max(x1, x);
                        y0 = std::min(y0, y);
                        y1 = std::max(y1, y);
                    }
                }
            ASSERT_GE(x1, 0) << "no circle drawn";
            // From the outer pixel centres across a 2 px stroke: the radius
            // and half a pixel.
            double want = c.cep * px_per_m;
            // With radius 50 about x = 200 the stroke covers 149 to 251, that is pixels 149 to
            // 250: half their distance is 50.5, less 0.5 gives 50.
            EXPECT_NEAR((x1 - x0) / 2.0 - 0.5, want, 1.5);
            EXPECT_NEAR((y1 - y0) / 2.0 - 0.5, want, 1.5);
            // A pixel's centre lies half a unit past its index, hence the plus: (149 + 250) / 2 +
            // 0.5 = 200.
            EXPECT_NEAR((x0 + x1) / 2.0 + 0.5, fx + fs / 2, 1.5) << "centred on the mean";
        }
        // Both names are used again for the next input, so a stale picture must not be there to
        // pass its checks.
        unlink(svg.c_str());
        unlink(png.c_str());
    }
}

// The texts of the picture, in order, with their x and their class or the
// group of figures they are in.
struct SvgText {
    double x;
    std::string text;
    // figure is set from the place in the file, inside the group with the id "figures"; legend
    // from the element's class.
    bool figure, legend;
};

// Finds text elements with a regular expression, so it depends on how the picture is written: x
// must come first, or right after the legend class. Elements that begin with another attribute are
// left out.
std::vector<SvgText> Texts(const std::string &svg) {
    std::vector<SvgText> out;
    static const std::regex text(
        R"re(<text( class="legend")? x="([0-9.]+)"[^>]*>([^<]*)</text>)re");
    // The group is taken to end at the first closing tag after it, so it must not hold a nested
    // group. Without such a group no text counts as a figure.
    size_t fig_start = svg.find("<g id=\"figures\""), fig_end = svg.find("</g>", fig_start);
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator();
         ++it) {
        size_t at = (size_t)it->position();
        out.push_back(
            {std::stod((*it)[2]), (*it)[3], at > fig_start && at < fig_end, (*it)[1].matched});
    }
    return out;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (binary 10xxxxxx): the degree
// sign is two bytes and counts once. Used to work out a text's width.
size_t Utf8Chars(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xc0) != 0x80;
    return n;
}

// The attribute has to follow the id within the same tag. If it is not found the result is empty,
// which atof reads as 0. id and attr go into the expression unescaped, so they must be plain
// names.
std::string Attr(const std::string &svg, const std::string &id, const std::string &attr) {
    std::regex re("id=\"" + id + "\"[^>]* " + attr + "=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(svg, m, re) ? std::string(m[1]) : std::string();
}

// The search moves on by one character after a hit, so overlapping matches would count too; what
// must not be empty.
int Count(const std::string &svg, const std::string &what) {
    int n = 0;
    for (size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1))
        n++;
    return n;
}

// What a surveyor reads in the picture, each from an input that shows it.
TEST_F(SurveyBinary, PictureShowsWhatASurveyorReads) {
    std::mt19937 rng(30);
    std::normal_distribution<double> g(0.0, 1.0);
    // Five qualities, the coarsest the widest, and 1 % of outliers 300 m off.
    std::string five;
    // NMEA quality codes, each paired with the sigma at the same index: 5 is RTK float and 4 RTK
    // fixed, so the float fix comes before the better one.
    const int qualities[] = {1, 2, 3, 5, 4};
    const double sigmas[] = {3.0, 1.0, 2.0, 0.3, 0.02};
    int outliers = 0;
    for (int i = 0; i < 1000; i++) {
        // Blocks of 200 fixes a quality. Outliers fall at 50, 150, 250 and so on: two in each
        // block, ten in all.
        int k = i / 200;
        double e = sigmas[k] * g(rng), n = sigmas[k] * g(rng);
        if (i % 100 == 50) {
            e += 300;
            outliers++;
        }
        five += Gga(3600 + i, e, n, sigmas[k] * g(rng), qualities[k]);
    }
    // A still log at the log's resolution: all one point but two records.
    std::string rounded = "\nFECHA Tue Dec 22 13:36:24 2026\n\n";
    // 0.19 m is just over one step of 0.0001' (0.185 m), so two records print as 17.1121' and the
    // other 98 as 17.1120'. The median distance is then far below what the log can resolve.
    for (int i = 0; i < 100; i++)
        rounded += Record(13 * 3600 + i, 0, i == 10 || i == 20 ? 0.19 : 0.0);
    // Labels of six characters on a few millimetres.
    std::string tiny;
    // 200 s at 1 Hz, so the time axis is in seconds and reaches a label of 100.
    for (int i = 0; i < 200; i++)
        tiny += Gga(7200 + i, 0.003 * g(rng), 0.003 * g(rng), 0.005 * g(rng), 4);
    // Four days of a dated log, every 10 minutes.
    std::string days = "\nFECHA Tue Dec 22 23:00:00 2026\n\n";
    // 144 records of 600 s make a day. The single header dates the first day; the later dates on
    // the axis come from the midnights the reader counts.
    for (int i = 0; i < 4 * 144; i++)
        days += Record(23 * 3600 + 600 * i, g(rng), g(rng));
    // Six hours of NMEA, every minute.
    std::string hours;
    for (int i = 0; i < 360; i++)
        hours += Gga(60 * i, g(rng), g(rng), g(rng), 1);
    // A log at 1 Hz with ten minutes' gap.
    std::string gap = "\nFECHA Tue Dec 22 13:36:24 2026\n\n";
    // From the 100th record on the clock is 600 s ahead, so one step is 601 s. The log spans 799
    // s, enough for a label at 10 minutes.
    for (int i = 0; i < 200; i++)
        gap += Record(13 * 3600 + i + (i >= 100 ? 600 : 0), g(rng), g(rng));
    std::string one = Gga(3600, 0, 0, 0, 1);

    std::map<std::string, std::string> svgs;
    for (const auto &in : std::vector<std::pair<std::string, std::string>>{{"five", five},
                                                                           {"rounded", rounded},
                                                                           {"tiny", tiny},
                                                                           {"days", days},
                                                                           {"hours", hours},
                                                                           {"gap", gap},
                                                                           {"one", one}}) {
        std::string path = Write(in.first + ".in", in.second), svg = dir + "/" + in.first + ".svg";
        kt::Caught r = Run({KESTREL_SURVEY_BIN, "--svg", svg, path});
        ASSERT_EQ(r.status, 0) << in.first << ": " << r.err;
        svgs[in.first] = kt::ReadFile(svg);
        if (in.first == "rounded") {
            EXPECT_NE(r.out.find("show its rounding"), std::string::npos) << r.out;
        }
        if (kt::OnPath("xmllint")) {
            kt::Caught lint = Run({"xmllint", "--noout", svg});
            EXPECT_EQ(lint.status, 0) << in.first << ": " << lint.err;
        }
    }

    {
        SCOPED_TRACE("five qualities and outliers");
        const std::string &svg = svgs["five"];
        // The first try needs an element with the id "svg"; failing that, the first width in the
        // text is used, which has to be the root's. The 7 skips past width=" itself.
        double width = atof(Attr(svg, "svg", "width").c_str());
        if (width == 0) width = atof(svg.substr(svg.find("width=\"") + 7).c_str());
        std::vector<std::string> legend;
        bool fixed_column = false;
        for (const SvgText &t : Texts(svg)) {
            // The monospaced figures: 0.602 em a character.
            if (t.figure) {
                // The text's estimated right edge at a font size of 11: 60 characters take about
                // 397 units.
                EXPECT_LE(t.x + Utf8Chars(t.text) * 0.602 * 11, width) << t.text;
            }
            if (t.figure && t.text.find("RTK fixed") != std::string::npos) fixed_column = true;
            if (t.legend) legend.push_back(t.text);
        }
        EXPECT_TRUE(fixed_column);
        EXPECT_EQ(legend, (std::vector<std::string>{"GPS fix", "DGPS fix", "PPS fix",
                                                    "RTK float fix", "RTK fixed fix"}));
        // One CEP50 circle for each of the five qualities, besides the overall one.
        EXPECT_EQ(Count(svg, "class=\"quality-cep50\""), 5);
        EXPECT_NE(svg.find(Format("%d fixes beyond the frame", outliers)), std::string::npos);
        // The cloud, not the outliers, sets the scale.
        EXPECT_GT(atof(Attr(svg, "cep50", "r").c_str()), 20.0);
        EXPECT_NE(svg.find("id=\"drms2\""), std::string::npos);
        EXPECT_NE(svg.find("id=\"sdellipse\""), std::string::npos);
        EXPECT_NE(svg.find("<clipPath id=\"altitude\">"), std::string::npos);
        EXPECT_NE(svg.find(">CEP99 "), std::string::npos);
        EXPECT_NE(svg.find(">up95 "), std::string::npos);
    }
    {
        SCOPED_TRACE("below the resolution");
        EXPECT_NE(svgs["rounded"].find("its rounding, not how far"), std::string::npos);
        EXPECT_EQ(svgs["rounded"].find("<clipPath id=\"altitude\">"), std::string::npos)
            << "a log has no altitude";
    }
    {
        SCOPED_TRACE("one fix");
        for (const SvgText &t : Texts(svgs["one"]))
            if (t.figure && t.text.rfind("sd east", 0) == 0) {
                // The en dash in UTF-8, which the picture shows where a single fix has no
                // deviation.
                EXPECT_NE(t.text.find("\xe2\x80\x93"), std::string::npos) << t.text;
            }
    }
    // The same axis must choose its unit by the span: dates for four days, then hours, minutes and
    // seconds. Labels are matched with the > and < around them, so "3" is not found inside "30".
    const struct {
        const char *input, *axis, *label;
    } axes[] = {{"days", "date (UTC)", ">Dec 24<"},
                {"hours", "hours from the first fix", ">3<"},
                {"gap", "minutes from the first fix", ">10<"},
                {"tiny", "seconds from the first fix", ">100<"}};
    for (const auto &a : axes) {
        SCOPED_TRACE(a.input);
        EXPECT_NE(svgs[a.input].find(std::string(">") + a.axis + "<"), std::string::npos);
        EXPECT_NE(svgs[a.input].find(a.label), std::string::npos);
    }
    EXPECT_EQ(Count(svgs["gap"], "<polyline"), 2) << "a gap in time is no line";
    // Here every step is 600 s and the line must not break, while one step of 601 s breaks the 1
    // Hz log above. A fixed limit of a few minutes would get one of the two wrong.
    EXPECT_EQ(Count(svgs["days"], "<polyline"), 1);

    // The north axis's name clear of its widest labels: drawn apart, the
    // name's ink ends left of where the labels' begins.
    if (!kt::OnPath("rsvg-convert")) return;
    const std::string &tiny_svg = svgs["tiny"];
    double fx = atof(Attr(tiny_svg, "frame", "x").c_str());
    double fy = atof(Attr(tiny_svg, "frame", "y").c_str());
    double fs = atof(Attr(tiny_svg, "frame", "width").c_str());
    // Both expressions remove whole lines, so they need each text element on a line of its own in
    // the picture.
    static const std::regex name_re("<text id=\"northname\"[^\n]*\n");
    static const std::regex labels_re("<text [^>]*text-anchor=\"end\">[^<]*</text>\n");
    // Renders doc and finds the leftmost and rightmost columns with dark pixels to the left of the
    // frame, between its top and bottom. If nothing is drawn there, hi stays at -1.
    auto ink = [&](const std::string &doc, int *lo, int *hi) {
        std::string svg = dir + "/part.svg", png = dir + "/part.png";
        std::ofstream(svg) << doc;
        ASSERT_EQ(Run({"rsvg-convert", "-o", png, svg}).status, 0);
        Image img;
        ASSERT_TRUE(LoadPng(png, &img));
        *lo = img.w;
        *hi = -1;
        for (int x = 0; x < (int)fx - 6; x++)
            for (int y = (int)fy; y < (int)(fy + fs); y++) {
                const unsigned char *p = &img.px[4 * ((size_t)y * img.w + x)];
                // Dark enough and more than half opaque, so faint antialiased edges and a
                // transparent background do not count as ink.
                if (p[0] < 160 && p[3] > 128) {
                    *lo = std::min(*lo, x);
                    *hi = std::max(*hi, x);
                }
            }
    };
    int name_lo, name_hi, labels_lo, labels_hi;
    // Taking out the labels leaves the name's ink and taking out the name leaves the labels' ink;
    // rendered together the two could not be told apart.
    ink(std::regex_replace(tiny_svg, labels_re, ""), &name_lo, &name_hi);
    ink(std::regex_replace(tiny_svg, name_re, ""), &labels_lo, &labels_hi);
    ASSERT_GE(name_hi, 0) << "no axis name drawn";
    ASSERT_GE(labels_hi, 0) << "no labels drawn";
    EXPECT_GE(name_lo, 0);
    // The + 1 asks for at least one blank column between the two.
    EXPECT_LT(name_hi + 1, labels_lo) << "the axis name runs into the labels";
}

// A month of fixes: a picture of a few megabytes that a renderer opens.
TEST_F(SurveyBinary, PictureOfAMonthOpens) {
    if (!kt::OnPath("rsvg-convert"))
        GTEST_SKIP() << "rsvg-convert missing (Debian package librsvg2-bin)";
    std::mt19937 rng(600000);
    std::normal_distribution<double> g(0.0, 1.0);
    std::string path = dir + "/month.nmea";
    {
        // The block closes the stream, so the file is complete before the program reads it.
        std::ofstream f(path, std::ios::binary);
        // Steps of 4 or 5 s bring the last fix to 2,599,995 s, just over 30 days. The quality
        // changes every 1000 fixes and runs through 1 to 5.
        for (int i = 0; i < 600000; i++)
            f << Gga(4 * i + i / 3, 2 * g(rng), 2 * g(rng), 3 * g(rng), 1 + i / 1000 % 5);
    }
    std::string svg = dir + "/month.svg";
    kt::Caught r = Run({KESTREL_SURVEY_BIN, "--svg", svg, path});
    ASSERT_EQ(r.status, 0) << r.err;
    // All 600000 fixes must be counted, though the picture has to stay small.
    EXPECT_NE(r.out.find("all         600000"), std::string::npos) << r.out;
    struct stat st;
    ASSERT_EQ(stat(svg.c_str(), &st), 0);
    // 5 MiB for 600000 fixes is under 9 bytes each, so the picture cannot spend an element of its
    // own on every fix.
    EXPECT_LT(st.st_size, 5 << 20);
    kt::Caught render = Run({"rsvg-convert", "-o", dir + "/month.png", svg});
    EXPECT_EQ(render.status, 0) << render.err;
    Image img;
    EXPECT_TRUE(LoadPng(dir + "/month.png", &img));
}

} // namespace
