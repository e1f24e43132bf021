/* A second X client that watches a window's pixels: it reads the whole
 * window back as often as the server answers (through shared memory where
 * the server has MIT-SHM, else XGetImage), and prints the CLOCK_MONOTONIC time, in seconds, of each
 * read whose pixels differ from the read before. The time printed is when that read was asked for,
 * so a change is dated at most one read period late, and never early.
 *
 *   pixel_watch            watches the first mapped top-level window of
 *                          $DISPLAY that is at least 100x100
 * PIXEL_WATCH_NO_SHM=1 reads through the socket, PIXEL_WATCH_NAP_US=N sleeps
 * N us between reads (500 unless told), to see what the reads cost the
 * watched program. Prints "window W H shm|socket" once it has the window, then one time per change,
 * and on SIGTERM "reads N period_ms P".
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

static volatile sig_atomic_t stopping;

static void on_term(int sig) {
    (void)sig;
    stopping = 1;
}

static int failed;

static int on_error(Display *d, XErrorEvent *e) {
    (void)d;
    (void)e;
    failed = 1;
    return 0;
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static Window find_window(Display *d, int *w, int *h) {
    Window root = DefaultRootWindow(d), parent, *kids = NULL;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; i++) {
        XWindowAttributes a;
        failed = 0;
        if (XGetWindowAttributes(d, kids[i], &a) && !failed && a.map_state == IsViewable &&
            a.width >= 100 && a.height >= 100) {
            found = kids[i];
            *w = a.width;
            *h = a.height;
        }
    }
    if (kids) XFree(kids);
    return found;
}

int main(void) {
    Display *d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "pixel_watch: cannot open the display\n");
        return 1;
    }
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    XSetErrorHandler(on_error);
    Window win = 0;
    int w = 0, h = 0;
    char *last = NULL;
    size_t size = 0;
    long reads = 0;
    double first = 0, end = 0;
    const char *napUs = getenv("PIXEL_WATCH_NAP_US");
    long us = napUs ? atol(napUs) : 500;
    struct timespec nap = {us / 1000000, (us % 1000000) * 1000};
    int shm = XShmQueryExtension(d) && !getenv("PIXEL_WATCH_NO_SHM");
    XShmSegmentInfo seg = {0};
    XImage *shown = NULL;
    while (!stopping) {
        if (!win) {
            win = find_window(d, &w, &h);
            if (!win) {
                nanosleep(&nap, NULL);
                continue;
            }
            if (shown) {
                XShmDetach(d, &seg);
                XDestroyImage(shown);
                shmdt(seg.shmaddr);
                shown = NULL;
            }
            if (shm) {
                XWindowAttributes a;
                XGetWindowAttributes(d, win, &a);
                shown = XShmCreateImage(d, a.visual, (unsigned)a.depth, ZPixmap, NULL, &seg,
                                        (unsigned)w, (unsigned)h);
                seg.shmid = shmget(IPC_PRIVATE, (size_t)shown->bytes_per_line * (size_t)h,
                                   IPC_CREAT | 0600);
                seg.shmaddr = shown->data = shmat(seg.shmid, NULL, 0);
                seg.readOnly = False;
                XShmAttach(d, &seg);
                XSync(d, False);
                shmctl(seg.shmid, IPC_RMID, NULL);
            }
            printf("window %d %d %s\n", w, h, shm ? "shm" : "socket");
            fflush(stdout);
            free(last);
            last = NULL;
        }
        double t = now_s();
        failed = 0;
        XImage *img = shown;
        if (shm) {
            XShmGetImage(d, win, shown, 0, 0, AllPlanes);
            XSync(d, False);
        } else {
            img = XGetImage(d, win, 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
        }
        if (!img || failed) {
            if (img && !shm) XDestroyImage(img);
            win = 0;
            continue;
        }
        size_t n = (size_t)img->bytes_per_line * (size_t)img->height;
        if (!last || n != size) {
            free(last);
            last = malloc(n);
            size = n;
            memcpy(last, img->data, n);
            first = t;
            reads = 0;
        } else if (memcmp(last, img->data, n) != 0) {
            memcpy(last, img->data, n);
            printf("%.6f\n", t);
            fflush(stdout);
        }
        reads++;
        end = now_s();
        if (!shm) XDestroyImage(img);
        nanosleep(&nap, NULL);
    }
    if (reads > 1) printf("reads %ld period_ms %.3f\n", reads, (end - first) * 1000.0 / reads);
    fflush(stdout);
    free(last);
    XCloseDisplay(d);
    return 0;
}
