"""The capture's exit status where a script needs to tell the endings apart: 0 as asked, 1 a
failure while capturing (a file that fails while being written among them), 2 refused before
capturing, 130 interrupted before the length or segment count asked for.

Run by CTest with VAXTO_TOOL set, against the simulated devices.
"""
import os
import resource
import select
import signal
import struct
import subprocess
import time

import pytest

TOOL = os.environ.get("VAXTO_TOOL", "vaxto")


def environment():
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    return env


def raw_samples(path):
    data = path.read_bytes()
    assert len(data) % 2 == 0
    return list(struct.unpack(f"<{len(data) // 2}H", data))


def limit_file_size(size):
    # subprocess restores SIGXFSZ's default in the child, so the tool must ignore it itself.
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


@pytest.mark.parametrize("fmt", ["csv", "raw", "wav", "npy", "sr", "h5"])
def test_a_disk_filling_mid_file_fails_the_capture_with_1_and_leaves_nothing(tmp_path, fmt):
    out = tmp_path / f"run.{fmt}"
    r = subprocess.run([TOOL, "capture", "--samples", "2000000", "--rate", "1000000", "-o",
                        str(out)], capture_output=True, text=True, env=environment(), timeout=60,
                       preexec_fn=limit_file_size(256 * 1024))
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(f"vaxto: capture FAILED: cannot write {out}: "), r.stderr
    assert "File too large" in r.stderr.splitlines()[0]
    assert "files     none written" in r.stderr
    assert os.listdir(tmp_path) == []


def test_an_output_refused_before_capturing_is_2(tmp_path):
    # The same limit, but nothing can be made at all: the folder is missing.
    out = tmp_path / "missing" / "run.raw"
    r = subprocess.run([TOOL, "capture", "--samples", "10", "-o", str(out)], capture_output=True,
                       text=True, env=environment(), timeout=60,
                       preexec_fn=limit_file_size(256 * 1024))
    assert r.returncode == 2, r.stderr
    assert r.stderr.splitlines() == [
        f"vaxto: cannot write {out}: No such file or directory"]


def test_a_pipe_whose_reader_leaves_fails_the_capture_with_1(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # open before the tool: it never waits
    p = subprocess.Popen([TOOL, "capture", "--rate", "1000000", "--seconds", "10", "--format",
                          "raw", "-o", str(fifo)], stderr=subprocess.PIPE, text=True,
                         env=environment())
    try:
        deadline = time.monotonic() + 20
        while p.poll() is None and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready and os.read(fd, 4096):
                break  # data flows; the reader goes away
    finally:
        os.close(fd)
    stderr = p.stderr.read()
    assert p.wait(timeout=30) == 1, stderr  # not ended by SIGPIPE
    assert stderr.startswith(f"vaxto: capture FAILED: cannot write {fifo}: "), stderr
    assert "Broken pipe" in stderr.splitlines()[0]
    assert os.listdir(tmp_path) == ["pipe"]


def interrupt_when(p, ready):
    """Sends SIGINT once a progress line satisfies `ready`; returns all of stderr."""
    seen = []
    for line in p.stderr:
        seen.append(line)
        if line.startswith("vaxto: progress:") and ready(line):
            break
    p.send_signal(signal.SIGINT)
    stderr = "".join(seen) + p.stderr.read()
    p.wait(timeout=30)
    return stderr


def delivered(progress_line):
    return int(progress_line.split()[2])


def test_ctrl_c_before_the_length_asked_for_keeps_the_file_and_exits_130(tmp_path):
    out = tmp_path / "run.raw"
    p = subprocess.Popen([TOOL, "capture", "--rate", "500000", "--seconds", "10", "--progress",
                          "--verify-counter", "-o", str(out)], stderr=subprocess.PIPE, text=True,
                         env=environment())
    stderr = interrupt_when(p, lambda line: delivered(line) > 0)
    assert p.returncode == 130, stderr
    samples = raw_samples(out)
    assert 0 < len(samples) < 5000000
    assert samples == [i & 0xFFFF for i in range(len(samples))]
    assert (f"vaxto: capture interrupted: short, {len(samples)} of 5000000 requested samples "
            "kept") in stderr
    assert " 0 breaks" in stderr
    assert os.listdir(tmp_path) == [out.name]


def test_ctrl_c_inside_a_triggered_segment_keeps_the_finished_ones_and_exits_130(tmp_path):
    out = tmp_path / "ev.raw"
    # The counter at 50 kHz rises through 1000 once per wrap (every 65536 samples). Segments of
    # 10 + 100000 samples: the first spans samples 990-100999, the second starts at 132062 and
    # would end at 232071, 2 s later. The interrupt comes inside the second.
    p = subprocess.Popen([TOOL, "capture", "--pacing", "800", "--trigger", "rising:1000:0",
                          "--pre", "10", "--post", "100000", "--segments", "2", "--progress",
                          "-o", str(out)], stderr=subprocess.PIPE, text=True, env=environment())
    stderr = interrupt_when(
        p, lambda line: "segments 1/2" in line and delivered(line) > 140000)
    assert p.returncode == 130, stderr
    assert "vaxto: capture interrupted: short, 1 of 2 segments of 100010 samples" in stderr
    assert "segment 1 stream samples 990-100999, crossing at 1000" in stderr
    assert sorted(os.listdir(tmp_path)) == ["ev-1.raw"]  # the second, cut short, is dropped
    first = raw_samples(tmp_path / "ev-1.raw")
    assert first == [(990 + i) & 0xFFFF for i in range(100010)]
