#!/usr/bin/python3
"""The live test panel's cost and delay, measured (not asserted).

Server: `vaxto panel --port 0` on simulated device 0 runs a polled capture of the counter at
pacing 12 (3.33 MS/s); one headless client of our own reads the event stream with a chart of
WIDTH columns over a 1 s span, for SECONDS. Reported: the server process's share of one core
(user + system time from /proc over the wall time), frames delivered per second, the delay
from a block's arrival in the server process to the frame holding it reaching the client
(each frame carries "arrived", the steady-clock time of its oldest block; the client reads
CLOCK_MONOTONIC, the same clock, when the frame's bytes arrive), and the samples lost.

Page: with --page, Chromium (headless, selenium) opens the panel instead and the same capture
runs for SECONDS: chart frames drawn per second (the page's own count), animation frames per
second (requestAnimationFrame), and the renderer main thread's busy share (the TaskDuration
metric of the DevTools Performance domain over the wall time).

Views: with --views, two headless clients of our own watch the same capture: one shows the
triggered view (10 ms spans, auto mode, rising through 32768: the counter crosses once a wrap)
and one a spectrum of 65,536 points 10 times a second (Hann). Reported: the server's share of a
core, the triggered spans (the triggered page's pictures) and the spectra each page received per
second, the delay from a block's arrival to the span holding it reaching the client (each span
carries "arrived" as frames do), the transforms the spectrum dropped, and the scrolling frames
the triggered page got (none: frames go only to a page that scrolls).

Many: with --many, sixteen pages watch the same capture, all read by one asyncio client
process (so that sixteen clients do not compete with the server for the cores): 8 scrolling at
spans from 0.01 s to 10 s, 4 on the triggered view (two settings, two pages each) and 4 on the
spectrum (two settings, two pages each: 65,536 and 16,384 points, 10 a second). Reported: the
server's share of a core, the client process's share, the load average, per page its pictures
per second (frames, spans or spectra), the delay from a block's arrival to the frame or span
holding it reaching the client (all scrolling and triggered pages together), and the samples
lost.

  bench/panel_bench.py TOOL [--seconds 20] [--width 1000] [--page | --views | --many]
"""
import argparse
import asyncio
import json
import os
import re
import selectors
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Server:
    def __init__(self, tool, records):
        self.proc = subprocess.Popen([tool, "panel", "--port", "0", "--record-dir", records],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().strip()
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))

    def post(self, path, body, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["X-Vaxto-Client"] = token
        req = urllib.request.Request(self.url + path.lstrip("/"), json.dumps(body).encode(),
                                     headers)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    def state(self):
        with urllib.request.urlopen(self.url + "api/state", timeout=10) as r:
            return json.load(r)

    def end(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)


def start_capture(server, token=None):
    server.post("/api/capture/start", {"mode": "polled", "pacing": 12, "signal": "counter"},
                token)



def latency_and_capture(delays, capture):
    """What every case reports of its frames' latency (delays sorted, in ms) and of the
    capture's counter check."""
    return {
        "latency_ms_median": round(statistics.median(delays), 1),
        "latency_ms_p95": round(delays[int(0.95 * (len(delays) - 1))], 1),
        "latency_ms_max": round(delays[-1], 1),
        "lost": capture["lost"],
        "breaks": capture["breaks"],
        "overruns": capture["overruns"],
        "checked": capture["checked"],
        "effective_hz": round(capture["effective_hz"]),
    }

def headless(server, seconds, width):
    s = socket.create_connection(("127.0.0.1", server.port))
    s.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
    buf = b""
    while not (m := re.search(rb'"client":"([0-9a-f]+)"', buf)):
        buf += s.recv(65536)
    token = m.group(1).decode()
    server.post("/api/view", {"span": 1, "width": width}, token)
    start_capture(server, token)
    buf = b""
    delays = []
    frames = 0
    # The stream is read from the start, and the first 2 s (the capture settling) not counted.
    settle = time.monotonic() + 2
    cpu0 = t0 = None
    end = settle + seconds
    while time.monotonic() < end:
        if t0 is None and time.monotonic() >= settle:
            cpu0, t0 = cpu_seconds(server.proc.pid), time.monotonic()
            frames, delays = 0, []
        chunk = s.recv(1 << 20)
        now = time.monotonic_ns()
        if not chunk:
            raise SystemExit("the server closed the stream")
        buf += chunk
        while b"\n\n" in buf:
            event, buf = buf.split(b"\n\n", 1)
            if event.startswith(b'data: {"arrived":'):
                frames += 1
                arrived = int(event[len(b'data: {"arrived":'):].split(b",", 1)[0])
                delays.append((now - arrived) / 1e6)
    wall = time.monotonic() - t0
    cpu = cpu_seconds(server.proc.pid) - cpu0
    capture = server.state()["capture"]
    s.close()
    if not capture["running"]:
        raise SystemExit(f"the capture ended: {capture}")
    delays.sort()
    return {
        "seconds": round(wall, 1),
        "server_core_share_pct": round(100 * cpu / wall, 1),
        "frames_per_s": round(frames / wall, 1),
        **latency_and_capture(delays, capture),
    }


def open_stream(server):
    s = socket.create_connection(("127.0.0.1", server.port))
    s.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
    buf = b""
    while not (m := re.search(rb'"client":"([0-9a-f]+)"', buf)):
        buf += s.recv(65536)
    return s, m.group(1).decode()


def views(server, seconds, width):
    triggered, t_token = open_stream(server)
    spectrum, s_token = open_stream(server)
    server.post("/api/view", {"span": 0.01, "width": width, "view": "triggered", "mode": "auto",
                              "level": 32768, "hysteresis": 655, "pre": 0.5}, t_token)
    server.post("/api/view", {"span": 1, "width": width, "view": "spectrum", "points": 65536,
                              "window": "hann", "per_second": 10}, s_token)
    start_capture(server, t_token)
    sel = selectors.DefaultSelector()
    sel.register(triggered, selectors.EVENT_READ, "triggered")
    sel.register(spectrum, selectors.EVENT_READ, "spectrum")
    bufs = {"triggered": b"", "spectrum": b""}
    counts = {"frames": 0, "spans": 0, "spectra": 0}
    delays, dropped = [], 0
    settle = time.monotonic() + 2
    cpu0 = t0 = None
    end = settle + seconds
    while time.monotonic() < end:
        if t0 is None and time.monotonic() >= settle:
            cpu0, t0 = cpu_seconds(server.proc.pid), time.monotonic()
            counts = {"frames": 0, "spans": 0, "spectra": 0}
            delays = []
        for key, _ in sel.select(timeout=0.5):
            chunk = key.fileobj.recv(1 << 20)
            now = time.monotonic_ns()
            if not chunk:
                raise SystemExit("the server closed a stream")
            name = key.data
            bufs[name] += chunk
            while b"\n\n" in bufs[name]:
                event, bufs[name] = bufs[name].split(b"\n\n", 1)
                if not event.startswith(b"data: "):
                    continue
                data = json.loads(event[len(b"data: "):])
                kind = data.get("type")
                if name == "triggered" and kind == "frame":
                    counts["frames"] += 1  # a scrolling frame: a page on another view gets none
                elif name == "triggered" and kind == "trigger" and "min" in data:
                    counts["spans"] += 1
                    if "arrived" in data:
                        delays.append((now - data["arrived"]) / 1e6)
                elif name == "spectrum" and kind == "spectrum":
                    counts["spectra"] += 1
                    dropped = data["dropped"]
    wall = time.monotonic() - t0
    cpu = cpu_seconds(server.proc.pid) - cpu0
    capture = server.state()["capture"]
    triggered.close()
    spectrum.close()
    if not capture["running"]:
        raise SystemExit(f"the capture ended: {capture}")
    delays.sort()
    return {
        "seconds": round(wall, 1),
        "server_core_share_pct": round(100 * cpu / wall, 1),
        "frames_per_s": round(counts["frames"] / wall, 1),
        "triggered_spans_per_s": round(counts["spans"] / wall, 1),
        "spectra_per_s": round(counts["spectra"] / wall, 1),
        "spectra_dropped": dropped,
        **latency_and_capture(delays, capture),
    }


MANY_SCROLL_SPANS = [0.01, 0.02, 0.05, 0.1, 0.5, 1, 2, 10]
MANY_VIEWS = (
    [{"span": span, "view": "scroll"} for span in MANY_SCROLL_SPANS]
    + [{"span": 0.01, "view": "triggered", "mode": "auto", "level": 32768, "hysteresis": 655,
        "pre": 0.5}] * 2
    + [{"span": 0.005, "view": "triggered", "mode": "auto", "level": 16384, "hysteresis": 655,
        "pre": 0.25}] * 2
    + [{"span": 1, "view": "spectrum", "points": 65536, "window": "hann", "per_second": 10}] * 2
    + [{"span": 1, "view": "spectrum", "points": 16384, "window": "flat-top",
        "per_second": 10}] * 2)


async def many_async(server, seconds, width):
    loop = asyncio.get_running_loop()
    streams = []
    for _ in MANY_VIEWS:
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n"
                     .encode())
        buf = b""
        while not (m := re.search(rb'"client":"([0-9a-f]+)"', buf)):
            buf += await reader.read(65536)
        streams.append((reader, writer, m.group(1).decode()))
    for (_, _, token), view in zip(streams, MANY_VIEWS):
        await loop.run_in_executor(None, server.post, "/api/view", dict(view, width=width), token)
    await loop.run_in_executor(None, start_capture, server, streams[0][2])
    counts = [0] * len(streams)
    delays = []
    state = {"counting": False}

    async def read(i, reader):
        buf = b""
        kind = MANY_VIEWS[i]["view"]
        while True:
            chunk = await reader.read(1 << 20)
            now = time.monotonic_ns()
            if not chunk:
                raise SystemExit("the server closed a stream")
            buf += chunk
            while b"\n\n" in buf:
                event, buf = buf.split(b"\n\n", 1)
                if not state["counting"] or not event.startswith(b"data: "):
                    continue
                if kind == "scroll" and event.startswith(b'data: {"arrived":'):
                    counts[i] += 1
                    arrived = int(event[len(b'data: {"arrived":'):].split(b",", 1)[0])
                    delays.append((now - arrived) / 1e6)
                elif kind == "triggered" and b'"type":"trigger"' in event:
                    data = json.loads(event[len(b"data: "):])
                    if "min" in data:
                        counts[i] += 1
                        if "arrived" in data:
                            delays.append((now - data["arrived"]) / 1e6)
                elif kind == "spectrum" and b'"type":"spectrum"' in event:
                    counts[i] += 1

    tasks = [asyncio.create_task(read(i, r)) for i, (r, _, _) in enumerate(streams)]
    await asyncio.sleep(2)  # the capture settling
    state["counting"] = True
    for i in range(len(counts)):
        counts[i] = 0
    delays.clear()
    cpu0, own0, t0 = cpu_seconds(server.proc.pid), sum(os.times()[:2]), time.monotonic()
    load0 = loadavg()
    await asyncio.sleep(seconds)
    wall = time.monotonic() - t0
    cpu = cpu_seconds(server.proc.pid) - cpu0
    own = sum(os.times()[:2]) - own0
    state["counting"] = False
    rates = [round(c / wall, 1) for c in counts]
    for t in tasks:
        t.cancel()
    for _, writer, _ in streams:
        writer.close()
    return wall, cpu, own, load0, rates, delays


def many(server, seconds, width):
    wall, cpu, own, load0, rates, delays = asyncio.run(many_async(server, seconds, width))
    capture = server.state()["capture"]
    if not capture["running"]:
        raise SystemExit(f"the capture ended: {capture}")
    delays.sort()
    kinds = [v["view"] for v in MANY_VIEWS]
    return {
        "seconds": round(wall, 1),
        "server_core_share_pct": round(100 * cpu / wall, 1),
        "client_core_share_pct": round(100 * own / wall, 1),
        "load_at_start": load0,
        "scroll_frames_per_s": [r for r, k in zip(rates, kinds) if k == "scroll"],
        "triggered_spans_per_s": [r for r, k in zip(rates, kinds) if k == "triggered"],
        "spectra_per_s": [r for r, k in zip(rates, kinds) if k == "spectrum"],
        **latency_and_capture(delays, capture),
    }


def page(server, seconds):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1100", f"--user-data-dir={tempfile.mkdtemp()}"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(server.url)
        time.sleep(2)
        token = driver.execute_script("return window.vaxtoPanel.client")
        start_capture(server, token)
        time.sleep(3)
        driver.execute_cdp_cmd("Performance.enable", {})
        driver.execute_script(
            "window.benchRaf = 0; (function f() { window.benchRaf++; requestAnimationFrame(f); })();")

        def sample():
            m = {x["name"]: x["value"]
                 for x in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
            return (time.monotonic(), m["TaskDuration"],
                    driver.execute_script("return window.vaxtoPanel.frames"),
                    driver.execute_script("return window.benchRaf"))

        t0, task0, drawn0, raf0 = sample()
        time.sleep(seconds)
        t1, task1, drawn1, raf1 = sample()
        wall = t1 - t0
        capture = server.state()["capture"]
        return {
            "seconds": round(wall, 1),
            "chart_frames_drawn_per_s": round((drawn1 - drawn0) / wall, 1),
            "animation_frames_per_s": round((raf1 - raf0) / wall, 1),
            "main_thread_busy_pct": round(100 * (task1 - task0) / wall, 1),
            "lost": capture["lost"],
        }
    finally:
        driver.quit()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--width", type=int, default=1000)
    ap.add_argument("--page", action="store_true")
    ap.add_argument("--views", action="store_true")
    ap.add_argument("--many", action="store_true")
    args = ap.parse_args()
    records = tempfile.mkdtemp(prefix="vaxto-panel-bench-")
    server = Server(args.tool, records)
    try:
        load = loadavg()
        if args.page:
            result = page(server, args.seconds)
        elif args.many:
            result = many(server, args.seconds, args.width)
        elif args.views:
            result = views(server, args.seconds, args.width)
        else:
            result = headless(server, args.seconds, args.width)
        result["load_before"] = load
        result["load_after"] = loadavg()
        result["utc"] = time.strftime("%H:%M", time.gmtime())
        print(json.dumps(result))
    finally:
        server.end()


if __name__ == "__main__":
    main()
