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
        return read_sigrok(path)[1]
    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getsampwidth()) == (1, 2)
        frames = w.readframes(w.getnframes())
        return [v + 32768 for v in struct.unpack(f"<{w.getnframes()}h", frames)]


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
    # The fastest rate leaves the reader 39 ms of device FIFO: a loaded machine or a sanitizer
    # build may not keep up. An overrun is reported (exit 1, no file), which is right, but
    # proves nothing about the files; the capture is then tried again, and at 1 MS/s after
    # three reported overruns at 3.33 MS/s.
    for pacing in [12, 12, 12, 40, 40, 40]:
        r = vaxto("capture", "--mode", "polled", "--pacing", pacing, "--samples", n,
                  "--format", fmt, "-o", out)
        if r.returncode == 1 and "overrun" in r.stderr:
            assert leftovers(tmp_path) == [], "an overrun left a file behind"
            continue
        break
    assert r.returncode == 0, r.stderr
    assert read_samples(out, fmt) == [i & 0xFFFF for i in range(n)]
    if fmt == "sr":
        comments, _ = read_sigrok(out)
        rate = {12: "3.333333 MHz", 40: "1 MHz"}[pacing]  # 40 MHz / pacing, whole hertz
        assert "; Samplerate: %s" % rate in comments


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


def test_a_removed_device_is_reported_as_stopped_responding(tmp_path):
    out = tmp_path / "run.wav"
    r = vaxto("capture", "--seconds", 5, "-o", out, sim="remove_at_ms=300")
    assert r.returncode == 1
    assert "device 0 stopped responding: port reads fail" in r.stderr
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


@pytest.mark.parametrize("args", [
    ["port", "read", "256"],
    ["port", "write", "1", "256"],
    ["dio", "write", "65536"],
    ["dio", "write", "-1"],
    ["info", "-d", "9"],
    ["info", "--bogus"],
    ["frobnicate"],
    [],
    ["port"],
    ["capture", "--pacing", "0", "-o", "{out}"],
    ["capture", "--pacing", "65536", "-o", "{out}"],
    ["capture", "--pacing", "100", "--rate", "1000", "-o", "{out}"],
    ["capture", "--rate", "5e6", "-o", "{out}"],
    ["capture", "--samples", "-5", "-o", "{out}"],
    ["capture", "--samples", "0", "-o", "{out}"],
    ["capture", "--seconds", "abc", "-o", "{out}"],
    ["capture", "--mode", "fast", "-o", "{out}"],
    ["capture", "--format", "mp3", "-o", "{out}"],
    ["capture", "--samples", "10", "-o", "-"],
    ["capture", "--samples", "10", "-d", "9", "-o", "{out}"],
    ["capture", "--samples", "10", "-o", "{dir}/missing/run.csv"],
    ["capture", "--samples", "10", "-o", "{dir}"],  # a folder is there: refused before capturing
    ["capture", "--samples", "10", "-o", "{out}", "--plot", "{dir}/missing/p.svg"],
    ["capture", "--trigger", "rising:100", "--pre", "1", "--post", "2", "--samples", "5"],
    ["capture", "--trigger", "rising:100", "--pre", "1", "--post", "2", "--seconds", "1"],
    ["capture", "--trigger", "rising:100", "--pre", "1"],
    ["capture", "--trigger", "up:100", "--pre", "1", "--post", "2"],
    ["capture", "--trigger", "rising", "--pre", "1", "--post", "2"],
    ["capture", "--trigger", "rising:65536", "--pre", "1", "--post", "2"],
    ["capture", "--trigger", "rising:100:x", "--pre", "1", "--post", "2"],
    ["capture", "--trigger", "rising:100", "--pre", "1", "--post", "0"],
    ["capture", "--trigger", "rising:100", "--pre", "1", "--post", "2", "--segments", "0"],
    ["capture", "--trigger", "rising:100", "--pre", "1", "--post", "2", "--trigger-timeout", "0"],
    ["capture", "--trigger", "rising:500", "--pre", "1", "--post", "2", "-o", "{out}"],
    ["capture", "--trigger", "falling:65535:0", "--pre", "1", "--post", "2", "-o", "{out}"],
    ["capture", "--trigger", "rising:100", "--pre", "1", "--post", "2", "-o",
     "{dir}/missing/run.csv"],
    ["capture", "--pre", "10", "--post", "10"],
    ["capture", "--segments", "2"],
    ["panel", "--port", "65536"],
    ["panel", "--port", "-1"],
    ["panel", "--listen", "localhost"],
    ["panel", "--listen", "127.0.0.1:80"],
    ["panel", "--record-dir", "{dir}/missing"],
])
def test_bad_input_is_one_line_exit_2_and_no_file(tmp_path, args):
    args = [a.format(out=tmp_path / "run.csv", dir=tmp_path) for a in args]
    r = vaxto(*args)
    assert r.returncode == 2, r.stderr
    assert len(r.stderr.splitlines()) == 1, r.stderr
    assert r.stderr.startswith("vaxto: ")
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
