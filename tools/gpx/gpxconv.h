// Fix log ("gpsreg.txt") to GPX 1.1.
#pragma once

#include <stdio.h>

// Longest log line kept; a record is about 40 characters, so anything past
// this is damage and the whole line is skipped as malformed.
const int GPX_LINE_MAX = 256;
// This many bytes without a line end is not a log (a device like /dev/zero,
// a binary file): reading stops there.
const long GPX_UNENDED_MAX = 4L << 20;
// Room for the stderr summary lines.
const int GPX_SUMMARY_MAX = 160;

struct GpxTally {
    long long tracks;    // <trk> written
    long long points;    // <trkpt> written
    long long undated;   // of those, written without <time>: no dated header before them
    long long nofix;     // records skipped as without a fix, the 0 N 0 E placeholder included
    long long malformed; // lines skipped as neither header, record nor blank
};

enum GpxResult {
    GPX_OK,
    GPX_READ_ERROR,  // reading the input failed; the output is cut short but closed
    GPX_SPOOL_ERROR, // the scratch file for records before the first header failed
    GPX_NOT_A_LOG,   // no header line at all: nothing was written
    GPX_UNENDED,     // GPX_UNENDED_MAX bytes without a line end; any output is cut short but closed
};

// Streams the log on `in` out as one GPX document on `out`. Every run (header)
// with at least one good record becomes a <trk>; records that come before the
// first header, or after a header whose date can't be read, go into a track of
// their own and are written without <time>, as a GPX time needs a date.
// A record without a fix, or more than a minute between two fixes, ends the
// <trkseg>. An input with no header line at all is not a log and gives no
// output. Write errors are left to the caller's ferror(out).
GpxResult ConvertLog(FILE *in, FILE *out, GpxTally *tally);

// The "skipped N records (...)" line for stderr, without a newline; empty when
// nothing was skipped. Returns its length.
int SkipSummary(const GpxTally *tally, char *text, int cap);

// The line telling how many points went out without a time; empty when none.
int UndatedSummary(const GpxTally *tally, char *text, int cap);
