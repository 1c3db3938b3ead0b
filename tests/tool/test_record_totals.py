"""`vaxto record`'s totals end to end against the simulated devices (run by CTest with VAXTO_TOOL
set): --samples and --seconds count the whole recording, across the device's restarts, and end
it as "completed"; a recording whose device cannot start leaves no ledger behind.
"""
import os

import pytest

from record_support import ledger, vaxto


def closed_files(entries):
    return [e for e in entries if e["type"] == "file" and e["state"] == "closed"]


def file_samples(path):
    return os.path.getsize(path) // 2


# Each fault restarts the device in the middle of the recording: a stall past a second (the
# device is set up again), and a device unplugged and plugged in again (it is opened again).
FAULTS = [
    pytest.param(None, id="no-fault"),
    pytest.param("stall_at_ms=300,stall_ms=1200", id="stall"),
    pytest.param("remove_at_ms=300,remove_for_ms=1200", id="comeback"),
]


@pytest.mark.parametrize("sim", FAULTS)
def test_samples_counts_the_whole_recording_across_restarts(tmp_path, sim):
    total = 300000  # 0.75 s of signal at 400 kS/s: the faults fall inside it
    out = tmp_path / "rec.raw"
    result = vaxto("record", "-o", out, "--pacing", 100, "--samples", total,
                   "--rotate-samples", 100000, sim=sim)
    assert result.returncode == 0, result.stderr
    entries = ledger(tmp_path / "rec.ledger.jsonl")
    gaps = [e for e in entries if e["type"] == "gap"]
    if sim is not None:
        assert gaps, "the device was not restarted"
    # Positions count delivered samples: every gap lies inside the recording.
    assert all(0 < g["position"] < total for g in gaps)
    end = entries[-1]
    assert end["type"] == "end"
    assert end["reason"] == "completed"
    assert end["samples"] == total
    files = closed_files(entries)
    assert [f["samples"] for f in files] == [100000, 100000, 100000]
    assert [file_samples(tmp_path / f["file"]) for f in files] == [100000, 100000, 100000]
    assert f"recording completed: {total} samples delivered" in result.stderr
    check = vaxto("verify", out)
    assert check.returncode == 0, check.stdout + check.stderr


@pytest.mark.parametrize("sim,pacing,seconds", [
    pytest.param(None, 300, 0.5, id="rate-not-whole"),  # 133333.3 S/s
    pytest.param("stall_at_ms=300,stall_ms=1200", 100, 0.75, id="stall"),
])
def test_seconds_records_rate_times_seconds_rounded(tmp_path, sim, pacing, seconds):
    out = tmp_path / "rec.raw"
    result = vaxto("record", "-o", out, "--pacing", pacing, "--seconds", seconds, sim=sim)
    assert result.returncode == 0, result.stderr
    entries = ledger(tmp_path / "rec.ledger.jsonl")
    files = closed_files(entries)
    assert files
    want = round(seconds * files[0]["rate_hz"])
    assert entries[-1]["reason"] == "completed"
    assert entries[-1]["samples"] == want
    assert sum(file_samples(tmp_path / f["file"]) for f in files) == want


def test_a_device_that_cannot_start_leaves_no_ledger(tmp_path):
    # The device opens and its identity is read, then it is gone before its set-up (requests
    # after the fourth fail): the ledger was begun, nothing was recorded, so the ledger goes.
    out = tmp_path / "rec.raw"
    result = vaxto("record", "-o", out, "--samples", 1000, sim="remove_after=4")
    assert result.returncode == 2, result.stderr
    assert "cannot start capture on device 0" in result.stderr
    assert sorted(os.listdir(tmp_path)) == []
