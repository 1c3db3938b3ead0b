"""A device instance, its ports, and the two capture modes.

The library runs one acquisition per process, shared by every open device; this module
enforces that with a process-wide slot, so a second capture is refused with CaptureBusyError
instead of silently corrupting the first.
"""

import ctypes
import datetime
import math
import threading
import time

import numpy as np

from . import api
from .errors import (
    CaptureBusyError,
    DeviceError,
    DeviceNotRespondingError,
    DeviceOpenError,
    OverrunError,
    TriggerTimeoutError,
    VaxtoError,
)
from .recording import Gap, estimate_missing, last_age, min_uncertainty
from .trigger import DEFAULT_HYSTERESIS, SegmentTrigger, trigger_problem

# What the device offers and the library assumes: ports, status bits, sizes.
STATUS_PORT = 0
CONTROL_PORT = 4
DIGITAL_PORT = 14
STATUS_DATA_READY = 0x01  # the device holds data
STATUS_EMPTY = 0x02  # the device holds nothing
STATUS_HEALTHY = 0x04  # no overrun since the last reset
CONTROL_SAMPLING = 0x01  # port 4 bit 0: the device makes samples

TIMER_SLOTS = 524288  # at most this many samples per timer-mode read
BULK_MAX_BYTES = 32768
# The most samples a triggered capture keeps before the crossing while it waits, as the tool
# allows: the history is held in memory from the start.
MAX_PRE = 16777216
INFO_TEXT_BYTES = 70
MIN_PACING = 12  # smaller pacing values are raised to this
MAX_PACING = 0xFFFF
DEFAULT_PACING = 400  # 100 kHz, as the tool's captures run when given no pacing or rate
DEVICE_CLOCK_HZ = 40_000_000  # one sample per `pacing` ticks of this clock
# Timer mode: the library collects every TIMER_PERIOD_MS, at most four 16384-byte transfers a
# tick, so it keeps up with at most TIMER_MAX_RATE_HZ samples a second (about 3.28 MS/s).
TIMER_PERIOD_MS = 10
TIMER_MAX_RATE_HZ = 3_276_800

MODES = ("timer", "polled")
# The simulated device's set-up: port 0 bits 0-3 pick the signal, port 0 bits 6-7 the
# amplitude step k (1/2**k of full swing), port 1 bits 0-3 the period code k (256 << k samples).
SIGNALS = {"counter": 0, "sine": 1, "triangle": 2, "noise": 3}
MAX_AMPLITUDE = 3
MAX_PERIOD = 15

TIMER_PAUSE_S = 0.005  # between timer-mode reads: the library's ring fills every 10 ms
POLLED_IDLE_S = 0.001  # after a polled read that found nothing


def effective_pacing(pacing):
    """The pacing value the device receives: the low 16 bits, raised to 12."""
    return max(pacing & 0xFFFF, MIN_PACING)


def transfer_size(pacing):
    """Bytes per bulk read for a pacing value: the smallest power of two above
    800000 / pacing, clamped to 512..16384 (computed as the library does)."""
    v = effective_pacing(pacing)
    q = int(200000.0 / (v * 0.25))
    n = 0
    while True:
        q >>= 1
        n += 1
        if q == 0:
            break
    return min(max(1 << n, 512), 16384)


def read_slots(mode, pacing):
    """The int32 slots one read may fill: 524288 in timer mode, 2 x transfer size + 16384
    in polled mode."""
    _check_mode(mode)
    if mode == "timer":
        return TIMER_SLOTS
    return 2 * transfer_size(pacing) + 16384


def sample_rate(pacing):
    """Samples per second of the simulated device at a pacing value."""
    return DEVICE_CLOCK_HZ / effective_pacing(pacing)


def pacing_for_rate(rate):
    """The pacing (12-65535) whose rate is nearest to `rate` Hz, as the tool's --rate picks it.
    Raises ValueError when no pacing comes within half a step of it."""
    if isinstance(rate, bool) or not isinstance(rate, (int, float, np.integer, np.floating)):
        raise TypeError("rate must be a number, not %s" % type(rate).__name__)
    exact = DEVICE_CLOCK_HZ / rate if rate > 0 and math.isfinite(rate) else 0.0
    if not MIN_PACING - 0.5 <= exact <= MAX_PACING + 0.5:
        raise ValueError(
            "rate %g Hz is out of reach: the device samples at 40 MHz / pacing %d-65535, from "
            "%d Hz to %d Hz"
            % (
                rate,
                MIN_PACING,
                math.ceil(sample_rate(MAX_PACING)),
                math.floor(sample_rate(MIN_PACING)),
            )
        )
    # Rates are not evenly spaced in pacing: compare the two neighbours' rates, not pacings.
    below = max(int(math.floor(exact)), MIN_PACING)
    above = min(int(math.floor(exact)) + 1, MAX_PACING)
    if abs(DEVICE_CLOCK_HZ / above - rate) < abs(DEVICE_CLOCK_HZ / below - rate):
        return above
    return below


def samples_in(seconds, pacing):
    """The samples `seconds` of signal hold at a pacing: rate x seconds, rounded, as the tool's
    --seconds counts them."""
    if not math.isfinite(seconds):
        raise ValueError("seconds must be finite")
    count = math.floor(seconds * sample_rate(pacing) + 0.5)
    if count < 1:
        raise ValueError(
            "seconds=%g is less than one sample at %g Hz" % (seconds, sample_rate(pacing))
        )
    return count


def _utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def _check_mode(mode):
    if mode not in MODES:
        raise ValueError("mode must be 'timer' or 'polled', not %r" % (mode,))


def _check_int(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be in %d..%d, got %d" % (name, low, high, value))
    return int(value)


_slot_lock = threading.Lock()
_slot_owner = None  # the running Acquisition, if any


class Device:
    """One opened device instance. Use as a context manager, or call close().

    Every successful bulk read (bulk_read, and every read of a capture) makes the library
    print "BULK read Length:<n>" on the process's standard output; wrap calls in
    vaxto.quiet_trace() to silence it.
    """

    def __init__(self, instance=0):
        self.instance = _check_int("instance", instance, -(2**31), 2**31 - 1)
        self._lib = api.library()
        handle = self._lib.VAXTO_OpenDevice(self.instance)
        if handle is None or handle == api.INVALID_HANDLE_VALUE:
            raise DeviceOpenError(self.instance)
        self._handle = handle
        self._acquisition = None

    # -- lifetime

    def close(self):
        """Ends a running capture of this device (best effort), then closes the handle."""
        if self._handle is None:
            return
        if self._acquisition is not None:
            self._acquisition.close()
        handle, self._handle = self._handle, None
        if self._lib.VAXTO_CloseDevice(handle) != 0:
            raise DeviceError("closing device %d failed" % self.instance)

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        return "<vaxto.Device %d%s>" % (self.instance, " closed" if self.closed else "")

    def _h(self):
        if self._handle is None:
            raise VaxtoError("device %d is closed" % self.instance)
        return self._handle

    # -- identity, ports, digital I/O

    def info(self):
        """The identity text: the device's strings 1 and 2 joined by three spaces."""
        text = ctypes.create_string_buffer(INFO_TEXT_BYTES + 10)
        if self._lib.VAXTO_Info(self._h(), ctypes.addressof(text)) != 0:
            raise DeviceError("cannot read the identity of device %d" % self.instance)
        return text.value.decode("latin-1")

    def inb(self, port):
        """Reads byte port `port` (0-255)."""
        port = _check_int("port", port, 0, 255)
        value = self._lib.VAXTO_inb(self._h(), port)
        if value < 0:
            raise DeviceError("reading port %d of device %d failed" % (port, self.instance))
        return value

    def outb(self, port, value):
        """Writes `value` (0-255) to byte port `port` (0-255)."""
        port = _check_int("port", port, 0, 255)
        value = _check_int("value", value, 0, 255)
        if self._lib.VAXTO_outb(self._h(), port, value) != 0:
            raise DeviceError("writing port %d of device %d failed" % (port, self.instance))

    def di(self):
        """The 16 digital inputs as one value (0-65535). The library reports a failed read
        as 65535, so a failure cannot be told from all inputs high."""
        return self._lib.VAXTO_DI(self._h())

    def do(self, value):
        """Sets the 16 digital outputs to `value` (0-65535)."""
        value = _check_int("value", value, 0, 0xFFFF)
        if self._lib.VAXTO_DO(self._h(), value) != 0:
            raise DeviceError("writing the digital outputs of device %d failed" % self.instance)

    def reset(self):
        """Resets the device: it stops sampling and empties its buffer."""
        if self._lib.VAXTO_ResetUSB(self._h()) != 0:
            raise DeviceError("resetting device %d failed" % self.instance)

    def bulk_read(self, n=BULK_MAX_BYTES):
        """One raw bulk read of up to `n` (0-32768) bytes of the sample stream, as bytes.
        Samples are two bytes, low byte first; a reply may end inside a sample."""
        n = _check_int("n", n, 0, BULK_MAX_BYTES)
        buffer = ctypes.create_string_buffer(BULK_MAX_BYTES)  # a reply must always fit
        got = self._lib.VAXTO_BulkRead(self._h(), ctypes.addressof(buffer), n)
        if got < 0:
            raise DeviceError("bulk read from device %d failed" % self.instance)
        return buffer.raw[:got]

    # -- capture

    def start_capture(
        self, mode="timer", pacing=DEFAULT_PACING, signal="counter", period=0, amplitude=0
    ):
        """Programs the device and starts a capture; returns its Acquisition.

        Low-level: read with Acquisition.read_into, end with Acquisition.close (or use it as a
        context manager). capture() does all of this for you.
        """
        return Acquisition(self, mode, pacing, signal, period, amplitude)

    def read_into(self, array):
        """Reads from this device's running capture into `array`; see Acquisition.read_into."""
        if self._acquisition is None:
            raise VaxtoError("no capture is running on device %d" % self.instance)
        return self._acquisition.read_into(array)

    def capture(
        self,
        mode="timer",
        pacing=None,
        signal="counter",
        seconds=None,
        samples=None,
        period=0,
        amplitude=0,
        timeout=1.0,
        trigger=None,
        hysteresis=DEFAULT_HYSTERESIS,
        pre=0,
        post=None,
        segments=1,
        trigger_timeout=None,
        rate=None,
        keep_going=False,
    ):
        """Captures the device's samples, yielding numpy uint16 blocks (or, with `trigger`,
        one array per segment). Returns a Capture: iterate over it, and close it (or use it
        in a `with` block) when you stop early, since the process runs one capture at a time.

        mode: "timer" (the library collects in the background every 10 ms; up to about
        3.28 MS/s) or "polled" (each read pulls the data directly; up to 3.33 MS/s, pacing 12).
        pacing: 40 MHz ticks per sample on the simulated device, 1-65535, raised to at least
        12 (default 400); or rate: samples per second, for which the nearest pacing is used.
        signal: "counter", "sine", "triangle" or "noise" (the simulated device's port 0
        set-up); period k gives sine and triangle a period of 256 << k samples; amplitude 0-3
        scales them by 1, 1/2, 1/4, 1/8.

        Ends after `samples` samples (exactly that many are yielded), after `seconds` of
        signal (exactly rate x seconds samples, rounded), or when the caller stops iterating
        or closes it. Either way the device stops sampling, what it still holds is collected,
        then the transfers stop. Raises OverrunError when the device lost samples, and
        DeviceNotRespondingError when no data comes for `timeout` seconds or ports fail.
        Nothing is sent to the device before the first block is asked for.

        trigger=("rising", level) or ("falling", level), level in ADC counts: yields
        `segments` arrays of pre + post samples around edges of the signal instead of blocks
        (seconds and samples do not apply). A rising edge counts once the signal has been at
        or below level - hysteresis (and below the level) since the trigger armed; each
        segment's sample at index `pre` is the first at or beyond the level. The trigger arms
        once `pre` samples were seen, and again `pre` samples after each segment. With
        trigger_timeout=S it gives up after S seconds of signal (counted in samples at the
        capture's rate) from an arming without an edge: the segments finished before were
        yielded, then TriggerTimeoutError is raised.

        keep_going=True (untriggered only) is for long recordings: an overrun does not end
        the capture. The device is set up again and the capture goes on; a vaxto.Gap is
        yielded between the blocks where samples are missing, with its stream position (the
        samples yielded before it), cause "overrun", host times and the estimated count
        missing (see vaxto.Gap). `samples` and `seconds` (rate x seconds samples) then count
        delivered samples.
        """
        _check_mode(mode)
        if pacing is not None and rate is not None:
            raise ValueError("give pacing or rate, not both")
        if rate is not None:
            pacing = pacing_for_rate(rate)
        elif pacing is None:
            pacing = DEFAULT_PACING
        _check_int("pacing", pacing, 1, MAX_PACING)
        if signal not in SIGNALS:
            raise ValueError("signal must be one of %s, not %r" % (", ".join(SIGNALS), signal))
        _check_int("period", period, 0, MAX_PERIOD)
        _check_int("amplitude", amplitude, 0, MAX_AMPLITUDE)
        if seconds is not None and samples is not None:
            raise ValueError("give seconds or samples, not both")
        if samples is not None:
            _check_int("samples", samples, 1, 2**62)
        if seconds is not None and not seconds > 0:
            raise ValueError("seconds must be positive")
        if seconds is not None:
            samples = _check_int("samples", samples_in(seconds, pacing), 1, 2**62)
        if not timeout > 0:
            raise ValueError("timeout must be positive")
        if trigger is None:
            if post is not None or pre != 0 or segments != 1 or trigger_timeout is not None:
                raise ValueError("pre, post, segments and trigger_timeout need trigger")
            if keep_going:
                return Capture(
                    self._keep_going(mode, pacing, signal, samples, period, amplitude, timeout)
                )
            return Capture(
                self._capture(mode, pacing, signal, samples, period, amplitude, timeout)
            )
        if seconds is not None or samples is not None:
            raise ValueError("a triggered capture takes segments: seconds and samples do not apply")
        if keep_going:
            raise ValueError("keep_going applies to untriggered captures")
        if not (isinstance(trigger, (tuple, list)) and len(trigger) == 2):
            raise ValueError("trigger must be (edge, level), e.g. ('rising', 32768)")
        edge, level = trigger
        level = _check_int("level", level, 0, 0xFFFF)
        hysteresis = _check_int("hysteresis", hysteresis, 0, 0xFFFF)
        pre = _check_int("pre", pre, 0, MAX_PRE)
        if post is None:
            raise ValueError("a triggered capture needs post (samples from the crossing on)")
        post = _check_int("post", post, 1, 2**62)
        segments = _check_int("segments", segments, 1, 2**31)
        problem = trigger_problem(edge, level, hysteresis, post)
        if problem:
            raise ValueError(problem)
        timeout_samples = 0
        if trigger_timeout is not None:
            if not trigger_timeout > 0:
                raise ValueError("trigger_timeout must be positive")
            timeout_samples = max(1, int(np.ceil(trigger_timeout * sample_rate(pacing))))
        cutter = SegmentTrigger(edge, level, hysteresis, pre, post, segments, timeout_samples)
        blocks = self._capture(mode, pacing, signal, None, period, amplitude, timeout)
        return Capture(self._triggered(blocks, cutter, trigger_timeout))

    @staticmethod
    def _triggered(blocks, cutter, trigger_timeout):
        low = high = None  # what the signal did, for a time-out to report
        try:
            for block in blocks:
                if len(block):
                    block_low, block_high = int(block.min()), int(block.max())
                    low = block_low if low is None else min(low, block_low)
                    high = block_high if high is None else max(high, block_high)
                for _, segment in cutter.feed(block):
                    yield segment
                if cutter.finished:
                    break
        finally:
            blocks.close()  # sampling off, transfers stopped; the rest is not wanted
        if cutter.timed_out:
            raise TriggerTimeoutError(
                cutter.edge,
                cutter.level,
                trigger_timeout,
                len(cutter.starts),
                cutter.segments,
                low,
                high,
            )

    def _keep_going(self, mode, pacing, signal, samples, period, amplitude, timeout):
        # What a gap is missing is estimated as the tool's recordings estimate it
        # (estimate_missing): from the read that delivered the last sample before it (and how
        # old that sample may be), the restart, and the read that delivered the first after.
        rate = sample_rate(pacing)
        delivered = 0
        last = time.monotonic()  # the last delivery's read; the capture's start before any
        last_utc = _utc_now()
        age = 0.0  # how much older than its read the last delivery's last sample may be
        restarted = None  # set while in a gap: when sampling was started again

        def gap(first, ended_utc):
            missing, uncertainty = estimate_missing(rate, 0.0, max(0.0, restarted - last),
                                                    first - last, age, min_uncertainty(mode))
            return Gap(delivered, missing, "overrun", last_utc, ended_utc, uncertainty, False)

        while samples is None or delivered < samples:
            left = None if samples is None else samples - delivered
            if restarted is not None:
                restarted = time.monotonic()  # sampling starts again no earlier than this
            blocks = self._capture(mode, pacing, signal, left, period, amplitude, timeout)
            try:
                for block in blocks:
                    now, now_utc = time.monotonic(), _utc_now()
                    if restarted is not None:
                        yield gap(now, now_utc)
                        restarted = None
                    age = last_age(mode, now - last)
                    last, last_utc = now, now_utc
                    delivered += len(block)
                    yield block
                break
            except OverrunError:
                restarted = time.monotonic()  # in a gap: set up again (noted anew) and go on
            finally:
                blocks.close()
        if restarted is not None:  # ended inside a gap: what is missing runs to the end
            restarted = time.monotonic()
            yield gap(restarted, _utc_now())

    def _capture(self, mode, pacing, signal, samples, period, amplitude, timeout):
        acquisition = self.start_capture(mode, pacing, signal, period, amplitude)
        with acquisition:
            buffer = acquisition.buffer()
            yielded = 0
            wanted = samples

            def take(n):
                nonlocal yielded
                if wanted is not None:
                    n = min(n, wanted - yielded)
                yielded += n
                return buffer[:n].astype(np.uint16)

            last_data = time.monotonic()
            while True:
                if wanted is not None and yielded >= wanted:
                    break
                n = acquisition.read_into(buffer)
                if n > 0:
                    last_data = time.monotonic()
                    yield take(n)
                    continue
                if time.monotonic() - last_data > timeout:
                    raise acquisition.not_responding(timeout)
                time.sleep(POLLED_IDLE_S if mode == "polled" else TIMER_PAUSE_S)

            # The end: sampling off, the tail collected, the transfers stopped.
            try:
                acquisition.stop_sampling()
                for n in acquisition.collect_tail(buffer, timeout):
                    if wanted is None:
                        yield take(n)
                acquisition.stop()
                n = acquisition.drain(buffer)
                if n > 0 and wanted is None:
                    yield take(n)
            except DeviceError:
                # Past the requested length, a failure touches nothing the caller asked for.
                if wanted is None or yielded < wanted:
                    raise


class Capture:
    """A capture from Device.capture: an iterator of blocks (or segments).

    It holds the process's one capture until it ends: by running to its end, or by close(),
    which stops the device's sampling and the transfers. Leaving a `with` block closes it:

        with dev.capture(rate=1e6) as blocks:
            first = next(blocks)
    """

    def __init__(self, generator):
        self._generator = generator

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._generator)

    def close(self):
        """Ends the capture: the device stops sampling, the transfers stop and the process's
        capture is free again. Closing it again does nothing."""
        self._generator.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Acquisition:
    """A running capture: the device sampling, the library transferring.

    One per process (the library has a single acquisition state). Read with read_into into
    an int32 array of at least `slots` elements; end with close(), which stops sampling and
    the transfers. As a context manager it closes on exit.
    """

    def __init__(self, device, mode, pacing, signal, period, amplitude):
        global _slot_owner
        _check_mode(mode)
        pacing = _check_int("pacing", pacing, 1, MAX_PACING)
        if signal not in SIGNALS:
            raise ValueError("signal must be one of %s, not %r" % (", ".join(SIGNALS), signal))
        period = _check_int("period", period, 0, MAX_PERIOD)
        amplitude = _check_int("amplitude", amplitude, 0, MAX_AMPLITUDE)
        self.device = device
        self.mode = mode
        self.pacing = effective_pacing(pacing)
        self.rate_hz = sample_rate(pacing)
        self.transfer_size = transfer_size(pacing)
        self.slots = read_slots(mode, pacing)
        self.delivered = 0
        self.overrun_reports = 0
        self._lib = device._lib
        self._handle = device._h()
        self._sampling = False
        self._transfers = False
        self._closed = False
        with _slot_lock:
            if _slot_owner is not None:
                raise CaptureBusyError(
                    "a capture is already running on device %d; the library runs one capture "
                    "per process: close the earlier one first (its close(), or run it in a "
                    "`with` block)" % _slot_owner.device.instance
                )
            _slot_owner = self
        device._acquisition = self
        start = self._lib.VAXTO_AD_Pro if mode == "polled" else self._lib.VAXTO_AD
        # Set-up values: port0Low, port1Low, port0High, port4Bit4, port4Bit0, port4Bit2, pacing.
        if start(self._handle, SIGNALS[signal], period, amplitude, 0, 1, 0, pacing) != 0:
            self._stop_transfers(force=True)
            self._release()
            raise DeviceError(
                "cannot start %s capture on device %d: the set-up was refused"
                % (mode, device.instance)
            )
        self._sampling = True
        self._transfers = True

    def buffer(self):
        """A fresh int32 array of the size read_into needs in this mode."""
        return np.zeros(self.slots, dtype=np.int32)

    def read_into(self, array):
        """Fills the start of `array` with the samples collected since the last read and
        returns their number (0 when none are ready). The library writes straight into the
        array's memory: it must be a 1-D, C-contiguous, aligned, writeable numpy array of
        dtype int32 with at least `slots` elements. Raises OverrunError when the device
        reports lost samples (every read does until the next capture resets it)."""
        if self._closed:
            raise VaxtoError("this capture is closed")
        if not self._transfers and self.mode == "polled":
            raise VaxtoError("this polled capture is stopped")
        _check_buffer(array, self.slots, self.mode)
        read = self._lib.VAXTO_Read_Pro if self.mode == "polled" else self._lib.VAXTO_Read
        n = read(self._handle, array.ctypes.data)
        if n < 0:
            self.overrun_reports += 1
            raise OverrunError(
                self.device.instance,
                self.delivered,
                self.overrun_reports,
                self.mode == "timer" and self.pacing == MIN_PACING,
            )
        self.delivered += n
        return n

    def stop_sampling(self):
        """Clears port 4 bit 0: the device stops making samples; what it holds stays
        readable."""
        if self._lib.VAXTO_outb(self._handle, CONTROL_PORT, 0) != 0:
            raise DeviceNotRespondingError(
                self.device.instance, 0, self.rate_hz, True, self.delivered
            )
        self._sampling = False

    def collect_tail(self, array, timeout=1.0):
        """After stop_sampling: reads until the device is empty, yielding each count."""
        last_data = time.monotonic()
        while True:
            if self.mode == "timer":
                # Empty before the read means this read takes all that is left: the read
                # waits for a transfer in flight to finish before it drains.
                status = self._status()
                n = self.read_into(array)
                if n > 0:
                    yield n
                    last_data = time.monotonic()
                if status >= 0 and status & STATUS_EMPTY and n < self.slots:
                    return
            else:
                n = self.read_into(array)
                if n > 0:
                    yield n
                    last_data = time.monotonic()
                    continue
                status = self._status()
                if status >= 0 and not status & STATUS_DATA_READY:
                    return
            if time.monotonic() - last_data > timeout:
                raise self.not_responding(timeout)
            time.sleep(POLLED_IDLE_S if self.mode == "polled" else TIMER_PAUSE_S)

    def stop(self):
        """Stops the transfers. In timer mode the library's ring may still hold samples:
        drain() (or read_into) hands them out."""
        self._stop_transfers()

    def drain(self, array):
        """Timer mode, after stop(): the samples left in the library's ring. 0 in polled
        mode."""
        if self.mode != "timer":
            return 0
        return self.read_into(array)

    def close(self):
        """Stops sampling and the transfers (best effort: the device may be gone) and frees
        the process's capture slot. Samples not read yet are discarded."""
        if self._closed:
            return
        try:
            if self._sampling:
                self._sampling = False
                self._lib.VAXTO_outb(self._handle, CONTROL_PORT, 0)
            self._stop_transfers()
        finally:
            self._release()

    def not_responding(self, seconds):
        return DeviceNotRespondingError(
            self.device.instance, seconds, self.rate_hz, self._status() < 0, self.delivered
        )

    def _status(self):
        return self._lib.VAXTO_inb(self._handle, STATUS_PORT)

    def _stop_transfers(self, force=False):
        if self._transfers or force:
            stop = self._lib.VAXTO_StopAD_Pro if self.mode == "polled" else self._lib.VAXTO_StopAD
            stop(self._handle)
        self._transfers = False

    def _release(self):
        global _slot_owner
        self._closed = True
        if self.device._acquisition is self:
            self.device._acquisition = None
        with _slot_lock:
            if _slot_owner is self:
                _slot_owner = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _check_buffer(array, slots, mode):
    if not isinstance(array, np.ndarray):
        raise TypeError("read_into needs a numpy array, not %s" % type(array).__name__)
    if array.dtype != np.dtype(np.int32):
        raise TypeError(
            "read_into needs a numpy array of dtype int32 (native byte order), not %s"
            % array.dtype
        )
    if array.ndim != 1:
        raise ValueError("read_into needs a 1-D array, not %d-D" % array.ndim)
    if not array.flags.c_contiguous:
        raise ValueError(
            "read_into needs a C-contiguous array (a strided view such as a[::2] is not); "
            "use Acquisition.buffer()"
        )
    if not array.flags.aligned:
        raise ValueError("read_into needs an array aligned for int32")
    if not array.flags.writeable:
        raise ValueError("read_into needs a writeable array")
    if array.size < slots:
        raise ValueError(
            "read_into needs room for %d samples in %s mode at this pacing, the array has %d"
            % (slots, mode, array.size)
        )
