"""`vaxto record` and `vaxto verify` end to end against the simulated devices (run by CTest with
VAXTO_TOOL set): recordings that go on through faults, with every gap in the ledger, rotation,
a writer that a slow disk cannot stall, and what survives a full disk or a kill.
"""
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import threading
import time
import wave

import pytest

from record_support import (TOOL, env_with, files_of, gaps_of, ledger, start, utc, vaxto,
                            wait_for)


def stopped(proc):
    """Stops the process and returns the time by which every one of its threads had stopped."""
    proc.send_signal(signal.SIGSTOP)

    def all_stopped():
        states = []
        for task in os.listdir(f"/proc/{proc.pid}/task"):
            try:
                with open(f"/proc/{proc.pid}/task/{task}/stat") as f:
                    states.append(f.read().rpartition(")")[2].split()[0])
            except FileNotFoundError:  # a thread that has just ended
                pass
        return bool(states) and all(s in "Tt" for s in states)

    assert wait_for(all_stopped, step=0.001), "the process did not stop"
    return time.time()


def raw_samples(path):
    data = open(path, "rb").read()
    return list(struct.unpack(f"<{len(data) // 2}H", data[: len(data) // 2 * 2]))


def counter_breaks(samples):
    return [i for i in range(1, len(samples)) if samples[i] != (samples[i - 1] + 1) % 65536]


@pytest.mark.parametrize("fmt", ["raw", "h5"])
def test_pauses_longer_than_the_device_buffer_are_overrun_gaps_each_around_its_pause(tmp_path,
                                                                                      fmt):
    # At pacing 100 (400 kS/s) the device holds 328 ms: an 800 ms stop of the whole process
    # overruns it. The recording goes on after each, and every pause lies inside its gap. (A
    # machine loaded enough to starve the process for 328 ms on its own adds overruns of its
    # own; they must be on record as well, so they are allowed, not required.) An HDF5 file
    # holds the gaps that fall in it, as the ledger gives them.
    out = tmp_path / f"rec.{fmt}"
    proc = subprocess.Popen([TOOL, "record", "-o", str(out), "--pacing", "100", "--rotate-seconds",
                             "0.5", "--verify-counter"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, env=env_with())
    # Its lines as they come, with the time each was read: a gap is said on the read that
    # delivered the first sample after it, so that read was no later than its line.
    said = []

    def read_stderr():
        for line in proc.stderr:
            said.append((time.time(), line))

    reader = threading.Thread(target=read_stderr)
    reader.start()
    ledger_path = tmp_path / "rec.ledger.jsonl"
    assert wait_for(lambda: ledger_path.exists() and any(
        e["type"] == "file" for e in ledger(ledger_path)))

    def gap_said_after(t):
        return [at for at, line in list(said) if at > t and "gap at sample" in line]

    pauses = []
    for _ in range(3):
        time.sleep(0.4)
        # Each pause runs from the moment every thread is seen stopped to the moment just before
        # it may go on: the stretch in which the process certainly took no block. (The times
        # around the signals are not: its threads go on for a moment after SIGSTOP is sent, and
        # once SIGCONT is sent it may run before this process does.) Its gap lies within the
        # clock readings around it: from a timer tick before SIGSTOP is sent (the read before
        # the stop was no earlier) to the gap's line being read.
        before = time.time()
        began = stopped(proc)
        time.sleep(0.8)
        ended = time.time()
        proc.send_signal(signal.SIGCONT)
        assert wait_for(lambda: gap_said_after(ended)), "no gap said after the pause"
        pauses.append((before, began, ended, gap_said_after(ended)[0]))
    time.sleep(0.4)
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=30)
    reader.join(timeout=30)
    err = "".join(line for _, line in said)
    assert proc.returncode == 0, err

    entries = ledger(ledger_path)
    gaps = gaps_of(entries)
    assert len(gaps) >= 3 and all(g["cause"] == "overrun" for g in gaps), err
    assert entries[-1]["type"] == "end" and entries[-1]["reason"] == "interrupted"
    around = [[g for g in gaps if utc(g["began_utc"]) <= began and ended <= utc(g["ended_utc"])]
              for _, began, ended, _ in pauses]
    assert all(len(a) == 1 for a in around), (pauses, gaps)
    assert len({a[0]["position"] for a in around}) == 3, "each pause has a gap of its own"
    rate = 400e3
    tick = 0.010 * rate
    for gap in gaps:
        # The estimate covers the whole gap, from the last sample before it to the first after.
        spanned = (utc(gap["ended_utc"]) - utc(gap["began_utc"])) * rate
        assert abs(gap["missing"] - spanned) <= gap["uncertainty"] + 1, gap
        assert gap["uncertainty"] >= tick, "at least one timer tick"
        assert not gap["exact"]
    for (before, began, ended, said_at), (gap,) in zip(pauses, around):
        # ... and against the pause the test made: no less than the stretch the process was
        # certainly stopped, no more than the readings around it, either within the uncertainty
        # and a tick.
        # (A loaded machine may have left the process unscheduled for a moment just before the
        # stop, so that its last read came more than a tick before `before`: 50 ms are allowed
        # for that, far less than the pause.)
        least, most = (ended - began) * rate, (said_at - before + 0.050) * rate
        assert gap["missing"] + gap["uncertainty"] + tick >= least, (gap, least)
        assert gap["missing"] - gap["uncertainty"] - tick <= most, (gap, most)

    # The files' own contents, in order: each begins where the one before ended, and an overrun
    # starts the device's counter again at 0, so the counter breaks exactly at the gaps.
    samples = []
    for f in files_of(entries):
        path = tmp_path / f["file"]
        if fmt == "h5":
            h5py = pytest.importorskip("h5py")
            with h5py.File(path, "r") as h5:
                assert int(h5.attrs["first"]) == len(samples), f["file"]
                samples += h5["samples"][:].tolist()
        else:
            samples += raw_samples(path)
    breaks = counter_breaks(samples)
    assert breaks == [g["position"] for g in gaps]
    check = vaxto("verify", tmp_path / "rec")
    assert check.returncode == 0, check.stdout
    assert re.search(rf"\b{len(breaks)} gaps\b", check.stdout), check.stdout
    assert " 0 breaks" in check.stdout, check.stdout
    if fmt == "h5":
        files = files_of(entries)
        held = []
        for k, f in enumerate(files):
            end = f["first"] + f["samples"]
            last = k == len(files) - 1
            expected = [g for g in gaps
                        if f["first"] <= g["position"] < end or last and g["position"] == end]
            in_file = h5_gaps(tmp_path / f["file"])
            assert in_file == [gap_fields(g) for g in expected], f["file"]
            held += in_file
        assert len(held) == len(gaps), "every gap is in the file that holds it"


def h5_gaps(path):
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "r") as f:
        causes = {v: k for k, v in h5py.check_enum_dtype(f["gaps"].dtype["cause"]).items()}
        return [{"position": int(g["position"]), "cause": causes[g["cause"]],
                 "began_utc": g["began_utc"].decode(), "ended_utc": g["ended_utc"].decode(),
                 "missing": int(g["missing"]), "uncertainty": int(g["uncertainty"]),
                 "exact": bool(g["exact"])} for g in f["gaps"][:]]


def gap_fields(gap):
    return {k: v for k, v in gap.items() if k != "type"}


@pytest.mark.parametrize("sim,args,status,causes,reason", [
    # A stall shorter than a second is no gap: the device kept its samples.
    ("stall_at_ms=500,stall_ms=300", ["--seconds", 2], 0, [], "completed"),
    # Longer, the device counts as silent: it is set up again until data comes.
    ("stall_at_ms=500,stall_ms=2500", ["--seconds", 4], 0, ["device-silent"], "completed"),
    # Unplugged and plugged in again: opens fail meanwhile.
    ("remove_at_ms=500,remove_for_ms=2500", ["--seconds", 4], 0, ["device-reopened"],
     "completed"),
    # Gone for good: the recording gives up, keeping what it has.
    ("remove_at_ms=500", ["--give-up", 2], 1, ["device-reopened"], "give-up"),
], ids=["short-stall", "long-stall", "comeback", "removed"])
def test_device_faults_are_gaps_with_their_cause(tmp_path, sim, args, status, causes, reason):
    out = tmp_path / "rec.raw"
    result = vaxto("record", "-o", out, "--verify-counter", *args, sim=sim)
    assert result.returncode == status, result.stderr
    entries = ledger(tmp_path / "rec.ledger.jsonl")
    assert [g["cause"] for g in gaps_of(entries)] == causes
    assert entries[-1]["reason"] == reason
    if status != 0:
        assert len(result.stderr.strip().splitlines()) == 2  # the gap, then why it ended
    check = vaxto("verify", out)
    assert check.returncode == 0, check.stdout


def test_a_named_pipe_whose_reader_pauses_loses_nothing_short_and_whole_blocks_long(tmp_path):
    # The writer has 1 s of queue. A reader paused 0.3 s loses nothing; paused 2.5 s, whole
    # blocks are dropped as writer-behind gaps of exact size, and the device never overruns.
    fifo = tmp_path / "pipe.raw"
    os.mkfifo(fifo)
    received = bytearray()
    go = threading.Event()
    go.set()

    def reader():
        with open(fifo, "rb") as f:
            while True:
                go.wait()
                chunk = f.read(4096)
                if not chunk:
                    return
                received.extend(chunk)

    thread = threading.Thread(target=reader)
    thread.start()
    proc = start("record", "-o", fifo, "--seconds", 6, "--buffer-seconds", 1)
    time.sleep(1.0)
    go.clear()
    time.sleep(0.3)
    go.set()
    short_done = time.time()
    time.sleep(1.0)
    go.clear()
    time.sleep(2.5)
    go.set()
    _, err = proc.communicate(timeout=60)
    thread.join(timeout=30)
    assert proc.returncode == 0, err

    entries = ledger(tmp_path / "pipe.ledger.jsonl")
    gaps = gaps_of(entries)
    assert gaps and all(g["cause"] == "writer-behind" and g["exact"] for g in gaps), gaps
    assert all(utc(g["began_utc"]) > short_done for g in gaps), "the short pause lost nothing"
    samples = raw_samples_from(bytes(received))
    assert len(samples) == entries[-1]["samples"] == 600000 - sum(g["missing"] for g in gaps)
    # The device stream is whole: each hole in the counter is exactly a gap's dropped blocks.
    holes = {i: (samples[i] - samples[i - 1] - 1) % 65536 for i in counter_breaks(samples)}
    assert holes == {g["position"]: g["missing"] % 65536 for g in gaps}


def raw_samples_from(data):
    return list(struct.unpack(f"<{len(data) // 2}H", data))


def limit_file_size(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return apply


@pytest.mark.parametrize("fmt,header", [("raw", 0), ("wav", 44), ("npy", 128), ("csv", None),
                                        ("h5", None)])
def test_a_full_disk_ends_the_recording_with_what_was_written_kept(tmp_path, fmt, header):
    # An odd size: the last sample on the disk is cut in half. An HDF5 file keeps room for its
    # next chunk and a close ahead of what it holds: it takes a few chunks to fill.
    limit = 1000001 if fmt == "h5" else 300001
    out = tmp_path / f"rec.{fmt}"
    result = vaxto("record", "-o", out, "--rotate-seconds", 60,
                   preexec_fn=limit_file_size(limit))
    assert result.returncode == 1, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, lines
    name = tmp_path / f"rec-000001.{fmt}"
    assert lines[0] == f"vaxto: cannot write {name}: File too large"
    assert not (tmp_path / f"rec-000001.{fmt}.part").exists()
    entries = ledger(tmp_path / "rec.ledger.jsonl")
    assert entries[-1]["reason"] == "output-failed"
    assert entries[-1]["message"] == f"cannot write {name}: File too large"
    entry = files_of(entries)[0]
    assert entry["state"] == "closed" and entry["samples"] > 0
    # The end counts what the file kept, not the blocks the failed output never took.
    assert entries[-1]["samples"] == entry["samples"]
    size = os.path.getsize(name)
    assert size <= limit and entry["bytes"] == size
    if header is not None:
        assert size == header + 2 * entry["samples"]
        assert limit - size < 4 + header  # up to the limit, less the cut sample
    values = read(name, fmt)
    assert len(values) == entry["samples"]
    assert values == [i % 65536 for i in range(len(values))]
    assert vaxto("verify", out).returncode == 0


def read(path, fmt):
    if fmt == "raw":
        return raw_samples(path)
    if fmt == "wav":
        with wave.open(str(path), "rb") as w:
            assert (w.getnchannels(), w.getsampwidth()) == (1, 2)
            n = w.getnframes()
            return [v + 32768 for v in struct.unpack(f"<{n}h", w.readframes(n))]
    if fmt == "npy":
        import numpy
        array = numpy.load(path)
        assert array.dtype == numpy.dtype("<u2")
        return array.tolist()
    if fmt == "h5":
        # Opened as any reader would, without SWMR: a closed file is complete.
        h5py = pytest.importorskip("h5py")
        with h5py.File(path, "r") as f:
            assert f["samples"].dtype == "<u2"
            return f["samples"][:].tolist()
    if fmt == "sr":
        if shutil.which("sigrok-cli") is None:
            pytest.skip("sigrok-cli is not installed")
        r = subprocess.run(["sigrok-cli", "-i", str(path), "-O", "csv"], capture_output=True,
                           text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        rows = [line for line in r.stdout.splitlines() if not line.startswith(";")]
        assert rows[0] == "V DC"  # its session loader calls every analog value a voltage
        return [int(float(v)) for v in rows[1:]]
    with open(path) as f:
        rows = f.read().splitlines()
    assert rows[0] == "index,value"
    pairs = [tuple(map(int, r.split(","))) for r in rows[1:]]
    assert [i for i, _ in pairs] == list(range(len(pairs)))
    return [v for _, v in pairs]


@pytest.mark.parametrize("fmt", ["raw", "wav", "npy", "csv", "sr", "h5"])
def test_rotation_by_samples_cuts_exact_files_each_valid_on_its_own(tmp_path, fmt):
    out = tmp_path / f"rec.{fmt}"
    result = vaxto("record", "-o", out, "--format", fmt, "--samples", 110000,
                   "--rotate-samples", 25000)
    assert result.returncode == 0, result.stderr
    entries = files_of(ledger(tmp_path / "rec.ledger.jsonl"))
    assert [(e["file"], e["first"], e["samples"], e["state"]) for e in entries] == [
        (f"rec-{k:06d}.{fmt}", 25000 * (k - 1), n, "closed")
        for k, n in enumerate([25000, 25000, 25000, 25000, 10000], start=1)]
    values = []
    for e in entries:
        values += read(tmp_path / e["file"], fmt)
    assert values == [i % 65536 for i in range(110000)]
    assert not list(tmp_path.glob("*.part"))
    assert vaxto("verify", out).returncode == 0
    if fmt == "h5":
        # Each file describes itself: where it starts, when, and how it was recorded.
        import h5py
        for e in entries:
            with h5py.File(tmp_path / e["file"], "r") as f:
                assert (f.attrs["first"], f.attrs["start_utc"]) == (e["first"], e["start_utc"])
                assert (f.attrs["rate_hz"], f.attrs["pacing"], f.attrs["mode"]) == (
                    e["rate_hz"], e["pacing"], e["mode"])
                assert f["gaps"].shape == (0,)


@pytest.mark.parametrize("fmt,limit,per_file", [
    ("raw", 20000, 10000),
    ("wav", 20044, 10000),  # the 44-byte header counts
    ("npy", 20128, 10000),  # the 128-byte header counts
    ("csv", 20000, None),   # lines of varying length: as many as fit
])
def test_rotation_by_bytes_keeps_every_file_within_the_limit(tmp_path, fmt, limit, per_file):
    out = tmp_path / f"rec.{fmt}"
    result = vaxto("record", "-o", out, "--samples", 45000, "--rotate-bytes", limit)
    assert result.returncode == 0, result.stderr
    entries = files_of(ledger(tmp_path / "rec.ledger.jsonl"))
    sizes = [os.path.getsize(tmp_path / e["file"]) for e in entries]
    assert all(size <= limit for size in sizes)
    assert [e["bytes"] for e in entries] == sizes
    if per_file is not None:
        assert [e["samples"] for e in entries] == [10000] * 4 + [5000]
    else:
        # Full but for less than one more line (at most 13 bytes), the last file aside.
        assert all(size > limit - 14 for size in sizes[:-1])
    assert sum(e["samples"] for e in entries) == 45000
    assert vaxto("verify", out).returncode == 0


def test_keep_last_deletes_exactly_the_oldest_files(tmp_path):
    out = tmp_path / "rec.raw"
    result = vaxto("record", "-o", out, "--samples", 75000, "--rotate-samples", 10000,
                   "--keep-last", 3)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in tmp_path.glob("rec-*")) == [
        "rec-000006.raw", "rec-000007.raw", "rec-000008.raw"]
    entries = files_of(ledger(tmp_path / "rec.ledger.jsonl"))
    assert [e["state"] for e in entries] == ["deleted"] * 5 + ["closed"] * 3
    assert [e["first"] for e in entries] == [10000 * k for k in range(8)]
    assert raw_samples(tmp_path / "rec-000006.raw")[0] == 50000
    assert vaxto("verify", out).returncode == 0
    # The summary counts what the kept files hold, not all that was written.
    assert ("75000 written, 25000 of them kept in 3 files (5 older files deleted by "
            "--keep-last)") in result.stderr


def part_samples(path, fmt):
    if fmt == "raw":
        return raw_samples(path)
    # A killed HDF5 writer leaves its file marked open for writing: SWMR readers open it.
    h5py = pytest.importorskip("h5py")
    with pytest.raises(OSError):
        h5py.File(path, "r")
    with h5py.File(path, "r", swmr=True) as f:
        return f["samples"][:].tolist()


@pytest.mark.parametrize("fmt", ["raw", "h5"])
def test_a_killed_recording_leaves_closed_files_that_verify_and_a_part_nearly_whole(tmp_path,
                                                                                     fmt):
    out = tmp_path / f"rec.{fmt}"
    proc = start("record", "-o", out, "--pacing", 100, "--rotate-seconds", 2)
    ledger_path = tmp_path / "rec.ledger.jsonl"
    assert wait_for(lambda: ledger_path.exists() and sum(
        e["type"] == "file" and e["state"] == "closed" for e in ledger(ledger_path)) >= 2)
    time.sleep(1.5)  # the open file is older than a second: some of it must have reached it
    killed = time.time()  # it ran at least until now: what is older than a second is on file
    proc.send_signal(signal.SIGKILL)
    proc.communicate(timeout=30)

    entries = ledger(ledger_path)
    assert entries[-1]["type"] != "end"
    files = files_of(entries)
    open_file = files[-1]
    assert open_file["state"] == "open"
    part = tmp_path / (open_file["file"] + ".part")
    samples = part_samples(part, fmt)
    rate = open_file["rate_hz"]
    # Everything but about the last second reached the file, in order, from where the one
    # before ended. (A loaded machine may overrun the device meanwhile: a gap reaches the
    # ledger before the samples after it reach the file, so every break must be one.)
    assert len(samples) >= (killed - utc(open_file["start_utc"]) - 1.0) * rate
    gap_positions = {g["position"] for g in gaps_of(entries)}
    first = open_file["first"]
    assert all(first + i in gap_positions for i in counter_breaks(samples))
    previous = read(tmp_path / files[-2]["file"], fmt)
    assert samples[0] == (previous[-1] + 1) % 65536 or first in gap_positions
    check = vaxto("verify", out)
    assert check.returncode == 0, check.stdout
    assert f"{open_file['file']}.part holds {len(samples)} samples" in check.stdout


@pytest.mark.parametrize("tamper,why", [
    (lambda d: open(d / "rec-000002.raw", "r+b").truncate(1000), "disagrees"),
    (lambda d: shutil.copy(d / "rec-000001.raw", d / "rec-000002.raw"), "breaks"),
    (lambda d: os.remove(d / "rec-000003.raw"), "missing"),
    (lambda d: poke(d / "rec-000002.raw", 777, 5), "breaks"),
], ids=["truncated", "duplicated", "removed", "one-sample-changed"])
def test_verify_finds_files_that_disagree_with_the_ledger(tmp_path, tamper, why):
    out = tmp_path / "rec.raw"
    assert vaxto("record", "-o", out, "--samples", 30000, "--rotate-samples", 10000).returncode == 0
    assert vaxto("verify", out).returncode == 0
    tamper(tmp_path)
    check = vaxto("verify", out)
    assert check.returncode == 1
    assert why in check.stdout.lower()


def h5_poke(path, index, value):
    import h5py
    with h5py.File(path, "r+") as f:
        f["samples"][index] = value


def h5_cut(path, samples):
    import h5py
    with h5py.File(path, "r+") as f:
        f["samples"].resize((samples,))


def ledger_gap_at(directory, position):
    """A gap in the ledger that no file was given."""
    path = directory / "rec.ledger.jsonl"
    lines = path.read_text().splitlines()
    gap = {"type": "gap", "position": position, "cause": "overrun",
           "began_utc": "2026-01-01T00:00:00.000000Z", "ended_utc": "2026-01-01T00:00:00.000000Z",
           "missing": 0, "uncertainty": 0, "exact": False}
    path.write_text("\n".join(lines[:-1] + [json.dumps(gap), lines[-1]]) + "\n")


@pytest.mark.parametrize("tamper,why", [
    (lambda d: h5_poke(d / "rec-000002.h5", 777, 5), "the counter breaks"),
    (lambda d: h5_cut(d / "rec-000002.h5", 4000),
     "its /samples holds 4000, the ledger says 10000"),
    (lambda d: ledger_gap_at(d, 15000), "its /gaps holds 0 of the ledger's 1 gaps"),
], ids=["one-sample-changed", "samples-cut", "gap-missing-from-file"])
def test_verify_reads_h5_files_against_the_ledger(tmp_path, tamper, why):
    pytest.importorskip("h5py")
    out = tmp_path / "rec.h5"
    assert vaxto("record", "-o", out, "--samples", 30000, "--rotate-samples", 10000).returncode == 0
    assert vaxto("verify", out).returncode == 0
    tamper(tmp_path)
    check = vaxto("verify", out)
    assert check.returncode == 1
    assert why in check.stdout, check.stdout


def poke(path, index, value):
    with open(path, "r+b") as f:
        f.seek(2 * index)
        f.write(struct.pack("<H", value))


def test_triggered_segments_are_files_of_their_own(tmp_path):
    out = tmp_path / "seg.raw"
    result = vaxto("record", "-o", out, "--signal", "triangle", "--trigger", "rising:30000",
                   "--pre", 100, "--post", 400, "--segments", 3, "--rotate-samples", 50)
    assert result.returncode == 0, result.stderr
    entries = files_of(ledger(tmp_path / "seg.ledger.jsonl"))
    assert [(e["segment"], e["samples"], e["state"]) for e in entries] == [
        (k, 500, "closed") for k in (1, 2, 3)], "a rotation never splits a segment"
    for e in entries:
        values = raw_samples(tmp_path / e["file"])
        assert values[99] < 30000 <= values[100]
    assert vaxto("verify", out).returncode == 0


@pytest.mark.parametrize("args,why", [
    ([], "needs -o"),
    (["-o", "/nonexistent/dir/rec.raw"], "cannot write"),
    (["-o", "REC.wav"], "WAV file holds at most"),
    (["-o", "x.raw", "--buffer-seconds", "0"], "--buffer-seconds"),
    (["--samples", "10", "-o", "x.h5", "--rotate-bytes", "100000"],
     "h5 files rotate by samples or seconds, not by bytes"),
], ids=["no-output", "unwritable", "wav-unbounded", "no-buffer", "h5-rotated-by-size"])
def test_refused_before_recording_is_status_2(tmp_path, args, why):
    result = subprocess.run([TOOL, "record", *args], capture_output=True, text=True,
                            cwd=tmp_path, env=env_with())
    assert result.returncode == 2
    assert why in result.stderr
    assert not list(tmp_path.glob("*.ledger.jsonl"))
