// slowfs: a FUSE pass-through that mirrors a folder and makes its syncs (and,
// when asked, its writes) slow, the way an SD card, a USB stick or a network
// share can be. It stands in for such a disk in tests and benchmarks: put the
// monitor's working folder or its recording on the mount point.
//
//   slowfs [--sync-ms N] [--write-ms N] SOURCE MOUNTPOINT
//
// Every fsync/fdatasync waits N ms before it reaches SOURCE, every write
// likewise with --write-ms. Runs in the foreground; SIGTERM, SIGINT or
// SIGHUP unmount it and it exits with status 0. Needs /dev/fuse and root
// (or fusermount3). Bytes pass through unchanged: what a program writes
// under MOUNTPOINT is what lands in SOURCE.
#define FUSE_USE_VERSION 312
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int sourceFd = -1;     // the mirrored folder, opened once; every path is relative to it
long syncDelayMs = 0;  // added to every fsync/fdatasync
long writeDelayMs = 0; // added to every write

// FUSE hands absolute paths under the mount point; the *at calls want them
// relative to the source folder.
const char *Relative(const char *path) {
    while (*path == '/')
        path++;
    return *path ? path : ".";
}

void Pause(long ms) {
    if (ms <= 0) return;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int Result(int r) {
    return r < 0 ? -errno : r;
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *fi) {
    if (fi) return Result(fstat(static_cast<int>(fi->fh), st));
    return Result(fstatat(sourceFd, Relative(path), st, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char *path, char *buf, size_t size) {
    ssize_t n = readlinkat(sourceFd, Relative(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int ReadDir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
            fuse_readdir_flags) {
    int fd = openat(sourceFd, Relative(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    DIR *d = fdopendir(fd);
    if (!d) {
        int e = errno;
        close(fd);
        return -e;
    }
    while (dirent *e = readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(e->d_type) << 12;
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    closedir(d);
    return 0;
}

int MakeDir(const char *path, mode_t mode) {
    return Result(mkdirat(sourceFd, Relative(path), mode));
}
int Unlink(const char *path) {
    return Result(unlinkat(sourceFd, Relative(path), 0));
}
int RemoveDir(const char *path) {
    return Result(unlinkat(sourceFd, Relative(path), AT_REMOVEDIR));
}
int SymLink(const char *target, const char *path) {
    return Result(symlinkat(target, sourceFd, Relative(path)));
}

int Rename(const char *from, const char *to, unsigned int flags) {
    if (flags) return -EINVAL;
    return Result(renameat(sourceFd, Relative(from), sourceFd, Relative(to)));
}

int Link(const char *from, const char *to) {
    return Result(linkat(sourceFd, Relative(from), sourceFd, Relative(to), 0));
}

int ChangeMode(const char *path, mode_t mode, fuse_file_info *fi) {
    if (fi) return Result(fchmod(static_cast<int>(fi->fh), mode));
    return Result(fchmodat(sourceFd, Relative(path), mode, 0));
}

int ChangeOwner(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi) {
    if (fi) return Result(fchown(static_cast<int>(fi->fh), uid, gid));
    return Result(fchownat(sourceFd, Relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char *path, off_t size, fuse_file_info *fi) {
    if (fi) return Result(ftruncate(static_cast<int>(fi->fh), size));
    int fd = openat(sourceFd, Relative(path), O_WRONLY);
    if (fd < 0) return -errno;
    int r = Result(ftruncate(fd, size));
    close(fd);
    return r;
}

int SetTimes(const char *path, const timespec tv[2], fuse_file_info *fi) {
    if (fi) return Result(futimens(static_cast<int>(fi->fh), tv));
    return Result(utimensat(sourceFd, Relative(path), tv, AT_SYMLINK_NOFOLLOW));
}

int Open(const char *path, fuse_file_info *fi) {
    int fd = openat(sourceFd, Relative(path), fi->flags & ~O_NOFOLLOW);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int Create(const char *path, mode_t mode, fuse_file_info *fi) {
    int fd = openat(sourceFd, Relative(path), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int Read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
    return Result(static_cast<int>(pread(static_cast<int>(fi->fh), buf, size, off)));
}

int Write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
    Pause(writeDelayMs);
    // The kernel passes the offset even for O_APPEND files; the source
    // descriptor keeps O_APPEND, so a plain write lands at the end as the
    // program meant.
    ssize_t n = (fi->flags & O_APPEND) ? write(static_cast<int>(fi->fh), buf, size)
                                       : pwrite(static_cast<int>(fi->fh), buf, size, off);
    return Result(static_cast<int>(n));
}

int StatFs(const char *, struct statvfs *st) {
    return Result(fstatvfs(sourceFd, st));
}

int Release(const char *, fuse_file_info *fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}

int Sync(const char *, int datasync, fuse_file_info *fi) {
    Pause(syncDelayMs);
    int fd = static_cast<int>(fi->fh);
    return Result(datasync ? fdatasync(fd) : fsync(fd));
}

int SyncDir(const char *path, int, fuse_file_info *) {
    Pause(syncDelayMs);
    int fd = openat(sourceFd, Relative(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    int r = Result(fsync(fd));
    close(fd);
    return r;
}

void *Init(fuse_conn_info *, fuse_config *cfg) {
    // Attributes and names come from the source every time: a test looking at
    // SOURCE directly sees what the program under the mount point did.
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

bool ReadMs(const char *text, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0 || v > 3600000) return false;
    *out = v;
    return true;
}

int Usage() {
    fprintf(stderr, "usage: slowfs [--sync-ms N] [--write-ms N] SOURCE MOUNTPOINT\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const char *source = nullptr;
    const char *mountPoint = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--sync-ms" || a == "--write-ms") && i + 1 < argc) {
            if (!ReadMs(argv[++i], a == "--sync-ms" ? &syncDelayMs : &writeDelayMs)) {
                fprintf(stderr, "slowfs: %s wants milliseconds from 0 to 3600000, not \"%s\"\n",
                        a.c_str(), argv[i]);
                return 2;
            }
        } else if (a.rfind("-", 0) == 0) {
            return Usage();
        } else if (!source) {
            source = argv[i];
        } else if (!mountPoint) {
            mountPoint = argv[i];
        } else {
            return Usage();
        }
    }
    if (!source || !mountPoint) return Usage();
    sourceFd = open(source, O_RDONLY | O_DIRECTORY);
    if (sourceFd < 0) {
        fprintf(stderr, "slowfs: cannot open %s: %s\n", source, strerror(errno));
        return 1;
    }

    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.mkdir = MakeDir;
    ops.unlink = Unlink;
    ops.rmdir = RemoveDir;
    ops.symlink = SymLink;
    ops.rename = Rename;
    ops.link = Link;
    ops.chmod = ChangeMode;
    ops.chown = ChangeOwner;
    ops.truncate = Truncate;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.statfs = StatFs;
    ops.release = Release;
    ops.fsync = Sync;
    ops.readdir = ReadDir;
    ops.fsyncdir = SyncDir;
    ops.init = Init;
    ops.create = Create;
    ops.utimens = SetTimes;

    // The caller holds this process's id and ends it with SIGTERM: FUSE's
    // handlers leave the loop, and it unmounts and exits 0. Several threads, so
    // one slow sync holds up only the caller that asked for it, as on a disk.
    const char *fuseArgv[] = {argv[0], "-o", "fsname=slowfs", "-o", "default_permissions"};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(sizeof fuseArgv / sizeof fuseArgv[0]),
                                    const_cast<char **>(fuseArgv));
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs) {
        fprintf(stderr, "slowfs: FUSE refused the options\n");
        return 1;
    }
    if (fuse_mount(fs, mountPoint) != 0) {
        fprintf(stderr, "slowfs: cannot mount on %s\n", mountPoint);
        fuse_destroy(fs);
        return 1;
    }
    fuse_session *session = fuse_get_session(fs);
    fuse_set_signal_handlers(session);
    fuse_loop_config *loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, 16);
    fuse_loop_cfg_set_idle_threads(loop, 4);
    int r = fuse_loop_mt(fs, loop);
    // A signal ends the loop with the signal's number: that is the asked-for
    // end, not a failure.
    bool stopped =
        r == SIGTERM || r == SIGINT || r == SIGHUP || r == -SIGTERM || r == -SIGINT || r == -SIGHUP;
    fuse_loop_cfg_destroy(loop);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    close(sourceFd);
    if (r != 0 && !stopped) {
        fprintf(stderr, "slowfs: the FUSE loop failed (%d)\n", r);
        return 1;
    }
    return 0;
}
