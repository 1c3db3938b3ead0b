"""Both capture modes on the simulated device: every sample delivered once and in order, the
signals chosen by the set-up, the caller's buffers, overruns and a device that goes quiet."""

import time
from pathlib import Path

import numpy as np
import pytest

import vaxto
from vaxto.device import CONTROL_PORT, CONTROL_SAMPLING


def counter(n, start=0):
    return ((np.arange(n) + start) % 65536).astype(np.uint16)


def collect(blocks):
    blocks = list(blocks)
    for block in blocks:
        assert block.dtype == np.uint16 and block.ndim == 1
    return np.concatenate(blocks) if blocks else np.zeros(0, np.uint16)


# The pacing table the library's C++ tests check against the library itself.
PACING_TABLE = Path(__file__).resolve().parents[2] / "tests" / "data" / "pacing_transfer.txt"


def pacing_rows():
    rows = []
    for line in PACING_TABLE.read_text().splitlines():
        fields = line.split("#", 1)[0].split()
        if fields:
            rows.append(tuple(int(f) for f in fields))
    return rows


def test_pacing_table_is_there():
    assert len(pacing_rows()) >= 10


@pytest.mark.parametrize("pacing, size, slots", pacing_rows())
def test_read_sizes_follow_the_librarys_table(pacing, size, slots):
    assert vaxto.transfer_size(pacing) == size
    assert vaxto.read_slots("polled", pacing) == slots
    assert vaxto.read_slots("timer", pacing) == 524288


@pytest.mark.parametrize("mode", ["timer", "polled"])
@pytest.mark.parametrize("pacing", [400, 2000])
def test_counter_arrives_whole_and_exactly_as_long_as_asked(device, mode, pacing):
    with vaxto.quiet_trace():
        data = collect(device.capture(mode=mode, pacing=pacing, samples=30001))
    np.testing.assert_array_equal(data, counter(30001))


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_timed_capture_ends_with_the_tail_collected(device, mode):
    with vaxto.quiet_trace():
        data = collect(device.capture(mode=mode, pacing=800, seconds=0.3))
        leftover = device.bulk_read()
    assert len(data) > 0
    np.testing.assert_array_equal(data, counter(len(data)))
    assert device.inb(CONTROL_PORT) & CONTROL_SAMPLING == 0  # the device no longer samples
    assert leftover == b""  # and holds nothing the capture left behind


def dominant_period(data):
    spectrum = np.abs(np.fft.rfft(data.astype(float) - data.mean()))
    return len(data) / np.argmax(spectrum)


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_sine_has_chosen_period_and_amplitude(device, mode):
    with vaxto.quiet_trace():
        full = collect(device.capture(mode=mode, pacing=400, signal="sine", samples=8192))
        half = collect(
            device.capture(mode=mode, pacing=400, signal="sine", samples=8192, period=1,
                           amplitude=1)
        )
    assert dominant_period(full) == pytest.approx(256)
    assert full.min() < 1000 and full.max() > 64535
    assert abs(full.mean() - 32768) < 500
    assert dominant_period(half) == pytest.approx(512)  # 256 << 1
    assert (half.max() - half.min()) == pytest.approx((full.max() - full.min()) / 2, rel=0.02)


def test_triangle_and_noise_differ_from_counter(device):
    with vaxto.quiet_trace():
        triangle = collect(device.capture(mode="polled", signal="triangle", samples=4096))
        noise = collect(device.capture(mode="polled", signal="noise", samples=4096))
    steps = np.diff(triangle.astype(int))
    assert (steps > 0).sum() > 1000 and (steps < 0).sum() > 1000  # rises and falls
    assert dominant_period(triangle) == pytest.approx(256)
    assert noise.std() > 10000 and abs(noise.mean() - 32768) < 3000
    assert len(np.unique(noise)) > 3500


def test_capture_arguments_checked_before_anything_is_sent(device):
    for kwargs, error in [
        ({"mode": "burst"}, ValueError),
        ({"signal": "square"}, ValueError),
        ({"pacing": 0}, ValueError),
        ({"pacing": 65536}, ValueError),
        ({"seconds": 1, "samples": 10}, ValueError),
        ({"samples": 0}, ValueError),
        ({"seconds": -1}, ValueError),
        ({"period": 16}, ValueError),
        ({"amplitude": 4}, ValueError),
    ]:
        with pytest.raises(error):
            device.capture(**kwargs)


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_stopping_early_stops_the_device_and_frees_the_capture(device, mode):
    with vaxto.quiet_trace():
        for _ in device.capture(mode=mode):
            break
        assert device.inb(CONTROL_PORT) & CONTROL_SAMPLING == 0
        again = collect(device.capture(mode=mode, samples=1000))
    np.testing.assert_array_equal(again, counter(1000))


def test_one_capture_per_process(device):
    with vaxto.Device(1) as other:
        with device.start_capture(mode="polled"):
            with pytest.raises(vaxto.CaptureBusyError):
                other.start_capture()
            with pytest.raises(vaxto.CaptureBusyError):
                next(other.capture())
        with other.start_capture(mode="timer") as acquisition:
            assert acquisition.slots == 524288


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda n: [0] * n, TypeError, "numpy array"),
        (lambda n: np.zeros(n, np.int64), TypeError, "int32"),
        (lambda n: np.zeros(n, np.uint16), TypeError, "int32"),
        (lambda n: np.zeros(n, np.dtype(">i4")), TypeError, "int32"),
        (lambda n: np.zeros(n, np.float32), TypeError, "int32"),
        (lambda n: np.zeros(2 * n, np.int32)[::2], ValueError, "C-contiguous"),
        (lambda n: np.zeros((2, n), np.int32), ValueError, "1-D"),
        (lambda n: np.frombuffer(bytearray(4 * n + 1), np.int32, n, 1), ValueError, "aligned"),
        (lambda n: np.zeros(n, np.int32)[:n - 1], ValueError, r"room for \d+ samples"),
    ],
    ids=["list", "int64", "uint16", "big-endian", "float", "strided", "2-D", "misaligned",
         "short"],
)
@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_read_into_refuses_unfit_arrays(device, mode, make, error, words):
    with device.start_capture(mode=mode, pacing=400) as acquisition:
        with pytest.raises(error, match=words):
            acquisition.read_into(make(acquisition.slots))


def test_read_into_refuses_read_only_array(device):
    with device.start_capture(mode="polled") as acquisition:
        array = acquisition.buffer()
        array.setflags(write=False)
        with pytest.raises(ValueError, match="writeable"):
            acquisition.read_into(array)


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_read_into_writes_the_callers_memory_in_place(device, mode):
    with vaxto.quiet_trace(), device.start_capture(mode=mode, pacing=400) as acquisition:
        slots = acquisition.slots
        # A view into a larger array: the samples must land in the parent, nothing around.
        parent = np.full(slots + 64, -7, np.int32)
        view = parent[32 : 32 + slots]
        n = 0
        deadline = time.monotonic() + 5
        while n == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
            n = device.read_into(view)
    assert n > 0 and acquisition.delivered == n
    np.testing.assert_array_equal(parent[32 : 32 + n], counter(n))
    assert (parent[:32] == -7).all() and (parent[32 + n :] == -7).all()


def test_read_into_needs_a_running_capture(device):
    with pytest.raises(vaxto.VaxtoError, match="no capture"):
        device.read_into(np.zeros(524288, np.int32))
    acquisition = device.start_capture(mode="polled")
    acquisition.close()
    with pytest.raises(vaxto.VaxtoError, match="closed"):
        acquisition.read_into(acquisition.buffer())


def test_overrun_reports_are_counted_per_read(device):
    # 3.3 million samples a second fill the device's 131072-sample buffer in 40 ms.
    with device.start_capture(mode="polled", pacing=12) as acquisition:
        time.sleep(0.2)
        buffer = acquisition.buffer()
        for reports in (1, 2):
            with pytest.raises(vaxto.OverrunError) as error:
                acquisition.read_into(buffer)
            assert (error.value.delivered, error.value.reports) == (0, reports)
            assert "after 0 delivered" in str(error.value)
    # The next capture's set-up resets the device, and the loss is over.
    with vaxto.quiet_trace():
        data = collect(device.capture(mode="polled", samples=1000))
    np.testing.assert_array_equal(data, counter(1000))


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_overrun_in_capture_carries_samples_delivered(device, mode):
    yielded = 0
    with vaxto.quiet_trace(), pytest.raises(vaxto.OverrunError) as error:
        for block in device.capture(mode=mode, pacing=12, seconds=10):
            yielded += len(block)
            # Slower than the device: within 0.8 s it makes more than its buffer and the
            # library's ring together hold.
            time.sleep(0.8)
    assert yielded > 0
    assert error.value.delivered == yielded
    assert error.value.reports == 1
    assert device.inb(CONTROL_PORT) & CONTROL_SAMPLING == 0


def test_closing_the_device_ends_its_capture(device):
    with vaxto.quiet_trace():
        blocks = device.capture(mode="polled")
        next(blocks)
    device.close()
    with pytest.raises(vaxto.VaxtoError):
        next(blocks)
    with vaxto.Device(0) as again:
        assert again.inb(CONTROL_PORT) & CONTROL_SAMPLING == 0
        with again.start_capture():  # the process's capture slot is free again
            pass


# Faults are read from VAXTO_SIM once per process, so these run in a fresh interpreter.
CAPTURE_SCRIPT = """
import sys, numpy as np, vaxto
with vaxto.Device(0) as dev:
    try:
        with vaxto.quiet_trace():
            data = np.concatenate(list(dev.capture(**{kwargs})))
    except vaxto.VaxtoError as e:
        print(type(e).__name__, e)
        sys.exit(0)
ok = (data == (np.arange(len(data)) % 65536)).all()
print("complete" if ok else "broken", len(data))
"""


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_odd_sized_replies_keep_the_stream_whole(run_python, mode):
    # Replies of 1001 bytes end inside a sample; the carried byte must join the next one.
    result = run_python(
        CAPTURE_SCRIPT.replace("{kwargs}", "dict(mode=%r, pacing=200, samples=100000)" % mode),
        env={"VAXTO_SIM": "short=1001"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["complete", "100000"]


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_stalled_device_is_reported_as_not_responding(run_python, mode):
    # 1000 samples a second; from 0.3 s the device answers with nothing for 3 s.
    result = run_python(
        CAPTURE_SCRIPT.replace("{kwargs}", "dict(mode=%r, pacing=40000, seconds=5)" % mode),
        env={"VAXTO_SIM": "stall_at_ms=300,stall_ms=3000"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("DeviceNotRespondingError")
    assert "no data for 1.0 s at 1000 samples/s" in result.stdout


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_removed_device_is_reported_as_not_responding(run_python, mode):
    result = run_python(
        CAPTURE_SCRIPT.replace("{kwargs}", "dict(mode=%r, pacing=400, seconds=5)" % mode),
        env={"VAXTO_SIM": "remove_at_ms=300"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("DeviceNotRespondingError")
    assert "port requests fail" in result.stdout
