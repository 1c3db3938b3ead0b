"""Recordings the vaxto tool writes, read back by stream position.

    rec = vaxto.Recording("run")           # run.ledger.jsonl and its files, or one data file
    rec.rate, len(rec), rec.files, rec.gaps
    rec.read(1000, 500)                    # the samples at stream positions 1000-1499
    for item in rec.blocks():              # Block(position, samples) and Gap, in stream order
        ...

Stream positions count delivered samples only: position p is the p-th sample the device
delivered, whatever was lost before it. A hole in the device's stream is a Gap between two
positions (`position` is the first sample after it), never a missing position, so positions
map exactly to places in the files. A rotated recording's ledger (NAME.ledger.jsonl, JSON
Lines) says which positions each file holds and where every gap is.

Raw, npy and WAV files are read in place: reading any part of a recording costs memory for the
samples asked for, not for the file, and `mapped(i)` gives a raw or npy file's samples as a
read-only numpy memory map. HDF5 files are read through h5py (Debian: python3-h5py); a file
left by a killed writer is opened with SWMR, as h5py allows.
"""

import bisect
import collections
import datetime
import json
import math
import os
import struct
import zipfile

import numpy

__all__ = ["Block", "Gap", "Recording", "RecordingError", "RecordingFile", "estimate_missing"]

LEDGER_SUFFIX = ".ledger.jsonl"
_FORMATS = {".raw": "raw", ".csv": "csv", ".wav": "wav", ".npy": "npy", ".sr": "sr",
            ".h5": "h5", ".hdf5": "h5"}
_TIME_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ"
_BLOCK = 1 << 20  # samples per block from blocks(), unless asked otherwise


class RecordingError(ValueError):
    """A recording that cannot be read as its ledger or its files say."""


class Gap(collections.namedtuple(
        "Gap", "position missing cause began_utc ended_utc uncertainty exact",
        defaults=(None, None, 0, False))):
    """Samples missing from the stream before stream position `position`: about `missing` of
    them (+- `uncertainty`, exact when `exact`), for `cause` ("overrun", "device-silent",
    "device-reopened", "writer-behind", "stopped"), from `began_utc` to `ended_utc` (aware
    datetimes, host time)."""


TIMER_TICK_S = 0.010  # the library's timer collects the stream this often


def last_age(mode, since_s):
    """How much older than its read the last sample of a delivery may be, `since_s` after the
    delivery before it: that long polled, at least one timer tick in timer mode."""
    return since_s if mode == "polled" else max(TIMER_TICK_S, since_s)


def min_uncertainty(mode):
    """The least uncertainty of a gap's estimate, in seconds: a timer tick, none polled."""
    return 0.0 if mode == "polled" else TIMER_TICK_S


def estimate_missing(rate_hz, last_s, restarted_s, first_s, age_s, min_uncertainty_s):
    """(missing, uncertainty) of a gap between the read at host time `last_s` that delivered
    the last sample before it and the read at `first_s` that delivered the first after, at
    `rate_hz`, sampling having restarted no earlier than `restarted_s` and the last sample
    before the gap being up to `age_s` older than its read.

    The time T between those two samples lies between restarted - last and first - last + age;
    rate x T - 1 samples are missing. The estimate is the middle of that range, rounded half
    up, and the uncertainty its half-width rounded up, at least rate x `min_uncertainty_s`.
    The tool's recordings estimate by the same rule (tests/gap_estimates.txt holds the cases
    both are held to), step for step in the same floating-point operations."""
    t_low = max(0.0, restarted_s - last_s)
    t_high = max(t_low, first_s - last_s + age_s)
    low = max(0.0, rate_hz * t_low - 1)
    high = max(low, rate_hz * t_high - 1)
    middle = (low + high) / 2
    whole = math.floor(middle)
    missing = int(whole) + (1 if middle - whole >= 0.5 else 0)  # half up, as llround
    spread = max((high - low) / 2, rate_hz * min_uncertainty_s)
    return missing, int(math.ceil(spread))


class Block(collections.namedtuple("Block", "position samples")):
    """Consecutive samples (numpy uint16) from stream position `position` on."""


class RecordingFile(collections.namedtuple(
        "RecordingFile", "path format first samples state rate_hz start_utc segment")):
    """One data file: stream positions [first, first + samples)."""


def _time(text):
    if not text:
        return None
    if isinstance(text, bytes):
        text = text.decode("ascii")
    return datetime.datetime.strptime(text, _TIME_FORMAT).replace(tzinfo=datetime.timezone.utc)


def _format_of(path):
    name = path[:-5] if path.endswith(".part") else path
    return _FORMATS.get(os.path.splitext(name)[1].lower())


def _import_h5py():
    try:
        import h5py
    except ImportError:
        raise RecordingError("reading HDF5 recordings needs h5py (Debian: python3-h5py; "
                             "pip: h5py)") from None
    return h5py


# --- one file of each format: len(), rate (or None), gaps, take(offset, count) -> uint16 ----

class _InPlace:
    """A file of 16-bit samples from byte `offset` on, read in place: each read takes just the
    bytes asked for into a new array (no copy of the file is held). `flip` is XORed into
    every value (WAV stores value - 32768). Copying out of a memory map was measured 4-9x
    slower than these reads (a page fault per page), so reads do not go through one; mapped()
    gives the map for zero-copy access."""

    def __init__(self, path, offset, count=None, flip=0, rate=None):
        self.path = path
        self.rate = rate
        self.gaps = []
        self._flip = flip
        self._offset = offset
        available = max(0, (os.path.getsize(path) - offset) // 2)
        self._count = available if count is None else min(count, available)
        self._file = open(path, "rb")

    def __len__(self):
        return self._count

    def take(self, start, count):
        out = numpy.empty(count, dtype="<u2")
        if count:
            self._file.seek(self._offset + 2 * start)
            got = self._file.readinto(memoryview(out).cast("B"))
            if got != 2 * count:
                raise RecordingError(f"{self.path}: ended at sample {start + got // 2}")
        if self._flip:
            out ^= self._flip
        return out.astype(numpy.uint16, copy=False)

    def mapped(self):
        if self._flip:
            raise RecordingError(f"{self.path}: a WAV file's values are stored shifted; "
                                 "read() them instead")
        return numpy.memmap(self.path, dtype="<u2", mode="r", offset=self._offset,
                            shape=(self._count,))

    def close(self):
        self._file.close()


def _open_raw(path):
    return _InPlace(path, 0)


def _open_npy(path):
    with open(path, "rb") as f:
        version = numpy.lib.format.read_magic(f)
        read_header = (numpy.lib.format.read_array_header_1_0 if version == (1, 0)
                       else numpy.lib.format.read_array_header_2_0)
        shape, fortran, dtype = read_header(f)
        offset = f.tell()
    if dtype != numpy.dtype("<u2") or len(shape) != 1 or fortran:
        raise RecordingError(f"{path}: not a one-dimensional array of uint16 samples")
    return _InPlace(path, offset, count=shape[0])


def _open_wav(path):
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:4] != b"RIFF" or head[8:] != b"WAVE":
            raise RecordingError(f"{path}: not a WAV file")
        rate = None
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                raise RecordingError(f"{path}: no data chunk")
            kind, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if kind == b"fmt ":
                fmt = f.read(size)
                channels, rate, bits = struct.unpack("<H", fmt[2:4])[0], \
                    struct.unpack("<I", fmt[4:8])[0], struct.unpack("<H", fmt[14:16])[0]
                if (channels, bits) != (1, 16):
                    raise RecordingError(f"{path}: not one channel of 16-bit samples")
            elif kind == b"data":
                return _InPlace(path, f.tell(), count=size // 2, flip=0x8000, rate=float(rate))
            else:
                f.seek(size + (size & 1), os.SEEK_CUR)


class _Loaded:
    """Samples read whole into memory (text)."""

    def __init__(self, samples, rate=None):
        self._samples = samples
        self.rate = rate
        self.gaps = []

    def __len__(self):
        return len(self._samples)

    def take(self, start, count):
        return numpy.array(self._samples[start:start + count], dtype=numpy.uint16)

    def close(self):
        self._samples = None


def _open_csv(path):
    with open(path) as f:
        if f.readline().strip() != "index,value":
            raise RecordingError(f"{path}: no \"index,value\" header")
        values = numpy.loadtxt(f, delimiter=",", usecols=1, dtype=numpy.int64, ndmin=1)
    return _Loaded(values.astype(numpy.uint16))


class _Sigrok:
    """A session's analog chunks, each read when a read reaches it."""

    def __init__(self, path):
        self._zip = zipfile.ZipFile(path)
        self.gaps = []
        self.rate = None
        metadata = self._zip.read("metadata").decode()
        for line in metadata.splitlines():
            key, _, value = line.partition("=")
            if key.strip() == "samplerate":
                number, _, unit = value.strip().partition(" ")
                scale = {"Hz": 1, "kHz": 1e3, "MHz": 1e6, "GHz": 1e9}.get(unit.strip(), 1)
                self.rate = float(number) * scale
        names = [n for n in self._zip.namelist() if n.startswith("analog-1-1-")]
        names.sort(key=lambda n: int(n.rsplit("-", 1)[1]))
        self._names = names
        self._starts = [0]
        for n in names:
            self._starts.append(self._starts[-1] + self._zip.getinfo(n).file_size // 4)
        self._cached = (None, None)

    def __len__(self):
        return self._starts[-1]

    def _chunk(self, i):
        if self._cached[0] != i:
            floats = numpy.frombuffer(self._zip.read(self._names[i]), dtype="<f4")
            self._cached = (i, floats.astype(numpy.uint16))
        return self._cached[1]

    def take(self, start, count):
        out = numpy.empty(count, dtype=numpy.uint16)
        done = 0
        while done < count:
            at = start + done
            i = bisect.bisect_right(self._starts, at) - 1
            chunk = self._chunk(i)
            piece = chunk[at - self._starts[i]:at - self._starts[i] + count - done]
            out[done:done + len(piece)] = piece
            done += len(piece)
        return out

    def close(self):
        self._cached = (None, None)
        self._zip.close()


class _Hdf5:
    def __init__(self, path):
        h5py = _import_h5py()
        try:
            self._file = h5py.File(path, "r")
        except OSError as e:
            if "already open for write" not in str(e):
                raise
            # Left by a writer that was killed, or still being written: SWMR reads what was
            # flushed.
            self._file = h5py.File(path, "r", swmr=True)
        self._samples = self._file["samples"]
        attrs = self._file.attrs
        self.rate = float(attrs["rate_hz"]) if "rate_hz" in attrs else None
        self.first = int(attrs["first"]) if "first" in attrs else 0
        self.gaps = []
        if "gaps" in self._file:
            names = {v: k for k, v in h5py.check_enum_dtype(
                self._file["gaps"].dtype["cause"]).items()}
            for g in self._file["gaps"][:]:
                self.gaps.append(Gap(int(g["position"]), int(g["missing"]), names[g["cause"]],
                                     _time(g["began_utc"]), _time(g["ended_utc"]),
                                     int(g["uncertainty"]), bool(g["exact"])))

    def __len__(self):
        return self._samples.shape[0]

    def take(self, start, count):
        return numpy.asarray(self._samples[start:start + count], dtype=numpy.uint16)

    def close(self):
        self._file.close()


_OPENERS = {"raw": _open_raw, "npy": _open_npy, "wav": _open_wav, "csv": _open_csv,
            "sr": _Sigrok, "h5": _Hdf5}


def _open_file(path, fmt):
    if not os.path.exists(path):
        raise RecordingError(f"{path}: no such file")
    return _OPENERS[fmt](path)


# --- the ledger -----------------------------------------------------------------------------

def _read_ledger(path):
    """(recording line, {file name: latest entry} in order of first appearance, gap entries,
    end line or None). A torn last line (a writer killed mid-line) is ignored."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    head, files, gaps, end = None, {}, [], None
    for number, line in enumerate(lines, 1):
        try:
            entry = json.loads(line)
        except ValueError:
            if number == len(lines):
                break  # torn by a crash
            raise RecordingError(f"{path}: line {number} is not JSON") from None
        kind = entry.get("type")
        if kind == "recording":
            head = entry
        elif kind == "file":
            files[entry["file"]] = entry
        elif kind == "gap":
            gaps.append(entry)
        elif kind == "end":
            end = entry
    if head is None:
        raise RecordingError(f"{path}: no \"recording\" line")
    return head, files, gaps, end


def _ledger_for(path):
    """The ledger `path` names: itself, NAME.ledger.jsonl for NAME, or for NAME.EXT."""
    if path.endswith(LEDGER_SUFFIX):
        return path
    for candidate in (path + LEDGER_SUFFIX, os.path.splitext(path)[0] + LEDGER_SUFFIX):
        if os.path.isfile(candidate):
            return candidate
    return None


class Recording:
    """A recording read by stream position: one file of any format the tool writes, or a
    rotated set through its ledger. Close it (or use `with`) to release the files."""

    def __init__(self, path_or_name):
        path = os.fspath(path_or_name)
        self._readers = []
        ledger = _ledger_for(path) if not os.path.isfile(path) or path.endswith(
            LEDGER_SUFFIX) else None
        if ledger is not None:
            self._open_ledger(ledger)
        elif os.path.isfile(path):
            self._open_single(path)
        else:
            raise RecordingError(f"{path}: no such recording (neither a data file nor a ledger "
                                 f"NAME{LEDGER_SUFFIX})")
        self._starts = [f.first for f in self.files]

    def _open_single(self, path):
        fmt = _format_of(path)
        if fmt is None:
            raise RecordingError(f"{path}: not a recording (its extension names no format: "
                                 f"{', '.join(sorted(_FORMATS))})")
        reader = _open_file(path, fmt)
        self._readers.append(reader)
        first = getattr(reader, "first", 0)
        self.ledger = None
        self.rate = reader.rate
        self.gaps = list(reader.gaps)
        self.end = None
        self.files = [RecordingFile(path, fmt, first, len(reader), "closed", reader.rate, None,
                                    None)]

    def _open_ledger(self, ledger):
        head, entries, gaps, end = _read_ledger(ledger)
        self.ledger = ledger
        self.end = end
        directory = os.path.dirname(ledger)
        fmt = head.get("format")
        self.files = []
        for entry in sorted(entries.values(), key=lambda e: e["first"]):
            if entry["state"] == "deleted":
                continue
            path = os.path.join(directory, entry["file"])
            samples = entry["samples"]
            if entry["state"] == "open" and not os.path.exists(path):
                path += ".part"  # left open by a crash: what reached the file is there
            if not os.path.exists(path) and entry["state"] == "open":
                continue
            reader = _open_file(path, _format_of(path) or fmt)
            if entry["state"] == "open":
                samples = len(reader)
            elif len(reader) != samples:
                reader.close()
                raise RecordingError(f"{path} holds {len(reader)} samples; the ledger says "
                                     f"{samples}")
            self._readers.append(reader)
            self.files.append(RecordingFile(path, _format_of(path) or fmt, entry["first"],
                                            samples, entry["state"], entry.get("rate_hz"),
                                            _time(entry.get("start_utc")), entry.get("segment")))
        self.rate = self.files[0].rate_hz if self.files else None
        self.gaps = [Gap(g["position"], g["missing"], g["cause"], _time(g.get("began_utc")),
                         _time(g.get("ended_utc")), g.get("uncertainty", 0),
                         bool(g.get("exact", False))) for g in gaps]
        self.gaps.sort(key=lambda g: g.position)

    # -- positions ---------------------------------------------------------------------------

    @property
    def start(self):
        """The first stream position present (beyond 0 when older files were deleted)."""
        return self.files[0].first if self.files else 0

    @property
    def stop(self):
        """One past the last stream position present."""
        return self.files[-1].first + self.files[-1].samples if self.files else 0

    def __len__(self):
        """Samples present in the files."""
        return sum(f.samples for f in self.files)

    def _pieces(self, start, count):
        """(reader, offset in its file, count, stream position) covering [start, start+count).
        Every position asked for must be in a file: a read that reaches a hole between two
        files (the stream between a triggered recording's segments) raises IndexError naming
        it, never takes a neighbour's samples in its place."""
        if start < 0 or count < 0:
            raise ValueError("start and count must not be negative")
        at, end = start, start + count
        while at < end:
            i = bisect.bisect_right(self._starts, at) - 1
            if i < 0 or at >= self.stop:
                raise IndexError(f"stream position {at} is not in this recording's files "
                                 f"(they hold {self.start}-{self.stop - 1})")
            f = self.files[i]
            if at >= f.first + f.samples:  # between this file and the next
                after = self.files[i + 1]
                raise IndexError(
                    f"stream positions {f.first + f.samples}-{after.first - 1} are a hole "
                    f"between {os.path.basename(f.path)} and {os.path.basename(after.path)}: "
                    f"the read of {start}-{end - 1} reaches position {at}")
            take = min(end, f.first + f.samples) - at
            yield self._readers[i], at - f.first, take, at
            at += take

    def read(self, start, count):
        """The samples at stream positions [start, start + count), as a numpy uint16 array."""
        parts = [reader.take(offset, n) for reader, offset, n, _ in self._pieces(start, count)]
        if len(parts) == 1:
            return parts[0]
        return numpy.concatenate(parts) if parts else numpy.empty(0, dtype=numpy.uint16)

    def blocks(self, size=_BLOCK, start=None, stop=None):
        """Block(position, samples) of at most `size` samples each, in stream order, with each
        Gap yielded where it falls: after the block that ends at its position. Only one block
        is held at a time."""
        if size < 1:
            raise ValueError("size must be at least 1")
        at = self.start if start is None else start
        stop = self.stop if stop is None else stop
        gaps = [g for g in self.gaps if at <= g.position <= stop]
        g = 0
        for i, f in enumerate(self.files):
            end = min(stop, f.first + f.samples)
            at = max(at, f.first)
            while at < end:
                while g < len(gaps) and gaps[g].position <= at:
                    yield gaps[g]
                    g += 1
                until = end if g == len(gaps) else min(end, gaps[g].position)
                n = min(size, until - at)
                yield Block(at, self._readers[i].take(at - f.first, n))
                at += n
        while g < len(gaps):  # at the end: the recording stopped inside it
            yield gaps[g]
            g += 1

    def mapped(self, index):
        """The samples of files[index] (raw or npy) as a read-only numpy memory map: zero-copy
        random access, paged in as touched."""
        reader = self._readers[index]
        if not hasattr(reader, "mapped"):
            raise RecordingError(f"{self.files[index].path}: only raw and npy files are mapped; "
                                 "read() it instead")
        return reader.mapped()

    def close(self):
        for reader in self._readers:
            reader.close()
        self._readers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return (f"<vaxto.Recording {len(self.files)} file(s), {len(self)} samples, "
                f"{len(self.gaps)} gap(s), rate {self.rate}>")
