"""vaxto: drive the USB data-acquisition device (16-bit ADC, 16-bit digital I/O) from Python.

    import vaxto
    with vaxto.Device(0) as dev:
        print(dev.info())
        for block in dev.capture(mode="timer", pacing=400, signal="sine", samples=10000):
            ...  # numpy uint16 arrays

The library (libvaxto.so on Linux, vaxto.dll on Windows) is found through VAXTO_LIBRARY, or
next to this package, or by the system loader; see vaxto.loader. It prints
"BULK read Length:<n>" on standard output for every bulk read: vaxto.quiet_trace() hides it.
"""

from ._version import __version__
from .api import library_path
from .device import (
    MODES,
    SIGNALS,
    Acquisition,
    Capture,
    Device,
    effective_pacing,
    pacing_for_rate,
    read_slots,
    sample_rate,
    transfer_size,
)
from .errors import (
    CaptureBusyError,
    DeviceError,
    DeviceNotRespondingError,
    DeviceOpenError,
    LibraryArchitectureError,
    LibraryLoadError,
    LibraryNotFoundError,
    OverrunError,
    TriggerTimeoutError,
    VaxtoError,
)
from .loader import library_candidates
from .recording import Block, Gap, Recording, RecordingError, RecordingFile, estimate_missing
from .trace import quiet_trace
from .trigger import SegmentTrigger

__all__ = [
    "Acquisition",
    "Block",
    "Capture",
    "CaptureBusyError",
    "Device",
    "DeviceError",
    "DeviceNotRespondingError",
    "DeviceOpenError",
    "Gap",
    "LibraryArchitectureError",
    "LibraryLoadError",
    "LibraryNotFoundError",
    "MODES",
    "OverrunError",
    "Recording",
    "RecordingError",
    "RecordingFile",
    "SIGNALS",
    "SegmentTrigger",
    "TriggerTimeoutError",
    "VaxtoError",
    "effective_pacing",
    "estimate_missing",
    "library_candidates",
    "library_path",
    "pacing_for_rate",
    "quiet_trace",
    "read_slots",
    "sample_rate",
    "transfer_size",
]
