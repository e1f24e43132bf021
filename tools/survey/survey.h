// How far the fixes of a still receiver wander: read from a fix log
// ("gpsreg.txt") or an NMEA stream, summed up in metres about their mean.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

// The fix qualities a GGA sentence reports; a log does not keep it.
enum FixQuality {
    QUALITY_UNKNOWN = -1, // from a log
    QUALITY_GPS = 1,
    QUALITY_DGPS = 2,
    QUALITY_PPS = 3,
    QUALITY_RTK_FIXED = 4,
    QUALITY_RTK_FLOAT = 5,
};

// The qualities from the coarsest to the finest, the order of the report's
// rows and the picture's legend.
const int QUALITIES = 5;
const int QUALITY_ORDER[QUALITIES] = {QUALITY_GPS, QUALITY_DGPS, QUALITY_PPS, QUALITY_RTK_FLOAT,
                                      QUALITY_RTK_FIXED};

enum InputKind { INPUT_NEITHER, INPUT_LOG, INPUT_NMEA };

// A month of fixes is kept whole, so a fix is a few numbers and no more.
struct SurveyFix {
    double lat, lon;      // degrees, north and east positive
    double alt;           // metres above mean sea level, when has_alt
    double t;             // seconds from the first fix's day's midnight, running on past midnight
    int day;              // days since 1970-01-01, or -1 when no date is known
    int quality;          // a FixQuality
    int alt_decimals;     // of its altitude, when has_alt
    signed char decimals; // of its minutes, the coarser of latitude and longitude
    bool has_alt;
    bool timed; // t holds its time
};

struct SurveyInput {
    InputKind kind;
    std::vector<SurveyFix> fixes;
    long long nofix;       // sentences or records without a fix
    long long malformed;   // sentences or records that cannot be read, bad checksums included
    long long placeholder; // 0° 0' N 0° 0' E, what a receiver sends before its first fix
    long long repeated;    // a GGA of the same second as the one before (another talker's)
    long long unmeasured;  // GGA of an estimated, manual or simulated position
};

// The spread of a set of fixes about their own mean.
struct Spread {
    long long count;
    double lat, lon; // mean, degrees
    bool has_alt;
    double alt;                 // mean altitude, metres
    double sd_east, sd_north;   // sample standard deviations, metres
    double sd_up;               // when has_alt
    double cov_en;              // covariance of east and north, square metres
    double cep50, cep95, cep99; // percentiles of the horizontal distances to the mean
    double drms2;               // 2DRMS: twice the root of sd_east² + sd_north²
    double max;                 // the largest horizontal distance to the mean
    double up50, up95;          // percentiles of the distances above or below the mean altitude
    long long alts;             // fixes with an altitude
};

// Metres per degree at a latitude, from the WGS84 ellipsoid's meridional and
// prime-vertical radii of curvature.
void MetresPerDegree(double lat, double *north, double *east);

// Reads a whole log or NMEA text; which one is told by what its lines are.
void ReadSurvey(const std::string &text, SurveyInput *input);

// A line longer than this is damage, not a record or a sentence.
const int SURVEY_LINE_MAX = 4096;
// This many bytes without a line end is not a log or NMEA of any kind.
const long SURVEY_UNENDED_MAX = 4L << 20;

// Where the log's calendar stands as its records are read.
struct LogCalendar {
    bool dated, first_of_run;
    long day;
    int header_seconds;
    int last; // time of day of the last fix, -1 before the first
    long undated_days;
    long first_day;
};

// Puts times of day on one running clock: past midnight they go on
// counting from the first day, so spans and the picture's time axis hold.
struct NmeaClock {
    bool any;
    double last;           // time of day of the last timed fix
    long days;             // whole days added so far
    std::string last_time; // the GGA time field of the last fix, to tell repeats
};

// An input read as it comes, a piece at a time, both as a log and as NMEA
// until its end tells which it is: each reading keeps only its own fixes,
// so memory grows with the fixes, not with the bytes. Lines end at LF,
// CR LF, or a CR that no LF follows.
struct SurveyReader {
    SurveyInput log, nmea;
    long long log_lines, nmea_lines; // lines that look like the one or the other
    LogCalendar calendar;
    NmeaClock clock;
    std::string line; // the line so far, at most SURVEY_LINE_MAX bytes of it
    long run;         // bytes since the last line end
    bool cr;          // the last byte was a CR
    bool unended;     // SURVEY_UNENDED_MAX bytes came without a line end
    long long bytes;  // read so far
};

// A reader before its first byte.
void EmpiezaLectura(SurveyReader *reader);
// Reads n more bytes; false once SURVEY_UNENDED_MAX bytes came without a
// line end, and from then on.
bool LeeTrozo(SurveyReader *reader, const char *data, size_t n);
// The input as read to its end: a log or NMEA by which its lines look like
// more, INPUT_NEITHER when they look like neither.
void TerminaLectura(SurveyReader *reader, SurveyInput *input);

// The spread of fixes[i] for every i in which (all when which is empty).
// Needs at least one fix.
void MeasureSpread(const std::vector<SurveyFix> &fixes, const std::vector<size_t> &which,
                   Spread *spread);

// East and north of the mean, in metres, for every fix.
void Offsets(const std::vector<SurveyFix> &fixes, const Spread &spread, std::vector<double> *east,
             std::vector<double> *north);

// The name of a quality for the report ("GPS", "RTK fixed", ...).
const char *QualityName(int quality);

// "all" and then every fix quality the input has, with their spreads.
struct NamedSpread {
    const char *name;
    Spread spread;
};
std::vector<NamedSpread> Spreads(const SurveyInput &input);

// The earliest and the latest fix with a time; NULL when none has one.
void TimeSpan(const SurveyInput &input, const SurveyFix **first, const SurveyFix **last);

// A fix's time: its date when known, and its day counted from the first
// fix's when not; "" for a fix without a time.
std::string FixTime(const SurveyFix &fix);

// A position as the log writes it, "48 07.0380'N 011 31.0000'E", with the
// given decimals of minutes.
std::string LogPosition(double lat, double lon, int decimals);

// printf into a string, cut at a few hundred bytes (no line of the report or
// the picture comes near that).
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// What one step of the input's last decimal is: minutes of arc and the
// metres they make north and east at lat; the decimals of minutes and of
// altitude (-1 when there is none).
struct Resolution {
    int minute_decimals;
    int alt_decimals;
    double north, east; // metres
};
Resolution InputResolution(const SurveyInput &input, double lat);

// Said, in the report and in the picture, when even CEP95 is below one step
// of the input's last decimal.
extern const char ROUNDING_NOTE[];
bool ShowsRounding(const Spread &all, const Resolution &res);

// The whole report, as kestrel-survey prints it; name is what the input is called.
std::string Report(const SurveyInput &input, const char *name);

// The picture: the fixes about their mean with the CEP circles, the figures
// and the distance over time, as a standalone SVG 1.1 document.
std::string Picture(const SurveyInput &input, const char *name);
