"""The Python package's vaxto.Recording on recordings the built tool makes (run by CTest with
VAXTO_TOOL set, against the simulated devices).

A triggered recording holds each segment in a file of its own, and the stream positions
between two segments are in no file: a hole. A read that reaches into a hole raises
IndexError naming it, in every format, and blocks() never runs a block across one. An HDF5
file carries its own first position and gaps, which must agree with the ledger's.
"""
import contextlib
import os
import signal
import subprocess
import sys

import numpy
import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))

import vaxto  # noqa: E402

TOOL = os.environ.get("VAXTO_TOOL", "vaxto")
FORMATS = ["raw", "csv", "wav", "npy", "sr", "h5"]
PERIOD = 256  # the simulated sine's default period: a rise through mid-scale every 256 samples
READ_LIMIT_S = 10


def record(*args, sim=None):
    """Runs `vaxto record ARGS`; skips the test when this build of the tool lacks the format
    (sr and h5 are built only with their libraries)."""
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    if sim is not None:
        env["VAXTO_SIM"] = sim
    result = subprocess.run([TOOL, "record", *map(str, args)], capture_output=True, text=True,
                            env=env, timeout=120)
    if result.returncode == 2 and "format is not available in this build" in result.stderr:
        pytest.skip(result.stderr.strip())
    assert result.returncode == 0, result.stderr
    return result


def need_reader(fmt):
    if fmt == "h5":
        pytest.importorskip("h5py", reason="reading h5 recordings needs h5py (python3-h5py)")


class ReadHung(Exception):
    pass


@contextlib.contextmanager
def time_limit(seconds=READ_LIMIT_S):
    """Fails a read that has not returned in `seconds` (a reader spinning in a loop) instead of
    hanging the suite: SIGALRM raises in the main thread, between Python instructions."""

    def expired(signum, frame):
        raise ReadHung(f"the read did not return in {seconds} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def segments(directory, fmt, pre, post):
    """Two triggered segments of the sine, pre + post samples each, as NAME-1/NAME-2 files with
    a ledger. With pre + post = PERIOD - h the trigger re-arms in time for the next rise and
    the hole between the two files is h samples; with pre + post a good deal under PERIOD it is
    PERIOD - pre - post as well."""
    record("-o", directory / f"seg.{fmt}", "--signal", "sine", "--trigger", "rising:32768",
           "--pre", pre, "--post", post, "--segments", 2)
    return directory / "seg"


# The hole sizes: under 22 samples (a WAV header is 44 bytes: a negative seek of fewer samples
# lands inside it and reads the header as samples), under 64 (the npy header, 128 bytes,
# likewise), and longer than either.
HOLES = {5: (50, 201), 40: (50, 166), 206: (20, 30)}


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """Recordings made once per (format, hole) and shared by the tests of this module."""
    cache = {}

    def get(fmt, hole):
        if (fmt, hole) not in cache:
            need_reader(fmt)
            directory = tmp_path_factory.mktemp(f"{fmt}-{hole}")
            cache[fmt, hole] = segments(directory, fmt, *HOLES[hole])
        return cache[fmt, hole]

    return get


def reference(made, hole):
    """The stream of the raw recording with the same hole, read straight from its files
    (numpy.fromfile, not through Recording): the simulated sine is the same at the same
    stream position, whatever the format."""
    name = made("raw", hole)
    with vaxto.Recording(name) as rec:
        files = [(f.first, f.samples, f.path) for f in rec.files]
    return {first + i: v for first, samples, path in files
            for i, v in enumerate(numpy.fromfile(path, dtype="<u2"))}


# Reads around the hole [a, b): a = one past the first file's last position, b = the second
# file's first. Each: (start, count) as functions of a and b, and whether it reaches the hole.
READS = {
    "across_the_hole": (lambda a, b: (a - 5, b - a + 10), True),
    "into_the_hole": (lambda a, b: (a - 3, 5), True),
    "ending_on_the_last_missing_position": (lambda a, b: (a - 2, b - a + 2), True),
    "from_the_first_missing_position": (lambda a, b: (a, b - a + 4), True),
    "from_the_last_missing_position": (lambda a, b: (b - 1, 3), True),
    "from_inside_the_hole_to_inside_it": (lambda a, b: (a, 1), True),
    "up_to_the_hole": (lambda a, b: (a - 7, 7), False),
    "from_just_after_the_hole": (lambda a, b: (b, 7), False),
    "nothing_at_the_hole": (lambda a, b: (a, 0), False),
}


@pytest.mark.parametrize("hole", sorted(HOLES))
@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("read", sorted(READS))
def test_a_read_that_reaches_a_hole_is_an_index_error_naming_it(made, fmt, hole, read):
    name = made(fmt, hole)
    with vaxto.Recording(name) as rec:
        assert [f.segment for f in rec.files] == [1, 2]
        a = rec.files[0].first + rec.files[0].samples
        b = rec.files[1].first
        assert b - a == hole, "the segments are not as far apart as this case is about"
        where, reaches = READS[read]
        start, count = where(a, b)
        if reaches:
            with time_limit(), pytest.raises(IndexError) as caught:
                rec.read(start, count)
            assert f"{a}-{b - 1}" in str(caught.value), caught.value
        else:
            with time_limit():
                got = rec.read(start, count)
            stream = reference(made, hole)
            assert got.dtype == numpy.uint16
            assert got.tolist() == [stream[p] for p in range(start, start + count)]


@pytest.mark.parametrize("fmt", FORMATS)
def test_reads_outside_all_the_files_keep_their_error(made, fmt):
    name = made(fmt, 206)
    with vaxto.Recording(name) as rec:
        for start, count in [(rec.start - 1, 2), (rec.stop - 1, 2), (rec.stop, 1)]:
            with time_limit(), pytest.raises(IndexError, match="is not in this recording's"):
                rec.read(start, count)


@pytest.mark.parametrize("fmt", FORMATS)
def test_blocks_keep_to_one_file_and_step_over_the_hole(made, fmt):
    name = made(fmt, 5)
    stream = reference(made, 5)
    with vaxto.Recording(name) as rec:
        spans = [(f.first, f.first + f.samples) for f in rec.files]
        a, b = spans[0][1], spans[1][0]
        for size, start in [(1 << 20, None), (64, None), (7, None), (1 << 20, a), (50, a - 3)]:
            with time_limit():
                items = list(rec.blocks(size=size, start=start))
            assert all(isinstance(item, vaxto.Block) for item in items)  # no gaps here
            for block in items:
                end = block.position + len(block.samples)
                assert any(lo <= block.position and end <= hi for lo, hi in spans), (
                    f"block {block.position}-{end - 1} is not inside one file")
                assert 0 < len(block.samples) <= size
            positions = [p for block in items
                         for p in range(block.position, block.position + len(block.samples))]
            first = rec.start if start is None else start
            assert positions == [p for p in sorted(stream) if p >= first and not a <= p < b]
            assert numpy.concatenate([blk.samples for blk in items]).tolist() == [
                stream[p] for p in positions]


def test_a_triggered_h5_file_read_alone_starts_at_its_own_first_position(made):
    name = made("h5", 206)
    with vaxto.Recording(name) as whole:
        files = whole.files
        a, b = files[0].first + files[0].samples, files[1].first
        in_second = whole.read(b, 10)
    assert b > 0
    with vaxto.Recording(files[1].path) as alone:  # the file itself, its `first` attribute
        assert alone.ledger is None
        assert [(f.first, f.samples) for f in alone.files] == [(b, files[1].samples)]
        assert (alone.start, alone.stop) == (b, b + files[1].samples)
        assert alone.read(b, 10).tolist() == in_second.tolist()
        with pytest.raises(IndexError):
            alone.read(a, 1)


def test_gaps_in_h5_files_agree_with_the_ledger(tmp_path):
    # A stall of the simulated device longer than a second is a device-silent gap; rotating
    # every half second puts it inside one of the files, which holds it in its /gaps.
    need_reader("h5")
    record("-o", tmp_path / "rec.h5", "--seconds", 3, "--rotate-seconds", 0.5,
           sim="stall_at_ms=500,stall_ms=1500")
    with vaxto.Recording(tmp_path / "rec") as rec:
        assert rec.ledger is not None
        ledger_gaps = rec.gaps
        files = rec.files
    assert [g.cause for g in ledger_gaps] == ["device-silent"]
    held = []
    for k, f in enumerate(files):
        end = f.first + f.samples
        last = k == len(files) - 1
        with vaxto.Recording(f.path) as alone:
            assert alone.files[0].first == f.first
            assert alone.rate == rec.rate
            expected = [g for g in ledger_gaps
                        if f.first <= g.position < end or last and g.position == end]
            assert alone.gaps == expected, f.path
            held += alone.gaps
    assert held == ledger_gaps, "every gap is in the file that holds its position"
