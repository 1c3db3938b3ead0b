"""Device.capture as the tool's capture behaves: lengths in seconds, --rate, the overrun hint;
and a capture that holds the process's one slot only until it is closed."""

import numpy as np
import pytest

import vaxto
from vaxto.device import CONTROL_PORT, CONTROL_SAMPLING


def collect(blocks):
    return np.concatenate(list(blocks))


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        (dict(pacing=40, seconds=0.5), 500000),  # 1 MHz: rate x S exactly
        (dict(pacing=400, seconds=0.0123), 1230),
        (dict(pacing=3, seconds=1e-6), 3),  # pacing 12 (3.33 MHz): 3.33 rounds to 3
        (dict(pacing=12, seconds=0.00000105), 4),  # 3.5 rounds up, as the tool rounds
        (dict(rate=250000, seconds=0.01), 2500),
    ],
)
def test_seconds_give_exactly_rate_times_seconds_samples(device, kwargs, expected):
    with vaxto.quiet_trace():
        data = collect(device.capture(mode="polled", **kwargs))
    assert len(data) == expected
    np.testing.assert_array_equal(data, np.arange(expected, dtype=np.uint16))


def test_seconds_shorter_than_a_sample_are_refused(device):
    with pytest.raises(ValueError, match="less than one sample"):
        device.capture(pacing=65535, seconds=0.0001)
    with pytest.raises(ValueError, match="finite"):
        device.capture(seconds=float("inf"))


@pytest.mark.parametrize(
    "rate,pacing",
    # The pacing the tool's --rate picks for each (its summary says so).
    [(1e6, 40), (3333333, 12), (3.4e6, 12), (611, 65466), (1e5, 400), (2.5e6, 16), (777777, 51)],
)
def test_rate_picks_the_pacing_the_tool_picks(rate, pacing):
    assert vaxto.pacing_for_rate(rate) == pacing


def test_rate_runs_the_capture_at_that_pacing(device):
    # The counter advances one step per sample whatever the pacing: the duration tells.
    with vaxto.quiet_trace():
        data = collect(device.capture(rate=2e6, seconds=0.01))  # pacing 20
    assert len(data) == 20000


@pytest.mark.parametrize("rate", [610.3, 3.5e6, 0, -1, float("nan")])
def test_a_rate_out_of_reach_is_refused_with_the_range(device, rate):
    with pytest.raises(ValueError, match="from 611 Hz to 3333333 Hz"):
        device.capture(rate=rate, samples=10)


def test_rate_and_pacing_together_are_refused(device):
    with pytest.raises(ValueError, match="pacing or rate, not both"):
        device.capture(rate=1e6, pacing=40, samples=10)


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_a_capture_left_by_a_with_block_frees_the_process(device, mode):
    with vaxto.Device(1) as other, vaxto.quiet_trace():
        with device.capture(mode=mode) as blocks:
            assert len(next(blocks)) > 0
            with pytest.raises(vaxto.CaptureBusyError, match=r"its close\(\), or run it in a"):
                next(other.capture(samples=10))
        assert device.inb(CONTROL_PORT) & CONTROL_SAMPLING == 0
        data = collect(other.capture(mode=mode, samples=1000))
    np.testing.assert_array_equal(data, np.arange(1000, dtype=np.uint16))


def test_close_ends_a_capture_and_a_second_close_does_nothing(device):
    with vaxto.Device(1) as other, vaxto.quiet_trace():
        blocks = device.capture(mode="polled")
        next(blocks)
        with pytest.raises(vaxto.CaptureBusyError):
            next(other.capture(samples=10))
        blocks.close()
        blocks.close()
        with pytest.raises(StopIteration):
            next(blocks)
        assert len(collect(other.capture(samples=10))) == 10


def test_a_triggered_capture_is_a_context_manager_too(device):
    with vaxto.quiet_trace():
        with device.capture(trigger=("rising", 1000), hysteresis=0, post=5, segments=3) as segs:
            first = next(segs)
        np.testing.assert_array_equal(first, np.arange(1000, 1005, dtype=np.uint16))
        assert len(collect(device.capture(samples=10))) == 10  # the slot is free


def test_a_timer_capture_overrunning_at_the_top_rate_points_to_polled_mode(device):
    # A timer tick drains about 3.28 MS/s, below the 3.33 MS/s of pacing 12: it must overrun
    # however fast the caller reads.
    with vaxto.quiet_trace(), pytest.raises(vaxto.OverrunError) as error:
        collect(device.capture(mode="timer", pacing=12, seconds=10))
    assert str(error.value).endswith('; use mode="polled" for rates above 3.28 MS/s')


def test_an_overrun_below_the_top_rate_asks_to_read_faster():
    error = vaxto.OverrunError(0, 100, 1)
    assert str(error).endswith("; read faster, or use a larger pacing value")


def test_a_device_that_does_not_open_says_where_the_simulated_ones_are():
    with pytest.raises(vaxto.DeviceOpenError) as error:
        vaxto.Device(4)
    assert str(error.value).endswith("; on Linux the simulated devices are instances 0-3")


def test_the_trigger_time_out_says_what_the_signal_did(device):
    # The counter at 100 kHz climbs 5000 steps in the 0.05 s it is given: 60000 is out of reach.
    with vaxto.quiet_trace(), pytest.raises(vaxto.TriggerTimeoutError) as error:
        collect(device.capture(trigger=("rising", 60000), post=10, trigger_timeout=0.05))
    assert error.value.low == 0 and 4999 <= error.value.high < 60000
    assert "(the signal stayed within 0-%d); 0 of 1 segments kept" % error.value.high in str(
        error.value
    )
