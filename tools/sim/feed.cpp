// The synthesised receiver and the noise mixed into its feed.
#include "sim.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// A slow loop in the hills above the lake, near 47°17'N 8°33'E.
constexpr double TRACK_CENTRE_LAT = 47.0 + 17.0 / 60.0;
constexpr double TRACK_CENTRE_LON = 8.0 + 33.0 / 60.0;
constexpr double TRACK_RADIUS_M = 120.0;
constexpr double TRACK_SPEED_MPS = 4.0;
constexpr double EARTH_RADIUS_M = 6371000.0;
constexpr double KNOTS_PER_MPS = 1.943844;
constexpr double PI = 3.14159265358979323846;
constexpr double ALTITUDE_M = 412.0;
constexpr double GEOID_M = 47.4;
constexpr int SATS_USED_MIN = 6;
constexpr int SATS_USED_MAX = 11;
constexpr int SATS_USED_START = 8;
constexpr int PRN_MAX = 32;
constexpr int RECOVERY_EPOCHS = 3;    // weak geometry just after an outage
constexpr uint64_t DGPS_STRETCH = 40; // seconds; one stretch in three has DGPS
constexpr int DGPS_SETTLE_EPOCHS = 5;
// Roughly how fast elevation and azimuth change: a pass takes hours.
constexpr double ELEV_RATE = 0.00015; // radians of phase per second
constexpr double AZIM_RATE = 0.004;   // degrees per second
constexpr int MINUTE_UNITS = 10000;   // four decimals of a minute
constexpr size_t TIME_FIELD_MAX = 32; // roomy enough that no int can overflow a field
constexpr size_t ANGLE_FIELD_MAX = 32;
constexpr size_t DATE_FIELD_MAX = 32;
constexpr size_t AGE_FIELD_MAX = 32;

size_t nmea_seal(char *buf, size_t cap, size_t len) {
    static const char hex[] = "0123456789ABCDEF";
    if (len < 1 || len + 6 > cap) return 0; // "*HH\r\n" and a terminator
    unsigned char sum = SumaXor(buf + 1, len - 1);
    buf[len++] = '*';
    buf[len++] = hex[sum >> 4];
    buf[len++] = hex[sum & 0x0F];
    buf[len++] = '\r';
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

// splitmix64: tiny, good enough, and the same on every machine.
uint64_t rand_next(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint32_t rand_below(uint64_t *state, uint32_t n) {
    if (n == 0) return 0;
    return static_cast<uint32_t>(rand_next(state) % n);
}

bool receiver_outage(uint64_t seed, uint64_t epoch) {
    uint64_t cycle = epoch / OUTAGE_PERIOD;
    uint64_t start =
        OUTAGE_EARLIEST +
        (seed % OUTAGE_SPREAD + (cycle % OUTAGE_SPREAD) * OUTAGE_CYCLE_STEP) % OUTAGE_SPREAD;
    uint64_t at = epoch % OUTAGE_PERIOD;
    return at >= start && at < start + OUTAGE_LENGTH;
}

void receiver_init(Receiver *rx, uint64_t seed, time_t t0, const char *talker) {
    rx->seed = seed;
    rx->rng = seed;
    rx->t0 = t0;
    memcpy(rx->talker, talker, TALKER_LEN);
    rx->talker[TALKER_LEN] = '\0';
    rx->epoch = 0;
    rx->used = SATS_USED_START;
    rx->since_outage = RECOVERY_EPOCHS + DGPS_SETTLE_EPOCHS;
    bool taken[PRN_MAX + 1] = {};
    for (int i = 0; i < SATS_IN_VIEW; ++i) {
        int prn;
        do {
            prn = 1 + static_cast<int>(rand_below(&rx->rng, PRN_MAX));
        } while (taken[prn]);
        taken[prn] = true;
        rx->sats[i].prn = prn;
        rx->sats[i].elev_phase = rand_below(&rx->rng, 3142) / 1000.0;
        rx->sats[i].azim_base = rand_below(&rx->rng, 360);
    }
    // Listed by PRN, as receivers tend to.
    for (int i = 1; i < SATS_IN_VIEW; ++i)
        for (int j = i; j > 0 && rx->sats[j].prn < rx->sats[j - 1].prn; --j) {
            Satellite t = rx->sats[j];
            rx->sats[j] = rx->sats[j - 1];
            rx->sats[j - 1] = t;
        }
}

// ddmm.mmmm / dddmm.mmmm, rounded in whole units of the last digit so a
// value just under a full minute never prints as "60.0000".
static void format_angle(char *out, size_t cap, double deg, int deg_digits) {
    long long units = llround(fabs(deg) * 60.0 * MINUTE_UNITS);
    long long per_degree = 60LL * MINUTE_UNITS;
    long long d = units / per_degree;
    long long rem = units % per_degree;
    snprintf(out, cap, "%0*lld%02lld.%04lld", deg_digits, d, rem / MINUTE_UNITS,
             rem % MINUTE_UNITS);
}

static void epoch_add(Epoch *ep, const char *body, int n) {
    if (ep->count >= EPOCH_SENTENCES) return;
    char *dst = ep->text[ep->count];
    size_t len = 0;
    if (n > 0 && static_cast<size_t>(n) < SENTENCE_MAX) {
        memcpy(dst, body, static_cast<size_t>(n));
        len = nmea_seal(dst, SENTENCE_MAX, static_cast<size_t>(n));
    }
    ep->len[ep->count] = len;
    ep->count++;
}

// A sentence body grown field by field; `n` runs past the end once it no
// longer fits, and epoch_add then sends nothing for it.
struct Body {
    char text[SENTENCE_MAX];
    int n;
};

__attribute__((format(printf, 2, 3))) static void body_add(Body *b, const char *fmt, ...) {
    if (b->n < 0 || static_cast<size_t>(b->n) >= sizeof b->text) return;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(b->text + b->n, sizeof b->text - static_cast<size_t>(b->n), fmt, ap);
    va_end(ap);
    b->n = w < 0 ? -1 : b->n + w;
}

// What the sentences of one epoch have in common, worked out before any of
// them is built.
struct EpochFix {
    uint64_t k;  // epoch number
    bool outage; // no fix this epoch
    bool dgps;
    int used; // satellites in use (0 in an outage)
    double hdop;
    double knots;
    double course; // degrees true
    double alt;    // metres above the geoid
    char when[TIME_FIELD_MAX];
    char date[DATE_FIELD_MAX];
    char lat[ANGLE_FIELD_MAX];
    char lon[ANGLE_FIELD_MAX];
    int elev[SATS_IN_VIEW]; // degrees, per entry of Receiver::sats
    int azim[SATS_IN_VIEW];
    bool in_use[SATS_IN_VIEW];
    int order[SATS_IN_VIEW]; // indices into Receiver::sats, highest first
};

// Satellites in use drift up and down; just after an outage the geometry is
// weak for a few epochs.
static void receiver_track_used(Receiver *rx, bool outage) {
    if (outage) {
        rx->since_outage = 0;
        return;
    }
    if (rx->since_outage < RECOVERY_EPOCHS) {
        rx->used = 4 + rx->since_outage;
    } else if (rand_below(&rx->rng, 6) == 0) {
        rx->used += rand_below(&rx->rng, 2) == 0 ? -1 : 1;
    }
    if (rx->used < SATS_USED_MIN && rx->since_outage >= RECOVERY_EPOCHS) rx->used = SATS_USED_MIN;
    if (rx->used > SATS_USED_MAX) rx->used = SATS_USED_MAX;
    if (rx->since_outage < RECOVERY_EPOCHS + DGPS_SETTLE_EPOCHS) rx->since_outage++;
}

static void epoch_clock(const Receiver *rx, EpochFix *f) {
    time_t t = rx->t0 + static_cast<time_t>(f->k);
    tm utc;
    gmtime_r(&t, &utc);
    snprintf(f->when, sizeof f->when, "%02d%02d%02d.000", utc.tm_hour, utc.tm_min, utc.tm_sec);
    snprintf(f->date, sizeof f->date, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1,
             utc.tm_year % 100);
}

// Position on the loop; counter-clockwise, starting where the seed says.
static void epoch_place(Receiver *rx, EpochFix *f) {
    double a = (rx->seed % 360) * PI / 180.0 +
               static_cast<double>(f->k) * TRACK_SPEED_MPS / TRACK_RADIUS_M;
    double north = TRACK_RADIUS_M * sin(a);
    double east = TRACK_RADIUS_M * cos(a);
    double lat = TRACK_CENTRE_LAT + north / EARTH_RADIUS_M * 180.0 / PI;
    double lon = TRACK_CENTRE_LON +
                 east / (EARTH_RADIUS_M * cos(TRACK_CENTRE_LAT * PI / 180.0)) * 180.0 / PI;
    f->course = atan2(-sin(a), cos(a)) * 180.0 / PI;
    if (f->course < 0) f->course += 360.0;
    f->knots =
        TRACK_SPEED_MPS * KNOTS_PER_MPS + (static_cast<int>(rand_below(&rx->rng, 11)) - 5) * 0.01;
    f->alt = ALTITUDE_M + 3.0 * sin(a) + (static_cast<int>(rand_below(&rx->rng, 7)) - 3) * 0.1;
    format_angle(f->lat, sizeof f->lat, lat, 2);
    format_angle(f->lon, sizeof f->lon, lon, 3);
}

// Geometry: the highest satellites are the ones in use.
static void epoch_sky(const Receiver *rx, EpochFix *f) {
    for (int i = 0; i < SATS_IN_VIEW; ++i) {
        const Satellite *s = &rx->sats[i];
        f->elev[i] =
            5 + static_cast<int>(lround(80.0 * fabs(sin(s->elev_phase + f->k * ELEV_RATE))));
        f->azim[i] = static_cast<int>(fmod(s->azim_base + f->k * AZIM_RATE, 360.0));
        f->order[i] = i;
    }
    for (int i = 1; i < SATS_IN_VIEW; ++i)
        for (int j = i; j > 0 && f->elev[f->order[j]] > f->elev[f->order[j - 1]]; --j) {
            int t = f->order[j];
            f->order[j] = f->order[j - 1];
            f->order[j - 1] = t;
        }
    f->used = f->outage ? 0 : rx->used;
    for (int i = 0; i < SATS_IN_VIEW; ++i)
        f->in_use[i] = false;
    for (int i = 0; i < f->used; ++i)
        f->in_use[f->order[i]] = true;
}

// $GPGGA,hhmmss.sss,ddmm.mmmm,N,dddmm.mmmm,E,q,ss,h.h,a.a,M,g.g,M,age,stn
static int gga_body(const Receiver *rx, const EpochFix *f, Body *b) {
    if (f->outage) {
        body_add(b, "$%sGGA,%s,,,,,0,00,99.99,,,,,,", rx->talker, f->when);
        return b->n;
    }
    char age[AGE_FIELD_MAX] = "";
    if (f->dgps) snprintf(age, sizeof age, "%.1f", 1.0 + static_cast<double>(f->k % 10));
    body_add(b, "$%sGGA,%s,%s,N,%s,E,%d,%02d,%.1f,%.1f,M,%.1f,M,%s,%s", rx->talker, f->when, f->lat,
             f->lon, f->dgps ? 2 : 1, f->used, f->hdop, f->alt, GEOID_M, age,
             f->dgps ? "0136" : "0000");
    return b->n;
}

// $GPRMC,hhmmss.sss,A,ddmm.mmmm,N,dddmm.mmmm,E,knots,course,ddmmyy,,,mode
static int rmc_body(const Receiver *rx, const EpochFix *f, Body *b) {
    if (f->outage)
        body_add(b, "$%sRMC,%s,V,,,,,,,%s,,,N", rx->talker, f->when, f->date);
    else
        body_add(b, "$%sRMC,%s,A,%s,N,%s,E,%.2f,%.1f,%s,,,%c", rx->talker, f->when, f->lat, f->lon,
                 f->knots, f->course, f->date, f->dgps ? 'D' : 'A');
    return b->n;
}

// $GPGSA,A,mode,twelve PRN slots (in use first, highest first),pdop,hdop,vdop
static int gsa_body(const Receiver *rx, const EpochFix *f, Body *b) {
    body_add(b, "$%sGSA,A,%d,", rx->talker, f->outage ? 1 : 3);
    for (int slot = 0; slot < SATS_IN_VIEW; ++slot) {
        if (slot < f->used)
            body_add(b, "%02d,", rx->sats[f->order[slot]].prn);
        else
            body_add(b, ",");
    }
    if (f->outage)
        body_add(b, "99.99,99.99,99.99");
    else
        body_add(b, "%.1f,%.1f,%.1f", f->hdop * 1.8, f->hdop, f->hdop * 1.5);
    return b->n;
}

// $GPGSV,messages,this one,in view,then prn,elev,azim,snr for four satellites
static int gsv_body(Receiver *rx, const EpochFix *f, int g, Body *b) {
    constexpr int per_gsv = SATS_IN_VIEW / GSV_PER_EPOCH;
    body_add(b, "$%sGSV,%d,%d,%02d", rx->talker, GSV_PER_EPOCH, g + 1, SATS_IN_VIEW);
    for (int j = 0; j < per_gsv; ++j) {
        int i = g * per_gsv + j;
        // Without a fix only the high ones are heard, and faintly.
        int snr = -1;
        if (f->outage) {
            if (f->elev[i] >= 40) snr = 10 + static_cast<int>(rand_below(&rx->rng, 8));
        } else {
            snr = 20 + f->elev[i] * 3 / 10 + static_cast<int>(rand_below(&rx->rng, 4));
            if (!f->in_use[i]) snr -= 8;
            if (snr > 49) snr = 49;
        }
        if (snr >= 0)
            body_add(b, ",%02d,%02d,%03d,%02d", rx->sats[i].prn, f->elev[i], f->azim[i], snr);
        else
            body_add(b, ",%02d,%02d,%03d,", rx->sats[i].prn, f->elev[i], f->azim[i]);
    }
    return b->n;
}

void receiver_skip_to(Receiver *rx, uint64_t epoch) {
    if (epoch > rx->epoch) rx->epoch = epoch;
}

void receiver_epoch(Receiver *rx, Epoch *ep) {
    EpochFix f;
    f.k = rx->epoch++;
    f.outage = receiver_outage(rx->seed, f.k);
    ep->count = 0;
    ep->gga = 0;
    memcpy(ep->talker, rx->talker, sizeof ep->talker);

    // The random draws keep this order, so a seed gives the same feed.
    receiver_track_used(rx, f.outage);
    epoch_clock(rx, &f);
    epoch_place(rx, &f);
    epoch_sky(rx, &f);
    f.hdop = 0.5 + 5.0 / (f.used > 0 ? f.used : 1) + 0.1 * rand_below(&rx->rng, 3);
    f.dgps = !f.outage && rx->since_outage >= RECOVERY_EPOCHS + DGPS_SETTLE_EPOCHS &&
             (f.k / DGPS_STRETCH + rx->seed) % 3 == 2;

    Body b = {};
    epoch_add(ep, b.text, gga_body(rx, &f, &b));
    b = {};
    epoch_add(ep, b.text, rmc_body(rx, &f, &b));
    b = {};
    epoch_add(ep, b.text, gsa_body(rx, &f, &b));
    for (int g = 0; g < GSV_PER_EPOCH; ++g) {
        b = {};
        epoch_add(ep, b.text, gsv_body(rx, &f, g, &b));
    }
}

// --- noise ------------------------------------------------------------------

enum NoiseKind {
    NOISE_GARBAGE,
    NOISE_ZEROS,
    NOISE_LONG_LINE,
    NOISE_CUT,
    NOISE_TALKER,
    NOISE_BAD_SUM,
    NOISE_KINDS
};

constexpr size_t NOISE_GARBAGE_MIN = 8;
constexpr uint32_t NOISE_GARBAGE_SPREAD = 57;
constexpr uint32_t NOISE_ZEROS_MAX = 8;
constexpr size_t NOISE_LONG_MIN = 150;
constexpr uint32_t NOISE_LONG_SPREAD = 151;
constexpr size_t BAD_SUM_DIGIT = 12;    // "$GPRMC,hhmmSs": a digit of the time
constexpr size_t SENTENCE_HEAD_LEN = 7; // "$GPGSV," is kept of any cut sentence
static const char *const OTHER_TALKERS[] = {"GN", "GL", "IN"};
constexpr uint32_t OTHER_TALKER_COUNT = sizeof OTHER_TALKERS / sizeof OTHER_TALKERS[0];

// Room kept for the closing CR LF.
static void noise_put(NoiseItem *it, const char *data, size_t len) {
    size_t room = NOISE_ITEM_MAX - 2 - it->len;
    if (len > room) len = room;
    memcpy(it->text + it->len, data, len);
    it->len += len;
}

static void noise_byte(NoiseItem *it, char c) {
    noise_put(it, &c, 1);
}

static void noise_end_line(NoiseItem *it) {
    if (it->len > 0 && it->text[it->len - 1] == '\n') return;
    it->text[it->len++] = '\r';
    it->text[it->len++] = '\n';
}

static size_t sentence_body_len(const char *s, size_t len) {
    const char *star = static_cast<const char *>(memchr(s, '*', len));
    return star ? static_cast<size_t>(star - s) : len;
}

static void noise_other_talker(uint64_t *rng, const Epoch *ep, NoiseItem *it) {
    char buf[SENTENCE_MAX];
    const char *gga = ep->text[ep->gga];
    size_t body = sentence_body_len(gga, ep->len[ep->gga]);
    memcpy(buf, gga, body);
    const char *talker = OTHER_TALKERS[rand_below(rng, OTHER_TALKER_COUNT)];
    // Never the feed's own talker: that would be a second fix for the epoch.
    if (memcmp(talker, ep->talker, TALKER_LEN) == 0) talker = "GP";
    memcpy(buf + 1, talker, TALKER_LEN);
    size_t len = nmea_seal(buf, sizeof buf, body);
    noise_put(it, buf, len);
}

static char noise_printable(uint64_t *rng) {
    char c = static_cast<char>(' ' + rand_below(rng, '~' - ' ' + 1));
    return (c == '$' || c == '*') ? '_' : c;
}

// Bytes of every value but line ends and sentence starts, which would make
// a junk line look clean.
static void noise_garbage(uint64_t *rng, NoiseItem *it) {
    size_t n = NOISE_GARBAGE_MIN + rand_below(rng, NOISE_GARBAGE_SPREAD);
    for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(1 + rand_below(rng, 255));
        if (c == '$' || c == '*' || c == '\r' || c == '\n') c = '~';
        noise_byte(it, c);
    }
}

static void noise_zeros(uint64_t *rng, NoiseItem *it) {
    uint32_t n = 1 + rand_below(rng, NOISE_ZEROS_MAX);
    for (uint32_t i = 0; i < n; ++i)
        noise_byte(it, '\0');
    if (rand_below(rng, 2) == 0)
        for (uint32_t i = 0; i < n; ++i)
            noise_byte(it, noise_printable(rng));
}

static void noise_long_line(uint64_t *rng, const Epoch *ep, NoiseItem *it) {
    size_t n = NOISE_LONG_MIN + rand_below(rng, NOISE_LONG_SPREAD);
    if (rand_below(rng, 2) != 0) {
        for (size_t i = 0; i < n; ++i)
            noise_byte(it, noise_printable(rng));
        return;
    }
    // Well formed but far past the 82 characters NMEA allows.
    char buf[NOISE_ITEM_MAX];
    const char head[] = "$GPTXT,01,01,02,";
    size_t len = sizeof head - 1;
    memcpy(buf, head, len);
    memcpy(buf + 1, ep->talker, TALKER_LEN); // the feed's own talker
    while (len < n)
        buf[len++] = static_cast<char>('A' + rand_below(rng, 26));
    len = nmea_seal(buf, sizeof buf, len);
    noise_put(it, buf, len);
}

// Never a cut GGA: the monitor takes any line that starts like one at its
// word, so a cut one would be logged as a fix.
static void noise_cut(uint64_t *rng, const Epoch *ep, NoiseItem *it) {
    int src = static_cast<int>(rand_below(rng, static_cast<uint32_t>(ep->count - 1)));
    if (src >= ep->gga) src++;
    size_t body = sentence_body_len(ep->text[src], ep->len[src]);
    size_t keep =
        body > SENTENCE_HEAD_LEN + 1
            ? SENTENCE_HEAD_LEN + rand_below(rng, static_cast<uint32_t>(body - SENTENCE_HEAD_LEN))
            : body;
    noise_put(it, ep->text[src], keep);
    // Then a new sentence straight away, as after a receiver reset, or just
    // the line end.
    switch (rand_below(rng, 3)) {
    case 0:
        break;
    case 1: {
        int other = 1 + static_cast<int>(rand_below(rng, static_cast<uint32_t>(ep->count - 1)));
        noise_put(it, ep->text[other], ep->len[other]);
        break;
    }
    default:
        noise_other_talker(rng, ep, it);
        break;
    }
}

// One of the epoch's other sentences with a digit changed and the old
// checksum (not the GGA, for the reason above).
static void noise_bad_sum(const Epoch *ep, NoiseItem *it) {
    char buf[SENTENCE_MAX];
    int src = ep->gga == 0 ? 1 : 0;
    size_t len = ep->len[src];
    memcpy(buf, ep->text[src], len);
    if (len > BAD_SUM_DIGIT) {
        char d = buf[BAD_SUM_DIGIT];
        buf[BAD_SUM_DIGIT] = (d >= '0' && d < '9') ? static_cast<char>(d + 1) : '0';
    }
    noise_put(it, buf, len);
}

void noise_item(uint64_t *rng, const Epoch *ep, NoiseItem *it) {
    it->len = 0;
    switch (rand_below(rng, NOISE_KINDS)) {
    case NOISE_GARBAGE:
        noise_garbage(rng, it);
        break;
    case NOISE_ZEROS:
        noise_zeros(rng, it);
        break;
    case NOISE_LONG_LINE:
        noise_long_line(rng, ep, it);
        break;
    case NOISE_CUT:
        noise_cut(rng, ep, it);
        break;
    case NOISE_TALKER:
        noise_other_talker(rng, ep, it);
        break;
    default:
        noise_bad_sum(ep, it);
        break;
    }
    noise_end_line(it);
}
