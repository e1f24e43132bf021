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
    "metres (standard deviations east, north and up, CEP50, CEP95, CEP99,\n"
    "2DRMS, the largest distance, and the 50th and 95th percentiles up), for\n"
    "every fix quality of an NMEA capture too, and the resolution of the input.\n"
    "  --svg FILE   also draw the fixes about the mean, the CEP circles and the\n"
    "               distance and altitude over time as an SVG picture in FILE\n"
    "               (a new file, or over a regular file that is not the input)\n"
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

// Reads the whole input through the survey's reader: a piece at a time, so
// only the fixes stay, never the bytes. UNENDED when a stretch of it has no
// line end at all (a device like /dev/zero, a binary file).
enum ReadResult { READ_OK, READ_ERROR, READ_UNENDED };

static ReadResult ReadInput(int fd, SurveyReader *reader) {
    char buf[READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            if (!LeeTrozo(reader, buf, (size_t)n)) return READ_UNENDED;
        } else if (n == 0) {
            return READ_OK;
        } else if (errno != EINTR) {
            return READ_ERROR;
        }
    }
}

// Why the picture may not go to path, or NULL when it may: it is written
// only as a new file or over a regular one, never over the input and never
// into a device, FIFO or socket. A symbolic link is followed to the regular
// file it names, which *target is set to and which the picture replaces;
// *old is the file it replaces, its st_mode 0 when there is none.
static const char *RefusePicture(const char *path, const struct stat *input, bool input_known,
                                 std::string *target, struct stat *old) {
    *target = path;
    memset(old, 0, sizeof *old);
    struct stat st;
    if (lstat(path, &st) != 0) return NULL; // a new file, or a reason rename will give
    if (S_ISLNK(st.st_mode)) {
        char *real = realpath(path, NULL);
        if (real == NULL || stat(real, &st) != 0) {
            free(real);
            return "it is a symbolic link to nothing";
        }
        *target = real;
        free(real);
    }
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device";
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (input_known && st.st_dev == input->st_dev && st.st_ino == input->st_ino)
        return "it is the input";
    *old = st;
    return NULL;
}

// The picture goes to a scratch file beside its target and takes its name
// only once it is whole, so a failure leaves no half picture behind, and
// nothing is ever written through whatever the name was before.
static bool WritePicture(const std::string &path, const struct stat *old, const std::string &svg) {
    std::string scratch = path + ".XXXXXX";
    int fd = mkstemp(&scratch[0]);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < svg.size()) {
        ssize_t n = write(fd, svg.data() + done, svg.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) errno = ENOSPC;
            break;
        }
    }
    int err = done == svg.size() ? 0 : errno;
    // mkstemp makes it 0600; a picture is for showing, and one written over
    // keeps the owner (where it may) and the mode of the file it replaces.
    if (err == 0 && old->st_mode != 0 && (old->st_uid != geteuid() || old->st_gid != getegid()))
        (void)!fchown(fd, old->st_uid, old->st_gid);
    if (err == 0 && fchmod(fd, old->st_mode != 0 ? old->st_mode & 07777 : 0644) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(scratch.c_str(), path.c_str()) != 0) err = errno;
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
            fprintf(stderr, "kestrel-survey: unknown option %s\n%s", a, USAGE);
            return EXIT_USAGE;
        } else if (path != NULL) {
            fprintf(stderr, "kestrel-survey: one input at a time\n%s", USAGE);
            return EXIT_USAGE;
        } else {
            path = a;
        }
    }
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
    struct stat input_st;
    bool input_known = fstat(fd, &input_st) == 0;
    SurveyReader reader;
    EmpiezaLectura(&reader);
    ReadResult read = ReadInput(fd, &reader);
    int read_errno = errno;
    if (!from_stdin) close(fd);
    if (read == READ_ERROR) {
        fprintf(stderr, "kestrel-survey: error reading %s: %s\n", shown, strerror(read_errno));
        return EXIT_FILE;
    }
    if (read == READ_UNENDED) {
        fprintf(stderr,
                "kestrel-survey: %s is neither a fix log nor NMEA: %ld MB without a line end\n",
                shown, SURVEY_UNENDED_MAX >> 20);
        return EXIT_FILE;
    }
    if (reader.bytes == 0) {
        fprintf(stderr, "kestrel-survey: %s is empty\n", shown);
        return EXIT_FILE;
    }
    SurveyInput input;
    TerminaLectura(&reader, &input);
    if (input.kind == INPUT_NEITHER) {
        fprintf(stderr,
                "kestrel-survey: %s is neither a fix log nor NMEA: it has no log record, FECHA "
                "header or NMEA sentence\n",
                shown);
        return EXIT_FILE;
    }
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

    std::string report = Report(input, shown);
    if (svg != NULL) {
        std::string target;
        struct stat old;
        const char *why = RefusePicture(svg, &input_st, input_known, &target, &old);
        if (why != NULL) {
            fprintf(stderr, "kestrel-survey: will not write the picture over %s: %s\n", svg, why);
            return EXIT_FILE;
        }
        if (!WritePicture(target, &old, Picture(input, shown))) {
            fprintf(stderr, "kestrel-survey: cannot write the picture %s: %s\n", svg,
                    strerror(errno));
            return EXIT_FILE;
        }
    }
    fputs(report.c_str(), stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kestrel-survey: error writing the report: %s\n", strerror(errno));
        return EXIT_FILE;
    }
    return 0;
}
