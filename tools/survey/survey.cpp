/*
 * Turns a receiver's text, either NMEA with GGA sentences or a fix log, into a list of fixes,
 * measures how they scatter around their mean position and prints the result as a table. A reader
 * is started, fed chunks and then finished, in that order. Every line short enough to keep is read
 * both as log and as NMEA into two separate inputs, and the finish keeps the one more lines spoke
 * for. The measuring half works on that finished input: points go to earth-centred coordinates,
 * are averaged there and come back as east and north metres. It needs at least one fix.
 */
#include "survey.h"

#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "calendar.h"
#include "fijo.h"

// WGS84: semi-major axis and first eccentricity squared.
const double WGS84_A = 6378137.0;
const double WGS84_E2 = 6.69437999014e-3;
const double PI = 3.14159265358979323846;
const int DAY_SECONDS = 24 * 3600;
// A clock only runs forward, so a time of day this much earlier than the one
// before is the next day; a smaller step back is a receiver's hiccup.
const int DATE_TURN_SECONDS = 12 * 3600;
const int MINUTES_DECIMALS_MAX = 12; // past this, digits say nothing a double keeps
const int MONTHS = 12;
const int YEAR_MIN = 1970;
const int QUALITY_SBAS = 9; // a GGA's quality of some receivers: SBAS-corrected, DGPS
const int TEXT_MAX = 256;   // the longest line of the picture's SVG and then some

static const char HEADER_TAG[] = "FECHA";
static const char NO_FIX_COORDS[] = "'  '";
static const char MONTH_NAMES[MONTHS][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Length of one degree of latitude and of longitude on the ellipsoid at lat, from its two radii of
// curvature. At the equator w is 1, giving about 110574 m north and 111319 m east; the east figure
// shrinks with the cosine towards the poles.
void MetresPerDegree(double lat, double *north, double *east) {
    double s = sin(lat * PI / 180.0);
    double w = 1.0 - WGS84_E2 * s * s;
    double m = WGS84_A * (1.0 - WGS84_E2) / (w * sqrt(w)); // meridional
    double n = WGS84_A / sqrt(w);                          // prime vertical
    *north = m * PI / 180.0;
    *east = n * cos(lat * PI / 180.0) * PI / 180.0;
}

// "Www Mmm dd hh:mm:ss yyyy" after "FECHA ": the day number and the second.
static bool ParseHeaderDate(const std::string &line, long *day, int *seconds) {
    // Six characters of tag and space plus the 24 of the date make exactly 30, so the fixed
    // offsets below stay inside the string.
    if (line.size() != 30 || line[5] != ' ') return false;
    const char *s = line.c_str() + 6;
    if (s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return false;
    int month = 0;
    for (int i = 0; i < MONTHS; i++)
        if (memcmp(s + 4, MONTH_NAMES[i], 3) == 0) month = i + 1;
    int d, year;
    if (month == 0 || !Digits(s + 20, 4, &year) || year < YEAR_MIN) return false;
    // A one-digit day is padded with a space, as in "Jan  5", so only its second column is a
    // digit.
    if (s[8] == ' ' ? !Digits(s + 9, 1, &d) : !Digits(s + 8, 2, &d)) return false;
    if (d < 1 || d > 31 || !ParseClock(s + 11, seconds)) return false;
    *day = DaysFromCivil(year, month, d);
    return true;
}

// Minutes "mm" or "mm.ddd" from s[*p] to an apostrophe: the value and how
// many decimals it had.
static bool ParseMinutes(const std::string &s, size_t *p, double *minutes, int *decimals) {
    // Work goes on in a copy of the position; *p moves only on success, so a failed parse leaves
    // the caller where it was.
    size_t i = *p;
    int whole;
    if (i + 2 > s.size() || !Digits(s.c_str() + i, 2, &whole) || whole > 59) return false;
    i += 2;
    int n = 0;
    double frac = 0.0, unit = 0.1;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && IsDigit(s[i])) {
            // Digits past the limit are still consumed and counted, so the scan reaches the end of
            // the number, but they add nothing to the value.
            if (n < MINUTES_DECIMALS_MAX) frac += unit * (s[i] - '0');
            unit *= 0.1;
            n++;
            i++;
        }
        // A point with no digit after it is malformed, not a whole minute.
        if (n == 0) return false;
    }
    *minutes = whole + frac;
    *decimals = std::min(n, MINUTES_DECIMALS_MAX);
    *p = i;
    return true;
}

// "DD MM.mmm'N" (deg_digits 2) or "DDD MM.mmm'E" (3).
static bool ParseLogAngle(const std::string &s, size_t *p, int deg_digits, int deg_max,
                          char positive, char negative, double *value, int *decimals) {
    size_t i = *p;
    int deg;
    // The extra one in the length test covers the space read just after the degrees.
    if (i + deg_digits + 1 > s.size() || !Digits(s.c_str() + i, deg_digits, &deg) || deg > deg_max)
        return false;
    i += deg_digits;
    if (s[i++] != ' ') return false;
    double minutes;
    if (!ParseMinutes(s, &i, &minutes, decimals)) return false;
    if (i + 2 > s.size() || s[i] != '\'') return false;
    char h = s[i + 1];
    if (h != positive && h != negative) return false;
    // "48 07.0380'N" gives 48 + 7.038 / 60 = 48.1173.
    double v = deg + minutes / 60.0;
    // The degrees alone passed the limit above, but 90 degrees with minutes above zero is past the
    // pole and is refused here.
    if (v > deg_max) return false;
    *value = h == negative ? -v : v;
    *p = i + 2;
    return true;
}

enum LineKind { LINE_OTHER, LINE_BLANK, LINE_HEADER, LINE_FIX, LINE_NO_FIX, LINE_PLACEHOLDER };

// What ClassifyLogLine found in one line. seconds is the header's clock or the fix's time of day,
// depending on kind; day belongs to a dated header, and fix is complete only for LINE_FIX and
// LINE_PLACEHOLDER.
struct LogLine {
    LineKind kind;
    bool dated; // header: its date could be read
    long day;
    int seconds;
    SurveyFix fix;
};

// Recognises a line by its fixed columns. The kind starts as LINE_OTHER and changes only once a
// form has matched, so each early return below leaves the line to be counted as malformed.
static void ClassifyLogLine(const std::string &s, LogLine *out) {
    out->kind = LINE_OTHER;
    if (s.empty()) {
        out->kind = LINE_BLANK;
        return;
    }
    // The tag alone still counts as a header: it opens a new run, only without a date.
    if (s.compare(0, 5, HEADER_TAG) == 0 && (s.size() == 5 || s[5] == ' ')) {
        out->kind = LINE_HEADER;
        out->dated = ParseHeaderDate(s, &out->day, &out->seconds);
        return;
    }
    SurveyFix &f = out->fix;
    f = SurveyFix{};
    f.quality = QUALITY_UNKNOWN;
    f.day = -1;
    size_t p;
    // Two spaces stand in for a missing time. Such a line can only be a no-fix record, since
    // coordinates without a time are turned down further on.
    if (s.size() >= 2 && s[0] == ' ' && s[1] == ' ') {
        p = 2;
    } else if (s.size() >= 10 && ParseClock(s.c_str(), &out->seconds) && s[8] == ' ' &&
               s[9] == ' ') {
        f.timed = true;
        p = 10;
    } else {
        return;
    }
    if (s.compare(p, std::string::npos, NO_FIX_COORDS) == 0) {
        out->kind = LINE_NO_FIX;
        return;
    }
    if (!f.timed) return;
    int dlat, dlon;
    if (!ParseLogAngle(s, &p, 2, 90, 'N', 'S', &f.lat, &dlat)) return;
    if (p >= s.size() || s[p++] != ' ') return;
    if (!ParseLogAngle(s, &p, 3, 180, 'E', 'W', &f.lon, &dlon)) return;
    // Anything left after the longitude, even a space, spoils the line.
    if (p != s.size()) return;
    // The coarser of the two angles speaks for the fix, so the resolution worked out later is not
    // overstated.
    f.decimals = std::min(dlat, dlon);
    f.t = out->seconds;
    out->kind = f.lat == 0.0 && f.lon == 0.0 ? LINE_PLACEHOLDER : LINE_FIX;
}

// Where a GGA sentence starts in s at or after from: "$", a two-letter
// talker, "GGA,". npos when none.
static size_t FindGga(const std::string &s, size_t from) {
    // The seven characters are "$", two of talker, "GGA" and the comma; the length test keeps a
    // cut-off sentence at the end of the line from matching.
    for (size_t i = s.find('$', from); i != std::string::npos; i = s.find('$', i + 1))
        if (i + 7 <= s.size() && s.compare(i + 3, 4, "GGA,") == 0) return i;
    return std::string::npos;
}

// "$" and a five-character address then a comma: a sentence of any kind.
static bool LooksLikeNmea(const std::string &s) {
    // Decides only how the line votes between log and NMEA. A sentence other than GGA counts too,
    // although it yields no fix.
    for (size_t i = s.find('$'); i != std::string::npos; i = s.find('$', i + 1)) {
        if (i + 7 > s.size() || s[i + 6] != ',') continue;
        bool ok = true;
        for (size_t k = i + 1; k < i + 6; k++)
            if (!((s[k] >= 'A' && s[k] <= 'Z') || IsDigit(s[k]))) ok = false;
        if (ok) return true;
    }
    return false;
}

// The outcomes of one GGA sentence. Each but GGA_FIX ends as a count in SurveyInput, and GGA_FIX
// may still turn out to be a repeat.
enum GgaKind { GGA_FIX, GGA_NO_FIX, GGA_MALFORMED, GGA_PLACEHOLDER, GGA_UNMEASURED };

// The monitor's own reading of the sentence (nmea/fijo.h) says what is a
// fix; the survey sorts what it read by quality: 1 to 5 measured, 9 (SBAS,
// as some receivers send it) with DGPS, 6 to 8 not measured.
static GgaKind ParseGga(const std::string &sentence, SurveyFix *f, std::string *time) {
    LecturaFijo r;
    int kind = LeeFijo(sentence.data(), sentence.size(), &r);
    if (kind == FIJO_DANADO) return GGA_MALFORMED;
    if (kind == FIJO_NINGUNO) return GGA_NO_FIX;
    if (r.calidad > QUALITY_RTK_FLOAT && r.calidad != QUALITY_SBAS) return GGA_UNMEASURED;
    *f = SurveyFix{};
    // Quality 9 is folded into DGPS here, so the per-quality tables need no row of its own for it.
    f->quality = r.calidad == QUALITY_SBAS ? QUALITY_DGPS : r.calidad;
    f->day = -1;
    f->lat = r.lat;
    f->lon = r.lon;
    f->decimals = std::min(r.decimalesLat, r.decimalesLon);
    if (r.conHora) {
        f->timed = true;
        f->t = r.segundos;
        *time = r.hora;
    }
    if (r.conAltitud) {
        f->has_alt = true;
        f->alt = r.altitud;
        f->alt_decimals = r.decimalesAltitud;
    }
    if (f->lat == 0.0 && f->lon == 0.0) return GGA_PLACEHOLDER;
    return GGA_FIX;
}

// Turns a time of day into seconds since midnight of the first day. After 86399 a time of 0 is
// more than half a day earlier, so days becomes 1 and t becomes 86400; a step back of one second
// stays on the same day. Fixes without a time leave the clock alone.
static void RunClock(NmeaClock *c, SurveyFix *f) {
    if (!f->timed) return;
    if (c->any && f->t < c->last - DATE_TURN_SECONDS) c->days++;
    c->any = true;
    // last must take the bare time of day before the days are added below, because the next
    // comparison is between times of day.
    c->last = f->t;
    f->t += (double)c->days * DAY_SECONDS;
}

// One line as a log's: runs with a dated header put their fixes on the
// calendar, as kestrel-gpx does: the first fix against the header's PC
// clock, which may be off either way across midnight, the later ones
// forward.
static void TakeLogLine(const LogLine &l, LogCalendar *c, SurveyInput *in) {
    switch (l.kind) {
    case LINE_BLANK:
        break;
    case LINE_OTHER:
        in->malformed++;
        break;
    case LINE_HEADER:
        // A header whose date could not be read still starts a run; its fixes then fall back on
        // counting days without a calendar.
        c->dated = l.dated;
        if (!c->dated) in->malformed++;
        c->day = l.day;
        c->header_seconds = l.seconds;
        c->first_of_run = true;
        break;
    case LINE_NO_FIX:
        in->nofix++;
        break;
    case LINE_PLACEHOLDER:
        in->placeholder++;
        break;
    case LINE_FIX: {
        SurveyFix f = l.fix;
        int sec = l.seconds;
        if (c->dated) {
            if (c->first_of_run) {
                // A header at 00:00:03 with a first fix at 23:59:58 differs by 86395 s, so the fix
                // belongs to the day before. The next line handles the opposite case, a header
                // just before midnight and a fix just after it.
                if (sec - c->header_seconds > DATE_TURN_SECONDS) c->day--;
                if (sec - c->header_seconds < -DATE_TURN_SECONDS) c->day++;
            } else if (sec < c->last - DATE_TURN_SECONDS) {
                // Within a run the comparison is with the previous fix, no longer with the
                // header's clock.
                c->day++;
            }
            f.day = (int)c->day;
            // The day of the first dated fix becomes the origin of t for the dated fixes of all
            // later runs.
            if (c->first_day < 0) c->first_day = c->day;
        } else if (c->last >= 0 && sec < c->last - DATE_TURN_SECONDS) {
            c->undated_days++;
        }
        c->first_of_run = false;
        c->last = sec;
        // A fix at 00:00:10 two days after the first dated one gets 2 * 86400 + 10 = 172810.
        // Without a date the midnights counted so far take the place of the calendar difference.
        long count = c->dated ? c->day - c->first_day : c->undated_days;
        f.t = (double)count * DAY_SECONDS + sec;
        in->fixes.push_back(f);
        break;
    }
    }
}

// One line as NMEA: every GGA sentence in it.
static void TakeNmeaLine(const std::string &s, NmeaClock *clock, SurveyInput *in) {
    for (size_t at = FindGga(s, 0); at != std::string::npos; at = FindGga(s, at + 1)) {
        // A sentence reaches to the next "$" of any kind or to the end of the line, so several
        // sentences run together on one line are still told apart.
        size_t next = s.find('$', at + 1);
        std::string sentence = s.substr(at, next == std::string::npos ? next : next - at);
        SurveyFix f;
        std::string time;
        switch (ParseGga(sentence, &f, &time)) {
        case GGA_NO_FIX:
            in->nofix++;
            break;
        case GGA_MALFORMED:
            in->malformed++;
            break;
        case GGA_UNMEASURED:
            in->unmeasured++;
            break;
        case GGA_PLACEHOLDER:
            in->placeholder++;
            break;
        case GGA_FIX:
            // GPGGA and GLGGA of one second are one fix told twice.
            if (!time.empty() && time == clock->last_time) {
                // Times are compared as text, and only with the last fix taken. A fix without a
                // time is not treated as a repeat.
                in->repeated++;
                break;
            }
            clock->last_time = time;
            // The day shift has to be in f before the push below stores its copy.
            RunClock(clock, &f);
            in->fixes.push_back(f);
            break;
        }
    }
}

static void TakeLine(SurveyReader *r) {
    // run counts every character while line holds at most SURVEY_LINE_MAX of them, so a longer run
    // means the text was cut. It is not parsed; it counts as malformed in both readings and votes
    // for neither.
    if (r->run > (long)SURVEY_LINE_MAX) {
        r->log.malformed++;
        r->nmea.malformed++;
        return;
    }
    // Zeroed so that day and seconds hold a value even when a header's date fails to parse.
    LogLine l{};
    ClassifyLogLine(r->line, &l);
    if (LooksLikeNmea(r->line))
        r->nmea_lines++;
    else if (l.kind != LINE_OTHER && l.kind != LINE_BLANK)
        r->log_lines++;
    // Both readings take each line, because which one is right is known only at the end of the
    // input.
    TakeLogLine(l, &r->calendar, &r->log);
    TakeNmeaLine(r->line, &r->clock, &r->nmea);
}

// Must run before the first chunk and again before a reader is reused. The calendar's last and
// first_day start at -1 because 0 is a real value for both: midnight, and 1 January 1970.
void EmpiezaLectura(SurveyReader *r) {
    r->log = SurveyInput{};
    r->nmea = SurveyInput{};
    r->log_lines = r->nmea_lines = 0;
    r->calendar = LogCalendar{};
    r->calendar.last = -1;
    r->calendar.first_day = -1;
    r->clock = NmeaClock{};
    r->line.clear();
    r->line.reserve(SURVEY_LINE_MAX);
    r->run = 0;
    r->cr = false;
    r->unended = false;
    r->bytes = 0;
}

// Takes the next chunk, which may be cut anywhere, even between a CR and its LF, since the partial
// line and the CR flag live in the reader. Returns false once a line outgrows SURVEY_UNENDED_MAX;
// from then on every call does, and TerminaLectura yields an empty input.
bool LeeTrozo(SurveyReader *r, const char *data, size_t n) {
    if (r->unended) return false;
    r->bytes += (long long)n;
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        bool after_cr = r->cr;
        r->cr = c == '\r';
        if (c == '\n' && after_cr) continue; // the LF of a CR LF: the CR ended the line
        if (c == '\n' || c == '\r') {
            TakeLine(r);
            r->line.clear();
            r->run = 0;
            continue;
        }
        if (++r->run > SURVEY_UNENDED_MAX) {
            r->unended = true;
            return false;
        }
        // Characters past the limit are counted but not stored, so a long line costs no more
        // memory.
        if (r->run <= (long)SURVEY_LINE_MAX) r->line += c;
    }
    return true;
}

void TerminaLectura(SurveyReader *r, SurveyInput *input) {
    // The last line may lack its line end and is still taken.
    if (r->run > 0 && !r->unended) TakeLine(r);
    r->line.clear();
    r->run = 0;
    *input = SurveyInput{};
    // With no line recognised either way, or with an unended line, the caller gets a default
    // SurveyInput without fixes.
    if (r->unended || (r->nmea_lines == 0 && r->log_lines == 0)) return;
    // A tie goes to NMEA.
    bool nmea = r->nmea_lines >= r->log_lines;
    *input = std::move(nmea ? r->nmea : r->log);
    input->kind = nmea ? INPUT_NMEA : INPUT_LOG;
    input->fixes.shrink_to_fit();
    // Drops the fixes of the losing reading as well. The line counts are left as they were, so the
    // reader needs EmpiezaLectura before more text.
    r->log = SurveyInput{};
    r->nmea = SurveyInput{};
}

void ReadSurvey(const std::string &text, SurveyInput *input) {
    SurveyReader r;
    EmpiezaLectura(&r);
    // The result can be ignored here: a refusal stays in r.unended, which TerminaLectura checks.
    LeeTrozo(&r, text.data(), text.size());
    TerminaLectura(&r, input);
}

// Interpolates linearly between the two nearest ranks. With 11 values, p = 0.95 gives h = 9.5,
// halfway between the tenth and the eleventh. The values must be in ascending order and not empty,
// as size() - 1 would wrap around.
static double Percentile(const std::vector<double> &sorted, double p) {
    double h = p * (double)(sorted.size() - 1);
    size_t lo = (size_t)floor(h);
    if (lo + 1 >= sorted.size()) return sorted.back();
    return sorted[lo] + (h - (double)lo) * (sorted[lo + 1] - sorted[lo]);
}

// A point on the WGS84 ellipsoid's surface, earth-centred earth-fixed.
// Heights are left out: they would tilt nothing, and the spread up is
// taken from the altitudes themselves.
static void Ecef(double lat, double lon, double v[3]) {
    double phi = lat * PI / 180.0, lambda = lon * PI / 180.0;
    double n = WGS84_A / sqrt(1.0 - WGS84_E2 * sin(phi) * sin(phi));
    v[0] = n * cos(phi) * cos(lambda);
    v[1] = n * cos(phi) * sin(lambda);
    v[2] = n * (1.0 - WGS84_E2) * sin(phi);
}

// The latitude and longitude of the ellipsoid's point under v. The
// iteration on atan2 holds at the poles too, where a cosine would vanish.
static void Geodetic(const double v[3], double *lat, double *lon) {
    double p = hypot(v[0], v[1]);
    // This start is already exact for a point on the surface. The mean of several surface points
    // lies slightly below it, and the iteration takes care of that.
    double phi = atan2(v[2], p * (1.0 - WGS84_E2));
    for (int i = 0; i < 8; i++) {
        double n = WGS84_A / sqrt(1.0 - WGS84_E2 * sin(phi) * sin(phi));
        phi = atan2(v[2] + WGS84_E2 * n * sin(phi), p);
    }
    *lat = phi * 180.0 / PI;
    *lon = atan2(v[1], v[0]) * 180.0 / PI;
    // Keeps longitudes above -180 and up to 180, so the date line has a single spelling.
    if (*lon <= -180.0) *lon = 180.0;
}

// East and north of the tangent plane at (lat, lon) for the ECEF vector d
// from its point.
static void Enu(double lat, double lon, const double d[3], double *east, double *north) {
    double phi = lat * PI / 180.0, lambda = lon * PI / 180.0;
    *east = -sin(lambda) * d[0] + cos(lambda) * d[1];
    *north = -sin(phi) * cos(lambda) * d[0] - sin(phi) * sin(lambda) * d[1] + cos(phi) * d[2];
}

// Measures the fixes listed in which, or all of them when which is empty; a caller with an empty
// selection must therefore skip the call. At least one fix is required, since the first serves as
// the reference point.
void MeasureSpread(const std::vector<SurveyFix> &fixes, const std::vector<size_t> &which,
                   Spread *s) {
    size_t count = which.empty() ? fixes.size() : which.size();
    auto at = [&](size_t k) -> const SurveyFix & { return fixes[which.empty() ? k : which[k]]; };
    *s = Spread{};
    s->count = (long long)count;
    // The mean of the points in space, taken from the first one so the
    // sums keep their millimetres, then put back on the surface: right at
    // a pole and across the date line as anywhere else.
    double ref[3], sum[3] = {0, 0, 0};
    Ecef(at(0).lat, at(0).lon, ref);
    long long alts = 0;
    for (size_t k = 0; k < count; k++) {
        const SurveyFix &f = at(k);
        double v[3];
        Ecef(f.lat, f.lon, v);
        for (int j = 0; j < 3; j++)
            sum[j] += v[j] - ref[j];
        if (f.has_alt) {
            s->alt += f.alt;
            alts++;
        }
    }
    double n = (double)count;
    double mean[3];
    for (int j = 0; j < 3; j++)
        mean[j] = ref[j] + sum[j] / n;
    Geodetic(mean, &s->lat, &s->lon);
    s->has_alt = alts > 0;
    s->alts = alts;
    if (s->has_alt) s->alt /= (double)alts;

    // mean is recomputed from the rounded-up surface position, not kept from the average in space,
    // so the offsets below start at the very point that is reported and that Offsets uses.
    Ecef(s->lat, s->lon, mean);
    std::vector<double> dist, up;
    dist.reserve(count);
    double se = 0.0, sn = 0.0, sen = 0.0, su = 0.0;
    for (size_t k = 0; k < count; k++) {
        const SurveyFix &f = at(k);
        double v[3], e, no;
        Ecef(f.lat, f.lon, v);
        for (int j = 0; j < 3; j++)
            v[j] -= mean[j];
        Enu(s->lat, s->lon, v, &e, &no);
        se += e * e;
        sn += no * no;
        sen += e * no;
        dist.push_back(hypot(e, no));
        if (f.has_alt) {
            // This needs the finished mean altitude, which is why the fixes are walked twice.
            su += (f.alt - s->alt) * (f.alt - s->alt);
            up.push_back(fabs(f.alt - s->alt));
        }
    }
    // Sample deviations: the mean was taken from the same fixes.
    double dof = n > 1 ? n - 1 : 1;
    s->sd_east = sqrt(se / dof);
    s->sd_north = sqrt(sn / dof);
    s->cov_en = sen / dof;
    s->sd_up = alts > 1 ? sqrt(su / (double)(alts - 1)) : 0.0;
    // Twice the root of the summed variances: deviations of 3 m and 4 m give 10 m.
    s->drms2 = 2.0 * sqrt(s->sd_east * s->sd_east + s->sd_north * s->sd_north);
    std::sort(dist.begin(), dist.end());
    s->cep50 = Percentile(dist, 0.50);
    s->cep95 = Percentile(dist, 0.95);
    s->cep99 = Percentile(dist, 0.99);
    s->max = dist.back();
    // Without altitudes up50 and up95 keep their initial values; has_alt tells readers not to use
    // them.
    if (!up.empty()) {
        std::sort(up.begin(), up.end());
        s->up50 = Percentile(up, 0.50);
        s->up95 = Percentile(up, 0.95);
    }
}

// Gives each fix's offset in metres from the mean in s, in the order of fixes, so index i means
// the same fix in all three vectors.
void Offsets(const std::vector<SurveyFix> &fixes, const Spread &s, std::vector<double> *east,
             std::vector<double> *north) {
    double mean[3];
    Ecef(s.lat, s.lon, mean);
    east->clear();
    north->clear();
    east->reserve(fixes.size());
    north->reserve(fixes.size());
    for (const SurveyFix &f : fixes) {
        double v[3], e, n;
        Ecef(f.lat, f.lon, v);
        for (int j = 0; j < 3; j++)
            v[j] -= mean[j];
        Enu(s.lat, s.lon, v, &e, &n);
        east->push_back(e);
        north->push_back(n);
    }
}

const char *QualityName(int q) {
    switch (q) {
    case QUALITY_GPS:
        return "GPS";
    case QUALITY_DGPS:
        return "DGPS";
    case QUALITY_PPS:
        return "PPS";
    case QUALITY_RTK_FIXED:
        return "RTK fixed";
    case QUALITY_RTK_FLOAT:
        return "RTK float";
    }
    // Any value outside the five named ones ends here, QUALITY_UNKNOWN included.
    return "all";
}

// Makes one string printf-style, cut at TEXT_MAX - 1 characters. Text of unbounded length has to
// be appended by other means, as Report does with the input's name.
std::string Format(const char *fmt, ...) {
    char text[TEXT_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// "48 07.0380'N 011 31.0000'E" with the given decimals of minutes.
std::string LogPosition(double lat, double lon, int decimals) {
    std::string out;
    const struct {
        double v;
        int width;
        char pos, neg;
    } parts[2] = {{lat, 2, 'N', 'S'}, {lon, 3, 'E', 'W'}};
    for (const auto &a : parts) {
        double scale = pow(10.0, decimals);
        // Rounded in whole units of the last decimal, so 59.99995' carries
        // into the degrees instead of printing as 60'.
        double units = floor(fabs(a.v) * 60.0 * scale + 0.5);
        double per_deg = 60.0 * scale;
        // For 48.1173 with 4 decimals units is 28870380 and per_deg 600000, so deg is 48 and the
        // remaining 70380 units are 7.0380 minutes.
        double deg = floor(units / per_deg);
        double min = (units - deg * per_deg) / scale;
        // A tiny negative value that rounds to zero prints as N or E, not as a southern or western
        // zero.
        char h = a.v < 0 && units > 0 ? a.neg : a.pos;
        if (!out.empty()) out += ' ';
        out += Format("%0*d %0*.*f'%c", a.width, (int)deg, decimals + 3, decimals, min, h);
    }
    return out;
}

std::string FixTime(const SurveyFix &f) {
    if (!f.timed) return "";
    double t = fmod(f.t, DAY_SECONDS);
    // Whole days are shown only when the fix has no date: t = 86405 without one prints "00:00:05
    // (day 1 after the first)". A dated fix already carries its own day in f.day.
    long day_add = (long)floor(f.t / DAY_SECONDS);
    int whole = (int)floor(t);
    double frac = t - whole;
    std::string s;
    if (f.day >= 0) {
        long y;
        int m, d;
        CivilFromDays(f.day, &y, &m, &d);
        s = Format("%04ld-%02d-%02d ", y, m, d);
    }
    // A fraction that three decimals would show as .000 is left out, so whole seconds print
    // without a tail.
    if (frac > 0.0005)
        s += Format("%02d:%02d:%06.3f", whole / 3600, whole / 60 % 60, whole % 60 + frac);
    else
        s += Format("%02d:%02d:%02d", whole / 3600, whole / 60 % 60, whole % 60);
    if (f.day < 0 && day_add > 0) s += Format(" (day %ld after the first)", day_add);
    return s;
}

// A figure of the table, "-" where the fixes cannot give it: no deviation
// from a single fix, no altitude in a log.
static std::string Cell(bool known, double v) {
    // Both forms are ten characters wide, which keeps the columns lined up under the heading in
    // Report.
    return known ? Format(" %9.3f", v) : std::string("         -");
}

// The cells follow the order of the heading in Report, and the two must change together. sd_up
// needs two altitudes, while up50 and up95 appear from one on.
static std::string Row(const char *name, const Spread &s) {
    bool spread = s.count > 1, up = s.alts > 1;
    return Format("%-10s %7lld", name, s.count) + Cell(spread, s.sd_east) +
           Cell(spread, s.sd_north) + Cell(up, s.sd_up) + Cell(true, s.cep50) +
           Cell(true, s.cep95) + Cell(true, s.cep99) + Cell(spread, s.drms2) + Cell(true, s.max) +
           Cell(s.has_alt, s.up50) + Cell(s.has_alt, s.up95) + "\n";
}

Resolution InputResolution(const SurveyInput &in, double lat) {
    Resolution r;
    r.minute_decimals = MINUTES_DECIMALS_MAX;
    r.alt_decimals = -1;
    for (const SurveyFix &f : in.fixes) {
        r.minute_decimals = std::min(r.minute_decimals, (int)f.decimals);
        if (f.has_alt)
            r.alt_decimals =
                r.alt_decimals < 0 ? f.alt_decimals : std::min(r.alt_decimals, f.alt_decimals);
    }
    double mn, me;
    MetresPerDegree(lat, &mn, &me);
    double step = pow(10.0, -r.minute_decimals) / 60.0;
    r.north = step * mn;
    r.east = step * me;
    return r;
}

// Finds the smallest and largest t, whatever the order of the fixes. The pointers lead into
// in.fixes and hold only while that vector is unchanged; both are NULL when no fix has a time.
void TimeSpan(const SurveyInput &in, const SurveyFix **first, const SurveyFix **last) {
    *first = *last = NULL;
    for (const SurveyFix &f : in.fixes) {
        if (!f.timed) continue;
        if (*first == NULL || f.t < (*first)->t) *first = &f;
        if (*last == NULL || f.t > (*last)->t) *last = &f;
    }
}

std::vector<NamedSpread> Spreads(const SurveyInput &in) {
    std::vector<NamedSpread> out(1);
    out[0].name = "all";
    MeasureSpread(in.fixes, {}, &out[0].spread);
    // Fixes from a log carry QUALITY_UNKNOWN, so there is nothing to split by.
    if (in.kind != INPUT_NMEA) return out;
    for (int q : QUALITY_ORDER) {
        std::vector<size_t> which;
        for (size_t i = 0; i < in.fixes.size(); i++)
            if (in.fixes[i].quality == q) which.push_back(i);
        // This skip is essential: MeasureSpread would read an empty list as all fixes.
        if (which.empty()) continue;
        NamedSpread n;
        n.name = QualityName(q);
        MeasureSpread(in.fixes, which, &n.spread);
        out.push_back(n);
    }
    return out;
}

const char ROUNDING_NOTE[] = "The spread is below the resolution of the input: these figures "
                             "show its rounding, not how far the receiver wanders.";

// With three decimals near the equator the larger step is about 1.86 m, so a CEP95 of 1.2 m counts
// as rounding.
bool ShowsRounding(const Spread &all, const Resolution &res) {
    return all.cep95 < std::max(res.north, res.east);
}

std::string Report(const SurveyInput &in, const char *name) {
    std::vector<NamedSpread> spreads = Spreads(in);
    // Spreads puts the row for all fixes first, whatever the input; the summary lines below rely
    // on that.
    const Spread &all = spreads[0].spread;
    bool nmea = in.kind == INPUT_NMEA;
    const char *unit = nmea ? "GGA sentence" : "record";
    // A log leaves repeated and unmeasured at zero, so one sum serves both kinds of input.
    long long skipped = in.nofix + in.malformed + in.placeholder + in.repeated + in.unmeasured;
    std::string r;
    // The name may be longer than any line Format makes.
    r += std::string("input       ") + name + (nmea ? ", NMEA\n" : ", fix log\n");
    // The two hex escapes are the degree sign in UTF-8. A hex escape swallows any hex digits after
    // it, so the character that follows must not be one.
    std::string skips = Format("%lld without a fix, %lld malformed, %lld at 0\xc2\xb0 0'", in.nofix,
                               in.malformed, in.placeholder);
    if (nmea) skips += Format(", %lld repeated, %lld not measured", in.repeated, in.unmeasured);
    r += Format("fixes       %lld used, %lld %s%s skipped (", all.count, skipped, unit,
                skipped == 1 ? "" : "s") +
         skips + ")\n";
    const SurveyFix *first = NULL, *last = NULL;
    TimeSpan(in, &first, &last);
    if (first != NULL) {
        r += "first       " + FixTime(*first) + "\n";
        r += "last        " + FixTime(*last) + Format(", %.0f s later\n", last->t - first->t);
    }
    Resolution res = InputResolution(in, all.lat);
    r += Format("mean        %.8f\xc2\xb0%c %.8f\xc2\xb0%c\n", fabs(all.lat),
                all.lat < 0 ? 'S' : 'N', fabs(all.lon), all.lon < 0 ? 'W' : 'E');
    // Averaging can resolve more than a single coarse fix, so the mean gets at least four decimals
    // of a minute; the altitude above the table gets one more than its input for the same reason.
    r += "            " + LogPosition(all.lat, all.lon, std::max(res.minute_decimals, 4)) + "\n";
    if (all.has_alt)
        r += Format("altitude    %.*f m (mean)\n", std::max(res.alt_decimals, 0) + 1, all.alt);
    r += Format("resolution  %.*f' = %.3g m north, %.3g m east", res.minute_decimals,
                pow(10.0, -res.minute_decimals), res.north, res.east);
    if (res.alt_decimals >= 0)
        r += Format(", %.*f m up", res.alt_decimals, pow(10.0, -res.alt_decimals));
    r += "\n\nspread in metres\n";
    r += "quality      fixes   sd east  sd north     sd up     CEP50     CEP95     CEP99     2DRMS "
         "      max      up50      up95\n";
    for (const NamedSpread &n : spreads)
        r += Row(n.name, n.spread);
    if (ShowsRounding(all, res)) r += std::string("\n") + ROUNDING_NOTE + "\n";
    return r;
}
