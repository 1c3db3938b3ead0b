"""HDF5 files from the built tool, read from outside: h5py (Debian's python3-h5py) and the
HDF5 command-line tools (hdf5-tools). Run by CTest with VAXTO_TOOL set."""
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

h5py = pytest.importorskip("h5py")
import numpy  # noqa: E402  (h5py needs it anyway)

TOOL = os.environ.get("VAXTO_TOOL", "vaxto")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
from vaxto import Recording  # noqa: E402
from vaxto._version import __version__  # noqa: E402


def vaxto(*args, timeout=60):
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=timeout)


def start(*args):
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    return subprocess.Popen([TOOL, *map(str, args)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, env=env)


def assert_counter(samples, first=0):
    """The counter signal: sample i is (first + i) mod 65536, every one of them."""
    expected = (numpy.arange(len(samples), dtype=numpy.int64) + first) % 65536
    bad = numpy.flatnonzero(samples.astype(numpy.int64) != expected)
    assert bad.size == 0, f"sample {bad[0]} is {samples[bad[0]]}, expected {expected[bad[0]]}"


def swmr_length(path):
    """Samples a SWMR reader sees in `path` now; None while the file is not yet HDF5."""
    try:
        with h5py.File(path, "r", swmr=True) as f:
            return f["samples"].shape[0]
    except (OSError, KeyError):
        return None


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    pytest.fail(f"timed out after {seconds} s waiting for {what}")


def h5dump_values(path, dataset):
    """The dataset's values as h5dump prints them (-y: no indices, -w 0: one line)."""
    if shutil.which("h5dump") is None:
        pytest.skip("h5dump is not installed (hdf5-tools)")
    r = subprocess.run(["h5dump", "-d", dataset, "-y", "-w", "0", str(path)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    data = r.stdout.split("DATA {", 1)[1].rsplit("}", 2)[0]
    return [int(v) for v in re.findall(r"\d+", data)]


@pytest.mark.parametrize("name, args", [
    ("run.h5", []),
    ("run.hdf5", []),
    ("run.data", ["--format", "h5"]),
])
def test_counter_capture_reads_back_sample_by_sample_with_its_attributes(tmp_path, name, args):
    identity = vaxto("info", "-d", 1)
    assert identity.returncode == 0, identity.stderr
    before = datetime.datetime.now(datetime.timezone.utc)
    out = tmp_path / name
    r = vaxto("capture", "-d", 1, "--samples", 200000, "--pacing", 40, "--mode", "polled",
              "-o", out, *args)
    after = datetime.datetime.now(datetime.timezone.utc)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]
    with h5py.File(out, "r") as f:  # closed properly: no SWMR needed to open it
        samples = f["samples"]
        assert (samples.dtype, samples.ndim, samples.maxshape) == (numpy.dtype("<u2"), 1, (None,))
        assert samples.chunks is not None
        values = samples[:]
        assert f["gaps"].shape == (0,)
        attrs = dict(f.attrs)
    assert len(values) == 200000
    assert_counter(values)
    assert attrs["rate_hz"] == pytest.approx(40e6 / 40)
    assert (attrs["pacing"], attrs["mode"], attrs["signal"]) == (40, "polled", "counter")
    assert attrs["device"] == identity.stdout.split(": ", 1)[1].strip()
    assert attrs["tool"] == __version__
    assert attrs["first"] == 0
    started = datetime.datetime.strptime(attrs["start_utc"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc)
    assert before - datetime.timedelta(seconds=1) <= started <= after
    if name == "run.h5":
        assert h5dump_values(out, "/samples") == values.tolist()


def test_gaps_dataset_has_the_ledger_fields_with_the_cause_as_an_enum(tmp_path):
    out = tmp_path / "run.h5"
    r = vaxto("capture", "--samples", 1000, "-o", out)
    assert r.returncode == 0, r.stderr
    with h5py.File(out, "r") as f:
        gaps = f["gaps"]
        assert gaps.dtype.names == ("position", "cause", "began_utc", "ended_utc", "missing",
                                    "uncertainty", "exact")
        causes = h5py.check_enum_dtype(gaps.dtype["cause"])
        assert set(causes) == {"overrun", "device-silent", "device-reopened", "writer-behind",
                               "stopped"}
        assert gaps.dtype["exact"] == numpy.bool_
        assert gaps.dtype["began_utc"] == numpy.dtype("S27")
        assert gaps.maxshape == (None,)


def test_a_file_being_written_is_followed_by_a_swmr_reader_as_it_grows(tmp_path):
    out = tmp_path / "run.h5"
    part = tmp_path / "run.h5.part"
    # 10 kHz: the writer's buffer of one chunk takes over 3 s to fill, so only its timed
    # flushes let a reader see the file grow several times.
    proc = start("capture", "--seconds", 6, "--pacing", 4000, "-o", out)
    try:
        wait_for(lambda: swmr_length(part), 10, "the first flushed samples")
        with h5py.File(part, "r", swmr=True) as f:
            samples = f["samples"]
            lengths = []
            while len(lengths) < 4 and proc.poll() is None:
                samples.refresh()
                n = samples.shape[0]
                if not lengths or n > lengths[-1]:
                    lengths.append(n)
                    assert_counter(samples[:n])  # what it sees is whole and in order
                time.sleep(0.1)
        assert proc.poll() is None, "the capture ended before the reader saw it grow"
        assert len(lengths) == 4, lengths
    finally:
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert not part.exists()
    with h5py.File(out, "r") as f:
        values = f["samples"][:]
    assert len(values) == 6 * 10000
    assert_counter(values)


def test_after_kill_9_every_flushed_sample_is_there_in_order(tmp_path):
    out = tmp_path / "run.h5"
    part = tmp_path / "run.h5.part"
    proc = start("capture", "--pacing", 400, "-o", out)
    try:
        seen = wait_for(lambda: (swmr_length(part) or 0) > 150000 and swmr_length(part), 20,
                        "1.5 s of flushed samples")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=30)
    assert not out.exists()
    with pytest.raises(OSError, match="already open for write"):
        h5py.File(part, "r")
    with h5py.File(part, "r", swmr=True) as f:
        values = f["samples"][:]
        assert f.attrs["signal"] == "counter"
    assert len(values) >= seen
    assert_counter(values)
    with Recording(part) as rec:  # the Python reader opens it as it is
        assert rec.rate == pytest.approx(40e6 / 400)
        assert numpy.array_equal(rec.read(0, len(rec)), values)
    if shutil.which("h5clear") is None:
        pytest.skip("h5clear is not installed (hdf5-tools)")
    r = subprocess.run(["h5clear", "-s", str(part)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    with h5py.File(part, "r") as f:  # plain again
        assert numpy.array_equal(f["samples"][:], values)
    assert h5dump_values(part, "/samples")[:1000] == values[:1000].tolist()


def test_a_link_named_by_o_gets_the_file_at_its_target(tmp_path):
    (tmp_path / "data").mkdir()
    target = tmp_path / "data" / "real.h5"
    link = tmp_path / "link.h5"
    link.symlink_to(target)
    r = vaxto("capture", "--samples", 5000, "-o", link)
    assert r.returncode == 0, r.stderr
    assert link.is_symlink() and os.listdir(tmp_path / "data") == ["real.h5"]
    with h5py.File(link, "r") as f:
        assert_counter(f["samples"][:])
        assert len(f["samples"]) == 5000
