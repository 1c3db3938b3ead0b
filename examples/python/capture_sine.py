#!/usr/bin/python3
"""Captures a sine from the device and saves a plot of it as a PNG.

    capture_sine.py [output.png] [--mode timer|polled] [--instance N]

On the simulated device the "sine" signal has a period of 256 samples (256 << period).
Needs numpy and matplotlib; the plot is drawn off-screen (Agg), so no display is needed.
"""

import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

try:
    import vaxto
except ImportError:  # run from a source tree or the Windows package: the package is in python/
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "python"))
    import vaxto


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default="sine.png")
    parser.add_argument("--mode", choices=vaxto.MODES, default="timer")
    parser.add_argument("--instance", type=int, default=0)
    parser.add_argument("--pacing", type=int, default=400, help="40 MHz / pacing samples/s")
    args = parser.parse_args()

    with vaxto.Device(args.instance) as device, vaxto.quiet_trace():
        # Blocks of uint16 as they arrive; 4096 samples are 16 periods.
        blocks = device.capture(mode=args.mode, pacing=args.pacing, signal="sine",
                                samples=4096)
        samples = np.concatenate(list(blocks))

    rate = vaxto.sample_rate(args.pacing)
    shown = samples[:1024]
    t_ms = np.arange(len(shown)) / rate * 1000
    fig, ax = plt.subplots(figsize=(8, 3.5))
    ax.plot(t_ms, shown, linewidth=1)
    ax.set_xlabel("time (ms)")
    ax.set_ylabel("sample")
    ax.set_ylim(0, 65535)
    ax.set_title("device %d, %s capture, %.0f samples/s" % (args.instance, args.mode, rate))
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.output, dpi=100)
    print("saved %s: %d samples, min %d, max %d, mean %.0f"
          % (args.output, len(samples), samples.min(), samples.max(), samples.mean()))


if __name__ == "__main__":
    main()
