"""Exceptions raised by the vaxto package. All derive from VaxtoError."""

import sys


class VaxtoError(Exception):
    """Base class of every error this package raises."""


class LibraryNotFoundError(VaxtoError):
    """No vaxto library was found. `tried` lists (path, reason) for every candidate."""

    def __init__(self, tried, hint=""):
        self.tried = list(tried)
        lines = ["cannot find the vaxto library; tried:"]
        lines += ["  %s (%s)" % (path, reason) for path, reason in self.tried] or ["  nothing"]
        lines.append("set VAXTO_LIBRARY to the library's path" + (hint and "; " + hint))
        super().__init__("\n".join(lines))


class LibraryArchitectureError(VaxtoError):
    """The library file is for another architecture than this Python."""

    def __init__(self, path, found, expected):
        self.path = path
        self.found = found
        self.expected = expected
        super().__init__(
            "%s is %s, but this %d-bit Python needs %s" % (path, found, expected.bits, expected)
        )


class LibraryLoadError(VaxtoError):
    """The library file has the right architecture but the system loader refused it."""

    def __init__(self, path, reason):
        self.path = path
        self.reason = reason
        super().__init__("cannot load %s: %s" % (path, reason))


class DeviceOpenError(VaxtoError):
    """A device instance could not be opened."""

    def __init__(self, instance):
        self.instance = instance
        where = ""
        if sys.platform.startswith("linux"):
            where = "; on Linux the simulated devices are instances 0-3"
        super().__init__(
            "cannot open device %d (\\\\.\\VAXTODevice%d): not present or not accessible%s"
            % (instance, instance, where)
        )


class DeviceError(VaxtoError):
    """A request to the device failed."""


class DeviceNotRespondingError(DeviceError):
    """During a capture no data came for `seconds` at the set rate, or port reads failed."""

    def __init__(self, instance, seconds, rate_hz, ports_fail, delivered):
        self.instance = instance
        self.seconds = seconds
        self.rate_hz = rate_hz
        self.ports_fail = ports_fail
        self.delivered = delivered
        reason = (
            "port requests fail"
            if ports_fail
            else "no data for %.1f s at %.0f samples/s" % (seconds, rate_hz)
        )
        super().__init__(
            "device %d stopped responding: %s (%d samples delivered)"
            % (instance, reason, delivered)
        )


class OverrunError(DeviceError):
    """The device lost samples: its buffer filled before they were read (a read gave -1).

    `delivered` counts the samples handed out by this acquisition before the loss; `reports`
    counts the reads that reported it. The device keeps reporting the loss until it is reset,
    which the next capture's set-up does.
    """

    def __init__(self, instance, delivered, reports, timer_at_top_rate=False):
        self.instance = instance
        self.delivered = delivered
        self.reports = reports
        # The library's timer tick drains at most TIMER_MAX_RATE_HZ: the top rate (pacing 12,
        # 3.33 MS/s) overruns in timer mode however fast the caller reads.
        if timer_at_top_rate:
            from .device import TIMER_MAX_RATE_HZ  # device imports this module

            remedy = 'use mode="polled" for rates above %.2f MS/s' % (TIMER_MAX_RATE_HZ / 1e6)
        else:
            remedy = "read faster, or use a larger pacing value"
        super().__init__(
            "overrun on device %d: samples were lost after %d delivered (%d overrun report%s); %s"
            % (instance, delivered, reports, "" if reports == 1 else "s", remedy)
        )


class CaptureBusyError(VaxtoError):
    """A capture is already running in this process (the library runs one at a time). A
    capture from Device.capture holds it until it ends or is closed: call its close(), or use
    it in a `with` block."""


class TriggerTimeoutError(VaxtoError):
    """A triggered capture gave up: no edge came within the time-out after the trigger armed.
    The segments finished before were already yielded; `kept` counts them. `low` and `high`
    are the least and greatest values the signal took (None when no sample came)."""

    def __init__(self, edge, level, seconds, kept, wanted, low=None, high=None):
        self.edge = edge
        self.level = level
        self.seconds = seconds
        self.kept = kept
        self.wanted = wanted
        self.low = low
        self.high = high
        seen = (
            "no samples seen"
            if low is None
            else "the signal stayed within %d-%d" % (low, high)
        )
        super().__init__(
            "trigger timed out: no %s edge through %d within %g s of arming (%s); %d of %d "
            "segments kept" % (edge, level, seconds, seen, kept, wanted)
        )
