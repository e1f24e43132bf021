# One consumer (or gpsd with xgps) fed from its own kestrel-sim through a pty
# this process owns, so that every byte's write time is known exactly.
import argparse, atexit, fcntl, json, os, select, shutil, signal, socket, struct
import subprocess, termios, time, tty

BYTE_S = 1.0 / 3840          # one byte on a 38400-baud 8N1 line
TAIL_MAX = 1 << 16           # written bytes kept to count what is still unread
READ_MAX = 1 << 16
CLK = os.sysconf("SC_CLK_TCK")
WHOLE_GAP_S = 0.03           # the sim's quiet that ends a burst for --feed whole
ADAPTER_B = 62               # a USB-serial adapter's packet
ADAPTER_S = 0.016            # ... or its latency timer

ap = argparse.ArgumentParser()
ap.add_argument("--kind", required=True)
ap.add_argument("--rate", required=True)
ap.add_argument("--seconds", type=float, required=True)
ap.add_argument("--build", required=True)
ap.add_argument("--dir", required=True)
ap.add_argument("--env", action="append", default=[])
ap.add_argument("--no-shm", action="store_true")
ap.add_argument("--xlink", type=float, default=0)
ap.add_argument("--classic-lib", default="")  # kestrel on classic SDL 1.2 from this folder
# How the sim's bytes reach the consumer's pty: paced as a 38400-baud line
# (as many as are due per write), a whole burst in one write (once the sim
# has been quiet for WHOLE_GAP_S), in a USB adapter's packets (ADAPTER_B bytes
# or what came in ADAPTER_S), or one byte per write at the line's pace.
ap.add_argument("--feed", choices=("paced", "whole", "adapter", "bytes"), default="paced")
ap.add_argument("--replay", default="")  # a capture the sim sends (looped) instead of its epochs
a = ap.parse_args()
os.makedirs(a.dir, exist_ok=True)

def on_term(*_):
    raise SystemExit(143)
signal.signal(signal.SIGTERM, on_term)

def mono():
    return time.monotonic()

def cpu(pid):
    # utime+stime count whole clock ticks, 0.01 s: over a minute that is the
    # size of the differences measured. The run time of each live thread
    # (schedstat, in ns) is exact; the ticks still hold threads that ended.
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    ticks = (int(rest[11]) + int(rest[12])) / CLK
    ns = 0
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                ns += int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return ticks
    return max(ticks, ns / 1e9)

def wakeups(pid):
    # Voluntary context switches of every thread: each sleep that ended.
    n = 0
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        n += int(line.split()[1])
    except (OSError, ValueError):
        return None
    return n

def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0

procs = []        # (name, Popen, measured) in start order
readers = {}      # fd -> handler
console = []      # (time, line) read from kestrel's stdout
ggas = {}         # coordinates key -> write times of the GGA sentences holding it
state = {"queue": bytearray(), "next_due": 0.0, "first_in": 0.0, "last_in": 0.0, "lf": 0, "sent": 0, "stalls": 0,
         "cur": bytearray(), "tail": bytearray(), "cons_buf": bytearray()}

def start(name, cmd, measured, **kw):
    p = subprocess.Popen(cmd, **kw)
    procs.append((name, p, measured))
    return p

def stop_all():
    # Last started first, each one gone before the next: a client must not
    # lose its X server while it is still shutting down.
    for name, p, _ in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

# Whatever way this process ends, what it started goes with it.
atexit.register(stop_all)

def wchar(pid):
    # Bytes the process wrote, its X traffic included (root reads any process's).
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None

def xvfb():
    r, w = os.pipe()
    # -noreset: a server that resets as its last client leaves refuses the
    # next one that connects in that moment.
    cmd = ["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"]
    if a.no_shm:
        # As a remote display looks to a client: every pixel goes through the socket.
        cmd += ["-extension", "MIT-SHM"]
    start("Xvfb", cmd,
          False, pass_fds=[w], stdout=subprocess.DEVNULL,
          stderr=open(os.path.join(a.dir, "xvfb.log"), "w"))
    os.close(w)
    got = b""
    while not got.endswith(b"\n"):
        chunk = os.read(r, 64)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        got += chunk
    os.close(r)
    return ":" + got.decode().strip()

def xlink(display):
    # A TCP port of its own in front of the server's socket, at a.xlink B/s.
    p = start("xlink", ["python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e_xlink.py"),
                        "/tmp/.X11-unix/X" + display[1:], str(a.xlink)],
              False, stdout=subprocess.PIPE)
    ready = p.stdout.readline().split()
    if len(ready) != 2 or ready[0] != b"ready":
        raise SystemExit("the display link did not come up")
    return f"127.0.0.1:{ready[1].decode()}"

def key_of(fields):
    # The coordinates text with its blanks taken out, as the console shows it.
    return f"{fields[2]}'{fields[3]}{fields[4]}'{fields[5]}"

def wrote(chunk, t):
    for b in chunk:
        if b == 10:
            state["lf"] += 1
            line = bytes(state["cur"]).rstrip(b"\r")
            state["cur"].clear()
            if line[:1] == b"$" and line[3:7] == b"GGA,":
                f = line.decode("ascii", "replace").split(",")
                if len(f) > 5 and f[2]:
                    ggas.setdefault(key_of(f), []).append(t)
        elif len(state["cur"]) < 256:
            state["cur"].append(b)
    tail = state["tail"]
    tail += chunk
    if len(tail) > TAIL_MAX:
        del tail[:len(tail) - TAIL_MAX]

def due_at():
    # When the next write is due, by --feed.
    if a.feed == "whole":
        return state["last_in"] + WHOLE_GAP_S
    if a.feed == "adapter":
        return 0.0 if len(state["queue"]) >= ADAPTER_B else state["first_in"] + ADAPTER_S
    return state["next_due"]

def feed_due():
    q = state["queue"]
    if not q:
        return
    now = mono()
    if now < due_at():
        return
    if a.feed == "whole":
        n = len(q)
    elif a.feed == "adapter":
        n = min(len(q), ADAPTER_B)
    elif a.feed == "bytes":
        n = 1
    else:
        n = min(len(q), 1 + int((now - state["next_due"]) / BYTE_S))
    try:
        w = os.write(master, q[:n])
    except BlockingIOError:
        state["stalls"] += 1
        return
    t = mono()
    wrote(bytes(q[:w]), t)
    del q[:w]
    state["sent"] += w
    state["next_due"] += w * BYTE_S
    if a.feed == "adapter":
        state["first_in"] = now  # what is left starts the next packet

def from_sim(fd):
    try:
        data = os.read(fd, READ_MAX)
    except BlockingIOError:
        return
    except OSError:
        data = b""
    if not data:
        del readers[fd]
        return
    now = mono()
    if not state["queue"]:
        # An idle line banks no time: the next byte goes out one byte-time on.
        state["next_due"] = max(state["next_due"], now)
        state["first_in"] = now
    state["last_in"] = now
    state["queue"] += data

def discard(fd):
    try:
        if not os.read(fd, READ_MAX):
            del readers[fd]
    except BlockingIOError:
        pass
    except OSError:
        del readers[fd]

def from_console(fd):
    try:
        data = os.read(fd, READ_MAX)
    except OSError:
        data = b""
    t = mono()
    if not data:
        del readers[fd]
        return
    buf = state["cons_buf"]
    buf += data
    while b"\n" in buf:
        i = buf.index(b"\n")
        console.append((t, bytes(buf[:i]).decode("latin-1")))
        del buf[:i + 1]

def pump(until, feeding):
    while True:
        now = mono()
        if now >= until:
            return
        timeout = until - now
        if feeding and state["queue"]:
            timeout = min(timeout, max(0.0, due_at() - now))
        r, _, _ = select.select(list(readers), [], [], timeout)
        for fd in r:
            if fd in readers:
                readers[fd](fd)
        if feeding:
            feed_due()
        for name, p, _ in procs:
            if p.poll() is not None:
                raise SystemExit(f"{name} ended early with status {p.returncode}; see {a.dir}")

def pct(xs, q):
    xs = sorted(xs)
    if not xs:
        return None
    k = (len(xs) - 1) * q
    i = int(k)
    j = min(i + 1, len(xs) - 1)
    return xs[i] + (xs[j] - xs[i]) * (k - i)

# The consumer's port. This end of the slave stays open for the whole run so
# the pair never hangs up, and it is where FIONREAD tells what is unread.
master, slave = os.openpty()
tty.setraw(slave)
slave_path = os.ttyname(slave)
os.set_blocking(master, False)
readers[master] = discard   # whatever a consumer writes to its receiver

measured = []               # (label, pid, display)
xserver = None
log = lambda n: open(os.path.join(a.dir, n), "w")
env = dict(os.environ)
env.pop("SDL_VIDEODRIVER", None)
env["SDL_AUDIODRIVER"] = "dummy"
settle = 4.0

if a.kind.startswith("kestrel"):
    run = os.path.join(a.dir, "run")
    os.makedirs(run, exist_ok=True)
    for n in ("navpix1.png", "navpix2.jpg", "seta.ttf"):
        shutil.copy(os.path.join(a.build, "run", n), run)
    for kv in a.env:
        n, v = kv.split("=", 1)
        env[n] = v
    if a.kind == "kestrel-dummy":
        env["SDL_VIDEODRIVER"] = "dummy"
        shown = "dummy"
    else:
        env["DISPLAY"] = xvfb()
        xserver = procs[-1][1].pid
        shown = "Xvfb window" if a.kind == "kestrel-window" else "window, silent port"
        if a.xlink:
            env["DISPLAY"] = xlink(env["DISPLAY"])
            shown += f", link {a.xlink / 1e6:g} MB/s"
    if a.classic_lib:
        env["LD_LIBRARY_PATH"] = a.classic_lib + ":" + env.get("LD_LIBRARY_PATH", "")
        shown += ", classic SDL"
    p = start("kestrel", [os.path.join(a.build, "bin", "kestrel"), slave_path], True, cwd=run,
              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log("kestrel.err"))
    readers[p.stdout.fileno()] = from_console
    measured.append(("kestrel", p.pid, shown))
elif a.kind == "gpsmon":
    # A curses program: it gets a terminal of its own, drained here.
    tm, ts = os.openpty()
    fcntl.ioctl(ts, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 132, 0, 0))
    env["TERM"] = "xterm"
    p = start("gpsmon", ["gpsmon", slave_path], True, env=env, stdin=ts, stdout=ts, stderr=ts,
              start_new_session=True)
    os.close(ts)
    os.set_blocking(tm, False)
    readers[tm] = discard
    measured.append(("gpsmon", p.pid, "terminal"))
elif a.kind in ("gpsd-xgps", "gpsd-cgps"):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    # No -G: gpsd listens on the loopback addresses only.
    g = start("gpsd", ["gpsd", "-N", "-n", "-S", str(port), slave_path], True,
              stdin=subprocess.DEVNULL, stdout=log("gpsd.log"), stderr=subprocess.STDOUT)
    deadline = mono() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            break
        except OSError:
            if mono() > deadline or g.poll() is not None:
                raise SystemExit("gpsd did not come up")
            time.sleep(0.1)
    measured.append(("gpsd", g.pid, "daemon, for " + a.kind[5:]))
    if a.kind == "gpsd-xgps":
        env["DISPLAY"] = xvfb()
        xserver = procs[-1][1].pid
        env["NO_AT_BRIDGE"] = "1"
        x = start("xgps", ["xgps", f"127.0.0.1:{port}"], True, env=env, stdin=subprocess.DEVNULL,
                  stdout=log("xgps.log"), stderr=subprocess.STDOUT)
        measured.append(("xgps", x.pid, "Xvfb window"))
    else:
        # A curses client: a terminal of its own, drained here.
        tm, ts = os.openpty()
        fcntl.ioctl(ts, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 132, 0, 0))
        env["TERM"] = "xterm"
        x = start("cgps", ["cgps", f"127.0.0.1:{port}"], True, env=env, stdin=ts, stdout=ts,
                  stderr=ts, start_new_session=True)
        os.close(ts)
        os.set_blocking(tm, False)
        readers[tm] = discard
        measured.append(("cgps", x.pid, "terminal"))
    settle = 6.0
else:
    raise SystemExit(f"unknown kind {a.kind}")

pump(mono() + settle, False)
if a.kind.startswith("kestrel") and not any("MODO WINDOWS" in l for _, l in console):
    raise SystemExit(f"kestrel did not reach its loop; see {a.dir}")

# The feed window.
pids = [pid for _, pid, _ in measured] + ([xserver] if xserver else [])
cpu0 = {pid: cpu(pid) for pid in pids}
io0 = {pid: wchar(pid) for pid in pids}
wk0 = {pid: wakeups(pid) for pid in pids}
t0 = mono()
ggas0 = 0
sim_cmd = [os.path.join(a.build, "bin", "kestrel-sim"), "--seconds", str(int(a.seconds) + 30)]
if a.rate == "saturate":
    sim_cmd.append("--saturate")
if a.replay:
    sim_cmd += ["--replay", a.replay, "--loop"]
idle = a.kind == "kestrel-idle"
sim = None if idle else start("kestrel-sim", sim_cmd, False, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=log("sim.err"))
if sim is not None:
    sim_path = sim.stdout.readline().decode().strip()
    if not sim_path:
        raise SystemExit("kestrel-sim gave no port")
    sim_fd = os.open(sim_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(sim_fd)
    readers[sim_fd] = from_sim
try:
    pump(t0 + a.seconds, True)
    t1 = mono()
    cpu1 = {pid: cpu(pid) for pid in pids}
    io1 = {pid: wchar(pid) for pid in pids}
    wk1 = {pid: wakeups(pid) for pid in pids}
    hwm = {pid: hwm_kib(pid) for pid in pids}
    unread = struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0\0\0\0"))[0]
finally:
    stop_all()

span = t1 - t0
tail = state["tail"]
unread_lf = bytes(tail[len(tail) - min(unread, len(tail)):]).count(b"\n") if unread else 0
lines = (state["lf"] - unread_lf) / span

lat = []
unmatched = 0
for t, text in console:
    if t < t0 or t > t1 or "'" not in text:
        continue
    times = [w for w in ggas.get(text.replace(" ", ""), []) if w <= t]
    if times:
        lat.append(t - max(times))
    elif text.replace(" ", "") != "''":
        unmatched += 1

rows = []
for label, pid, shown in measured:
    io = None if io0[pid] is None or io1[pid] is None else (io1[pid] - io0[pid]) / span
    rows.append({"rate": "idle" if idle else a.rate, "consumer": label, "display": shown, "wchar": io,
                 "records": sum(1 for t, text in console if t0 <= t <= t1 and "'" in text),
                 "cpu": (cpu1[pid] - cpu0[pid]) * 60.0 / span, "rss": hwm[pid] / 1024.0,
                 "lines": lines, "unread": unread,
                 "wakeups": None if wk0[pid] is None or wk1[pid] is None
                            else (wk1[pid] - wk0[pid]) / span,
                 "xcpu": (cpu1[xserver] - cpu0[xserver]) * 60.0 / span
                         if xserver and shown.startswith("Xvfb window") else None})
if a.kind.startswith("kestrel"):
    rows[0].update({"p50": pct(lat, 0.5), "p99": pct(lat, 0.99), "max": max(lat) if lat else None,
                    "n": len(lat),
                    "unmatched": unmatched})
if a.kind in ("gpsd-xgps", "gpsd-cgps"):
    g, x = rows
    rows.append({"rate": a.rate, "consumer": "gpsd+" + x["consumer"], "display": "sum",
                 "cpu": g["cpu"] + x["cpu"], "rss": g["rss"] + x["rss"], "lines": lines,
                 "unread": unread, "xcpu": x["xcpu"], "wchar": None,
                 "wakeups": None if g["wakeups"] is None or x["wakeups"] is None
                            else g["wakeups"] + x["wakeups"]})
for r in rows:
    r["span"] = span
    r["stalls"] = state["stalls"]
    r["queued"] = len(state["queue"])
print(json.dumps(rows))
