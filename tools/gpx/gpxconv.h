// Fix log ("gpsreg.txt") to GPX 1.1.
#pragma once

#include <stdio.h>

// Longest log line kept; a record is about 40 characters, so anything past
// this is damage and the whole line is skipped as malformed.
const int GPX_LINE_MAX = 256;
// Room for the stderr summary lines.
const int GPX_SUMMARY_MAX = 160;

struct GpxTally {
    long long tracks;    // <trk> written
    long long points;    // <trkpt> written
    long long undated;   // of those, written without <time>: no dated header before them
    long long nofix;     // records skipped because the receiver had no fix
    long long malformed; // lines skipped as neither header, record nor blank
};

// Streams the log on `in` out as one GPX document on `out`. Every run (header)
// with at least one good record becomes a <trk>; records that come before any
// header, or after a header whose date can't be read, go into a track of
// their own and are written without <time>, as a GPX time needs a date.
// Returns false when reading `in` failed; the output is then cut short but
// still closed. Write errors are left to the caller's ferror(out).
bool ConvertLog(FILE *in, FILE *out, GpxTally *tally);

// The "skipped N records (...)" line for stderr, without a newline; empty when
// nothing was skipped. Returns its length.
int SkipSummary(const GpxTally *tally, char *text, int cap);

// The line telling how many points went out without a time; empty when none.
int UndatedSummary(const GpxTally *tally, char *text, int cap);
