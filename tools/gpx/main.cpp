// kestrel-gpx [FILE]: the fix log as GPX 1.1 on standard output.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gpxconv.h"

// Command-line front end of the converter. main settles the single optional argument, opens the
// log or takes standard input, and passes it with stdout to ConvertLog, which does the conversion.
// The returned result, the tally and the state of stdout then become messages on stderr and the
// exit status, so diagnostics never mix with the GPX.
const int EXIT_FILE = 1; // the log could not be read, or the GPX not written
const int EXIT_USAGE = 2;

static const char USAGE[] =
    "usage: kestrel-gpx [FILE]\n"
    "       kestrel-gpx --help | --version\n"
    "Writes the fix log FILE (standard input when absent or \"-\") as GPX 1.1\n"
    "on standard output, one track per run of the logger. Records without a\n"
    "fix and malformed lines are skipped and counted on standard error; a\n"
    "record without a fix or more than a minute between fixes starts a new\n"
    "track segment. Records with no dated header before them are written\n"
    "without a time. An input with no FECHA header at all is not a log.\n";

// Read-only on purpose: the logger may be appending to the same file.
static FILE *OpenLog(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    struct stat st;
    // close may overwrite errno, so the fstat error is kept across it for the message main prints
    // from strerror(errno).
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return NULL;
    }
    // A read-only open of a directory succeeds, so it is refused here; errno is set after close so
    // that close cannot replace it.
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return NULL;
    }
    // On success the stream owns fd and the caller's fclose closes both; on failure fd is still
    // open and has to be closed here.
    FILE *f = fdopen(fd, "r");
    if (f == NULL) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

int main(int argc, char **argv) {
    if (argc > 2) {
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    const char *path = argc == 2 ? argv[1] : "-";
    if (strcmp(path, "-h") == 0 || strcmp(path, "--help") == 0) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (strcmp(path, "--version") == 0) {
        printf("kestrel-gpx %s\n", KESTREL_VERSION);
        return 0;
    }
    // A lone "-" passes as standard input, while "-x" is refused; a file of that name can be given
    // as "./-x".
    if (path[0] == '-' && path[1] != '\0') {
        fprintf(stderr, "kestrel-gpx: unknown option %s\n%s", path, USAGE);
        return EXIT_USAGE;
    }
    bool from_stdin = strcmp(path, "-") == 0;
    const char *shown = from_stdin ? "standard input" : path;
    FILE *in = from_stdin ? stdin : OpenLog(path);
    if (in == NULL) {
        fprintf(stderr, "kestrel-gpx: cannot open %s: %s\n", path, strerror(errno));
        return EXIT_FILE;
    }

    GpxTally tally;
    // Cleared so that a nonzero value afterwards comes from the conversion, and copied before
    // fclose or the printing below can change it.
    errno = 0;
    GpxResult result = ConvertLog(in, stdout, &tally);
    int read_errno = errno;
    if (!from_stdin) fclose(in);
    if (result == GPX_NOT_A_LOG) {
        fprintf(stderr, "kestrel-gpx: %s is not a fix log: it has no FECHA header line\n", shown);
        return EXIT_FILE;
    }

    char text[GPX_SUMMARY_MAX];
    if (SkipSummary(&tally, text, sizeof text) > 0) fprintf(stderr, "%s\n", text);
    if (UndatedSummary(&tally, text, sizeof text) > 0) fprintf(stderr, "%s\n", text);

    // Skipped or undated records alone leave the status at 0.
    int status = 0;
    if (result == GPX_UNENDED) {
        // Whatever came before is written and closed; the rest is not read.
        fprintf(stderr, "kestrel-gpx: %s is not a fix log: %ld MB without a line end\n", shown,
                GPX_UNENDED_MAX >> 20);
        status = EXIT_FILE;
    } else if (result == GPX_READ_ERROR) {
        fprintf(stderr, "kestrel-gpx: error reading %s: %s\n", shown,
                read_errno != 0 ? strerror(read_errno) : "input error");
        status = EXIT_FILE;
    } else if (result == GPX_SPOOL_ERROR) {
        fprintf(
            stderr,
            "kestrel-gpx: cannot keep the records before the first header in a scratch file: %s\n",
            read_errno != 0 ? strerror(read_errno) : "write error");
        status = EXIT_FILE;
    }
    // Output may still sit in the stdio buffer, so a full disk can first show at this flush;
    // ferror also catches write failures from earlier.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kestrel-gpx: error writing the GPX: %s\n", strerror(errno));
        status = EXIT_FILE;
    }
    return status;
}
