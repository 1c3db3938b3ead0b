"""vaxto.Recording on recordings made here, file by file, the way the tool lays them out: a
rotated set with its ledger in every format, a crash's leftovers, a 2 GB raw file."""

import datetime
import json
import os
import struct
import subprocess
import sys
import wave
import zipfile

import numpy
import pytest

import vaxto

RATE = 100000.0
T0 = "2026-12-16T13:40:00.000000Z"


def write_raw(path, values):
    values.astype("<u2").tofile(path)


def write_csv(path, values):
    with open(path, "w") as f:
        f.write("index,value\n")
        f.writelines(f"{i},{v}\n" for i, v in enumerate(values.tolist()))


def write_wav(path, values):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(int(RATE))
        w.writeframes((values.astype(numpy.int32) - 32768).astype("<i2").tobytes())


def write_npy(path, values):
    numpy.save(path, values.astype("<u2"))


def write_sr(path, values, chunk=700):
    """A session as the tool writes it, with small chunks so reads cross them."""
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("version", "2")
        z.writestr("metadata", f"[global]\nsigrok version=0.5.2\n\n[device 1]\n"
                               f"samplerate={int(RATE)} Hz\ntotal analog=1\nanalog1=ADC\n")
        for k, at in enumerate(range(0, max(len(values), 1), chunk), 1):
            z.writestr(f"analog-1-1-{k}", values[at:at + chunk].astype("<f4").tobytes())


def write_h5(path, values):
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "w") as f:
        f.create_dataset("samples", data=values.astype("<u2"), maxshape=(None,), chunks=(512,))
        f.attrs["rate_hz"] = RATE


WRITERS = {"raw": write_raw, "csv": write_csv, "wav": write_wav, "npy": write_npy,
           "sr": write_sr, "h5": write_h5}


def ledger_line(f, entry):
    f.write(json.dumps(entry) + "\n")


def make_recording(directory, fmt, sizes, gaps, deleted=0, torn=False, open_last=False):
    """A rotated recording NAME=run: files of `sizes` samples in `fmt`, `gaps` as
    {position: missing}. The device's counter runs on through each gap, so sample at stream
    position p is (p + samples missing before p) mod 65536. The first `deleted` files are
    deleted (keep-last); `open_last` leaves the last file as a killed recording does (.part,
    ledger entry still "open"); `torn` cuts the ledger's last line. Returns the whole stream."""
    total = sum(sizes)
    positions = numpy.arange(total, dtype=numpy.int64)
    lost = numpy.zeros(total, dtype=numpy.int64)
    for position, missing in gaps.items():
        lost[position:] += missing
    stream = ((positions + lost) % 65536).astype(numpy.uint16)
    ledger = directory / "run.ledger.jsonl"
    with open(ledger, "w") as f:
        ledger_line(f, {"type": "recording", "version": 1, "name": "run", "format": fmt,
                        "tool": "0.1.0", "device": "simulated", "started_utc": T0})
        first = 0
        for k, size in enumerate(sizes, 1):
            name = f"run-{k:06d}.{fmt}"
            entry = {"type": "file", "file": name, "state": "open", "first": first,
                     "samples": 0, "bytes": 0, "start_utc": T0, "rate_hz": RATE, "pacing": 400,
                     "mode": "timer", "signal": "counter", "amplitude": 0, "period": 0,
                     "segment": None}
            ledger_line(f, entry)
            for position in sorted(p for p in gaps if first < p <= first + size):
                ledger_line(f, {"type": "gap", "position": position, "cause": "overrun",
                                "began_utc": "2026-12-16T13:40:01.000000Z",
                                "ended_utc": "2026-12-16T13:40:01.250000Z",
                                "missing": gaps[position], "uncertainty": 4000,
                                "exact": False})
            path = directory / name
            last = k == len(sizes)
            if open_last and last:
                WRITERS[fmt](directory / (name + ".part"), stream[first:first + size])
            else:
                WRITERS[fmt](path, stream[first:first + size])
                ledger_line(f, dict(entry, state="closed", samples=size,
                                    bytes=os.path.getsize(path)))
            if k <= deleted:
                os.remove(path)
                ledger_line(f, dict(entry, state="deleted", samples=size))
            first += size
        if torn:
            f.write('{"type":"end","reason":"comp')
        elif not open_last:
            ledger_line(f, {"type": "end", "reason": "completed", "message": "",
                            "samples": total, "gaps": len(gaps),
                            "ended_utc": "2026-12-16T13:40:09.000000Z"})
    return stream


SIZES = [1000, 2500, 700]
GAPS = {400: 123, 1000: 70000, 3500: 9, 4200: 50}  # inside, at a file's edge, at the end


@pytest.mark.parametrize("fmt", sorted(WRITERS))
def test_rotated_recording_reads_back_the_stream_as_the_ledger_says(tmp_path, fmt):
    stream = make_recording(tmp_path, fmt, SIZES, GAPS)
    for name in ("run", "run.ledger.jsonl", f"run.{fmt}"):
        with vaxto.Recording(tmp_path / name) as rec:
            assert len(rec) == 4200
            assert rec.rate == RATE
            assert [(os.path.basename(f.path), f.first, f.samples) for f in rec.files] == [
                (f"run-00000{k}.{fmt}", first, size)
                for k, first, size in ((1, 0, 1000), (2, 1000, 2500), (3, 3500, 700))]
            assert [(g.position, g.missing, g.cause) for g in rec.gaps] == [
                (p, m, "overrun") for p, m in sorted(GAPS.items())]
            assert rec.gaps[0].ended_utc - rec.gaps[0].began_utc == datetime.timedelta(
                seconds=0.25)
            assert numpy.array_equal(rec.read(0, 4200), stream)
            for start, count in ((990, 20), (3499, 2), (0, 1), (4199, 1), (1200, 0)):
                assert numpy.array_equal(rec.read(start, count), stream[start:start + count])
    with vaxto.Recording(tmp_path / "run") as rec:
        items = list(rec.blocks(size=333))
        if fmt in ("raw", "npy"):  # zero-copy access to one file's samples
            assert numpy.array_equal(rec.mapped(1), stream[1000:3500])
        else:
            with pytest.raises(vaxto.RecordingError, match="read"):
                rec.mapped(1)
    # Every block lies between two gaps; each gap comes exactly where the stream reaches it.
    at, seen_gaps = 0, []
    for item in items:
        if isinstance(item, vaxto.Gap):
            assert item.position == at
            seen_gaps.append(item.position)
        else:
            assert item.position == at and 0 < len(item.samples) <= 333
            assert not any(at < p < at + len(item.samples) for p in GAPS)
            assert numpy.array_equal(item.samples, stream[at:at + len(item.samples)])
            at += len(item.samples)
    assert at == 4200 and seen_gaps == sorted(GAPS)


@pytest.mark.parametrize("fmt", ["raw", "h5"])
def test_after_a_crash_and_keep_last_the_ledger_still_places_every_sample(tmp_path, fmt):
    stream = make_recording(tmp_path, fmt, SIZES, GAPS, deleted=1, open_last=True, torn=True)
    with vaxto.Recording(tmp_path / "run") as rec:
        assert (rec.start, rec.stop, len(rec)) == (1000, 4200, 3200)
        assert rec.files[-1].path.endswith(".part") and rec.files[-1].state == "open"
        assert numpy.array_equal(rec.read(1000, 3200), stream[1000:])
        with pytest.raises(IndexError, match="not in this recording"):
            rec.read(999, 2)  # its file was deleted
        with pytest.raises(IndexError):
            rec.read(4199, 2)
        assert next(rec.blocks()).position == 1000


def test_a_file_that_disagrees_with_its_ledger_is_refused(tmp_path):
    make_recording(tmp_path, "raw", SIZES, {})
    with open(tmp_path / "run-000002.raw", "r+b") as f:
        f.truncate(2 * 2000)
    with pytest.raises(vaxto.RecordingError, match="holds 2000 samples; the ledger says 2500"):
        vaxto.Recording(tmp_path / "run")


def test_a_torn_line_before_the_last_is_an_error_not_skipped(tmp_path):
    make_recording(tmp_path, "raw", SIZES, {})
    ledger = tmp_path / "run.ledger.jsonl"
    lines = ledger.read_text().splitlines()
    lines[2] = lines[2][:20]
    ledger.write_text("\n".join(lines) + "\n")
    with pytest.raises(vaxto.RecordingError, match="line 3 is not JSON"):
        vaxto.Recording(tmp_path / "run")


def test_without_h5py_an_hdf5_recording_is_refused_in_one_line(tmp_path, run_python):
    write_raw(tmp_path / "x.raw", numpy.arange(10))
    (tmp_path / "x.h5").write_bytes(b"\x89HDF\r\n\x1a\n")
    code = f"""
import sys
sys.modules["h5py"] = None  # as if not installed
import vaxto
assert len(vaxto.Recording({str(tmp_path / 'x.raw')!r})) == 10  # the rest needs no h5py
try:
    vaxto.Recording({str(tmp_path / 'x.h5')!r})
except vaxto.RecordingError as e:
    print(e)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("\n") == 1 and "needs h5py" in r.stdout, r.stdout


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    pytest.skip("no VmRSS in /proc/self/status")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_a_2gb_raw_recording_is_read_without_holding_it_in_memory(tmp_path):
    piece = numpy.arange(1 << 26, dtype=numpy.uint32).astype("<u2")  # 128 MiB of counter
    pieces = 16  # 2 GiB
    name = "run-000001.raw"
    with open(tmp_path / name, "wb") as f:
        for _ in range(pieces):
            piece.tofile(f)
    total = pieces * len(piece)
    with open(tmp_path / "run.ledger.jsonl", "w") as f:
        ledger_line(f, {"type": "recording", "version": 1, "name": "run", "format": "raw",
                        "tool": "0.1.0", "device": "simulated", "started_utc": T0})
        ledger_line(f, {"type": "file", "file": name, "state": "closed", "first": 0,
                        "samples": total, "bytes": 2 * total, "start_utc": T0,
                        "rate_hz": RATE, "pacing": 400, "mode": "timer", "signal": "counter",
                        "amplitude": 0, "period": 0, "segment": None})
    del piece
    before = rss_bytes()
    peak = before
    with vaxto.Recording(tmp_path / "run") as rec:
        assert len(rec) == total
        at = 0
        for block in rec.blocks(size=1 << 22):
            samples = block.samples
            assert samples[0] == block.position % 65536
            assert samples[-1] == (block.position + len(samples) - 1) % 65536
            at += len(samples)
            peak = max(peak, rss_bytes())
        assert at == total
        for start in range(0, total - (1 << 24), total // 7):
            got = rec.read(start, 1 << 24)
            assert got[0] == start % 65536 and got[-1] == (start + len(got) - 1) % 65536
            peak = max(peak, rss_bytes())
    growth = peak - before
    assert growth < 256 << 20, f"resident memory grew by {growth >> 20} MiB reading 2 GiB"
