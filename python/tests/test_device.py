"""Opening devices, identity, ports, digital I/O and raw bulk reads on the simulated device."""

import re
import time
from pathlib import Path

import pytest

import vaxto
from vaxto import device as device_module
from vaxto import recording as recording_module
from vaxto.device import STATUS_HEALTHY, STATUS_PORT

HEADER = Path(__file__).resolve().parents[2] / "api" / "vaxto.h"


def header_defines():
    """The plain numeric #defines of the public header."""
    found = {}
    pattern = re.compile(r"^#define (VAXTO_\w+) (0x[0-9A-Fa-f]+|\d+)\b", re.M)
    for name, value in pattern.findall(HEADER.read_text()):
        found[name] = int(value, 0)
    return found


# The package's own copies of what the header names, side by side.
@pytest.mark.parametrize(
    "package_name, header_name",
    [
        ("STATUS_PORT", "VAXTO_PORT_STATUS"),
        ("CONTROL_PORT", "VAXTO_PORT_CONTROL"),
        ("DIGITAL_PORT", "VAXTO_PORT_DIGITAL"),
        ("CONTROL_SAMPLING", "VAXTO_CONTROL_SAMPLING"),
        ("STATUS_DATA_READY", "VAXTO_STATUS_DATA"),
        ("STATUS_EMPTY", "VAXTO_STATUS_EMPTY"),
        ("STATUS_HEALTHY", "VAXTO_STATUS_HEALTHY"),
        ("TIMER_SLOTS", "VAXTO_READ_MAX_SAMPLES"),
        ("BULK_MAX_BYTES", "VAXTO_BULK_MAX_BYTES"),
        ("INFO_TEXT_BYTES", "VAXTO_INFO_TEXT_BYTES"),
        ("DEVICE_CLOCK_HZ", "VAXTO_CLOCK_HZ"),
        ("MIN_PACING", "VAXTO_PACING_MIN"),
        ("MAX_PACING", "VAXTO_PACING_MAX"),
        ("MAX_AMPLITUDE", "VAXTO_AMPLITUDE_MAX"),
        ("MAX_PERIOD", "VAXTO_PERIOD_MAX"),
        ("TIMER_PERIOD_MS", "VAXTO_TIMER_PERIOD_MS"),
        ("TIMER_MAX_RATE_HZ", "VAXTO_TIMER_MAX_RATE_HZ"),
    ],
)
def test_package_constants_are_the_headers(package_name, header_name):
    assert getattr(device_module, package_name) == header_defines()[header_name]


def test_the_recordings_timer_tick_is_the_headers_timer_period():
    assert recording_module.TIMER_TICK_S * 1000 == header_defines()["VAXTO_TIMER_PERIOD_MS"]


def test_package_signal_codes_are_the_headers():
    defines = header_defines()
    header_signals = {
        name[len("VAXTO_SIGNAL_") :].lower(): value
        for name, value in defines.items()
        if name.startswith("VAXTO_SIGNAL_") and name != "VAXTO_SIGNAL_COUNT"
    }
    assert device_module.SIGNALS == header_signals
    assert len(header_signals) == defines["VAXTO_SIGNAL_COUNT"]


@pytest.mark.parametrize("instance", [0, 1, 2, 3])
def test_identity_names_the_instance(instance):
    with vaxto.Device(instance) as dev:
        assert dev.info() == "VAXTO simulated ADC   serial SIM-%05d fw 1.0" % instance


@pytest.mark.parametrize("instance", [4, 99, -1])
def test_missing_instance_is_a_clear_error(instance):
    with pytest.raises(vaxto.DeviceOpenError) as error:
        vaxto.Device(instance)
    assert error.value.instance == instance
    assert "VAXTODevice%d" % instance in str(error.value)


def test_closed_device_refuses_calls():
    dev = vaxto.Device(0)
    dev.close()
    dev.close()  # a second close is harmless
    assert dev.closed
    for call in (dev.info, dev.di, dev.reset, lambda: dev.inb(0), lambda: dev.bulk_read(8)):
        with pytest.raises(vaxto.VaxtoError, match="closed"):
            call()


@pytest.mark.parametrize("port, value", [(20, 0), (20, 0x5A), (200, 0xFF), (1, 0x0F)])
def test_byte_port_round_trip(device, port, value):
    device.outb(port, value)
    assert device.inb(port) == value


# The simulated inputs read back outputs XOR 0x5AA5: both bytes distinguishable, a swapped or
# stuck byte shows.
@pytest.mark.parametrize(
    "outputs, inputs",
    [(0x0000, 0x5AA5), (0xFFFF, 0xA55A), (0x1234, 0x4891), (0x3412, 0x6EB7)],
)
def test_digital_outputs_read_back_through_inputs(device, outputs, inputs):
    device.do(outputs)
    assert device.di() == inputs


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda d: d.inb(256), ValueError),
        (lambda d: d.inb(-1), ValueError),
        (lambda d: d.outb(1, 256), ValueError),
        (lambda d: d.outb(1, -1), ValueError),
        (lambda d: d.do(0x10000), ValueError),
        (lambda d: d.do(-1), ValueError),
        (lambda d: d.bulk_read(32769), ValueError),
        (lambda d: d.inb(1.5), TypeError),
        (lambda d: d.do(True), TypeError),
    ],
)
def test_out_of_range_arguments_are_refused_before_the_device(device, call, error):
    device.outb(20, 0x33)
    with pytest.raises(error):
        call(device)
    assert device.inb(20) == 0x33  # nothing reached the device (256 would have been port 0)


def test_reset_clears_ports_and_keeps_outputs(device):
    device.do(0x1234)
    device.outb(20, 0x77)
    device.reset()
    assert device.inb(20) == 0
    assert device.di() == 0x4891
    assert device.inb(STATUS_PORT) & STATUS_HEALTHY


def test_bulk_read_returns_the_raw_stream(device):
    device.reset()
    assert device.bulk_read() == b""  # nothing sampled since the reset
    # Sampling by hand: counter signal, sampling on, then the pacing word (4000 ticks: 10 kHz).
    device.outb(0, 0)
    device.outb(4, 1)
    device.outb(6, 4000 & 0xFF)
    device.outb(7, 4000 >> 8)
    deadline = time.monotonic() + 5
    data = b""
    while len(data) < 64 and time.monotonic() < deadline:
        time.sleep(0.01)
        data += device.bulk_read(64 - len(data))
    device.outb(4, 0)
    assert len(data) == 64
    assert data == b"".join(n.to_bytes(2, "little") for n in range(32))
