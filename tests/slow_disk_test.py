#!/usr/bin/env python3
"""The monitor with its working folder and its recording on slowfs, a disk
whose every sync is held: Escape and SIGTERM end it within bounds far below
the syncs, records still come at the 5 s pace, and neither file holds a
line cut in half; a disk stuck for good loses no record unsaid ("N records
not written") and the recording pieces its full queue cannot take are told
once. The bounds are the design limits (0.3 s, 1 s) with a margin; the
figures themselves are bench/slow-disk's.

Usage: slow_disk_test.py KESTREL SLOWFS RUNDIR. Skips (77) without root,
/dev/fuse, Xvfb or xdotool.
"""
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

kestrel, slowfs, rundir = sys.argv[1:4]


def skip(why):
    print(f"slow-disk: skipped: {why}")
    sys.exit(77)


if not os.path.exists("/dev/fuse"):
    skip("/dev/fuse is missing")
if os.geteuid() != 0:
    skip("mounting slowfs needs root")
for tool in ("Xvfb", "xdotool"):
    if not shutil.which(tool):
        skip(f"{tool} is missing")

CAPTION = "Veziviv ov IZA"
ESCAPE_MAX = 1.0   # Escape ends the monitor within 0.3 s by design
SIGTERM_MAX = 2.0  # SIGTERM within 1 s
work = tempfile.mkdtemp(prefix="kestrel-slow-disk-test-")
failures = []
procs = []
left_behind = {}  # after a run: the helper still syncing, and what it holds


def fail(what):
    print("slow-disk: " + what)
    failures.append(what)


def nmea(body):
    c = 0
    for ch in body.encode():
        c ^= ch
    return f"${body}*{c:02X}\r\n".encode()


def gga(seq):
    t = time.gmtime()
    return nmea(f"GPGGA,{t.tm_hour:02d}{t.tm_min:02d}{t.tm_sec:02d}.00,4807.{seq % 10000:04d},N,"
                "01131.0000,E,1,08,0.9,545.4,M,46.9,M,,")


def start_xvfb():
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1024x768x24",
                          "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    procs.append(p)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        c = os.read(r, 16)
        if not c:
            skip("Xvfb did not start")
        num += c
    os.close(r)
    return ":" + num.decode().strip(), p


def holders(path):
    """Processes with a descriptor or their folder under path."""
    n = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            links = [os.readlink(f"/proc/{pid}/cwd")]
            links += [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        except OSError:
            continue
        if any(l.startswith(path) for l in links):
            n += 1
    return n


def helper_fds(pids):
    """What each still living process of pids holds open, as its links say."""
    held = {}
    for pid in pids:
        try:
            held[pid] = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        except OSError:
            pass
    return held


class Disk:
    def __init__(self, name, sync_ms):
        self.src = os.path.join(work, name + "-src")
        self.mnt = os.path.join(work, name + "-mnt")
        os.mkdir(self.src)
        os.mkdir(self.mnt)
        self.p = subprocess.Popen([slowfs, "--sync-ms", str(sync_ms), self.src, self.mnt],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(200):
            if os.path.ismount(self.mnt):
                break
            if self.p.poll() is not None:
                skip("slowfs cannot mount here: " + self.p.stderr.read().decode().strip())
            time.sleep(0.05)
        else:
            skip("slowfs did not mount")
        os.mkdir(os.path.join(self.mnt, "run"))
        for a in ("navpix1.png", "navpix2.jpg", "seta.ttf"):
            shutil.copy(os.path.join(rundir, a), os.path.join(self.src, "run", a))

    def close(self):
        # A sync still under way holds the files in the monitor's helper
        # until it returns; then the mount is free.
        deadline = time.monotonic() + 40
        while holders(self.mnt) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        if os.path.ismount(self.mnt):
            subprocess.run(["umount", "-l", self.mnt])

    def file(self, name):
        try:
            with open(os.path.join(self.src, "run", name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


def whole_lines(what, data, pattern):
    if data and not data.endswith(b"\n"):
        fail(f"{what} ends inside a line: {data[-60:]!r}")
    for line in data.split(b"\n")[:-1]:
        if not re.fullmatch(pattern, line):
            fail(f"{what} holds a line cut or glued: {line[:120]!r}")
            return


LOG_LINE = rb"|FECHA \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}|\d\d:\d\d:\d\d  48 07\.\d{4}'N 011 31\.0000'E"
REC_LINE = rb"\$GPGGA,[^\r\n]*\*[0-9A-F]{2}\r"


def run(disk, display, seconds, end, udp=False, server=None):
    """One monitor on the disk: (seconds to exit, record times, console lines, status)."""
    folder = os.path.join(disk.mnt, "run")
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy",
               KESTREL_RECORD=os.path.join(folder, "trip.nmea"))
    env.pop("SDL_VIDEODRIVER", None)
    master = slave = None
    if udp:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        source = f"udp://127.0.0.1:{port}"
    else:
        master, slave = pty.openpty()
        tty.setraw(slave)
        attrs = termios.tcgetattr(slave)
        attrs[4] = attrs[5] = termios.B38400
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        source = os.ttyname(slave)
    p = subprocess.Popen([kestrel, source], cwd=folder, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    procs.append(p)
    lines, records = [], []

    def read():
        for raw in p.stdout:
            line = raw.decode("latin-1").rstrip("\n")
            lines.append(line)
            if re.fullmatch(r"48 07\.\d{4}'N 011 31\.0000'E", line):
                records.append(time.monotonic())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    stop = threading.Event()

    def feed():
        seq = 0
        if udp:
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            # A datagram of whole sentences, 3 MB in all: far more than the
            # writer's queue holds while a sync is stuck.
            burst = b"".join(gga(i) for i in range(18))
            sent = 0
            while not stop.is_set():
                try:
                    out.sendto(gga(seq) if sent >= 3 << 20 else burst, ("127.0.0.1", port))
                except OSError:
                    pass
                sent += len(burst)
                seq += 1
                stop.wait(0.001 if sent < 3 << 20 else 1.0)
            return
        os.set_blocking(master, False)
        while not stop.is_set():
            try:
                os.write(master, gga(seq))
                os.read(master, 4096)
            except OSError:
                pass
            seq += 1
            stop.wait(1.0)

    feeder = threading.Thread(target=feed, daemon=True)
    wid = subprocess.run(["xdotool", "search", "--sync", "--name", CAPTION], env=env,
                         capture_output=True, text=True, timeout=30).stdout.split()
    # The writer's sync helper, started before the window.
    helpers = subprocess.run(["ps", "-o", "pid=", "--ppid", str(p.pid)], capture_output=True,
                             text=True).stdout.split()
    feeder.start()
    time.sleep(seconds)
    if end == "escape":
        subprocess.run(["xdotool", "mousemove", "--window", wid[0], "300", "200"], env=env)
        t0 = time.monotonic()
        subprocess.run(["xdotool", "keydown", "Escape"], env=env)
        time.sleep(0.1)
        subprocess.run(["xdotool", "keyup", "Escape"], env=env)
    elif end == "display":
        # The display goes away under the monitor: it ends as at any other end.
        t0 = time.monotonic()
        server.kill()
    else:
        t0 = time.monotonic()
        p.send_signal(signal.SIGTERM)
    try:
        status = p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        status = p.wait()
    took = time.monotonic() - t0
    left_behind.clear()
    left_behind.update(helper_fds(helpers))
    stop.set()
    feeder.join()
    reader.join(10)
    if master is not None:
        os.close(master)
        os.close(slave)
    return took, records, lines, status


def gaps_ok(what, records):
    # The first two may come a second apart (the first sentence and the
    # first one after the loop's first cycle); then one every 5 s.
    gaps = [b - a for a, b in zip(records[1:], records[2:])]
    if len(gaps) < 2:
        fail(f"{what}: only {len(records)} records")
    for g in gaps:
        if not 4.5 <= g <= 6.0:
            fail(f"{what}: records {g:.2f} s apart, not 5 (all: {[round(x, 2) for x in gaps]})")
            return


try:
    display, _ = start_xvfb()

    # Every sync takes 4 s: Escape, then SIGTERM.
    disk = Disk("slow", 4000)
    took, records, lines, status = run(disk, display, 21, "escape")
    if status != 0:
        fail(f"Escape: exit status {status}")
    if took > ESCAPE_MAX:
        fail(f"Escape ended the monitor {took:.2f} s after the key, over {ESCAPE_MAX} s")
    gaps_ok("4 s syncs", records)
    took, records2, lines2, status = run(disk, display, 8, "sigterm")
    if status != 0:
        fail(f"SIGTERM: exit status {status}")
    if took > SIGTERM_MAX:
        fail(f"SIGTERM ended the monitor {took:.2f} s after the signal, over {SIGTERM_MAX} s")
    # A helper left with a sync keeps the log and the recording, and no
    # other file of the monitor's (the font, the port, the console).
    folder = os.path.join(disk.mnt, "run")
    for pid, links in left_behind.items():
        others = [l for l in links if not l.startswith("socket:") and l not in (
            os.path.join(folder, "gpsreg.txt"), os.path.join(folder, "trip.nmea"))]
        if others:
            fail(f"the helper left syncing (process {pid}) holds {others}")
    # A record made while a sync is under way may be left at the end, and
    # is then counted.
    unwritten = 0
    for l in lines + lines2:
        if re.fullmatch(r"\d+ records not written", l):
            unwritten += int(l.split()[0])
        elif "fell behind" in l or l.startswith("Error writing"):
            fail(f"4 s syncs: unexpected console line {l!r}")
    disk.close()
    whole_lines("the log (4 s syncs)", disk.file("gpsreg.txt"), LOG_LINE)
    whole_lines("the recording (4 s syncs)", disk.file("trip.nmea"), REC_LINE)
    logged = len(re.findall(rb"(?m)^\d\d:\d\d:\d\d  ", disk.file("gpsreg.txt")))
    if logged + unwritten != len(records) + len(records2):
        fail(f"4 s syncs: {logged} records in the log and {unwritten} said not written, "
             f"{len(records) + len(records2)} made: {lines + lines2} {disk.file('gpsreg.txt')!r}")

    # A disk stuck for 9 s, a flood of datagrams: records wait, pieces of
    # the recording are left out and told once, and the end says what was
    # left of both.
    disk = Disk("stuck", 9000)
    took, records, lines, status = run(disk, display, 14, "sigterm", udp=True)
    if took > SIGTERM_MAX:
        fail(f"stuck disk: SIGTERM ended the monitor {took:.2f} s after the signal")
    left = [l for l in lines if re.fullmatch(r"\d+ records not written", l)]
    if len(left) != 1 or int(left[0].split()[0]) < 1:
        fail(f"stuck disk: no single 'N records not written' line: {lines[-6:]}")
    behind = [l for l in lines if re.fullmatch(
        r"Recording to .*trip\.nmea fell behind the disk; \d+ bytes in \d+ pieces were left out", l)]
    if len(behind) != 1:
        fail(f"stuck disk: the pieces left out are told {len(behind)} times: {lines[-6:]}")
    disk.close()
    whole_lines("the log (stuck disk)", disk.file("gpsreg.txt"), LOG_LINE)
    whole_lines("the recording (stuck disk)", disk.file("trip.nmea"), REC_LINE)

    # The same, the display lost instead of a signal: what the writer could
    # not finish is counted as well.
    disk = Disk("lost", 9000)
    lost, server = start_xvfb()
    took, records, lines, status = run(disk, lost, 14, "display", udp=True, server=server)
    if took > SIGTERM_MAX:
        fail(f"display lost: the monitor ended {took:.2f} s after it")
    if not any(l.startswith("Lost the connection to the display") for l in lines):
        fail(f"display lost: not said: {lines[-6:]}")
    left = [l for l in lines if re.fullmatch(r"\d+ records not written", l)]
    if len(left) != 1 or int(left[0].split()[0]) < 1:
        fail(f"display lost: no single 'N records not written' line: {lines[-6:]}")
    disk.close()
    whole_lines("the log (display lost)", disk.file("gpsreg.txt"), LOG_LINE)
    whole_lines("the recording (display lost)", disk.file("trip.nmea"), REC_LINE)
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)

sys.exit(1 if failures else 0)
