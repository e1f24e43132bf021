# A display link of limited speed: listens on a loopback TCP port and relays
# each X client to an X server's local socket, the client-to-server direction
# (the frames a client sends) held to a number of bytes per second.
#
#   python3 e2e_xlink.py PORT SOCKET BYTES_PER_S
import signal, socket, sys, threading, time

port, path, rate = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
CHUNK = 4096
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
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(8)
print("ready", flush=True)
while True:
    client, _ = listener.accept()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.connect(path)
    threading.Thread(target=relay, args=(client, server, rate), daemon=True).start()
    threading.Thread(target=relay, args=(server, client, 0), daemon=True).start()
