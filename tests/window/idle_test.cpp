// The real program in a real window under its own Xvfb, on a port nothing
// writes to: it sleeps until something can have happened, and a key or the
// window's close control still ends it at once.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
// After gtest's headers, whose names Xlib's macros (None, Bool) would take.
#include <X11/Xlib.h>

#include "kit.h"

namespace {

const double END_BOUND_S = 2.0; // as the loop's own tests bound a cycle that ends on Escape
const double SETTLE_S = 2.5;    // past the start-up pause, into the idle loop
const double IDLE_WINDOW_S = 10;
const long IDLE_WAKEUPS_MAX = 10; // the store interval twice, and a few to spare

using kt::Shell;

bool HaveTools() {
    return Shell("for t in Xvfb xdotool; do command -v $t; done | wc -l") == "2\n";
}

// Voluntary context switches of every thread of the process: each sleep
// that ended, on a wait, a read or a lock.
long WakeUps(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (d == NULL) return -1;
    long sum = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string status = kt::ReadFile(tasks + "/" + e->d_name + "/status");
        size_t at = status.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos) sum += atol(status.c_str() + status.find(':', at) + 1);
    }
    closedir(d);
    return sum;
}

// The monitor up in a window of its own X server, on a silent pty.
struct Monitor {
    kt::Xvfb x;
    kt::TempDir dir;
    kt::Pty pty;
    std::unique_ptr<kt::Program> prog;
    std::string wid;

    bool Start() {
        if (x.pid < 0) return false;
        kt::CopyAssets(dir.path);
        prog.reset(new kt::Program(dir.path, {pty.slave},
                                   {"SDL_VIDEODRIVER=x11", "DISPLAY=" + x.display}));
        if (!prog->WaitForOutput("MODO WINDOWS", 20)) return false;
        wid = Shell("DISPLAY=" + x.display +
                    " timeout 20 xdotool search --sync --onlyvisible --name '^Veziviv ov IZA$' | "
                    "head -n 1");
        if (wid.empty()) return false;
        wid.pop_back();
        usleep((useconds_t)(SETTLE_S * 1e6));
        return true;
    }
    std::string Xdotool(const std::string &words) const {
        return Shell("DISPLAY=" + x.display + " xdotool " + words + " 2>&1");
    }
    // What the window manager sends when the close control is used.
    bool Close() const {
        Display *d = XOpenDisplay(x.display.c_str());
        if (d == NULL) return false;
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = strtoul(wid.c_str(), NULL, 10);
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        Status sent = XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
        XCloseDisplay(d);
        return sent != 0;
    }
};

TEST(Idle, ASilentPortUnderARealDisplayWakesOnlyForItsDeadlines) {
    if (!HaveTools()) GTEST_SKIP() << "needs Xvfb and xdotool";
    Monitor m;
    ASSERT_TRUE(m.Start()) << (m.prog ? m.prog->Output() : "no Xvfb");
    long before = WakeUps(m.prog->pid);
    double t0 = kt::Now();
    usleep((useconds_t)(IDLE_WINDOW_S * 1e6));
    long woke = WakeUps(m.prog->pid) - before;
    double took = kt::Now() - t0;
    ASSERT_GE(before, 0);
    EXPECT_LE(woke, IDLE_WAKEUPS_MAX) << woke << " wake-ups in " << took << " s";
    EXPECT_FALSE(m.prog->Wait(0)) << m.prog->Output();
    m.prog->Signal(SIGTERM);
    EXPECT_TRUE(m.prog->Wait(10));
    EXPECT_EQ(m.prog->ExitCode(), 0);
}

TEST(Idle, AKeyOrTheCloseControlEndsItWhileItSleeps) {
    if (!HaveTools()) GTEST_SKIP() << "needs Xvfb and xdotool";
    struct Case {
        const char *what;
        bool key; // else the close control
    } cases[] = {{"a quick Escape", true}, {"the close control", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Monitor m;
        ASSERT_TRUE(m.Start()) << (m.prog ? m.prog->Output() : "no Xvfb");
        if (c.key) {
            // Keys go to the window under the pointer when no window manager
            // runs; the moves are events too, so the loop is let fall asleep
            // again before the key.
            m.Xdotool("mousemove --window " + m.wid + " 300 200");
            usleep(1000000);
        }
        double t0 = kt::Now();
        if (c.key)
            m.Xdotool("key Escape");
        else
            ASSERT_TRUE(m.Close());
        bool ended = m.prog->Wait(END_BOUND_S);
        double took = kt::Now() - t0;
        EXPECT_TRUE(ended) << "still running " << took << " s after " << c.what;
        if (!ended) {
            m.prog->Signal(SIGTERM);
            m.prog->Wait(10);
        }
        EXPECT_EQ(m.prog->ExitCode(), 0) << m.prog->Output();
    }
}

} // namespace
