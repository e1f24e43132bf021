// The epoch-end reader: what each real receiver's capture teaches it, and
// lines made up to show how it learns, forgets and relearns.
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "epoca.h"
#include "kit.h"

namespace {

// The lines of a capture as the line assembler hands them on: split at LF,
// CRs ahead of it cut, and a line restarted at its last '$' or '!'.
std::vector<std::string> LinesOf(const std::string &data) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < data.size()) {
        size_t j = data.find('\n', i);
        if (j == std::string::npos) break; // a last line never ended
        std::string l = data.substr(i, j - i);
        while (!l.empty() && l.back() == '\r')
            l.pop_back();
        size_t s = l.find_last_of("$!");
        if (s != std::string::npos) l = l.substr(s);
        if (l.find('\0') == std::string::npos) out.push_back(l);
        i = j + 1;
    }
    return out;
}

struct Learnt {
    int firstClose = -1;           // line (from 1) of the first close
    std::set<std::string> closers; // names of the lines that closed, talker dropped
    int epochs = 0;                // epochs begun after the first close, by the time each carries
    int irregular = 0;             // of those, closed other than once, at their last sentence
    int lastIrregular = 0; // line (from 1) that began the epoch after the last irregular one
};

std::string TypeOf(const std::string &l) {
    size_t c = l.find_first_of(",*");
    std::string name = l.substr(1, c == std::string::npos ? std::string::npos : c - 1);
    return name[0] == 'P' || name.size() != 5 ? name : name.substr(2);
}

// The epochs are told apart here by the times alone (HoraSentencia): each
// from a sentence whose time differs from the last time seen to the
// sentence before the next such one.
Learnt Feed(const std::vector<std::string> &lines) {
    Learnt r;
    Epoca e;
    ReiniciaEpoca(&e);
    int32_t time = EPOCA_SIN_HORA;
    int closes = 0;
    bool closedLast = false; // the epoch's last sentence closed it
    bool counting = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        int32_t t = HoraSentencia(l.c_str());
        bool sentence = l.size() > 1 && l[0] == '$';
        if (t != EPOCA_SIN_HORA && time != EPOCA_SIN_HORA && t != time) {
            if (counting && (closes != 1 || !closedLast)) {
                r.irregular++;
                r.lastIrregular = (int)i + 1;
            }
            if (r.firstClose >= 0) {
                counting = true;
                r.epochs++;
            }
            closes = 0;
        }
        if (t != EPOCA_SIN_HORA) time = t;
        bool c = LeeEpoca(&e, l.c_str());
        if (c) {
            closes++;
            r.closers.insert(TypeOf(l));
            if (r.firstClose < 0) r.firstClose = (int)i + 1;
        }
        if (sentence) closedLast = c;
    }
    // The capture's last epoch may be cut off: it is not counted.
    if (counting) r.epochs--;
    return r;
}

} // namespace

// What each receiver's capture teaches: the types that end its epochs, the
// line that first closes one (the end of its second timed epoch), and that
// from there each epoch is closed once, by its last sentence. The breaks of a
// capture cost an epoch or two while the reader learns again: bt451 splices
// two recordings (an epoch cut short, then one closed early once), and the
// cold boot's corrupt first 90 lines teach it nothing that lasts.
TEST(Captures, EachLearnsItsEpochEndAndClosesEveryEpochOnce) {
    struct Case {
        const char *capture;
        const char *closers; // sorted, each followed by a space
        int firstClose;
        int irregular;
        int lastIrregular; // line after which every epoch is regular
    };
    const Case cases[] = {
        {"bt451.log", "GSV ZDA ", 44, 2, 107},
        {"garmin48.log", "PGRME RTE ", 21, 0, 0}, // a split cycle: its GLL is a second later
        {"gp-320fw-2019-04-07-coldboot.log", "GLL GSA GSV RMC VTG ZDA ", 15, 17, 91},
        {"hp58534a.log", "PFEC ", 13, 0, 0},
        {"humminbird-M37.log", "DPT ", 7, 0, 0},
        {"sirfstarv-nmea.log", "RMC ", 10, 0, 0},
        {"skytraq-dgps.log", "PSTI ", 18, 0, 0},
        {"ublox-8.log", "ZDA ", 28, 0, 0},
    };
    std::vector<std::string> names = kt::Captures();
    if (names.empty()) GTEST_SKIP() << "no captures in " KESTREL_NMEA_DIR "; nothing to learn from";
    for (const Case &c : cases) {
        if (std::find(names.begin(), names.end(), c.capture) == names.end()) {
            ADD_FAILURE() << "capture " << c.capture << " is missing from " KESTREL_NMEA_DIR;
            continue;
        }
        Learnt r = Feed(LinesOf(kt::ReadFile(std::string(KESTREL_NMEA_DIR) + "/" + c.capture)));
        std::string closers;
        for (const std::string &t : r.closers)
            closers += t + " ";
        EXPECT_EQ(closers, c.closers) << "capture " << c.capture;
        EXPECT_EQ(r.firstClose, c.firstClose) << "capture " << c.capture;
        EXPECT_EQ(r.irregular, c.irregular) << "capture " << c.capture;
        EXPECT_EQ(r.lastIrregular, c.lastIrregular) << "capture " << c.capture;
    }
    EXPECT_EQ(names.size(), sizeof cases / sizeof cases[0]) << "a capture without a row here";
}

// Made-up streams, a line at a time: '1' where the line closes its epoch.
TEST(EpochEnd, LearnsForgetsAndLearnsAgain) {
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        const char *closes;
    };
    auto S = [](const char *body) { return kt::WithSum(body); };
    const std::string gga1 = S("$GPGGA,120001.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,");
    const std::string gga2 = S("$GPGGA,120002.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,");
    const std::string gga3 = S("$GPGGA,120003.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,");
    const std::string gga4 = S("$GPGGA,120004.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,");
    const std::string gsa = S("$GPGSA,A,3,01,02,03,,,,,,,,,,1.5,0.9,1.2");
    const std::string vtg = S("$GPVTG,0.0,T,,M,0.0,N,0.0,K,A");
    auto gll = [&](const char *talker, const char *t) {
        return S((std::string("$") + talker + "GLL,4807.038,N,01131.000,E," + t + ",A,A").c_str());
    };
    const Case cases[] = {
        {"learnt at the first change of time, then every epoch",
         {gga1, gsa, gll("GP", "120001.00"), gga2, gsa, gll("GP", "120002.00"), gga3, gsa,
          gll("GP", "120003.00")},
         "000001001"},
        {"a new talker ends the epoch all the same",
         {gga1, gll("GP", "120001.00"), gga2, gll("GN", "120002.00"), gga3, gll("GN", "120003.00")},
         "000101"},
        {"one sentence an epoch: each closes its own", {gga1, gga2, gga3, gga4}, "0111"},
        {"the receiver starts sending VTG last: GLL closes once more, then VTG",
         {gga1, gll("GP", "120001.00"), gga2, gll("GP", "120002.00"), vtg, gga3,
          gll("GP", "120003.00"), vtg, gga4},
         "000100010"},
        {"equal times in other forms are one epoch",
         {S("$GPRMC,120001,A,4807.038,N,01131.000,E,0.0,0.0,010125,,,A"), gga1,
          gll("GP", "120001.000"), S("$GPRMC,120002,A,4807.038,N,01131.000,E,0.0,0.0,010125,,,A"),
          gga2, gll("GP", "120002.000")},
         "000001"},
        {"a bad checksum, noise and an empty time change nothing",
         {gga1, gll("GP", "120001.00"), gga2, "$GPGLL,4807.038,N,01131.000,E,120002.00,A,A*00",
          "\x01\x02zz", S("$GPRMC,,V,,,,,,,,,,N"), gll("GP", "120002.00"), gga3},
         "00000010"},
        {"a receiver that sends no time never closes",
         {S("$GPRMC,,V,,,,,,,,,,N"), vtg, S("$GPGGA,,,,,,0,00,99.99,,,,,,"), gsa,
          S("$GPRMC,,V,,,,,,,,,,N"), vtg},
         "000000"},
    };
    for (const Case &c : cases) {
        Epoca e;
        ReiniciaEpoca(&e);
        std::string got;
        for (const std::string &l : c.lines)
            got += LeeEpoca(&e, l.c_str()) ? '1' : '0';
        EXPECT_EQ(got, c.closes) << c.what;
    }
}

// A new source starts from nothing: what the last one taught is gone.
TEST(EpochEnd, ResetForgetsTheSource) {
    Epoca e;
    ReiniciaEpoca(&e);
    const std::string a = kt::WithSum("$GPGGA,120001.00,,,,,0,00,,,,,,,");
    const std::string b = kt::WithSum("$GPGGA,120002.00,,,,,0,00,,,,,,,");
    LeeEpoca(&e, a.c_str());
    ASSERT_TRUE(LeeEpoca(&e, b.c_str()));
    ASSERT_TRUE(EsEpocaConocida(&e));
    ReiniciaEpoca(&e);
    EXPECT_FALSE(EsEpocaConocida(&e));
    EXPECT_FALSE(LeeEpoca(&e, a.c_str()));
}
