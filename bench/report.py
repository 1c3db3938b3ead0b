#!/usr/bin/python3
"""Runs every benchmark program of a build and prints one table of the figures and targets.

Usage: bench/report.py BUILD_DIR [--seconds N] [--capture-seconds N] [--repetitions N]
                       [--probe-seconds N] [--capture-dir DIR] [--out DIR]

Each Google Benchmark program runs once with --benchmark_repetitions and its aggregates
(median, min, max over repetitions) are read from its JSON output. Side-by-side figures (the
drain against memcpy, a polled call against its requests, a writer against its floor) are
medians of per-iteration pairs within each repetition, so the ratio of one repetition is
taken on one state of the machine; the table gives the median over repetitions and the range.
The sustained-capture harness and one `vaxto capture` run follow; the capture's CPU time is
the child's own accounting (wait4), divided by its wall time.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from vaxto.device import DEVICE_CLOCK_HZ  # noqa: E402  (checked against the header)

HERE = os.path.dirname(os.path.abspath(__file__))


def run_benchmark(program, out_dir, repetitions, min_time):
    name = os.path.basename(program)
    json_path = os.path.join(out_dir, name + ".json")
    log_path = os.path.join(out_dir, name + ".txt")
    cmd = [program, "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_report_aggregates_only=true",
           "--benchmark_min_time=%g" % min_time,
           "--benchmark_out=" + json_path, "--benchmark_out_format=json"]
    print("running %s" % " ".join(cmd), file=sys.stderr, flush=True)
    with open(log_path, "w") as log:
        rc = subprocess.call(cmd, stdout=log, stderr=subprocess.STDOUT)
    if rc != 0:
        print("%s exited with %d (see %s)" % (name, rc, log_path), file=sys.stderr)
    with open(json_path) as f:
        data = json.load(f)
    results = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate":
            continue
        base = b["run_name"].replace("/manual_time", "")
        results.setdefault(base, {})[b["aggregate_name"]] = b
    return results, rc, data.get("context", {})


def run_sustain(program, out_dir, seconds, probe_seconds):
    cmd = [program, "--seconds", str(seconds), "--probe-seconds", str(probe_seconds), "--tsv"]
    print("running %s" % " ".join(cmd), file=sys.stderr, flush=True)
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with open(os.path.join(out_dir, "vaxto_sustain.tsv"), "w") as f:
        f.write(proc.stdout)
    with open(os.path.join(out_dir, "vaxto_sustain.log"), "w") as f:
        f.write(proc.stderr)
    lines = [l.split("\t") for l in proc.stdout.strip().splitlines()]
    if not lines:
        return [], proc.returncode
    header = lines[0]
    return [dict(zip(header, l)) for l in lines[1:]], proc.returncode


def run_capture(tool, capture_dir, out_dir, seconds):
    data = os.path.join(capture_dir, "vaxto-bench-capture-%d.csv" % os.getpid())
    cmd = [tool, "capture", "--mode", "timer", "--pacing", "13", "--seconds", str(seconds),
           "-o", data]
    print("running %s" % " ".join(cmd), file=sys.stderr, flush=True)
    log = open(os.path.join(out_dir, "capture.log"), "w")
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=log)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    log.close()
    size = os.path.getsize(data) if os.path.exists(data) else 0
    if os.path.exists(data):
        os.remove(data)
    return {"rc": os.waitstatus_to_exitcode(status), "wall": wall, "user": usage.ru_utime,
            "sys": usage.ru_stime, "bytes": size}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, measured, target="", verdict=""):
        self.rows.append((figure, measured, target, verdict))

    def section(self, title):
        self.rows.append((title, None, None, None))

    def print(self, out):
        widths = [max(len(r[i]) for r in self.rows if r[1] is not None) for i in range(4)]
        line = "  ".join("-" * w for w in widths)
        heads = ("figure", "measured", "target", "")
        widths = [max(w, len(h)) for w, h in zip(widths, heads)]
        fmt = "  ".join("%%-%ds" % w for w in widths)
        print(fmt % heads, file=out)
        for r in self.rows:
            if r[1] is None:
                print("", file=out)
                print("[%s]" % r[0], file=out)
            else:
                print((fmt % r).rstrip(), file=out)


def verdict(ok):
    return "met" if ok else "MISSED"


def counter(results, name, key, aggregate="median"):
    return results[name][aggregate][key]


def ratio_cell(results, name, key):
    med = counter(results, name, key)
    lo = counter(results, name, key, "min")
    hi = counter(results, name, key, "max")
    return med, "%.3f  [%.3f-%.3f]" % (med, lo, hi)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=30,
                        help="sustained capture per mode and pacing")
    parser.add_argument("--capture-seconds", type=float, default=30)
    parser.add_argument("--capture-dir", default=None,
                        help="where the capture's CSV goes (deleted after); default: --out")
    parser.add_argument("--probe-seconds", type=float, default=None,
                        help="machine probe before the sustained runs (default: --seconds)")
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--out", default=None, help="where raw outputs go")
    args = parser.parse_args()

    bench_dir = os.path.join(args.build, "bench")
    out_dir = args.out or os.path.join(args.build, "bench-results")
    os.makedirs(out_dir, exist_ok=True)
    failures = []
    table = Table()
    load_before = os.getloadavg()

    drain, rc, context = run_benchmark(os.path.join(bench_dir, "vaxto_bench_drain"), out_dir,
                                       args.repetitions, 0.05)
    if rc:
        failures.append("vaxto_bench_drain")
    table.section("drain: VAXTO_Read of 524288 samples vs memcpy of the same 2 MiB; "
                  "time ratio, median [min-max] over %d repetitions" % args.repetitions)
    for cache, limit in (("hot", 1 / 1.2), ("cold", 1.0)):
        for start in ("flat", "wrap", "odd"):
            name = "drain/%s/%s" % (start, cache)
            med, cell = ratio_cell(drain, name, "drain/memcpy")
            us = "  (%.1f us vs %.1f us)" % (counter(drain, name, "drain_us"),
                                            counter(drain, name, "memcpy_us"))
            table.add("%s %s: drain/memcpy" % (start, cache), cell + us,
                      "<= %.3f" % limit, verdict(med <= limit))

    polled, rc, _ = run_benchmark(os.path.join(bench_dir, "vaxto_bench_polled"), out_dir,
                                  args.repetitions, 0.05)
    if rc:
        failures.append("vaxto_bench_polled")
    table.section("polled read: the library's own work per call beyond its two requests "
                  "(4 KiB reply, no-op Sleep, trace lines to /dev/null)")
    for name in ("polled/Read_Pro", "polled/PollAD_Pro"):
        over = counter(polled, name, "overhead_ns")
        table.add("%s: own work per call" % name.split("/")[1],
                  "%.0f ns  [%.0f-%.0f]  (call %.0f ns, requests %.0f ns)" % (
                      over, counter(polled, name, "overhead_ns", "min"),
                      counter(polled, name, "overhead_ns", "max"),
                      counter(polled, name, "call_ns"), counter(polled, name, "requests_ns")),
                  "<= 2000 ns", verdict(over <= 2000))
    for name in ("request/status/DeviceIoControl", "request/status/channel",
                 "request/status/channel-simulated", "request/bulk-4KiB/DeviceIoControl"):
        b = polled[name]["median"]
        table.add(name + ": round trip", "%.0f ns  (min %.0f)" % (
            b["real_time"], polled[name]["min"]["real_time"]))
    name = "device/bulk-32KiB-generated"
    per_sample = polled[name]["median"]["cpu_time"] / 16384
    table.add("simulated device: generate + hand out, per sample",
              "%.2f ns CPU  (%.1f %% of a core at pacing 13)" % (
                  per_sample, 100 * per_sample * 1e-9 * DEVICE_CLOCK_HZ / 13))

    writers_program = os.path.join(bench_dir, "vaxto_bench_writers")
    if os.path.exists(writers_program):
        writers, rc, _ = run_benchmark(writers_program, out_dir, args.repetitions, 0.1)
        if rc:
            failures.append("vaxto_bench_writers")
        table.section("writers: 10M samples to a tmpfs file, speed as a share of the floor's "
                      "(floor time / writer time), median [worst-best]")
        # npy is raw's bytes behind a 128-byte header; sr must also convert to float32, take
        # a CRC of every byte and pass through the zip library's buffer.
        for fmt, limit in (("csv", 0.5), ("raw", 0.9), ("wav", 0.9), ("npy", 0.9), ("sr", 0.5)):
            name = "writer/%s/10M" % fmt
            med = 1 / counter(writers, name, "writer/floor")
            worst = 1 / counter(writers, name, "writer/floor", "max")
            best = 1 / counter(writers, name, "writer/floor", "min")
            table.add("%s writer: share of floor speed" % fmt,
                      "%.2f  [%.2f-%.2f]  (writer %.1f ms, floor %.1f ms, writer to /dev/null "
                      "%.1f ms)" % (med, worst, best, counter(writers, name, "writer_ms"),
                                    counter(writers, name, "floor_ms"),
                                    counter(writers, name, "writer_null_ms")),
                      ">= %.2f" % limit, verdict(med >= limit))
        # HDF5: the raw floor's bytes in chunks of a dataset, through libhdf5 (Linux only).
        name = "writer/h5/10M"
        if name in writers:
            med = 1 / counter(writers, name, "writer/floor")
            worst = 1 / counter(writers, name, "writer/floor", "max")
            best = 1 / counter(writers, name, "writer/floor", "min")
            table.add("h5 writer (chunks of 131072 samples): share of the raw floor's speed",
                      "%.2f  [%.2f-%.2f]  (writer %.1f ms, floor %.1f ms)"
                      % (med, worst, best, counter(writers, name, "writer_ms"),
                         counter(writers, name, "floor_ms")),
                      ">= 0.60", verdict(med >= 0.6))
    else:
        failures.append("vaxto_bench_writers (not built)")

    probe_seconds = args.seconds if args.probe_seconds is None else args.probe_seconds
    rows, rc = run_sustain(os.path.join(bench_dir, "vaxto_sustain"), out_dir, args.seconds,
                           probe_seconds)
    if rc:
        failures.append("vaxto_sustain (counter check or start failed)")
    table.section("sustained capture on simulated device 0, counter signal, %g s each; "
                  "stalls: gaps between the collecting thread's status reads longer than the "
                  "device FIFO lasts (39 ms at pacing 12, 43 ms at 13, 131 ms at 40)"
                  % args.seconds)
    for r in rows:
        gaps = "stalls > FIFO %s (longest %.0f ms)" % (r["gaps_over_fifo"],
                                                       float(r["longest_gap_ms"]))
        if r["mode"] == "probe":
            table.add("machine probe: a thread sleeping 1 ms at a time, %.0f s" %
                      float(r["seconds"]),
                      "gaps > %.0f ms: %s (longest %.0f ms)" % (
                          float(r["fifo_ms"]), r["gaps_over_fifo"], float(r["longest_gap_ms"])))
            continue
        pacing = int(r["pacing"])
        lost = int(r["lost"])
        cpu = float(r["cpu_percent"])
        loss_target = ((r["mode"] == "timer" and pacing >= 13) or
                       (r["mode"] == "polled" and pacing >= 12))
        wrong = r["wrong"] != "0"
        ok = lost == 0 and not wrong
        why = ""
        if not ok and int(r["gaps_over_fifo"]) > 0:
            why = " (machine stalls)"
        table.add("%s pacing %d: loss" % (r["mode"], pacing),
                  "%.0f of %.0f S/s  lost %d  overruns %s  %s%s" % (
                      float(r["delivered_per_s"]), float(r["due_per_s"]), lost, r["overruns"],
                      gaps, "  COUNTER WRONG" if wrong else ""),
                  "lost 0" if loss_target else "",
                  (verdict(ok) + why) if loss_target else ("" if not wrong else "MISSED"))
        target = "< 5 %" if (r["mode"] == "timer" and pacing == 13) else ""
        table.add("%s pacing %d: CPU of one core" % (r["mode"], pacing), "%.2f %%" % cpu,
                  target, verdict(cpu < 5) if target else "")

    tool = os.path.join(args.build, "tools", "vaxto")
    if os.path.exists(tool):
        cap = run_capture(tool, args.capture_dir or out_dir, out_dir, args.capture_seconds)
        cpu = 100 * (cap["user"] + cap["sys"]) / cap["wall"]
        table.section("whole: `vaxto capture --mode timer --pacing 13 --seconds %g -o %s/...csv`"
                      % (args.capture_seconds, args.capture_dir or out_dir))
        table.add("capture to CSV: CPU of one core",
                  "%.2f %%  (user %.2f s, sys %.2f s, wall %.1f s, %d MB, exit %d)" % (
                      cpu, cap["user"], cap["sys"], cap["wall"], cap["bytes"] // 1000000,
                      cap["rc"]),
                  "< 10 %", verdict(cpu < 10 and cap["rc"] == 0))
        if cap["rc"] != 0:
            failures.append("vaxto capture (exit %d, see capture.log)" % cap["rc"])
    else:
        failures.append("vaxto capture (tool not built)")

    print("")
    print("machine: %s cpus at %s MHz; load average (1, 5, 15 min) before %s, after %s" % (
        context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
        " ".join("%.1f" % x for x in load_before),
        " ".join("%.1f" % x for x in os.getloadavg())))
    table.print(sys.stdout)
    print("")
    print("raw outputs: %s" % out_dir)
    if failures:
        print("FAILED: %s" % "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
