#!/usr/bin/python3
"""Reading a raw recording back: vaxto.Recording.read of 100 M samples against
numpy.fromfile of the same bytes, the least work that gives the same array.

    bench/recording_read.py [--samples N] [--repetitions R] [--dir DIR]

Writes one raw file with its ledger (a recording of one file) under DIR (default /dev/shm,
else the system's temporary directory) so that both sides read from memory, not from a disk,
then times the two reads in alternating order R times and prints the median of each, the
median of the paired ratios (Recording / fromfile) and its range. The arrays must be equal.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import vaxto  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100_000_000)
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--dir", default="/dev/shm" if os.access("/dev/shm", os.W_OK)
                        else tempfile.gettempdir())
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir, prefix="vaxto-bench-read-") as directory:
        name = os.path.join(directory, "run")
        data = name + "-000001.raw"
        (numpy.arange(args.samples, dtype=numpy.uint64) % 65536).astype("<u2").tofile(data)
        with open(name + ".ledger.jsonl", "w") as f:
            for entry in (
                {"type": "recording", "version": 1, "name": "run", "format": "raw",
                 "tool": vaxto.__version__, "device": "bench",
                 "started_utc": "2026-12-16T00:00:00.000000Z"},
                {"type": "file", "file": os.path.basename(data), "state": "closed", "first": 0,
                 "samples": args.samples, "bytes": 2 * args.samples,
                 "start_utc": "2026-12-16T00:00:00.000000Z", "rate_hz": 3076923.0,
                 "pacing": 13, "mode": "timer", "signal": "counter", "amplitude": 0,
                 "period": 0, "segment": None}):
                f.write(json.dumps(entry) + "\n")

        def by_recording():
            with vaxto.Recording(name) as rec:
                return rec.read(0, args.samples)

        def by_fromfile():
            return numpy.fromfile(data, dtype="<u2")

        if not numpy.array_equal(by_recording(), by_fromfile()):
            sys.exit("the two reads differ")
        rec_times, file_times, ratios = [], [], []
        for i in range(args.repetitions):
            timed = {}
            for label, read in ((("rec", by_recording), ("file", by_fromfile)) if i % 2 == 0
                                else (("file", by_fromfile), ("rec", by_recording))):
                t0 = time.perf_counter()
                array = read()
                timed[label] = time.perf_counter() - t0
                del array
            rec_times.append(timed["rec"])
            file_times.append(timed["file"])
            ratios.append(timed["rec"] / timed["file"])
    print(f"{args.samples} samples ({2 * args.samples / 1e6:.0f} MB) from {args.dir}, "
          f"{args.repetitions} paired runs")
    print(f"Recording.read   median {1e3 * statistics.median(rec_times):.1f} ms")
    print(f"numpy.fromfile   median {1e3 * statistics.median(file_times):.1f} ms")
    print(f"ratio Recording/fromfile: median {statistics.median(ratios):.2f} "
          f"[{min(ratios):.2f}-{max(ratios):.2f}] (goal <= 1.3)")


if __name__ == "__main__":
    main()
