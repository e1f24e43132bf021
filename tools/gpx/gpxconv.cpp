#include "gpxconv.h"

#include <string.h>

#include "calendar.h"

// The receiver's clock and the PC's drift apart by seconds or minutes, never
// by half a day, so a jump of more than this can only be a change of date.
const int DATE_TURN_SECONDS = 12 * 3600;
const int DAY_SECONDS = 24 * 3600;
// Records come every five seconds while the logger runs; a longer silence
// means it was stopped or the receiver lost its fix, and a map should not draw
// a straight line across it.
const int SEGMENT_GAP_SECONDS = 60;
const int TIME_TEXT_LEN = 8;    // "hh:mm:ss"
const int HEADER_DATE_LEN = 24; // asctime text: "Tue Dec 22 13:36:24 2026"
const int COORD_TEXT_MAX = 24;  // "-180.0000000" and then some
const int ISO_TIME_MAX = 32;    // "YYYY-MM-DDThh:mm:ssZ", room for a 5-digit year
const int TRACK_NAME_MAX = 48;
// Decimals of the written degrees: at least these, and two more than the
// minutes have, so the minutes come back digit for digit (one step of the
// n+2nd decimal of a degree is 0.6 of the nth of a minute); up to the most,
// past which a minute's digits are below a micrometre.
const int DECIMAL_PLACES = 7;
const int DECIMAL_PLACES_MAX = 12;
const int MONTHS = 12;
const int WEEKDAYS = 7;
const int YEAR_MIN = 1970; // a PC clock before this is not a date

static const char HEADER_TAG[] = "FECHA ";
static const char NO_FIX_COORDS[] = "'  '";
static const char ANTIMERIDIAN_EAST[] = "180.0000000";
static const char ANTIMERIDIAN_WEST[] = "-180.0000000";
static const char MONTH_NAMES[MONTHS][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char DAY_NAMES[WEEKDAYS][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

static const char GPX_HEAD[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gpx version=\"1.1\" creator=\"kestrel-gpx\" xmlns=\"http://www.topografix.com/GPX/1/1\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
    "http://www.topografix.com/GPX/1/1/gpx.xsd\">\n";
static const char GPX_TAIL[] = "</gpx>\n";

enum LineKind { LINE_BLANK, LINE_HEADER, LINE_BAD_HEADER, LINE_FIX, LINE_NO_FIX, LINE_MALFORMED };

// What one line says. Fields not belonging to its kind are left unset.
struct LineInfo {
    LineKind kind;
    long days;          // header: days since 1970-01-01
    int header_seconds; // header: second of the day
    bool timed;         // record: has a valid time (a no-fix record may lack it)
    int seconds;        // record: second of the day
    char lat[COORD_TEXT_MAX];
    char lon[COORD_TEXT_MAX];
};

// One run of the logger: the track being written and the date its records
// are read against.
struct Run {
    bool dated;
    long header_days;
    int header_seconds;
    long days;        // date of the last fix
    int last_seconds; // its second of the day; -1 before the first one
    bool open;        // its <trk> has been started
    bool segment;     // a <trkseg> is open in it
};

static bool IsLeap(long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

static int DaysInMonth(long y, int m) {
    static const int LENGTHS[MONTHS] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && IsLeap(y)) ? 29 : LENGTHS[m - 1];
}

static int NameIndex(const char *s, const char names[][4], int count) {
    for (int i = 0; i < count; i++)
        if (memcmp(s, names[i], 3) == 0) return i;
    return -1;
}

// "Www Mmm dd hh:mm:ss yyyy", the day of the month blank-padded as asctime
// does it (a zero-padded one is taken too).
static bool ParseHeaderDate(const char *s, int len, LineInfo *info) {
    if (len != HEADER_DATE_LEN) return false;
    if (s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return false;
    if (NameIndex(s, DAY_NAMES, WEEKDAYS) < 0) return false;
    int month = NameIndex(s + 4, MONTH_NAMES, MONTHS) + 1;
    if (month == 0) return false;
    int day, year;
    if (s[8] == ' ') {
        if (!Digits(s + 9, 1, &day)) return false;
    } else if (!Digits(s + 8, 2, &day)) {
        return false;
    }
    if (!Digits(s + 20, 4, &year) || year < YEAR_MIN) return false;
    if (day < 1 || day > DaysInMonth(year, month)) return false;
    if (!ParseClock(s + 11, &info->header_seconds)) return false;
    info->days = DaysFromCivil(year, month, day);
    return true;
}

// One coordinate at s[*pos]: degrees of deg_digits digits, a blank, minutes
// "mm" with any number of decimals, an apostrophe and the hemisphere letter.
// Writes it as signed decimal degrees with DECIMAL_PLACES places, worked out
// digit by digit so no binary fraction ever rounds a value the wrong way.
// *zero tells whether the text was exactly nought, whatever the rounding.
static bool ParseAngle(const char *s, int len, int *pos, int deg_digits, int deg_max, char positive,
                       char negative, char *out, bool *zero) {
    int p = *pos;
    int deg;
    if (p + deg_digits + 3 > len || !Digits(s + p, deg_digits, &deg) || deg > deg_max) return false;
    p += deg_digits;
    if (s[p++] != ' ') return false;
    int whole;
    if (!Digits(s + p, 2, &whole) || whole > 59) return false;
    const char *minutes = s + p; // "mm" then maybe ".ddd"
    p += 2;
    const char *decimals = s + p;
    int ndec = 0;
    if (p < len && s[p] == '.') {
        decimals = s + p + 1;
        p++;
        while (p < len && IsDigit(s[p])) {
            p++;
            ndec++;
        }
        if (ndec == 0) return false;
    }
    if (p + 2 > len || s[p] != '\'') return false;
    char hemisphere = s[p + 1];
    if (hemisphere != positive && hemisphere != negative) return false;
    p += 2;

    // minutes / 60 by long division; its fraction digits line up with the
    // minutes' digits, so one digit past the kept places decides the rounding.
    bool any_minutes = whole != 0;
    // Trailing zeros of the minutes are no digit to keep: 4.12958600' is
    // 4.129586' again.
    int kept = ndec;
    while (kept > 0 && decimals[kept - 1] == '0')
        kept--;
    int places = kept + 2 < DECIMAL_PLACES       ? DECIMAL_PLACES
                 : kept + 2 > DECIMAL_PLACES_MAX ? DECIMAL_PLACES_MAX
                                                 : kept + 2;
    int rem = (minutes[0] - '0') * 10 + (minutes[1] - '0');
    long long fraction = 0, scale = 1;
    int next_digit = 0;
    for (int k = 0; k <= places; k++) {
        int d = k < ndec ? decimals[k] - '0' : 0;
        rem = rem * 10 + d;
        if (k < places) {
            fraction = fraction * 10 + rem / 60;
            scale *= 10;
        } else {
            next_digit = rem / 60;
        }
        rem %= 60;
    }
    for (int k = 0; k < ndec; k++)
        if (decimals[k] != '0') any_minutes = true;
    if (deg == deg_max && any_minutes) return false; // past the pole or the date line
    *zero = deg == 0 && !any_minutes && hemisphere == positive;
    if (next_digit >= 5) fraction++;
    if (fraction == scale) {
        deg++;
        fraction = 0;
    }
    // Zeros past the seventh decimal say nothing the minutes held.
    while (places > DECIMAL_PLACES && fraction % 10 == 0) {
        fraction /= 10;
        places--;
    }
    // No "-0.0000000": a zero on the southern or western side is still zero.
    bool minus = hemisphere == negative && (deg != 0 || fraction != 0);
    snprintf(out, COORD_TEXT_MAX, "%s%d.%0*lld", minus ? "-" : "", deg, places, fraction);
    *pos = p;
    return true;
}

// "hh:mm:ss  DD MM.mmm'N DDD MM.mmm'E"; a sentence without a fix leaves
// "'  '" as the coordinates and maybe no time.
static LineKind ParseRecord(const char *s, int len, LineInfo *info) {
    int p;
    info->timed = false;
    if (len >= 2 && s[0] == ' ' && s[1] == ' ') {
        p = 2;
    } else if (len >= TIME_TEXT_LEN + 2 && ParseClock(s, &info->seconds) &&
               s[TIME_TEXT_LEN] == ' ' && s[TIME_TEXT_LEN + 1] == ' ') {
        info->timed = true;
        p = TIME_TEXT_LEN + 2;
    } else {
        return LINE_MALFORMED;
    }
    int rest = len - p;
    int no_fix_len = (int)sizeof NO_FIX_COORDS - 1;
    if (rest == no_fix_len && memcmp(s + p, NO_FIX_COORDS, no_fix_len) == 0) return LINE_NO_FIX;
    if (!info->timed) return LINE_MALFORMED;
    bool lat_zero, lon_zero;
    if (!ParseAngle(s, len, &p, 2, 90, 'N', 'S', info->lat, &lat_zero)) return LINE_MALFORMED;
    if (p >= len || s[p++] != ' ') return LINE_MALFORMED;
    if (!ParseAngle(s, len, &p, 3, 180, 'E', 'W', info->lon, &lon_zero)) return LINE_MALFORMED;
    if (p != len) return LINE_MALFORMED;
    // 0 00.0000'N 000 00.0000'E is what a receiver reports before its first
    // fix, not a place anyone logged from.
    if (lat_zero && lon_zero) return LINE_NO_FIX;
    // GPX longitudes stop short of +180; the same meridian is written as -180.
    if (strcmp(info->lon, ANTIMERIDIAN_EAST) == 0)
        snprintf(info->lon, COORD_TEXT_MAX, "%s", ANTIMERIDIAN_WEST);
    return LINE_FIX;
}

static void ClassifyLine(const char *s, int len, LineInfo *info) {
    int tag_len = (int)sizeof HEADER_TAG - 1;
    if (len == 0) {
        info->kind = LINE_BLANK;
    } else if (len >= tag_len - 1 && memcmp(s, HEADER_TAG, tag_len - 1) == 0 &&
               (len == tag_len - 1 || s[tag_len - 1] == ' ')) {
        // "FECHA" with an unreadable date (the logger writes a bare "FECHA "
        // when it can't format one) still marks the start of a run.
        bool ok = len > tag_len && ParseHeaderDate(s + tag_len, len - tag_len, info);
        info->kind = ok ? LINE_HEADER : LINE_BAD_HEADER;
    } else {
        info->kind = ParseRecord(s, len, info);
    }
}

const int LINE_END = -1;     // ReadLine: the end of the input
const int LINE_UNENDED = -2; // ReadLine: GPX_UNENDED_MAX bytes without a line end

// Reads one line into buf (not terminated), dropping the LF and a CR before
// it. Returns its length, LINE_END at the end of the input, or LINE_UNENDED.
// A line that does not fit is read to its end all the same and reported
// through *fits.
static int ReadLine(FILE *in, char *buf, int cap, bool *fits) {
    int n = 0;
    long run = 0;
    bool any = false;
    *fits = true;
    int c;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (++run > GPX_UNENDED_MAX) return LINE_UNENDED;
        if (n < cap)
            buf[n++] = (char)c;
        else
            *fits = false;
    }
    if (!any) return LINE_END;
    if (*fits && n > 0 && buf[n - 1] == '\r') n--;
    return n;
}

static void FormatStamp(long days, int seconds, char sep, char *out, int cap) {
    long y;
    int m, d;
    CivilFromDays(days, &y, &m, &d);
    snprintf(out, cap, "%04d-%02d-%02d%c%02d:%02d:%02dZ", (int)y, m, d, sep, seconds / 3600,
             seconds / 60 % 60, seconds % 60);
}

// header is NULL for the records of a log whose head was cut off.
static void StartRun(Run *run, const LineInfo *header) {
    run->dated = header != NULL && header->kind == LINE_HEADER;
    run->header_days = run->dated ? header->days : 0;
    run->header_seconds = run->dated ? header->header_seconds : 0;
    run->days = run->header_days;
    run->last_seconds = -1;
    run->open = false;
    run->segment = false;
}

// Puts a fix's time of day on a date. The first fix of a run is set against
// the header, whose PC clock may be off either way across midnight; after
// it there is only the receiver's clock, and it runs forward, so an earlier
// time of day is the next day.
static void DateFix(Run *run, int seconds) {
    if (run->last_seconds < 0) {
        int step = seconds - run->header_seconds;
        if (step > DATE_TURN_SECONDS)
            run->days = run->header_days - 1;
        else if (step < -DATE_TURN_SECONDS)
            run->days = run->header_days + 1;
    } else if (seconds < run->last_seconds) {
        run->days++;
    }
    run->last_seconds = seconds;
}

static void CloseSegment(FILE *out, Run *run) {
    if (run->segment) fputs("    </trkseg>\n", out);
    run->segment = false;
}

static void CloseTrack(FILE *out, Run *run) {
    CloseSegment(out, run);
    if (run->open) fputs("  </trk>\n", out);
    run->open = false;
}

static void WritePoint(FILE *out, Run *run, const LineInfo *info, GpxTally *tally) {
    if (!run->open) {
        char name[TRACK_NAME_MAX];
        if (run->dated) {
            char stamp[ISO_TIME_MAX];
            FormatStamp(run->header_days, run->header_seconds, ' ', stamp, sizeof stamp);
            snprintf(name, sizeof name, "Kestrel %s", stamp);
        } else {
            snprintf(name, sizeof name, "Kestrel (no date)");
        }
        fprintf(out, "  <trk>\n    <name>%s</name>\n", name);
        run->open = true;
        tally->tracks++;
    }
    if (!run->segment) {
        fputs("    <trkseg>\n", out);
        run->segment = true;
    }
    if (run->dated) {
        char stamp[ISO_TIME_MAX];
        FormatStamp(run->days, info->seconds, 'T', stamp, sizeof stamp);
        fprintf(out, "      <trkpt lat=\"%s\" lon=\"%s\"><time>%s</time></trkpt>\n", info->lat,
                info->lon, stamp);
    } else {
        fprintf(out, "      <trkpt lat=\"%s\" lon=\"%s\"/>\n", info->lat, info->lon);
        tally->undated++;
    }
    tally->points++;
}

static void TakeLine(FILE *out, Run *run, const LineInfo *info, GpxTally *tally) {
    switch (info->kind) {
    case LINE_BLANK:
        break;
    case LINE_BAD_HEADER:
        tally->malformed++;
        CloseTrack(out, run);
        StartRun(run, info);
        break;
    case LINE_HEADER:
        CloseTrack(out, run);
        StartRun(run, info);
        break;
    case LINE_NO_FIX:
        // Its time may be a receiver's placeholder (00:00:41 after a cold
        // start), so it never moves the date; it does break the line.
        tally->nofix++;
        CloseSegment(out, run);
        break;
    case LINE_FIX: {
        long long before = (long long)run->days * DAY_SECONDS + run->last_seconds;
        bool first = run->last_seconds < 0;
        DateFix(run, info->seconds);
        long long now = (long long)run->days * DAY_SECONDS + run->last_seconds;
        if (!first && now - before > SEGMENT_GAP_SECONDS) CloseSegment(out, run);
        WritePoint(out, run, info, tally);
        break;
    }
    case LINE_MALFORMED:
        tally->malformed++;
        break;
    }
}

// Replays the records held back until the first header, as the undated run
// of a log whose head was cut off.
static bool ReplaySpool(FILE *spool, FILE *out, Run *run, GpxTally *tally) {
    rewind(spool);
    char line[GPX_LINE_MAX];
    LineInfo info;
    bool fits;
    int len;
    while ((len = ReadLine(spool, line, GPX_LINE_MAX, &fits)) >= 0) {
        ClassifyLine(line, len, &info);
        TakeLine(out, run, &info, tally);
    }
    return !ferror(spool);
}

GpxResult ConvertLog(FILE *in, FILE *out, GpxTally *tally) {
    memset(tally, 0, sizeof *tally);
    char line[GPX_LINE_MAX];
    LineInfo info;
    Run run;
    StartRun(&run, NULL);
    // Nothing is written until a header shows this is a log at all; the
    // records before it wait in a scratch file.
    bool started = false;
    FILE *spool = NULL;
    GpxResult result = GPX_OK;
    bool fits;
    int len;
    while ((len = ReadLine(in, line, GPX_LINE_MAX, &fits)) >= 0) {
        if (!fits) {
            tally->malformed++;
            continue;
        }
        ClassifyLine(line, len, &info);
        if (!started) {
            if (info.kind == LINE_FIX || info.kind == LINE_NO_FIX) {
                if (spool == NULL) spool = tmpfile();
                if (spool == NULL || fwrite(line, 1, len, spool) != (size_t)len ||
                    putc('\n', spool) == EOF) {
                    result = GPX_SPOOL_ERROR;
                    break;
                }
                continue;
            }
            if (info.kind != LINE_HEADER && info.kind != LINE_BAD_HEADER) {
                if (info.kind == LINE_MALFORMED) tally->malformed++;
                continue;
            }
            started = true;
            fputs(GPX_HEAD, out);
            if (spool != NULL && !ReplaySpool(spool, out, &run, tally)) {
                result = GPX_SPOOL_ERROR;
                break;
            }
        }
        TakeLine(out, &run, &info, tally);
    }
    if (len == LINE_UNENDED && result == GPX_OK) result = GPX_UNENDED;
    if (spool != NULL) fclose(spool);
    if (started) {
        CloseTrack(out, &run);
        fputs(GPX_TAIL, out);
    }
    if (result != GPX_OK) return result;
    if (ferror(in)) return GPX_READ_ERROR;
    return started ? GPX_OK : GPX_NOT_A_LOG;
}

int SkipSummary(const GpxTally *tally, char *text, int cap) {
    long long skipped = tally->nofix + tally->malformed;
    text[0] = '\0';
    if (skipped == 0) return 0;
    int n = snprintf(text, cap,
                     "kestrel-gpx: skipped %lld record%s (%lld without a fix, %lld malformed)",
                     skipped, skipped == 1 ? "" : "s", tally->nofix, tally->malformed);
    return n < cap ? n : cap - 1;
}

int UndatedSummary(const GpxTally *tally, char *text, int cap) {
    text[0] = '\0';
    if (tally->undated == 0) return 0;
    int n = snprintf(
        text, cap, "kestrel-gpx: wrote %lld point%s without a time (no dated header before %s)",
        tally->undated, tally->undated == 1 ? "" : "s", tally->undated == 1 ? "it" : "them");
    return n < cap ? n : cap - 1;
}
