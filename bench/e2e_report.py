# The table, and the ratios of kestrel to each peer.
import json, sys

rows = []
for path in sys.argv[1:]:
    with open(path) as f:
        text = f.read().strip()
    if text:
        rows += json.loads(text)
order = ["kestrel", "gpsmon", "gpsd", "xgps", "gpsd+xgps", "cgps", "gpsd+cgps"]
rates = ["1hz", "saturate", "idle"]
rows.sort(key=lambda r: (rates.index(r["rate"]), order.index(r["consumer"]), r["display"] != "dummy"))

def f(v, fmt):
    return "-" if v is None else format(v, fmt)

head = ("rate", "consumer", "display", "CPU s/min", "peak RSS MiB", "lines/s", "unread B",
        "lat p50 ms", "lat p99 ms", "lat max ms", "n", "wchar kB/s", "wake-ups/s", "X CPU s/min")
table = [head]
for r in rows:
    ms = lambda k: None if r.get(k) is None else r[k] * 1000
    table.append((r["rate"], r["consumer"], r["display"], f(r["cpu"], ".3f"), f(r["rss"], ".1f"),
                  f(r["lines"], ".1f"), str(r["unread"]), f(ms("p50"), ".1f"), f(ms("p99"), ".1f"),
                  f(ms("max"), ".1f"), str(r["n"]) if "n" in r else "-",
                  f(None if r.get("wchar") is None else r["wchar"] / 1000, ".1f"),
                  f(r.get("wakeups"), ".1f"), f(r.get("xcpu"), ".3f")))
w = [max(len(row[i]) for row in table) for i in range(len(head))]
for k, row in enumerate(table):
    print("  ".join(c.ljust(w[i]) if i < 3 else c.rjust(w[i]) for i, c in enumerate(row)))
    if k == 0:
        print("  ".join("-" * n for n in w))

by = {(r["rate"], r["consumer"], r["display"]): r for r in rows}
peers = [("gpsmon", "terminal"), ("xgps", "Xvfb window"), ("gpsd+xgps", "sum"), ("gpsd+cgps", "sum")]
ratios = []
for rate in dict.fromkeys(r["rate"] for r in rows):
    for shown in ("dummy", "Xvfb window", "Xvfb window, classic SDL"):
        k = by.get((rate, "kestrel", shown))
        if k is None:
            continue
        cells = []
        for name, pshown in peers:
            p = by.get((rate, name, pshown))
            if p is None:
                continue
            if p["rss"] <= 0:
                continue
            cpu = "-" if p["cpu"] <= 0 else format(k["cpu"] / p["cpu"], ".2f")
            cells.append(f"{name}: CPU {cpu}x RSS {k['rss'] / p['rss']:.2f}x")
        if cells:
            ratios.append(f"  {rate:<9} kestrel ({shown}) / " + ", ".join(cells))
if ratios:
    print("\nkestrel / peer, same rate, same run:")
    print("\n".join(ratios))

notes = [r for r in rows if r.get("unmatched")]
for r in notes:
    print(f"\nnote: {r['rate']} kestrel ({r['display']}): {r['unmatched']} console coordinates "
          "matched no GGA written in the window")
stalled = [r for r in rows if r.get("stalls")]
for r in stalled:
    print(f"note: {r['rate']} {r['consumer']}: the pty was full {r['stalls']} times "
          "(the consumer fell behind)")
for r in rows:
    if r.get("queued", 0) > 256:
        print(f"note: {r['rate']} {r['consumer']}: the feeder ended {r['queued']} bytes behind the sim")
