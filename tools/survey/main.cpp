// kestrel-survey [OPTION]... [FILE]: how far the fixes of a still receiver
// wander, from a fix log or an NMEA capture.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "survey.h"

const int EXIT_FILE = 1; // unreadable input, nothing to survey, or the picture not written
const int EXIT_USAGE = 2;
const size_t READ_CHUNK = 65536;

static const char USAGE[] =
    "usage: kestrel-survey [OPTION]... [FILE]\n"
    "Surveys the position of a still receiver from FILE (standard input when\n"
    "absent or \"-\"): a fix log of kestrel or an NMEA capture, told apart by\n"
    "what it holds. Prints the fixes used and skipped, their first and last\n"
    "time, the mean position and altitude, and the spread about the mean in\n"
    "metres (standard deviations east, north and up, CEP50, CEP95, 2DRMS and\n"
    "the largest distance), for every fix quality of an NMEA capture too, and\n"
    "the resolution of the input.\n"
    "  --svg FILE   also draw the fixes about the mean, the CEP circles and the\n"
    "               distance over time as an SVG picture in FILE\n"
    "  -h, --help   show this text and end\n"
    "  --version    show the version and end\n";

// Read-only on purpose: the logger may be appending to the same file.
static int OpenInput(const char *path) {
    // Opening a directory read-only succeeds on Linux and only the later read() fails, so the type
    // is checked right here and reported as EISDIR.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        // The cause is already saved in e, because close() may overwrite the errno that main
        // prints.
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Appends until end of file, so short reads from a pipe are no problem and an interrupted read is
// simply tried again. On false, errno still holds the cause and text keeps whatever arrived before
// it.
static bool ReadAll(int fd, std::string *text) {
    char buf[READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            text->append(buf, (size_t)n);
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

// The picture goes to a scratch file beside FILE and takes its name only
// once it is whole, so a failure leaves no half picture behind.
static bool WritePicture(const char *path, const std::string &svg) {
    // The scratch name shares the directory of path because rename() cannot move a file across
    // file systems. mkstemp overwrites the six X's in place, hence the writable string.
    std::string scratch = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&scratch[0]);
    if (fd < 0) return false;
    size_t done = 0;
    // write() may take only part of the data, so done moves on by what was really taken.
    while (done < svg.size()) {
        ssize_t n = write(fd, svg.data() + done, svg.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write of zero bytes sets no errno. Without a value here err could end up 0 and a
            // short picture would be renamed into place.
            if (n == 0) errno = ENOSPC;
            break;
        }
    }
    // Judged by the byte count, since errno may be stale after a successful write.
    int err = done == svg.size() ? 0 : errno;
    // mkstemp makes it 0600; a picture is for showing.
    if (err == 0 && fchmod(fd, 0644) != 0) err = errno;
    // The descriptor is closed whatever happened before, but a close error is kept only if no
    // earlier one was: the first cause is the one reported.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(scratch.c_str(), path) != 0) err = errno;
    // unlink() may change errno, so the saved cause is put back for the caller's message.
    if (err != 0) {
        unlink(scratch.c_str());
        errno = err;
        return false;
    }
    return true;
}

int main(int argc, char **argv) {
    const char *path = NULL;
    const char *svg = NULL;
    // Turned off by "--", after which an argument such as "-x" is taken as the input file.
    bool options = true;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options && (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0)) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (options && strcmp(a, "--version") == 0) {
            printf("kestrel-survey %s\n", KESTREL_VERSION);
            return 0;
        }
        if (options && strcmp(a, "--") == 0) {
            options = false;
        } else if (options && strcmp(a, "--svg") == 0) {
            if (i + 1 == argc) {
                fprintf(stderr, "kestrel-survey: --svg needs a file name\n%s", USAGE);
                return EXIT_USAGE;
            }
            svg = argv[++i];
        } else if (options && strncmp(a, "--svg=", 6) == 0) {
            svg = a + 6;
        } else if (options && a[0] == '-' && a[1] != '\0') {
            // A lone "-" does not come here, because its second character is the terminator; it
            // becomes the path and later means standard input.
            fprintf(stderr, "kestrel-survey: unknown option %s\n%s", a, USAGE);
            return EXIT_USAGE;
        } else if (path != NULL) {
            fprintf(stderr, "kestrel-survey: one input at a time\n%s", USAGE);
            return EXIT_USAGE;
        } else {
            path = a;
        }
    }
    // Catches both "--svg=" and an empty argument after "--svg".
    if (svg != NULL && svg[0] == '\0') {
        fprintf(stderr, "kestrel-survey: --svg needs a file name\n%s", USAGE);
        return EXIT_USAGE;
    }
    if (path == NULL) path = "-";
    bool from_stdin = strcmp(path, "-") == 0;
    const char *shown = from_stdin ? "standard input" : path;

    int fd = from_stdin ? 0 : OpenInput(path);
    if (fd < 0) {
        fprintf(stderr, "kestrel-survey: cannot open %s: %s\n", path, strerror(errno));
        return EXIT_FILE;
    }
    std::string text;
    bool read_ok = ReadAll(fd, &text);
    // Saved before close(), which may overwrite it.
    int read_errno = errno;
    if (!from_stdin) close(fd);
    if (!read_ok) {
        fprintf(stderr, "kestrel-survey: error reading %s: %s\n", shown, strerror(read_errno));
        return EXIT_FILE;
    }
    if (text.empty()) {
        fprintf(stderr, "kestrel-survey: %s is empty\n", shown);
        return EXIT_FILE;
    }
    SurveyInput input;
    ReadSurvey(text, &input);
    // ReadSurvey returns without choosing a kind when not one line was recognised.
    if (input.kind == INPUT_NEITHER) {
        fprintf(stderr,
                "kestrel-survey: %s is neither a fix log nor NMEA: it has no log record, FECHA "
                "header or NMEA sentence\n",
                shown);
        return EXIT_FILE;
    }
    // Report and Picture both average the fixes and look at the first one, so an empty list has to
    // stop here.
    if (input.fixes.empty()) {
        bool nmea = input.kind == INPUT_NMEA;
        fprintf(stderr,
                "kestrel-survey: %s has no fix to survey (%s: %lld without a fix, %lld malformed, "
                "%lld at 0\xc2\xb0 0'",
                shown, nmea ? "NMEA" : "fix log", input.nofix, input.malformed, input.placeholder);
        if (nmea) fprintf(stderr, ", %lld not measured", input.unmeasured);
        fputs(")\n", stderr);
        return EXIT_FILE;
    }

    // Built before the picture but printed after it, so a picture that cannot be written leaves
    // standard output empty.
    std::string report = Report(input, shown);
    if (svg != NULL && !WritePicture(svg, Picture(input, shown))) {
        fprintf(stderr, "kestrel-survey: cannot write the picture %s: %s\n", svg, strerror(errno));
        return EXIT_FILE;
    }
    fputs(report.c_str(), stdout);
    // fputs may only fill the buffer; a full disk or a failed device can show up as late as the
    // flush, and the exit status must tell.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kestrel-survey: error writing the report: %s\n", strerror(errno));
        return EXIT_FILE;
    }
    return 0;
}
