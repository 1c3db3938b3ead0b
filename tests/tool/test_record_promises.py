"""What `vaxto record` promises about the files around a recording, end to end against the
simulated devices (run by CTest with VAXTO_TOOL set): it never writes over an earlier recording,
it puts its ledger where a user can find it whatever -o names, a closed file is durable before
the ledger calls it closed, and what is left after Ctrl-C inside a gap or a kill -9 with
--keep-last still verifies.
"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
from record_support import (TOOL, env_with, files_of, ledger, start, utc,  # noqa: E402
                            vaxto, wait_for)
from vaxto import Recording  # noqa: E402


def snapshot(folder):
    """Every file in `folder` with a digest of its bytes."""
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.iterdir()) if p.is_file()}


# -- never over an earlier recording ---------------------------------------------------------

def first_recording(tmp_path):
    out = tmp_path / "run.raw"
    result = vaxto("record", "-o", out, "--samples", 30000, "--rotate-samples", 10000)
    assert result.returncode == 0, result.stderr
    return out


@pytest.mark.parametrize("second, leave, taken", [
    # The same name again, in the same format or another: the ledger is shared by NAME.
    ("run.raw", None, "run.ledger.jsonl"),
    ("run.csv", None, "run.ledger.jsonl"),
    # The ledger moved away, the files left: still an earlier recording's files.
    ("run.raw", "run-000002.raw", "run-000002.raw"),
    ("run.npy", "run-000003.raw", "run-000003.raw"),
    # A file a killed recording left unfinished.
    ("run.raw", "run-000001.raw.part", "run-000001.raw.part"),
], ids=["same-format", "other-format", "files-only", "files-only-other-format", "part-left"])
def test_a_second_recording_under_a_taken_name_is_refused_and_the_first_stays(
        tmp_path, second, leave, taken):
    out = first_recording(tmp_path)
    if leave is not None:
        if leave.endswith(".part"):
            (tmp_path / "run-000001.raw").rename(tmp_path / leave)
        for p in tmp_path.iterdir():
            if p.name != leave:
                p.unlink()
    before = snapshot(tmp_path)
    result = vaxto("record", "-o", tmp_path / second, "--samples", 5000)
    assert result.returncode == 2, result.stderr
    lines = result.stderr.strip().split("\n")
    assert len(lines) == 1 and str(tmp_path / taken) in lines[0], result.stderr
    assert snapshot(tmp_path) == before, "nothing of the first recording was touched"
    if leave is None:
        check = vaxto("verify", out)
        assert check.returncode == 0 and "3 files" in check.stdout, check.stdout


def test_names_that_only_look_alike_are_free(tmp_path):
    # NAME.EXT itself is never written by a recording, and other names sharing a prefix are
    # someone else's.
    for name in ["run.raw", "run-1.raw", "run-00001.raw", "run-000001x.raw",
                 "running.ledger.jsonl", "run-000001-a.raw"]:
        (tmp_path / name).write_bytes(b"keep")
    result = vaxto("record", "-o", tmp_path / "run.raw", "--samples", 1000)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "run.raw").read_bytes() == b"keep"
    assert (tmp_path / "run-000001.raw").stat().st_size == 2000


# -- where the files and the ledger go for what -o names -------------------------------------

def test_a_link_names_the_recording_and_its_target_is_untouched(tmp_path):
    target = tmp_path / "elsewhere" / "target.raw"
    target.parent.mkdir()
    target.write_bytes(b"target")
    (tmp_path / "here").mkdir()
    link = tmp_path / "here" / "link.raw"
    link.symlink_to(target)
    result = vaxto("record", "-o", link, "--samples", 20000, "--rotate-samples", 10000)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in (tmp_path / "here").iterdir()) == [
        "link-000001.raw", "link-000002.raw", "link.ledger.jsonl", "link.raw"]
    assert target.read_bytes() == b"target" and os.listdir(target.parent) == ["target.raw"]
    assert vaxto("verify", link).returncode == 0


def test_a_character_device_gets_the_samples_and_the_current_folder_the_ledger(tmp_path):
    in_dev = set(os.listdir("/dev"))
    result = vaxto("record", "-o", "/dev/null", "--samples", 5000, cwd=tmp_path)
    added = set(os.listdir("/dev")) - in_dev
    for name in added:  # a tool that wrote there must not leave its file behind
        if name.startswith("null."):
            os.remove(os.path.join("/dev", name))
    assert result.returncode == 0, result.stderr
    assert not added, "nothing is written into /dev"
    entries = ledger(tmp_path / "null.ledger.jsonl")
    assert entries[-1]["type"] == "end" and entries[-1]["samples"] == 5000
    assert [(f["file"], f["state"]) for f in files_of(entries)] == [("null", "closed")]
    # The ledger is a recording's like any other: a second run does not write over it.
    again = vaxto("record", "-o", "/dev/null", "--samples", 5000, cwd=tmp_path)
    assert again.returncode == 2 and "null.ledger.jsonl" in again.stderr


@pytest.mark.parametrize("output, why", [
    ("folder", "it is a folder"),
    ("/dev/stdout", "standard output"),
    ("pipe.raw --rotate-samples 1000", "a named pipe takes one stream"),
    ("pipe.raw --keep-last 2", "a named pipe takes one stream"),
    ("pipe.raw --trigger rising:30000 --pre 1 --post 1", "a named pipe takes one stream"),
], ids=["folder", "stdout", "pipe-rotated", "pipe-keep-last", "pipe-triggered"])
def test_outputs_that_cannot_hold_a_recording_are_refused_before_it_starts(tmp_path, output,
                                                                           why):
    (tmp_path / "folder").mkdir()
    os.mkfifo(tmp_path / "pipe.raw")
    path, *more = output.split()
    result = vaxto("record", "-o", path, "--samples", 1000, *more, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert why in result.stderr
    assert not list(tmp_path.glob("*.ledger.jsonl")), "no ledger is left behind"


def test_a_named_pipe_gets_the_stream_and_the_ledger_beside_it(tmp_path):
    pipe = tmp_path / "pipe.raw"
    os.mkfifo(pipe)
    proc = start("record", "-o", pipe, "--samples", 50000)
    with open(pipe, "rb") as f:
        data = f.read()
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert len(data) == 100000
    entries = ledger(tmp_path / "pipe.ledger.jsonl")
    assert entries[-1]["samples"] == 50000


# -- closes that survive a power cut ---------------------------------------------------------

def traced(tmp_path, *args):
    """Runs the tool under strace, returning its system calls in order: (call, text)."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    probe = subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"ptrace is refused here: {probe.stderr.strip()}")
    log = tmp_path / "trace.txt"
    # Under ptrace, a sanitized build's leak check cannot run and fails the process: it is left
    # out here (the other suites run it).
    env = env_with()
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    result = subprocess.run(
        ["strace", "-f", "-qq", "-y", "-s", "400", "-o", str(log), "-e",
         "trace=openat,fsync,fdatasync,rename,renameat,renameat2,write", TOOL, *map(str, args)],
        capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    calls = []
    for line in log.read_text().split("\n"):
        # "PID  call(...) = result": strace pads the process id to a width of its own.
        text = line.split(None, 1)[1] if len(line.split(None, 1)) == 2 else line
        if text.startswith("<..."):
            continue  # the end of a call already listed where it began
        calls.append((text.split("(", 1)[0], text))
    return calls


RENAMES = ("rename", "renameat", "renameat2")


def index_of(calls, names, *needles, after=-1):
    names = (names,) if isinstance(names, str) else names
    for i in range(after + 1, len(calls)):
        call, text = calls[i]
        if call in names and all(n in text for n in needles):
            return i
    return None


@pytest.mark.parametrize("fmt", ["raw", "wav", "h5"])
def test_a_closed_file_is_durable_before_the_ledger_calls_it_closed(tmp_path, fmt):
    if fmt == "h5":
        pytest.importorskip("h5py")
    out = tmp_path / f"rec.{fmt}"
    calls = traced(tmp_path, "record", "-o", out, "--samples", 40000, "--rotate-samples", 10000,
                   "--keep-last", 2)
    folder = f"<{tmp_path}>"
    ledger_fd = f"{tmp_path}/rec.ledger.jsonl>"
    entries = files_of(ledger(tmp_path / "rec.ledger.jsonl"))
    assert len(entries) == 4
    for e in entries:
        name = e["file"]
        part, final = f"{tmp_path}/{name}.part", f"{tmp_path}/{name}"
        # The file's data (fsync by its descriptor, or by its name for HDF5), its new name,
        # the folder holding that name, then the ledger's line, itself flushed.
        synced = index_of(calls, "fsync", f"{part}>")
        assert synced is not None, f"{name}: its data is never flushed"
        assert index_of(calls, "write", f"{part}>", after=synced) is None, \
            f"{name}: written after its data was flushed"
        renamed = index_of(calls, RENAMES, f'"{part}"', f'"{final}"', after=synced)
        assert renamed is not None, f"{name}: not renamed after its data was flushed"
        folder_synced = index_of(calls, "fsync", folder, after=renamed)
        closed = index_of(calls, "write", ledger_fd, f'\\"file\\":\\"{name}\\"',
                          '\\"state\\":\\"closed\\"')
        assert folder_synced is not None and closed is not None, name
        assert folder_synced < closed, \
            f"{name}: the ledger calls it closed before its name is on the disk"
        assert index_of(calls, "fsync", ledger_fd, after=closed) is not None
        next_write = index_of(calls, "write", ledger_fd, after=closed)
        ledger_synced = index_of(calls, "fsync", ledger_fd, after=closed)
        assert next_write is None or ledger_synced < next_write, \
            f"{name}: the line that closes it is not flushed before the next one"
    deleted = [i for i, (call, text) in enumerate(calls)
               if call == "write" and ledger_fd in text and '\\"state\\":\\"deleted\\"' in text]
    assert len(deleted) == 2
    for i in deleted:
        assert calls[i + 1][0] == "fsync" and ledger_fd in calls[i + 1][1], \
            "a line that deletes a file is flushed at once"


# -- what is left after an interruption --------------------------------------------------------

def test_ctrl_c_inside_a_gap_ends_the_recording_with_the_gap_up_to_then(tmp_path):
    # The device stalls from 0.5 s for 20 s: after a second of silence a gap begins, and Ctrl-C
    # comes inside it. The gap runs from the last sample to the interrupt.
    out = tmp_path / "rec.raw"
    proc = start("record", "-o", out, "--verify-counter", sim="stall_at_ms=500,stall_ms=20000")
    time.sleep(3.0)
    interrupted = time.time()
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    after = time.time()
    assert proc.returncode == 0, err
    entries = ledger(tmp_path / "rec.ledger.jsonl")
    end = entries[-1]
    assert end["type"] == "end" and end["reason"] == "interrupted"
    gaps = [e for e in entries if e["type"] == "gap"]
    assert len(gaps) == 1 and gaps[0]["cause"] == "device-silent", gaps
    gap = gaps[0]
    files = files_of(entries)
    held = sum(f["samples"] for f in files)
    assert gap["position"] == held == end["samples"], "the gap falls after the last sample kept"
    rate = files[0]["rate_hz"]
    last = utc(gap["began_utc"])
    # What is missing runs from the last sample kept to the interrupt, within its uncertainty.
    assert utc(gap["ended_utc"]) >= interrupted
    low = (interrupted - last) * rate - gap["uncertainty"] - 1
    high = (after - last) * rate + gap["uncertainty"]
    assert low <= gap["missing"] <= high, (gap, interrupted, after)
    check = vaxto("verify", out)
    assert check.returncode == 0, check.stdout
    assert " 0 breaks" in check.stdout


def test_keep_last_after_a_kill_leaves_the_newest_files_and_the_part(tmp_path):
    out = tmp_path / "rec.raw"
    proc = start("record", "-o", out, "--pacing", 100, "--rotate-seconds", 0.25, "--keep-last",
                 2)
    ledger_path = tmp_path / "rec.ledger.jsonl"
    assert wait_for(lambda: ledger_path.exists() and sum(
        e["type"] == "file" and e["state"] == "deleted" for e in ledger(ledger_path)) >= 2)
    time.sleep(0.1)
    proc.send_signal(signal.SIGKILL)
    proc.communicate(timeout=30)
    files = files_of(ledger(ledger_path))
    states = [f["state"] for f in files]
    assert states[-1] == "open" and states[-3:-1] == ["closed", "closed"], states
    assert set(states[:-3]) == {"deleted"}
    on_disk = sorted(p.name for p in tmp_path.glob("rec-*"))
    assert on_disk == sorted([f["file"] for f in files[-3:-1]] + [files[-1]["file"] + ".part"])
    check = vaxto("verify", out)
    assert check.returncode == 0, check.stdout
    with Recording(out) as rec:
        assert rec.start == files[-3]["first"]
        assert [f.state for f in rec.files][:2] == ["closed", "closed"]


def test_keep_last_with_a_trigger_keeps_the_newest_segments(tmp_path):
    out = tmp_path / "seg.raw"
    result = vaxto("record", "-o", out, "--signal", "triangle", "--trigger", "rising:30000",
                   "--pre", 50, "--post", 150, "--segments", 5, "--keep-last", 2)
    assert result.returncode == 0, result.stderr
    files = files_of(ledger(tmp_path / "seg.ledger.jsonl"))
    assert [(f["segment"], f["state"]) for f in files] == [
        (1, "deleted"), (2, "deleted"), (3, "deleted"), (4, "closed"), (5, "closed")]
    assert sorted(p.name for p in tmp_path.glob("seg-*")) == [f["file"] for f in files[3:]]
    assert vaxto("verify", out).returncode == 0
    with Recording(out) as rec:
        assert [f.first for f in rec.files] == [f["first"] for f in files[3:]]
        for f in files[3:]:
            values = rec.read(f["first"], f["samples"])
            assert values[49] < 30000 <= values[50], "each kept file is its whole segment"


# -- HDF5 --------------------------------------------------------------------------------------

def test_a_swmr_reader_follows_a_rotating_h5_part_as_it_grows(tmp_path):
    h5py = pytest.importorskip("h5py")
    out = tmp_path / "rec.h5"
    part = tmp_path / "rec-000001.h5.part"
    # 10 kHz: only the writer's timed flushes (each second) let a reader see the file grow.
    proc = start("record", "-o", out, "--pacing", 4000, "--rotate-seconds", 6, "--seconds", 7)
    try:
        def readable():
            try:
                with h5py.File(part, "r", swmr=True) as f:
                    return f["samples"].shape[0] > 0
            except (OSError, KeyError):
                return False
        assert wait_for(readable, 10), "the first flushed samples"
        lengths = []
        with h5py.File(part, "r", swmr=True) as f:
            samples = f["samples"]
            while len(lengths) < 3 and part.exists():
                samples.refresh()
                n = samples.shape[0]
                if not lengths or n > lengths[-1]:
                    lengths.append(n)
                    values = samples[:n].astype("int64")
                    assert (values == numpy.arange(n) % 65536).all(), "whole and in order"
                time.sleep(0.05)
        assert len(lengths) == 3, lengths
    finally:
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert not part.exists() and (tmp_path / "rec-000001.h5").exists()


def test_a_triggered_h5_holds_only_the_gaps_inside_it(tmp_path):
    h5py = pytest.importorskip("h5py")
    out = tmp_path / "seg.h5"
    # At 1 kS/s the triangle crosses every 256 ms, a segment of 150 samples each time. The
    # device is gone for 1.5 s meanwhile: the gap falls between two segments, and the file
    # after it starts later than the gap's position.
    result = vaxto("record", "-o", out, "--signal", "triangle", "--trigger", "rising:30000",
                   "--pre", 50, "--post", 100, "--seconds", 3, "--pacing", 40000,
                   sim="remove_at_ms=800,remove_for_ms=1500")
    assert result.returncode == 0, result.stderr
    entries = ledger(tmp_path / "seg.ledger.jsonl")
    gaps = [e for e in entries if e["type"] == "gap"]
    files = [f for f in files_of(entries) if f["state"] == "closed"]
    assert gaps, "the removal is on record"
    between = [g for g in gaps if any(
        a["first"] + a["samples"] <= g["position"] < b["first"] for a, b in zip(files, files[1:]))]
    assert between, "a gap fell between two segments"
    for f in files:
        with h5py.File(tmp_path / f["file"], "r") as h:
            assert int(h.attrs["first"]) == f["first"]
            held = [int(g["position"]) for g in h["gaps"][:]]
        inside = [g["position"] for g in gaps
                  if f["first"] <= g["position"] < f["first"] + f["samples"]]
        assert held == inside, f["file"]
    assert vaxto("verify", out).returncode == 0
