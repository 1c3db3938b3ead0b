#!/usr/bin/python3
"""`vaxto record` against `vaxto capture`, measured in one run (not asserted).

For each case (polled at pacing 12, timer-driven at pacing 13), `vaxto capture` and then
`vaxto record --rotate-seconds ROTATE` write raw files of the counter on simulated device 0
for SECONDS each. Reported: each process's share of one core (user + system time from /proc
over the time it ran), the samples kept, the recording's gaps by cause and its `vaxto verify`
result, and the ratio of the recording's share to the capture's. A capture ends at its first
overrun (and keeps no file): then its share is over the time it ran, which is printed with the
error it ended on.

  bench/record_bench.py TOOL [--seconds 600] [--rotate 10] [--dir DIR] [--cases polled,timer]

With --closes, only `vaxto record` runs, for each case, rotating every ROTATE seconds into DIR
(give a folder on a disk: on /dev/shm a flush costs nothing), under strace tracing only the
calls of a durable close (fsync, rename) with their durations (-T; seccomp-bpf keeps every other
call untraced). Reported: the recording's share of one core, the time each close spent in those
calls (median and max over the files closed), and its gaps by cause: a close too slow for the
writer's queue would show as writer-behind gaps (goal: none).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(command, seconds):
    """Runs `command` for `seconds` of wall time (then Ctrl-C).

    Returns its share of one core over the time it ran, its exit status, how long it ran and the
    first error line it wrote (a capture that overruns ends early and says why)."""
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    began = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=env)
    cpu = 0.0
    while time.monotonic() - began < seconds and proc.poll() is None:
        time.sleep(0.2)
        try:
            cpu = cpu_seconds(proc.pid)
        except OSError:
            break
    if proc.poll() is None:
        try:
            cpu = cpu_seconds(proc.pid)
        except OSError:
            pass
        proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    wall = time.monotonic() - began
    lines = err.strip().splitlines()
    why = [line for line in lines if line.startswith("vaxto:")]
    return cpu / wall, proc.returncode, wall, (why or lines or [""])[0]


def checked(tool, work, mode):
    """The recording rec-MODE in `work`: the samples its end entry keeps (None without one), its
    gaps by cause, and `vaxto verify`'s result."""
    ledger = os.path.join(work, f"rec-{mode}.ledger.jsonl")
    entries = [json.loads(line) for line in open(ledger) if line.strip()]
    causes = {}
    for e in entries:
        if e["type"] == "gap":
            causes[e["cause"]] = causes.get(e["cause"], 0) + 1
    kept = entries[-1]["samples"] if entries[-1]["type"] == "end" else None
    verify = subprocess.run([tool, "verify", os.path.join(work, f"rec-{mode}.raw")],
                            capture_output=True, text=True)
    return kept, causes, verify


def child_of(pid, timeout=10):
    """The child of process `pid` that runs the tool (strace's tracee, once it has started it)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
            for child in children:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "vaxto":
                        return int(child)
        except OSError:
            pass
        time.sleep(0.01)
    return None


def closes(args, work, mode, pacing):
    """One recording under strace: its share of a core, the seconds each file's close spent in
    fsync and rename, and its gaps by cause."""
    name = os.path.join(work, f"rec-{mode}.raw")
    trace = os.path.join(work, f"trace-{mode}.txt")
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    command = ["strace", "-f", "-qq", "-T", "-y", "--seccomp-bpf", "-o", trace, "-e",
               "trace=fsync,rename,renameat,renameat2", args.tool, "record", "--mode", mode,
               "--pacing", str(pacing), "-o", name, "--rotate-seconds", str(args.rotate)]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=env)
    tool = child_of(proc.pid)
    began = time.monotonic()
    cpu = 0.0
    while time.monotonic() - began < args.seconds and proc.poll() is None:
        time.sleep(0.2)
        try:
            cpu = cpu_seconds(tool)
        except (OSError, TypeError):
            break
    wall = time.monotonic() - began
    if proc.poll() is None:
        os.kill(tool, signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    if proc.returncode != 0:
        print(f"  the recording ended with status {proc.returncode}: {err.strip()}")
    # Each close: the file's fsync, its rename, the folder's fsync, the ledger's fsync. The
    # calls of one close are summed from the file's fsync to the ledger's.
    per_close, current = [], None
    with open(trace) as f:
        for line in f:
            took = line.rsplit("<", 1)[-1].rstrip(">\n")
            try:
                seconds = float(took)
            except ValueError:
                continue
            if "fsync(" in line and ".raw.part>" in line:
                current = seconds
            elif current is not None:
                current += seconds
                if "fsync(" in line and "ledger.jsonl>" in line:
                    per_close.append(current)
                    current = None
    _, causes, verify = checked(args.tool, work, mode)
    for f in os.listdir(work):
        if f.startswith(f"rec-{mode}") or f.startswith("trace-"):
            os.remove(os.path.join(work, f))
    per_close.sort()
    median = per_close[len(per_close) // 2] if per_close else float("nan")
    worst = per_close[-1] if per_close else float("nan")
    print(f"{mode} pacing {pacing}, {args.seconds:.0f} s, raw, rotating every {args.rotate:g} s:")
    print(f"  record   {100 * cpu / wall:6.2f} % of a core, {len(per_close)} closes, "
          f"median {1000 * median:.2f} ms, max {1000 * worst:.2f} ms in fsync and rename, "
          f"gaps {causes or 'none'}, verify exit {verify.returncode}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--rotate", type=float, default=10)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--cases", default="polled,timer",
                        help="which of polled (pacing 12) and timer (pacing 13) to run")
    parser.add_argument("--closes", action="store_true",
                        help="the recording alone, under strace: the time of each durable close")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vaxto-record-bench-", dir=args.dir)
    print(f"load average before: {loadavg()}; files under {work}")
    try:
        cases = [c for c in (("polled", 12), ("timer", 13)) if c[0] in args.cases.split(",")]
        if args.closes:
            for mode, pacing in cases:
                closes(args, work, mode, pacing)
            print(f"load average after: {loadavg()}")
            return
        for mode, pacing in cases:
            capture_file = os.path.join(work, f"capture-{mode}.raw")
            share_c, status_c, wall_c, last_c = run(
                [args.tool, "capture", "--mode", mode, "--pacing", str(pacing),
                 "-o", capture_file], args.seconds)
            kept_c = os.path.getsize(capture_file) // 2 if os.path.exists(capture_file) else 0
            os.remove(capture_file) if os.path.exists(capture_file) else None

            name = os.path.join(work, f"rec-{mode}.raw")
            share_r, status_r, wall_r, _ = run(
                [args.tool, "record", "--mode", mode, "--pacing", str(pacing), "-o", name,
                 "--rotate-seconds", str(args.rotate)], args.seconds)
            kept_r, causes, verify = checked(args.tool, work, mode)
            for f in os.listdir(work):
                if f.startswith(f"rec-{mode}"):
                    os.remove(os.path.join(work, f))
            ratio = share_r / share_c if share_c > 0 else float("nan")
            print(f"{mode} pacing {pacing}, {args.seconds:.0f} s each, raw:")
            print(f"  capture  {100 * share_c:6.2f} % of a core over {wall_c:.0f} s, {kept_c} samples,"
                  f" exit {status_c}" + (f": {last_c}" if status_c else ""))
            print(f"  record   {100 * share_r:6.2f} % of a core over {wall_r:.0f} s, {kept_r} samples,"
                  f" exit {status_r},"
                  f" rotating every {args.rotate:g} s, gaps {causes or 'none'},"
                  f" verify exit {verify.returncode}")
            print(f"  record / capture  {ratio:.2f}")
        print(f"load average after: {loadavg()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
