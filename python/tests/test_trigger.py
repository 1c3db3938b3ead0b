"""Triggered capture: the shared table of recorded streams (tests/trigger_vectors.txt, also
run against the tool's trigger), then the simulated device end to end."""

import numpy as np
import pytest

import vaxto
from conftest import load_table
from vaxto.device import MAX_PRE



def expand(text):
    """V, V*N, A..B items, comma-separated."""
    out = []
    for item in text.split(","):
        if "*" in item:
            value, count = item.split("*")
            out += [int(value)] * int(count)
        elif ".." in item:
            a, b = map(int, item.split(".."))
            out += list(range(a, b + 1) if a <= b else range(a, b - 1, -1))
        else:
            out.append(int(item))
    return np.array(out, np.int32)


# Every row with its own block sizes, then split every other way that matters: where blocks
# begin and end must change nothing (a deadline on a block boundary hides off-by-ones).
SPLITS = {"own": None, "1": [1], "2": [2], "3": [3], "uneven": [4, 1, 7, 2], "whole": []}


@pytest.mark.parametrize("split", SPLITS)
@pytest.mark.parametrize("case", load_table("trigger_vectors.txt"))
def test_trigger_cuts_the_segments_of_the_shared_table_however_it_is_split(case, split):
    stream = expand(case["stream"])
    pre, post = int(case["pre"]), int(case["post"])
    cutter = vaxto.SegmentTrigger(
        case["edge"], int(case["level"]), int(case["hyst"]), pre, post,
        int(case["segments"]), int(case["timeout"]),
    )
    sizes = SPLITS[split]
    if sizes is None:
        sizes = [int(b) for b in case["blocks"].split(",")]
    elif not sizes:
        sizes = [len(stream)]
    got = []
    scratch = np.zeros(max(sizes), np.int32)  # reused like a capture's read buffer
    at = 0
    k = 0
    while at < len(stream):
        n = min(sizes[k % len(sizes)], len(stream) - at)
        scratch[:n] = stream[at : at + n]
        got += cutter.feed(scratch[:n])
        scratch[:] = -1
        at += n
        k += 1
    want = [] if case["starts"] == "-" else [int(s) for s in case["starts"].split(",")]
    assert [start for start, _ in got] == want
    assert cutter.starts == want
    end = "done" if cutter.done else "timeout" if cutter.timed_out else "open"
    assert end == case["end"]
    for start, samples in got:
        assert samples.dtype == np.uint16
        np.testing.assert_array_equal(samples, stream[start : start + pre + post])


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_sine_segment_has_its_crossing_at_index_pre(device, mode):
    with vaxto.quiet_trace():
        [segment] = list(
            device.capture(mode=mode, signal="sine", trigger=("rising", 32768), pre=100, post=900)
        )
    assert segment.dtype == np.uint16 and len(segment) == 1000
    assert segment[99] < 32768 <= segment[100]
    assert (segment[80:100] < 32768).all() and (segment[101:120] > 32768).all()
    assert device.inb(4) & 0x01 == 0  # sampling was turned off at the end


def test_segments_are_each_their_own_stretch_of_the_stream(device):
    # The noise signal starts from the same seed in every capture, and no two stretches of it
    # are alike: each segment is compared with the stretch the trigger cut from a plain
    # capture of the same stream, so one segment handed out three times cannot pass.
    settings = dict(pacing=40, signal="noise")
    with vaxto.quiet_trace():
        stream = np.concatenate(list(device.capture(samples=20000, **settings)))
        segments = list(
            device.capture(trigger=("rising", 60000), pre=20, post=300, segments=3, **settings)
        )
    cutter = vaxto.SegmentTrigger("rising", 60000, pre=20, post=300, segments=3)
    expected = cutter.feed(stream.astype(np.int32))
    assert len(expected) == 3 and len({start for start, _ in expected}) == 3
    assert len(segments) == 3
    for segment, (start, samples) in zip(segments, expected):
        np.testing.assert_array_equal(segment, stream[start : start + 320])
        np.testing.assert_array_equal(segment, samples)
    assert not np.array_equal(segments[0], segments[1])
    assert not np.array_equal(segments[1], segments[2])


def test_counter_segments_are_unbroken_stretches_one_wrap_apart(device):
    with vaxto.quiet_trace():
        segments = list(
            device.capture(
                pacing=40, trigger=("falling", 1000), hysteresis=100, pre=20, post=3000, segments=3
            )
        )
    assert len(segments) == 3
    # The counter falls through 1000 only at its wrap, 65535 then 0: each segment is the
    # stretch around its own wrap, the k-th from the start of the stream.
    for segment in segments:
        np.testing.assert_array_equal(
            segment, ((np.arange(3020) + 65516) % 65536).astype(np.uint16)
        )


def test_a_pre_part_longer_than_one_read_is_kept_whole(device):
    pre = 600000  # more than one read's samples (TIMER_SLOTS): the history spans reads
    with vaxto.quiet_trace():
        [segment] = list(device.capture(pacing=100, trigger=("rising", 30000), pre=pre, post=10))
    # Armed at sample 600000 (counter 10176, already below 30000 - hysteresis), so the crossing
    # is where the counter next reaches 30000.
    start = 9 * 65536 + 30000 - pre
    np.testing.assert_array_equal(
        segment, ((np.arange(pre + 10) + start) % 65536).astype(np.uint16)
    )


def test_pre_at_its_limit_is_accepted(device):
    with vaxto.quiet_trace():
        segments = device.capture(trigger=("rising", 30000), pre=MAX_PRE, post=1)
        segments.close()  # nothing was asked of the device yet


def test_trigger_timeout_raises_after_the_finished_segments(device):
    got = []
    with vaxto.quiet_trace(), pytest.raises(vaxto.TriggerTimeoutError) as e:
        # At 1 MHz the counter rises through 30000 after 30 ms, the next time 65.5 ms later.
        for segment in device.capture(
            pacing=40, trigger=("rising", 30000), pre=10, post=10, segments=2, trigger_timeout=0.04
        ):
            got.append(segment)
    assert (e.value.kept, e.value.wanted) == (1, 2)
    assert len(got) == 1
    np.testing.assert_array_equal(got[0], np.arange(29990, 30010, dtype=np.uint16))
    assert device.inb(4) & 0x01 == 0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(trigger=("rising", 100), post=10, samples=5), "do not apply"),
        (dict(trigger=("rising", 100)), "needs post"),
        (dict(trigger=("up", 100), post=10), "'rising' or 'falling'"),
        (dict(trigger=("rising", 70000), post=10), "level"),
        (dict(trigger=("rising", 0), hysteresis=0, post=10), "never happen"),
        (dict(trigger=("rising", 100), post=0), "post"),
        (dict(trigger=("rising", 30000), pre=16777217, post=1), "pre must be in 0..16777216"),
        (dict(trigger=("rising", 1000), post=1, trigger_timeout=0), "trigger_timeout"),
        (dict(trigger=32768, post=10), "(edge, level)"),
        (dict(pre=10), "need trigger"),
    ],
)
def test_bad_trigger_arguments_are_refused_before_the_device_is_touched(device, kwargs, message):
    with pytest.raises((ValueError, TypeError)) as e:
        device.capture(**kwargs)
    assert message in str(e.value)
