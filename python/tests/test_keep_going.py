"""Device.capture(keep_going=True): overruns made by a reader that stops reading become Gap
objects between the blocks, and the capture goes on; the example records through one. What a
gap is missing is estimated by the rule the tool's recordings use: the shared table of cases
(tests/gap_estimates.txt, also run against the tool's EstimateMissing)."""

import datetime
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import vaxto
from conftest import PYTHON_DIR, SOURCE_DIR, load_table

PACING = 40  # 1 MHz: the device's buffer lasts well under the stalls below


@pytest.mark.parametrize("case", load_table("gap_estimates.txt"))
def test_gap_estimate_follows_the_table_shared_with_the_tool(case):
    mode = case["mode"]
    assert mode in vaxto.MODES
    number = {k: float(v) for k, v in case.items() if k != "mode"}
    age = vaxto.recording.last_age(mode, number["since"])
    floor = vaxto.recording.min_uncertainty(mode)
    got = vaxto.estimate_missing(number["rate"], number["last"], number["restarted"],
                                 number["first"], age, floor)
    assert got == (int(case["missing"]), int(case["uncertainty"]))
    assert all(type(v) is int for v in got)


def stretches(items):
    """The sample runs between gaps, as arrays, and the gaps (from capture's arrays or
    Recording's Blocks)."""
    runs, gaps, current = [], [], []
    for item in items:
        if isinstance(item, vaxto.Gap):
            runs.append(np.concatenate(current) if current else np.empty(0, np.uint16))
            gaps.append(item)
            current = []
        else:
            current.append(item.samples if isinstance(item, vaxto.Block) else item)
    runs.append(np.concatenate(current) if current else np.empty(0, np.uint16))
    return runs, gaps


def assert_unbroken(run):
    steps = np.diff(run.astype(np.int64)) % 65536
    assert (steps == 1).all(), "the counter breaks inside a stretch between gaps"


def test_stalled_reader_gets_gaps_where_it_stalled_and_the_capture_goes_on(device):
    wanted = 2500000
    rate = vaxto.sample_rate(PACING)
    items, stalls = [], []
    delivered = 0
    with vaxto.quiet_trace():
        for item in device.capture(mode="polled", pacing=PACING, samples=wanted,
                                   keep_going=True):
            items.append(item)
            if isinstance(item, vaxto.Gap):
                assert item.position == delivered  # samples yielded before it
                continue
            delivered += len(item)
            if len(stalls) < 2 and delivered >= (len(stalls) + 1) * 800000:
                began = datetime.datetime.now(datetime.timezone.utc)
                time.sleep(0.5)
                stalls.append((began, datetime.datetime.now(datetime.timezone.utc)))
    assert delivered == wanted
    runs, gaps = stretches(items)
    assert len(stalls) == 2
    for began, ended in stalls:
        around = [g for g in gaps if g.began_utc <= began and ended <= g.ended_utc]
        assert len(around) == 1, (began, ended, gaps)
    for gap in gaps:  # the stalls' own, and any a busy machine made
        assert gap.cause == "overrun" and not gap.exact and gap.missing > 0
        # The estimate covers the whole gap, from the last sample's read before it to the
        # first one's after, at the capture's rate.
        span = (gap.ended_utc - gap.began_utc).total_seconds() * rate
        assert abs(gap.missing - span) <= gap.uncertainty + 1, gap
    for run in runs:
        assert_unbroken(run)


def test_keep_going_is_refused_with_a_trigger(device):
    with pytest.raises(ValueError, match="keep_going applies to untriggered captures"):
        device.capture(trigger=("rising", 100), post=10, keep_going=True)


def test_record_example_writes_a_recording_its_reader_and_ledger_agree_on(tmp_path,
                                                                          library_file):
    name = tmp_path / "run"
    seconds, stall = 2, 0.5
    env = dict(os.environ, VAXTO_LIBRARY=library_file, PYTHONPATH=PYTHON_DIR)
    env.pop("VAXTO_SIM", None)
    r = subprocess.run(
        [sys.executable, os.path.join(SOURCE_DIR, "examples", "python", "record_raw.py"),
         str(name), "--seconds", str(seconds), "--pacing", str(PACING), "--mode", "polled",
         "--stall", str(stall)],
        env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run-000001.raw", "run.ledger.jsonl"]
    rate = vaxto.sample_rate(PACING)
    # The example stalls once the block that reaches half the samples is in: a polled read
    # brings at most the device's 128 Ki samples, and an overrun starts the counter again at 0,
    # so the file's counter breaks just after the stall (and at any overrun of the machine's
    # own).
    stall_at = seconds / 2 * rate
    on_file = np.fromfile(tmp_path / "run-000001.raw", dtype="<u2").astype(np.int64)
    breaks = (np.nonzero(np.diff(on_file) % 65536 != 1)[0] + 1).tolist()
    after_stall = [b for b in breaks if b >= stall_at]
    assert after_stall and after_stall[0] <= stall_at + 131072, breaks
    with vaxto.Recording(name) as rec:
        assert rec.rate == rate
        assert f"recorded {len(rec)} samples" in r.stdout
        assert [g.position for g in rec.gaps] == breaks
        # The gap is the stall: no shorter than it, and longer only by the restart after it
        # (and a late wake from the sleep), within its stated uncertainty.
        (gap,) = [g for g in rec.gaps if g.position == after_stall[0]]
        assert gap.cause == "overrun" and not gap.exact
        assert gap.missing + gap.uncertainty >= stall * rate, gap
        assert gap.missing - gap.uncertainty <= (stall + 0.1) * rate, gap
        runs, gaps = stretches(rec.blocks(size=4096))
        assert [g.position for g in gaps] == breaks
        assert sum(len(run) for run in runs) == len(rec)
        for run in runs:
            assert_unbroken(run)
