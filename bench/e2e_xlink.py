# A display link of limited speed: listens on a loopback TCP port and relays
# each X client to an X server's local socket, the client-to-server direction
# (the frames a client sends) held to a number of bytes per second. The
# receive buffer is kept to what a real link holds in flight, so a client that
# sends faster than the link blocks as it would on the wire.
#
#   python3 e2e_xlink.py SOCKET BYTES_PER_S
# Prints "ready M" once listening on 127.0.0.1:6000+M (DISPLAY=127.0.0.1:M).
import signal, socket, sys, threading, time

path, rate = sys.argv[1], float(sys.argv[2])
CHUNK = 4096
IN_FLIGHT = 64 * 1024
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

def relay(src, dst, limit):
    sent, t0 = 0, time.monotonic()
    try:
        while True:
            data = src.recv(CHUNK)
            if not data:
                break
            dst.sendall(data)
            if limit:
                sent += len(data)
                ahead = sent / limit - (time.monotonic() - t0)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, IN_FLIGHT)
for m in range(20, 100):
    try:
        listener.bind(("127.0.0.1", 6000 + m))
        break
    except OSError:
        continue
else:
    sys.exit("no free display port")
listener.listen(8)
print(f"ready {m}", flush=True)
while True:
    client, _ = listener.accept()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.connect(path)
    threading.Thread(target=relay, args=(client, server, rate), daemon=True).start()
    threading.Thread(target=relay, args=(server, client, 0), daemon=True).start()
