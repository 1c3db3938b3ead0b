"""The vaxto binary end to end against the simulated devices (run by CTest with VAXTO_TOOL set).

The simulated devices live inside each vaxto process, so every check that needs device state
(a write, then a read) happens within one invocation.
"""
import os
import shutil
import signal
import struct
import subprocess
import time
import wave
import xml.etree.ElementTree as ET
import zipfile

import pytest

TOOL = os.environ.get("VAXTO_TOOL", "vaxto")
LOOPBACK_XOR = 0x5AA5  # the simulated device's digital inputs: outputs XOR 0x5AA5


def vaxto(*args, sim=None, timeout=60):
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    if sim is not None:
        env["VAXTO_SIM"] = sim
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=timeout)


def read_samples(path, fmt):
    if fmt == "csv":
        with open(path) as f:
            lines = f.read().splitlines()
        assert lines[0] == "index,value"
        pairs = [tuple(map(int, line.split(","))) for line in lines[1:]]
        assert [i for i, _ in pairs] == list(range(len(pairs)))
        return [v for _, v in pairs]
    if fmt == "raw":
        data = open(path, "rb").read()
        assert len(data) % 2 == 0
        return list(struct.unpack(f"<{len(data) // 2}H", data))
    if fmt == "npy":
        import numpy
        array = numpy.load(path)
        assert (array.dtype, array.ndim) == (numpy.dtype("<u2"), 1)
        mapped = numpy.load(path, mmap_mode="r")  # the data is where a memory map expects it
        assert numpy.array_equal(mapped, array)
        return array.tolist()
    if fmt == "sr":
        values = read_session(path)[1]
        if shutil.which("sigrok-cli") is not None:
            assert read_sigrok(path)[1] == values
        return values
    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getsampwidth()) == (1, 2)
        frames = w.readframes(w.getnframes())
        return [v + 32768 for v in struct.unpack(f"<{w.getnframes()}h", frames)]


def read_session(path):
    """The session file read as a zip on its own: (its metadata text, the values as integers).
    Every entry is stored (not compressed) and its CRC checked; the chunks follow in order."""
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None  # every entry's CRC
        names = z.namelist()
        assert names[:2] == ["version", "metadata"] and z.read("version") == b"2"
        chunks = names[2:]
        assert chunks == ["analog-1-1-%d" % k for k in range(1, len(chunks) + 1)]
        assert all(info.compress_type == zipfile.ZIP_STORED for info in z.infolist())
        data = b"".join(z.read(name) for name in chunks)
        metadata = z.read("metadata").decode()
    assert len(data) % 4 == 0
    values = struct.unpack("<%df" % (len(data) // 4), data)
    assert all(v == int(v) for v in values)  # counts, stored exactly as floats
    return metadata, [int(v) for v in values]


def read_sigrok(path):
    """sigrok-cli's reading of a session: (its comment lines, the values as integers)."""
    if shutil.which("sigrok-cli") is None:
        pytest.skip("sigrok-cli is not installed")
    r = subprocess.run(["sigrok-cli", "-i", str(path), "-O", "csv"], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    comments = [line for line in lines if line.startswith(";")]
    rows = [line for line in lines if not line.startswith(";")]
    assert rows[0] == "V DC"  # its session loader calls every analog value a voltage
    values = [float(v) for v in rows[1:]]
    assert all(v == int(v) for v in values)  # counts, printed exactly
    return comments, [int(v) for v in values]


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir())


def test_info_prints_the_identity_of_the_chosen_instance():
    for instance in (0, 3):
        r = vaxto("info", "-d", instance)
        assert r.returncode == 0, r.stderr
        assert "VAXTO simulated ADC" in r.stdout
        assert f"SIM-0000{instance}" in r.stdout
        assert r.stderr == ""


@pytest.mark.parametrize("args", [["-d", 3, "info"], ["info", "-d", 3], ["--device", 3, "info"],
                                  ["info", "--device", 3]])
def test_device_option_goes_before_or_after_the_command(args):
    r = vaxto(*args)
    assert r.returncode == 0, r.stderr
    assert "SIM-00003" in r.stdout


COMMANDS = [["info"], ["port", "read", 1], ["port", "write", 1, 2], ["dio", "read"],
            ["dio", "write", 1], ["reset"], ["bulk", "read"], ["capture", "--samples", 10],
            ["panel", "--port", 0]]


@pytest.mark.parametrize("before", [True, False], ids=["before", "after"])
@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: " ".join(map(str, c[:2])))
def test_every_command_takes_the_device_on_either_side(command, before):
    args = ["-d", 9, *command] if before else [*command, "-d", 9]
    r = vaxto(*args)
    assert (r.returncode, r.stderr) == (
        2, "vaxto: cannot open device 9: on Linux the simulated devices are instances 0-3\n")


@pytest.mark.parametrize("value", [0x0000, 0xFFFF, 0x1234, 0x3412])
def test_dio_write_reads_back_through_the_devices_loopback(value):
    r = vaxto("dio", "write", hex(value), "--read-back")
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == value ^ LOOPBACK_XOR


def test_port_write_reads_back_a_latch_and_reset_succeeds():
    r = vaxto("port", "write", 20, "0xAB", "--read-back")
    assert (r.returncode, r.stdout.strip()) == (0, "171"), r.stderr
    r = vaxto("port", "read", 0)  # status after power-on: nothing buffered, healthy
    assert (r.returncode, int(r.stdout) & 0x06) == (0, 0x06), r.stderr
    assert vaxto("reset").returncode == 0


def test_trace_lines_reach_stdout_only_when_asked():
    quiet = vaxto("bulk", "read", "-n", 64)
    assert quiet.returncode == 0, quiet.stderr
    assert "BULK read" not in quiet.stdout
    assert "returned 64 bytes" in quiet.stdout and " 0 1 2 3 4 5 6 7" in quiet.stdout
    traced = vaxto("--trace", "bulk", "read", "-n", 64)
    assert "BULK read Length:64" in traced.stdout


@pytest.mark.parametrize("mode", ["timer", "polled"])
@pytest.mark.parametrize("fmt", ["csv", "raw", "wav", "npy", "sr"])
def test_capture_writes_exactly_the_samples_asked_for(tmp_path, mode, fmt):
    n = 12345  # odd, and not a multiple of any transfer size
    out = tmp_path / f"run.{fmt}"
    r = vaxto("capture", "--mode", mode, "--pacing", 400, "--samples", n, "-o", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""  # data never goes to stdout
    assert read_samples(out, fmt) == list(range(n))  # the counter from its start, whole
    assert leftovers(tmp_path) == [out.name]
    if fmt == "wav":
        with wave.open(str(out), "rb") as w:
            assert w.getframerate() == 100000


@pytest.mark.parametrize("fmt", ["npy", "sr"])
def test_long_captures_read_back_whole_through_wraps_and_at_the_fastest_rate(tmp_path, fmt):
    n = 3 * 65536 + 17  # the counter wraps three times; several of the writers' buffers
    out = tmp_path / "run.data"
    # The fastest rate leaves the reader 39 ms of device FIFO: a loaded machine may not keep
    # up. An overrun is reported (exit 1, no file), which is right but proves nothing about
    # the files, so the capture is tried again, always at the fastest rate.
    for _ in range(5):
        r = vaxto("capture", "--mode", "polled", "--pacing", 12, "--samples", n,
                  "--format", fmt, "-o", out)
        if r.returncode == 1 and "overrun" in r.stderr:
            assert leftovers(tmp_path) == [], "an overrun left a file behind"
            continue
        break
    assert r.returncode == 0, r.stderr
    assert read_samples(out, fmt) == [i & 0xFFFF for i in range(n)]
    if fmt == "sr":
        metadata, _ = read_session(out)
        assert "samplerate=3333333 Hz" in metadata  # 40 MHz / 12, whole hertz
        if shutil.which("sigrok-cli") is not None:
            comments, _ = read_sigrok(out)
            assert "; Samplerate: 3.333333 MHz" in comments


def test_seconds_and_rate_give_rate_times_seconds_samples(tmp_path):
    out = tmp_path / "run.raw"
    r = vaxto("capture", "--rate", 50000, "--seconds", 0.25, "--format", "wav", "-o", out)
    assert r.returncode == 0, r.stderr
    with wave.open(str(out), "rb") as w:  # --format wins over the extension
        assert (w.getframerate(), w.getnframes()) == (50000, 12500)


@pytest.mark.parametrize("mode", ["polled", "timer"])
def test_verify_counter_passes_a_clean_capture(mode):
    r = vaxto("capture", "--mode", mode, "--rate", 500000, "--seconds", 1, "--verify-counter")
    assert r.returncode == 0, r.stderr
    assert "lost      0 (counter pattern checked over 500000 samples, 0 breaks)" in r.stderr


@pytest.mark.parametrize("signal", ["sine", "triangle", "noise"])
def test_verify_counter_refuses_a_signal_that_is_not_the_counter(signal):
    # Every sample of another signal would count as lost: refused before capturing.
    r = vaxto("capture", "--signal", signal, "--samples", 5000, "--verify-counter")
    assert r.returncode == 2
    assert r.stderr.splitlines() == [
        f"vaxto: --verify-counter checks the counter signal, not {signal}: leave it out, or "
        "capture --signal counter"]


@pytest.mark.parametrize("mode", ["polled", "timer"])
def test_a_stall_that_overruns_the_device_fails_the_capture_and_leaves_no_file(tmp_path, mode):
    out = tmp_path / "run.csv"
    r = vaxto("capture", "--mode", mode, "--pacing", 40, "--seconds", 3, "--verify-counter",
              "-o", out, sim="stall_at_ms=300,stall_ms=2000")
    assert r.returncode == 1
    assert "overrun" in r.stderr.splitlines()[0]
    assert "overruns  1" in r.stderr
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_a_tool_stopped_for_longer_than_a_second_loses_nothing(tmp_path, mode):
    # At pacing 1000 (40 kHz) the device holds 3.3 s of samples: a tool that is not scheduled
    # for 1.5 s finds them all there, and one late read that finds nothing yet (the library's
    # timer was stopped too) is no sign of a silent device.
    out = tmp_path / "run.raw"
    p = subprocess.Popen([TOOL, "capture", "--mode", mode, "--pacing", "1000", "--seconds", "3",
                          "--verify-counter", "--progress", "-o", str(out)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = []
    for line in p.stderr:
        seen.append(line)
        if line.startswith("vaxto: progress:") and not line.startswith("vaxto: progress: 0 "):
            break
    p.send_signal(signal.SIGSTOP)
    time.sleep(1.5)  # the fault itself: the time the tool is held
    p.send_signal(signal.SIGCONT)
    stderr = "".join(seen) + p.stderr.read()
    p.wait(timeout=30)
    assert p.returncode == 0, stderr
    assert "lost      0 (counter pattern checked over 120000 samples, 0 breaks)" in stderr
    assert read_samples(out, "raw") == [i & 0xFFFF for i in range(120000)]


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_a_device_that_sends_nothing_for_a_second_ends_the_capture(tmp_path, mode):
    # Reads come back empty from 300 ms on while the device keeps sampling; at 40 kHz its
    # buffer would last 3.3 s, so the silence, not an overrun, ends the capture.
    out = tmp_path / "run.raw"
    r = vaxto("capture", "--mode", mode, "--pacing", 1000, "--seconds", 5, "-o", out,
              sim="stall_at_ms=300,stall_ms=2500")
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == (
        "vaxto: capture FAILED: device 0 stopped responding: no data for 1.0 s at 40000 Hz")
    assert leftovers(tmp_path) == []


def test_a_removed_device_is_reported_as_stopped_responding(tmp_path):
    out = tmp_path / "run.wav"
    r = vaxto("capture", "--seconds", 5, "-o", out, sim="remove_at_ms=300")
    assert r.returncode == 1
    assert "device 0 stopped responding: port reads fail" in r.stderr
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_a_refused_start_fails_and_leaves_no_file(tmp_path, mode):
    # The device answers its first request, then none: the set-up is refused after the files
    # were prepared, and they must go.
    r = vaxto("capture", "--mode", mode, "--samples", 100, "-o", tmp_path / "run.raw", "--plot",
              tmp_path / "p.svg", sim="remove_after=1")
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == (
        "vaxto: capture FAILED: cannot start capture on device 0: the set-up was refused")
    assert leftovers(tmp_path) == []


def test_faulty_requests_and_short_replies_lose_nothing():
    r = vaxto("capture", "--mode", "polled", "--seconds", 0.5, "--verify-counter",
              sim="fail_every=7,short=1001")
    assert r.returncode == 0, r.stderr
    assert "lost      0 (" in r.stderr


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_ctrl_c_ends_cleanly_with_every_sample_kept(tmp_path, mode):
    out = tmp_path / "run.raw"
    p = subprocess.Popen([TOOL, "capture", "--mode", mode, "--rate", "500000", "--verify-counter",
                          "--progress", "-o", str(out)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    # Interrupt once data flows: the first progress line with samples in it.
    seen = []
    for line in p.stderr:
        seen.append(line)
        if line.startswith("vaxto: progress:") and not line.startswith("vaxto: progress: 0 "):
            break
    p.send_signal(signal.SIGINT)
    stderr = "".join(seen) + p.stderr.read()  # through the same buffer as the lines above
    stdout = p.stdout.read()
    p.wait(timeout=30)
    assert p.returncode == 0, stderr
    assert stdout == ""
    assert "capture interrupted" in stderr and " 0 breaks" in stderr
    samples = read_samples(out, "raw")
    assert samples and samples == [i & 0xFFFF for i in range(len(samples))]
    assert f"samples   {len(samples)} " in stderr
    assert leftovers(tmp_path) == [out.name]


def test_plot_is_an_svg_of_the_first_2000_samples_with_units(tmp_path):
    plot = tmp_path / "sine.svg"
    r = vaxto("capture", "--signal", "sine", "--samples", 5000, "--plot", plot)
    assert r.returncode == 0, r.stderr
    root = ET.parse(plot).getroot()
    ns = "{http://www.w3.org/2000/svg}"
    assert root.tag == ns + "svg"
    points = root.find(f"{ns}polyline").get("points").split()
    assert len(points) == 2000
    ys = [float(p.split(",")[1]) for p in points]
    assert max(ys) - min(ys) > 250  # a full-scale sine spans most of the plot's height
    texts = "".join(t.text or "" for t in root.iter(ns + "text"))
    assert "time (ms)" in texts and "value (ADC counts" in texts


def test_progress_is_shown_on_request_at_most_ten_times_a_second():
    quiet = vaxto("capture", "--seconds", 1)
    assert "progress" not in quiet.stderr  # stderr is not a terminal here
    start = time.monotonic()
    r = vaxto("capture", "--seconds", 1, "--progress")
    took = time.monotonic() - start
    updates = [line for line in r.stderr.splitlines() if line.startswith("vaxto: progress:")]
    assert 1 <= len(updates) <= 10 * took + 1, updates


TRIGGER = ["--trigger", "rising:30000", "--pre", "1", "--post", "2"]  # valid on every signal


# Each row with the reason it must be refused for: a row refused by an earlier check, for
# another reason, would hide that its own check is gone.
@pytest.mark.parametrize("args, reason", [
    (["port", "read", "256"], "port 256 is out of range"),
    (["port", "write", "1", "256"], "value 256 is out of range"),
    (["dio", "write", "65536"], "value 65536 is out of range"),
    (["dio", "write", "-1"], "value must not be negative"),
    (["info", "-d", "9"], "cannot open device 9"),
    (["info", "--bogus"], "not expected: --bogus"),
    (["frobnicate"], "not expected: frobnicate"),
    ([], "a command is required"),
    (["port"], "port needs read or write"),
    (["capture", "--pacing", "0", "-o", "{out}"], "--pacing 0 is out of range"),
    (["capture", "--pacing", "65536", "-o", "{out}"], "--pacing 65536 is out of range"),
    (["capture", "--pacing", "100", "--rate", "1000", "-o", "{out}"], "--pacing excludes --rate"),
    (["capture", "--rate", "5e6", "-o", "{out}"], "--rate 5e6 is out of reach"),
    (["capture", "--samples", "-5", "-o", "{out}"], "--samples must not be negative"),
    (["capture", "--samples", "0", "-o", "{out}"], "--samples 0 is out of range"),
    (["capture", "--seconds", "abc", "-o", "{out}"], "--seconds must be a number"),
    (["capture", "--mode", "fast", "-o", "{out}"], "--mode: fast not in"),
    (["capture", "--format", "mp3", "-o", "{out}"], "--format: mp3 not in"),
    (["capture", "--samples", "10", "-o", "-"], "data goes to files only"),
    (["capture", "--samples", "10", "-d", "9", "-o", "{out}"], "cannot open device 9"),
    (["capture", "--samples", "10", "-o", "{dir}/missing/run.csv"],
     "cannot write {dir}/missing/run.csv: "),
    # A folder is there: refused before capturing, not at the rename after it.
    (["capture", "--samples", "10", "-o", "{dir}"], "cannot write {dir}: it is a folder"),
    (["capture", "--samples", "10", "-o", "{out}", "--plot", "{dir}/missing/p.svg"],
     "cannot write {dir}/missing/p.svg: "),
    (["capture", "--samples", "2147483630", "-o", "{dir}/w.wav"],
     "a WAV file holds at most 2147483629 samples"),
    (["capture", "--trigger", "rising:30000", "--pre", "16777216", "--post", "2130706414", "-o",
      "{dir}/w.wav"], "a WAV file holds at most 2147483629 samples"),
    (["capture", *TRIGGER, "--samples", "5"], "--samples and --seconds do not apply"),
    (["capture", *TRIGGER, "--seconds", "1"], "--samples and --seconds do not apply"),
    (["capture", "--trigger", "rising:30000", "--pre", "1"], "--trigger needs --post N"),
    (["capture", "--trigger", "up:30000", "--pre", "1", "--post", "2"],
     "--trigger up:30000: expected rising:LEVEL"),
    (["capture", "--trigger", "rising", "--pre", "1", "--post", "2"],
     "--trigger rising: expected rising:LEVEL"),
    (["capture", "--trigger", "rising:65536", "--pre", "1", "--post", "2"],
     "trigger level 65536 is out of range"),
    (["capture", "--trigger", "rising:30000:x", "--pre", "1", "--post", "2"],
     "trigger hysteresis must be a whole number"),
    (["capture", "--trigger", "rising:30000:65536", "--pre", "1", "--post", "2"],
     "trigger hysteresis 65536 is out of range"),
    (["capture", "--trigger", "rising:30000", "--pre", "1", "--post", "0"],
     "--post 0 is out of range"),
    (["capture", "--trigger", "rising:30000", "--pre", "16777217", "--post", "2"],
     "--pre 16777217 is out of range (allowed 0-16777216)"),
    (["capture", *TRIGGER, "--segments", "0"], "--segments 0 is out of range"),
    (["capture", *TRIGGER, "--segments", "1000001"], "--segments 1000001 is out of range"),
    (["capture", *TRIGGER, "--trigger-timeout", "0"], "--trigger-timeout must be greater than 0"),
    (["capture", "--trigger", "rising:500", "--pre", "1", "--post", "2", "-o", "{out}"],
     "a rising edge through 500 with hysteresis 655 can never happen"),
    (["capture", "--trigger", "falling:65535:0", "--pre", "1", "--post", "2", "-o", "{out}"],
     "a falling edge through 65535 with hysteresis 0 can never happen"),
    (["capture", *TRIGGER, "-o", "{dir}/missing/run.csv"], "cannot write {dir}/missing/run.csv: "),
    (["capture", "--pre", "10", "--post", "10"], "need --trigger"),
    (["capture", "--segments", "2"], "need --trigger"),
    (["panel", "--port", "65536"], "--port 65536 is out of range"),
    (["panel", "--port", "-1"], "--port must not be negative"),
    (["panel", "--listen", "localhost"], "--listen localhost is not an IP address"),
    (["panel", "--listen", "127.0.0.1:80"], "--listen 127.0.0.1:80 is not an IP address"),
    (["panel", "--record-dir", "{dir}/missing"], "--record-dir {dir}/missing is not a directory"),
])
def test_bad_input_is_one_line_exit_2_and_no_file(tmp_path, args, reason):
    args = [a.format(out=tmp_path / "run.csv", dir=tmp_path) for a in args]
    r = vaxto(*args)
    assert r.returncode == 2, r.stderr
    assert len(r.stderr.splitlines()) == 1, r.stderr
    assert r.stderr.startswith("vaxto: ")
    assert reason.format(dir=tmp_path) in r.stderr
    assert r.stdout == ""
    assert leftovers(tmp_path) == []


def segments_in(summary):
    """(start, end, crossing) of each segment the summary lists."""
    found = []
    for line in summary.splitlines():
        words = line.split()
        if words[:1] == ["segment"] and words[2:4] == ["stream", "samples"]:
            start, end = map(int, words[4].rstrip(",").split("-"))
            found.append((start, end, int(words[-1])))
    return found


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_triggered_sine_puts_the_crossing_at_index_pre(tmp_path, mode):
    out = tmp_path / "edge.raw"
    r = vaxto("capture", "--mode", mode, "--signal", "sine", "--trigger", "rising:32768",
              "--pre", 100, "--post", 900, "-o", out)
    assert r.returncode == 0, r.stderr
    samples = read_samples(out, "raw")
    assert len(samples) == 1000
    assert samples[99] < 32768 <= samples[100]
    # The sine rises through mid-scale there: below it before, above it for a while after.
    assert all(v < 32768 for v in samples[80:100]) and all(v > 32768 for v in samples[101:120])
    [(start, end, crossing)] = segments_in(r.stderr)
    assert (end - start + 1, crossing - start) == (1000, 100)
    assert leftovers(tmp_path) == [out.name]


@pytest.mark.parametrize("fmt", ["csv", "npy", "sr"])
def test_segments_go_to_numbered_files_holding_the_stream_where_the_summary_says(tmp_path, fmt):
    out = tmp_path / f"ramp.{fmt}"
    r = vaxto("capture", "--pacing", 40, "--trigger", "rising:30000:1000", "--pre", 50,
              "--post", 20000, "--segments", 3, "--verify-counter", "-o", out)
    assert r.returncode == 0, r.stderr
    assert "capture complete: 3 segments of 20050 samples" in r.stderr
    assert " 0 breaks)" in r.stderr
    found = segments_in(r.stderr)
    assert len(found) == 3
    for k, (start, end, crossing) in enumerate(found, 1):
        samples = read_samples(tmp_path / f"ramp-{k}.{fmt}", fmt)
        # The counter is the sample's position in the stream: each file is its stretch.
        assert samples == [(start + i) & 0xFFFF for i in range(end - start + 1)]
        assert samples[50] == 30000 and crossing == start + 50
    # The trigger re-arms after each segment; the counter rises through 30000 once a wrap.
    assert [c for _, _, c in found] == [30000 + 65536 * k for k in range(3)]
    assert leftovers(tmp_path) == [f"ramp-{k}.{fmt}" for k in (1, 2, 3)]


@pytest.mark.parametrize("trigger, start", [
    ("rising:65535:0", 65533),  # 65534 then 65535: the top of the scale is reached
    ("falling:0:0", 65534),     # 65535 then 0 at the wrap: the bottom is reached
])
def test_the_extreme_levels_trigger_on_the_counter(tmp_path, trigger, start):
    out = tmp_path / "edge.raw"
    r = vaxto("capture", "--pacing", 40, "--trigger", trigger, "--pre", 2, "--post", 3, "-o", out)
    assert r.returncode == 0, r.stderr
    assert read_samples(out, "raw") == [(start + i) & 0xFFFF for i in range(5)]
    assert segments_in(r.stderr) == [(start, start + 4, start + 2)]


def test_a_pre_part_longer_than_one_read_is_kept_whole(tmp_path):
    out = tmp_path / "long.npy"
    pre = 600000  # more than one read's samples: the history spans many reads
    # At 400 kHz. Armed at sample 600000 (counter 10176, already below 30000 - 655), so the
    # crossing is where the counter next reaches 30000: 9 * 65536 + 30000.
    r = vaxto("capture", "--pacing", 100, "--trigger", "rising:30000", "--pre", pre, "--post", 10,
              "-o", out)
    assert r.returncode == 0, r.stderr
    crossing = 9 * 65536 + 30000
    assert segments_in(r.stderr) == [(crossing - pre, crossing + 9, crossing)]
    assert read_samples(out, "npy") == [(crossing - pre + i) & 0xFFFF for i in range(pre + 10)]


@pytest.mark.parametrize("args", [
    ["--trigger", "rising:60000", "--pre", "16777216", "--post", "1", "-o", "{dir}/t.raw"],
    ["--samples", "2147483629", "-o", "{dir}/w.wav"],  # the most a WAV file holds
    ["--trigger", "rising:60000", "--pre", "16777216", "--post", "2130706413", "-o",
     "{dir}/w.wav"],
], ids=["pre", "wav", "wav segment"])
def test_values_at_their_limit_are_accepted(tmp_path, args):
    # Captures that would take minutes: accepted once the capture runs, then interrupted.
    args = [a.format(dir=tmp_path) for a in args]
    p = subprocess.Popen([TOOL, "capture", "--pacing", "65535", "--progress", *args],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = p.stderr.readline()
    p.send_signal(signal.SIGINT)
    stderr = first + p.stderr.read()
    p.wait(timeout=30)
    assert first.startswith("vaxto: progress:"), stderr
    assert "capture interrupted" in stderr
    assert p.returncode != 2, stderr


@pytest.mark.parametrize("existing, named", [
    ("ramp-2.csv", "ramp-2.csv"),
    ("ramp-3.csv.part", "ramp-3.csv.part"),
    ("ramp-1.csv/", "ramp-1.csv"),
    ("ramp-2.csv/", "ramp-2.csv"),
])
def test_segment_names_taken_already_are_refused_before_the_device_is_opened(
        tmp_path, existing, named):
    there = tmp_path / existing.rstrip("/")
    if existing.endswith("/"):
        there.mkdir()
    else:
        there.write_text("an earlier run's\n")
    # Device 9 does not exist: a refusal that came after opening it would name the device.
    r = vaxto("capture", "-d", 9, "--trigger", "rising:30000", "--pre", 10, "--post", 10,
              "--segments", 3, "-o", tmp_path / "ramp.csv")
    assert r.returncode == 2
    [line] = r.stderr.splitlines()
    assert line.startswith("vaxto: cannot write %s" % (tmp_path / named.replace(".part", "")))
    assert str(tmp_path / named) in line
    assert leftovers(tmp_path) == [there.name]
    assert there.is_dir() or there.read_text() == "an earlier run's\n"


def test_a_plot_named_like_a_segment_file_is_refused(tmp_path):
    r = vaxto("capture", "--trigger", "rising:30000", "--pre", 10, "--post", 10, "--segments", 2,
              "-o", tmp_path / "s.svg", "--plot", tmp_path / "s-2.svg")
    assert (r.returncode, r.stderr) == (
        2, "vaxto: cannot write %s: --plot names it too\n" % (tmp_path / "s-2.svg"))
    assert leftovers(tmp_path) == []


def test_trigger_timeout_keeps_the_finished_segments_and_fails(tmp_path):
    out = tmp_path / "t.raw"
    # At 1 MHz the counter rises through 30000 after 30 ms, then 65.5 ms later: too late.
    r = vaxto("capture", "--pacing", 40, "--trigger", "rising:30000", "--pre", 10, "--post", 10,
              "--segments", 2, "--trigger-timeout", 0.04, "-o", out)
    assert r.returncode == 1
    first = r.stderr.splitlines()[0]
    assert first == ("vaxto: capture FAILED: trigger timed out: no rising edge through 30000 "
                     "(hysteresis 655) within 0.04 s of arming (the signal stayed within "
                     "0-65535); 1 of 2 segments kept")
    assert read_samples(tmp_path / "t-1.raw", "raw") == list(range(29990, 30010))
    assert leftovers(tmp_path) == ["t-1.raw"]


def test_trigger_timeout_without_a_segment_writes_nothing(tmp_path):
    out = tmp_path / "t.wav"
    r = vaxto("capture", "--trigger", "falling:100", "--pre", 10, "--post", 10,
              "--trigger-timeout", 0.1, "-o", out)
    assert r.returncode == 1
    assert "0 of 1 segments kept" in r.stderr.splitlines()[0]
    assert "files     none written" in r.stderr
    assert leftovers(tmp_path) == []


def test_an_overrun_while_armed_ends_the_triggered_capture(tmp_path):
    out = tmp_path / "o.raw"
    # The counter would rise through 60000 after 60 ms; reads stall from 20 ms until the
    # device's buffer overflows.
    r = vaxto("capture", "--mode", "polled", "--pacing", 40, "--trigger", "rising:60000",
              "--pre", 10, "--post", 10, "-o", out, sim="stall_at_ms=20,stall_ms=1000")
    assert r.returncode == 1
    assert "overrun" in r.stderr.splitlines()[0]
    assert leftovers(tmp_path) == []


def test_ctrl_c_while_the_trigger_waits_exits_130_without_a_file(tmp_path):
    out = tmp_path / "wait.raw"
    # At pacing 65535 (610 Hz) the counter reaches 60000 only after 98 s.
    p = subprocess.Popen([TOOL, "capture", "--pacing", "65535", "--trigger", "rising:60000",
                          "--pre", "10", "--post", "10", "--progress", "-o", str(out)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = [p.stderr.readline()]  # the first progress line: the capture runs
    p.send_signal(signal.SIGINT)
    stderr = "".join(seen) + p.stderr.read()
    p.wait(timeout=30)
    assert p.returncode == 130, stderr  # short of the segment asked for
    assert "capture interrupted: short, 0 of 1 segments" in stderr
    assert "files     none written" in stderr
    assert leftovers(tmp_path) == []


def test_panel_warns_when_it_listens_beyond_loopback_and_ends_on_ctrl_c():
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    proc = subprocess.Popen([TOOL, "panel", "--port", "0", "--listen", "0.0.0.0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        url = proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and url.endswith("/")
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 0
    err = proc.stderr.read()
    assert "warning: listening on 0.0.0.0" in err and "SSH tunnel" in err
    assert "panel closed" in err
