#!/usr/bin/python3
"""Records the device to a raw file with its ledger, going on through overruns, then reads
the recording back with vaxto.Recording.

    record_raw.py NAME [--seconds S] [--pacing N] [--mode timer|polled] [--stall S]

Writes NAME-000001.raw (little-endian uint16) and NAME.ledger.jsonl, the layout `vaxto record`
uses, so `vaxto.Recording(NAME)` and `vaxto verify NAME` read it. --stall S stops reading for
S seconds halfway through, as a busy program would: the device overruns, the capture is set up
again and the ledger gets the gap.
"""

import argparse
import datetime
import json
import os
import sys
import time

try:
    import vaxto
except ImportError:  # run from a source tree or the Windows package: the package is in python/
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "python"))
    import vaxto


def utc(when=None):
    when = when or datetime.datetime.now(datetime.timezone.utc)
    return when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("name")
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--pacing", type=int, default=400, help="40 MHz / pacing samples/s")
    parser.add_argument("--mode", choices=vaxto.MODES, default="timer")
    parser.add_argument("--stall", type=float, default=0, help="seconds of not reading, once")
    parser.add_argument("--instance", type=int, default=0)
    args = parser.parse_args()

    data_name = os.path.basename(args.name) + "-000001.raw"
    data_path = os.path.join(os.path.dirname(args.name), data_name)
    with vaxto.Device(args.instance) as device, vaxto.quiet_trace(), \
            open(args.name + ".ledger.jsonl", "w") as ledger, open(data_path + ".part", "wb") as out:

        def note(entry):  # one whole line per write: a crash tears at most the last
            ledger.write(json.dumps(entry) + "\n")
            ledger.flush()

        rate = vaxto.sample_rate(args.pacing)
        started = utc()
        note({"type": "recording", "version": 1, "name": os.path.basename(args.name),
              "format": "raw", "tool": vaxto.__version__, "device": device.info(),
              "started_utc": started})
        entry = {"type": "file", "file": data_name, "state": "open", "first": 0, "samples": 0,
                 "bytes": 0, "start_utc": started, "rate_hz": rate,
                 "pacing": vaxto.effective_pacing(args.pacing), "mode": args.mode,
                 "signal": "counter", "amplitude": 0, "period": 0, "segment": None}
        note(entry)
        samples = gaps = 0
        stall_at = args.seconds / 2 * rate if args.stall > 0 else None
        for item in device.capture(mode=args.mode, pacing=args.pacing, seconds=args.seconds,
                                   keep_going=True):
            if isinstance(item, vaxto.Gap):
                gaps += 1
                note({"type": "gap", "position": item.position, "cause": item.cause,
                      "began_utc": utc(item.began_utc), "ended_utc": utc(item.ended_utc),
                      "missing": item.missing, "uncertainty": item.uncertainty,
                      "exact": item.exact})
                continue
            item.astype("<u2").tofile(out)
            samples += len(item)
            if stall_at is not None and samples >= stall_at:
                stall_at = None
                time.sleep(args.stall)
        out.close()
        os.replace(data_path + ".part", data_path)
        note(dict(entry, state="closed", samples=samples, bytes=2 * samples))
        note({"type": "end", "reason": "completed", "message": "", "samples": samples,
              "gaps": gaps, "ended_utc": utc()})

    with vaxto.Recording(args.name) as rec:
        print("recorded %d samples at %.0f Hz in %d file(s), %d gap(s)"
              % (len(rec), rec.rate, len(rec.files), len(rec.gaps)))
        for gap in rec.gaps:
            print("  gap before sample %d: about %d samples missing (+- %d), %s, %s to %s"
                  % (gap.position, gap.missing, gap.uncertainty, gap.cause,
                     utc(gap.began_utc), utc(gap.ended_utc)))


if __name__ == "__main__":
    main()
