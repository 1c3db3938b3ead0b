"""The panel's server against hostile and broken clients, meant for the ASan build: junk bytes,
truncated and oversized requests, event streams that never read, slow clients, more
connections and pages than it serves, and a storm of control requests. Every client gets an answer or a
closed connection; the server keeps serving, its memory stays bounded, and the counter capture
it runs all along loses nothing. Ctrl-C then ends it cleanly, with no sanitizer report.

Environment: VAXTO_TOOL (the vaxto binary, preferably the asan preset's).
Resident memory is printed ("rss: ...") for the log; the one check on it is that a second,
identical round of never-reading streams does not add what the first added. ASan's quarantine
of freed memory is kept small (16 MB) so that resident memory follows what the server holds.
"""
import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

TOOL = os.environ.get("VAXTO_TOOL", "vaxto")
PACING = 400  # 100 kS/s: the sanitized server keeps up with room to spare


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


class Panel:
    def __init__(self, records):
        env = dict(os.environ)
        env.pop("VAXTO_SIM", None)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "quarantine_size_mb=16"]))
        self.proc = subprocess.Popen([TOOL, "panel", "--port", "0", "--record-dir", str(records)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
        url = self.proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:"), self.proc.stderr.read()
        self.port = int(url.rsplit(":", 1)[1].strip("/"))
        self.host = f"127.0.0.1:{self.port}"
        # stderr is drained by a thread: a sanitizer report must not block the server.
        self.errors = []
        self._drain = threading.Thread(target=lambda: self.errors.extend(self.proc.stderr),
                                       daemon=True)
        self._drain.start()

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def request(self, method, path, body=None, headers=None, timeout=10):
        """One request on its own connection: (status, parsed JSON body or text)."""
        s = self.connect(timeout)
        try:
            s.sendall(raw_request(self.host, method, path, body, headers))
            return parse_response(read_all(s))
        finally:
            s.close()

    def state(self):
        status, body = self.request("GET", "/api/state")
        assert status == 200, body
        return body

    def rss(self):
        return rss_kib(self.proc.pid)


def raw_request(host, method, path, body=None, headers=None, close=True):
    data = b"" if body is None else json.dumps(body).encode()
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"]
    if body is not None:
        lines += ["Content-Type: application/json", f"Content-Length: {len(data)}"]
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + data


def read_all(s):
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def parse_response(data):
    """(status, body) of one whole response; (None, b"") for a connection closed unanswered."""
    if not data:
        return None, b""
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    try:
        return status, json.loads(body)
    except ValueError:
        return status, body


def read_responses(s, count):
    """Reads `count` keep-alive responses with Content-Length bodies: their statuses."""
    buf = b""
    statuses = []
    while len(statuses) < count:
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                return statuses
            buf += chunk
        head, _, buf = buf.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
        while len(buf) < length:
            chunk = s.recv(65536)
            if not chunk:
                return statuses
            buf += chunk
        body, buf = buf[:length], buf[length:]
        statuses.append(int(head.split(b" ", 2)[1]))
        assert body.startswith(b"{"), body[:80]
    return statuses


class EventReader:
    """A well-behaved page: reads its event stream all along and keeps its client token."""

    def __init__(self, panel):
        self.s = panel.connect()
        self.s.sendall(raw_request(panel.host, "GET", "/api/events", close=False))
        self.token = None
        self.frames = 0
        self.bytes = 0
        self.closed = False
        buf = b""
        while self.token is None:
            buf += self.s.recv(65536)
            m = re.search(rb'"client":"([0-9a-f]+)"', buf)
            if m:
                self.token = m.group(1).decode()
        self.s.settimeout(None)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                chunk = self.s.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                return
            self.bytes += len(chunk)
            self.frames += chunk.count(b'"type":"frame"')

    def close(self):
        self.s.close()


@pytest.fixture(scope="module")
def panel(tmp_path_factory):
    p = Panel(tmp_path_factory.mktemp("records"))
    # A script starts the counter before any page opens (then no page controls yet).
    status, body = p.request("POST", "/api/capture/start",
                             {"mode": "timer", "pacing": PACING, "signal": "counter"})
    assert status == 200, body
    # The page that controls from now on; it reads its stream all along.
    p.page = EventReader(p)
    status, body = p.request("POST", "/api/view", {"span": 1, "width": 800},
                             headers={"X-Vaxto-Client": p.page.token})
    assert status == 200, body
    time.sleep(1)
    p.baseline_rss = p.rss()
    print(f"rss: {p.baseline_rss} KiB with the capture running and one page")
    yield p
    if p.proc.poll() is None:
        p.proc.send_signal(signal.SIGINT)
        p.proc.wait(timeout=60)


def assert_capture_unbroken(panel):
    c = panel.state()["capture"]
    assert c["running"], c
    assert (c["lost"], c["breaks"], c["overruns"]) == (0, 0, 0), c
    return c


def send_and_read(panel, data):
    """Sends `data`, says it has nothing more to send, reads the reply: (status, body)."""
    s = panel.connect()
    try:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server closed before reading everything (allowed for junk only)
        return parse_response(read_all(s))
    finally:
        s.close()


def test_junk_and_truncated_requests_are_answered_or_closed(panel):
    rng = random.Random(7)
    cases = [bytes(rng.randrange(256) for _ in range(n)) for n in (1, 17, 512, 8000, 70000)]
    cases += [
        b"\r\n\r\n\r\n",
        b"GET / HTTP/9.9\r\n\r\n",
        b"POST /api/dio HTTP/1.1\r\nHost: " + panel.host.encode() +
        b"\r\nContent-Length: -5\r\n\r\n",
        b"POST /api/dio HTTP/1.1\r\nHost: " + panel.host.encode() +
        b"\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    ]
    # Requests cut short: the client says it has nothing more to send.
    whole = raw_request(panel.host, "POST", "/api/port/read", {"port": 3})
    cases += [whole[:n] for n in (3, 20, len(whole) - 12, len(whole) - 1)]
    for data in cases:
        status, body = send_and_read(panel, data)
        assert status is None or 400 <= status < 500, (data[:60], status, body)
        if status is not None:
            assert "error" in body, body
    assert panel.request("GET", "/api/state")[0] == 200
    assert_capture_unbroken(panel)
    print(f"rss: {panel.rss()} KiB after {len(cases)} junk and truncated requests")


def test_well_formed_oversized_requests_get_their_refusal_not_a_dropped_connection(panel):
    # Each is sent whole while the server has already refused it: the server reads on after its
    # reply, so the client gets the reply rather than a reset connection.
    post = (b"POST /api/dio HTTP/1.1\r\nHost: " + panel.host.encode() +
            b"\r\nContent-Type: application/json\r\n")
    cases = [
        # The request line beyond the header limit.
        (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: " + panel.host.encode() + b"\r\n\r\n",
         431, "headers larger than"),
        (raw_request(panel.host, "GET", "/", headers={"X-Big": "b" * 9000}), 431,
         "headers larger than"),
        (raw_request(panel.host, "GET", "/", headers={f"X-{i}": "v" for i in range(2000)}), 431,
         "headers larger than"),
        # A body larger than the limit, announced and then sent.
        (post + b"Content-Length: 500000\r\n\r\n" + b"{" * 500000, 413, "body larger than"),
        # A chunked body that passes the limit.
        (post + b"Transfer-Encoding: chunked\r\n\r\n" + b"1000\r\n" + b"x" * 4096 + b"\r\n" +
         b"1000\r\n" + b"x" * 4096 + b"\r\n", 413, "body larger than"),
    ]
    for data, want, why in cases:
        for _ in range(3):  # a reply that only sometimes arrives is a dropped connection too
            status, body = send_and_read(panel, data)
            assert status == want, (data[:60], status, body)
            assert why in body["error"], body
    assert_capture_unbroken(panel)


def never_reading_round(panel, count=8, seconds=20):
    """`count` event streams that ask for the widest chart (4096 columns, 40 frames a second)
    and then never read, with a small receive window, for `seconds` (the socket buffers fill,
    then the server's time for one write runs out): every one must have been closed by then."""
    streams = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", panel.port))
        s.sendall(raw_request(panel.host, "GET", "/api/events", close=False))
        buf = b""
        while not (m := re.search(rb'"client":"([0-9a-f]+)"', buf)):
            buf += s.recv(4096)
        status, body = panel.request("POST", "/api/view", {"span": 10, "width": 4096},
                                     headers={"X-Vaxto-Client": m.group(1).decode()})
        assert status == 200, body
        streams.append(s)
    peak = panel.rss()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(1)
        peak = max(peak, panel.rss())
    closed = sum(closed_within(s, 5) for s in streams)
    for s in streams:
        s.close()
    return peak, closed


def closed_within(s, seconds):
    """Drains what the server sent; True when it closed the connection within `seconds`."""
    deadline = time.monotonic() + seconds
    s.settimeout(1)
    while time.monotonic() < deadline:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def test_streams_that_never_read_are_closed_and_memory_stays_bounded(panel):
    before = panel.rss()
    peak1, closed1 = never_reading_round(panel)
    after1 = panel.rss()
    peak2, closed2 = never_reading_round(panel)
    after2 = panel.rss()
    print(f"rss: {before} KiB before never-reading streams; round 1 peak {peak1}, after {after1};"
          f" round 2 peak {peak2}, after {after2}")
    assert closed1 == closed2 == 8
    # A leak per stream would add again in the second round what the first added.
    assert after2 - after1 < max(8 * 1024, (after1 - before) // 2), (before, after1, after2)
    assert not panel.page.closed, "the reading page lost its stream"
    assert_capture_unbroken(panel)


def test_slow_clients_are_served_and_a_stalled_one_is_cut_off(panel):
    # A client sending its request a few bytes at a time is still answered.
    data = raw_request(panel.host, "POST", "/api/port/read", {"port": 3},
                       headers={"X-Vaxto-Client": panel.page.token})
    s = panel.connect(timeout=40)
    for i in range(0, len(data), 8):
        s.sendall(data[i:i + 8])
        time.sleep(0.05)
    status, body = parse_response(read_all(s))
    s.close()
    assert status == 200 and body["port"] == 3, body
    # One that never finishes its headers is closed (within the server's request time).
    s = panel.connect(timeout=45)
    s.sendall(b"GET /api/state HTTP/1.1\r\nHost: " + panel.host.encode() + b"\r\n")
    t0 = time.monotonic()
    stop = threading.Event()

    def drip():
        while not stop.is_set():
            try:
                s.sendall(b"X-Drip: 1\r\n")
            except OSError:
                return
            time.sleep(1)

    threading.Thread(target=drip, daemon=True).start()
    status, body = parse_response(read_all(s))
    stop.set()
    took = time.monotonic() - t0
    s.close()
    assert status is None or status in (400, 408, 431), (status, body)
    assert took < 44, took
    assert_capture_unbroken(panel)


def closed_at_once(s):
    """True when the server has closed `s` (its end of stream or a reset is waiting)."""
    s.settimeout(2)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def test_past_the_connection_limit_the_longest_idle_connections_are_closed(panel):
    # 64 connections are served besides the pages' streams. Idle ones opened one after another:
    # each past the limit closes the one that has waited longest, so the newest stay.
    idle = []
    for _ in range(200):
        idle.append(panel.connect(timeout=5))
        time.sleep(0.002)  # accepted in this order
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not closed_at_once(idle[135]):
        pass
    # With every slot taken by idle connections, a new client is still answered (closing the
    # oldest left open).
    status, body = panel.request("GET", "/api/state", timeout=10)
    assert status == 200, body
    oldest_closed = [closed_at_once(s) for s in idle[:130]]
    assert all(oldest_closed), f"still open: {[i for i, c in enumerate(oldest_closed) if not c]}"
    served = []
    for s in idle[-50:]:
        s.settimeout(10)
        s.sendall(raw_request(panel.host, "GET", "/api/state"))
        served.append(parse_response(read_all(s))[0])
    assert served == [200] * 50
    for s in idle:
        s.close()
    print(f"rss: {panel.rss()} KiB after {len(idle)} connections at once")
    assert not panel.page.closed
    assert_capture_unbroken(panel)


def test_a_page_past_the_limit_is_refused_while_the_others_keep_streaming(panel):
    # The fixture's page and 63 more make 64; the 65th stream gets 503 and a JSON error.
    pages = [EventReader(panel) for _ in range(63)]
    try:
        s = panel.connect()
        s.sendall(raw_request(panel.host, "GET", "/api/events"))
        status, body = parse_response(read_all(s))
        s.close()
        assert status == 503, (status, body)
        assert "at most 64 pages" in body["error"], body
        # The state goes to every page five times a second: each one gets more.
        before = [p.bytes for p in pages + [panel.page]]
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            grew = [p.bytes > b for p, b in zip(pages + [panel.page], before)]
            if all(grew):
                break
            time.sleep(0.05)
        assert all(grew), f"pages without new events: {[i for i, g in enumerate(grew) if not g]}"
        assert not any(p.closed for p in pages + [panel.page])
    finally:
        for p in pages:
            p.close()
    # Their slots are free again once their streams have closed.
    deadline = time.monotonic() + 10
    while True:
        extra = panel.connect()
        extra.sendall(raw_request(panel.host, "GET", "/api/events"))
        head = extra.recv(12)
        extra.close()
        if head == b"HTTP/1.1 200" or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert head == b"HTTP/1.1 200", head
    assert_capture_unbroken(panel)


def test_a_storm_of_control_requests_is_answered_one_by_one(panel):
    token = panel.page.token
    requests = [
        ("POST", "/api/port/read", {"port": 3}, {"X-Vaxto-Client": token}, 200),
        ("POST", "/api/dio", {"value": 0x0F0F}, {"X-Vaxto-Client": token}, 200),
        ("POST", "/api/view", {"span": 0.1, "width": 600}, {"X-Vaxto-Client": token}, 200),
        ("POST", "/api/view", {"span": 1, "width": 800}, {"X-Vaxto-Client": token}, 200),
        ("POST", "/api/port/write", {"port": 20, "value": 7}, {"X-Vaxto-Client": token}, 200),
        ("POST", "/api/dio", {"value": 70000}, {"X-Vaxto-Client": token}, 400),
        ("POST", "/api/dio", {"value": 1, "path": "/etc"}, {"X-Vaxto-Client": token}, 400),
        ("POST", "/api/capture/start", {"pacing": 12}, {}, 409),  # the page controls
        ("POST", "/api/reset", {}, {"X-Vaxto-Client": "0" * 32}, 403),
        ("POST", "/api/dio", {"value": 1}, {"Origin": "http://evil.example"}, 403),
        ("GET", "/api/state", None, {}, 200),
        ("GET", "/nope", None, {}, 404),
    ]
    clients = 4
    rounds = 60
    results = [None] * clients

    def client(n):
        s = panel.connect(timeout=30)
        data = b"".join(raw_request(panel.host, m, p, b, h, close=False)
                        for m, p, b, h, _ in requests) * rounds
        s.sendall(data)  # pipelined: the server answers them in order
        results[n] = read_responses(s, len(requests) * rounds)
        s.close()

    t0 = time.monotonic()
    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    took = time.monotonic() - t0
    want = [r[-1] for r in requests] * rounds
    for got in results:
        assert got == want
    print(f"storm: {clients * rounds * len(requests)} requests answered in {took:.1f} s; "
          f"rss {panel.rss()} KiB")
    c = assert_capture_unbroken(panel)
    assert c["checked"] > 0
    assert panel.page.frames > 0 and not panel.page.closed


def test_ctrl_c_ends_the_server_cleanly_without_a_sanitizer_report(panel):
    c = assert_capture_unbroken(panel)
    print(f"capture: {c['checked']} counter samples checked, lost {c['lost']}; "
          f"rss at the end {panel.rss()} KiB (baseline {panel.baseline_rss})")
    panel.page.close()
    panel.proc.send_signal(signal.SIGINT)
    assert panel.proc.wait(timeout=60) == 0
    panel._drain.join(10)
    text = "".join(panel.errors)
    assert "panel closed" in text
    assert not re.search(r"AddressSanitizer|LeakSanitizer|runtime error", text), text[-3000:]
