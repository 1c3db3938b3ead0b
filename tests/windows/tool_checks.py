"""vaxto.exe under wine against the simulated kernel-mode driver, end to end.

    tool_checks.py LOADER VAXTO_EXE WORK_DIR LABEL

LOADER is wine64 or wine's 32-bit loader; the driver must already run in the prefix named by
WINEPREFIX, and vaxto.dll must sit beside VAXTO_EXE or on WINEPATH. Each check prints one line,
"ok" or "FAIL" first, with the tool's own output indented under it; the last line is
"N passed, N failed". Exit status 1 when a check failed.

A capture that the device reports as overrun (the tool says so and keeps no file) is run again,
up to five times, as the host program retries its polled captures: on a loaded machine wine's
device requests can stall longer than the device's buffer lasts. Each attempt's output is
shown; a capture whose counter breaks, or that loses data unseen, is never run again.

Then vaxto.exe record and verify (record_checks.py).

Captures run with --trace and the library's trace lines (one per bulk read) going to a regular
file. Without --trace the tool sends them to NUL, and under wine a write to NUL (or to a
character device such as /dev/null) costs about a millisecond, a request to the wineserver
each: at these rates that alone outlasts the device's buffer. A file costs microseconds, as
NUL does on Windows.

Ctrl-C is a SIGINT to the wine process itself: wine turns it into the console control event,
so the tool's handler runs as it does on Windows. The child gets SIGINT back at its default,
since a background job of a non-interactive shell starts with it ignored.
"""

import os
import re
import signal
import subprocess
import sys
import time

import record_checks

# The device's digital inputs read back its outputs XOR this (sim/README.md).
LOOPBACK_XOR = 0x5AA5


class Checks:
    def __init__(self, label):
        self.label = label
        self.passed = 0
        self.failed = 0

    def check(self, ok, text, details=""):
        print(f"{'ok  ' if ok else 'FAIL'} vaxto.exe ({self.label}) {text}", flush=True)
        for line in details.splitlines():
            if line.strip():
                print(f"       | {line}", flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1


def windows_path(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Tool:
    def __init__(self, loader, exe, work):
        self.loader = loader
        self.exe = exe
        self.trace = os.path.join(work, "trace.txt")

    def start(self, args, trace=False):
        """Starts the tool; with `trace`, its trace lines go to a file (see above)."""
        stdout = subprocess.PIPE
        if trace:
            args = ["--trace"] + args
            stdout = open(self.trace, "wb")
        try:
            return subprocess.Popen(
                [self.loader, self.exe] + args,
                stdout=stdout,
                stderr=subprocess.PIPE,
                preexec_fn=default_sigint,
            )
        finally:
            if trace:
                stdout.close()

    def finish(self, process, timeout):
        """(exit status, stdout, stderr); status None when it ran past `timeout` s. A traced
        run's stdout is replaced by the number of its trace lines."""
        try:
            out, err = process.communicate(timeout=timeout)
            status = process.returncode
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            status = None
        if out is None:
            with open(self.trace, "rb") as f:
                out = f"({f.read().count(b'BULK read Length:')} trace lines)\n".encode()
        return status, text_of(out), text_of(err)

    def run(self, args, timeout, trace=False):
        return self.finish(self.start(args, trace), timeout)


def text_of(data):
    return data.decode("utf-8", "replace").replace("\r", "")


def shown(status, out, err):
    return f"exit {status}\n{out}{err}"


def summary_value(err, name):
    """The value after "  NAME  " in the capture summary, or None."""
    match = re.search(rf"^  {name}\s+(.*)$", err, re.MULTILINE)
    return match.group(1) if match else None


def samples_in_summary(err):
    match = re.search(r"^  samples\s+(\d+) ", err, re.MULTILINE)
    return int(match.group(1)) if match else None


def counter_breaks(path):
    """Samples in a raw file of the counter signal and the places where one is not the previous
    plus 1 (modulo 65536); (None, None) when the file cannot be read."""
    try:
        import numpy

        data = numpy.fromfile(path, dtype="<u2")
    except (OSError, ImportError):
        return None, None
    steps = numpy.diff(data.astype(numpy.int64)) % 65536
    return len(data), int(numpy.count_nonzero(steps != 1))


ATTEMPTS = 5


def overran(status, err):
    return status == 1 and "lost      unknown: the device overran" in err


def check_finished_capture(checks, name, status, out, err, path, ending, timeout, earlier=""):
    """A capture that ended as asked: exit 0, lost 0, its whole file written, counter intact.
    `earlier` is the output of attempts before this one, shown with it."""
    details = earlier + shown(status, out, err)
    if status is None:
        checks.check(False, f"{name}: no result within {timeout} s", details)
        return
    samples = samples_in_summary(err)
    lost = summary_value(err, "lost") or ""
    overruns = summary_value(err, "overruns")
    in_file, breaks = counter_breaks(path)
    left_part = os.path.exists(path + ".part")
    ok = (
        status == 0
        and ending in err
        and lost.startswith("0 ")
        and overruns == "0"
        and samples is not None
        and samples > 0
        and in_file == samples
        and breaks == 0
        and not left_part
    )
    checks.check(
        ok,
        f"{name}: exit {status}, lost {lost.split(' ')[0] or '?'}, overruns {overruns}, "
        f"{samples} samples reported, {in_file} in the raw file, counter breaks in the file: "
        f"{breaks}{', a .part file left behind' if left_part else ''}",
        details,
    )


def interrupted_capture(tool, path, limit):
    """Starts an open-ended timer capture into `path`, sends SIGINT once samples are flowing
    into its .part file, and returns (running when signalled, status, stdout, stderr)."""
    for stale in (path, path + ".part"):
        if os.path.exists(stale):
            os.remove(stale)
    process = tool.start(
        ["capture", "--mode", "timer", "--pacing", "20", "--signal", "counter",
         "--verify-counter", "--format", "raw", "-o", windows_path(path)],
        trace=True,
    )
    started = time.monotonic()
    # Well under way: a few MiB written.
    while time.monotonic() - started < limit and process.poll() is None:
        if os.path.exists(path + ".part") and os.path.getsize(path + ".part") > 4 << 20:
            break
        time.sleep(0.2)
    running = process.poll() is None
    if running:
        process.send_signal(signal.SIGINT)
    status, out, err = tool.finish(process, 60)
    return running, status, out, err


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    loader, exe, work, label = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    tool = Tool(loader, exe, work)
    checks = Checks(label)
    quick = 120  # a start of a wine program, with room for a loaded machine

    status, out, err = tool.run(["info"], quick)
    checks.check(
        status == 0 and re.fullmatch(r"device 0: \S.*\S {3}\S.*\n", out) is not None,
        "info prints the identity of device 0",
        shown(status, out, err),
    )

    # The driver keeps a device's state between processes: what one process writes to the
    # outputs, the next one reads back through the loopback.
    for value in (0xBEEF, 0x0F0F):
        w_status, w_out, w_err = tool.run(["dio", "write", hex(value)], quick)
        r_status, r_out, r_err = tool.run(["dio", "read"], quick)
        expected = value ^ LOOPBACK_XOR
        checks.check(
            w_status == 0 and r_status == 0 and r_out.strip() == str(expected),
            f"dio write {hex(value)}, then dio read in another process prints {expected}",
            shown(w_status, w_out, w_err) + shown(r_status, r_out, r_err),
        )

    for mode, pacing in (("timer", 20), ("polled", 12)):
        path = os.path.join(work, f"{mode}-{pacing}.raw")
        args = ["capture", "--mode", mode, "--pacing", str(pacing), "--signal", "counter"]
        args += ["--seconds", "10", "--verify-counter", "--format", "raw", "-o"]
        earlier = ""
        for attempt in range(1, ATTEMPTS + 1):
            if os.path.exists(path):
                os.remove(path)
            status, out, err = tool.run(args + [windows_path(path)], quick + 10, trace=True)
            if not overran(status, err) or attempt == ATTEMPTS:
                break
            earlier += f"attempt {attempt} overran:\n" + shown(status, out, err)
        check_finished_capture(
            checks,
            f"capture --mode {mode} --pacing {pacing} --seconds 10 --verify-counter "
            f"(attempt {attempt} of {ATTEMPTS})",
            status, out, err, path, "capture complete", quick + 10, earlier,
        )
        if os.path.exists(path):
            os.remove(path)

    # An output that cannot be written is refused before the device is touched: exit 2, one
    # line saying why, nothing created.
    before = sorted(os.listdir(work))
    missing = os.path.join(work, "no-such-folder", "out.raw")
    status, out, err = tool.run(
        ["capture", "--seconds", "1", "--format", "raw", "-o", windows_path(missing)], quick
    )
    lines = [line for line in err.splitlines() if line.strip()]
    checks.check(
        status == 2 and len(lines) == 1 and lines[0].startswith("vaxto: ") and out == ""
        and sorted(os.listdir(work)) == before,
        "capture -o into a missing folder exits 2 with one line and creates nothing",
        shown(status, out, err),
    )

    # The formats on libraries with no mingw-w64 build are refused the same way.
    for ext in ("h5", "hdf5", "sr"):
        before = sorted(os.listdir(work))
        target = os.path.join(work, "out." + ext)
        status, out, err = tool.run(["capture", "--seconds", "1", "-o", windows_path(target)],
                                    quick)
        lines = [line for line in err.splitlines() if line.strip()]
        checks.check(
            status == 2 and len(lines) == 1 and "not available in this build" in lines[0]
            and out == "" and sorted(os.listdir(work)) == before,
            f"capture -o out.{ext} exits 2 with one line: the format is not built for Windows",
            shown(status, out, err),
        )

    # Ctrl-C ends an open-ended capture: the file is finished and the summary printed.
    path = os.path.join(work, "interrupted.raw")
    earlier = ""
    for attempt in range(1, ATTEMPTS + 1):
        running, status, out, err = interrupted_capture(tool, path, quick)
        if running or not overran(status, err) or attempt == ATTEMPTS:
            break
        earlier += f"attempt {attempt} overran before the signal:\n" + shown(status, out, err)
    name = f"capture ended by Ctrl-C keeps its finished file and summary (attempt {attempt})"
    if not running:
        checks.check(False, f"{name}: it ended before the signal",
                     earlier + shown(status, out, err))
    else:
        check_finished_capture(checks, name, status, out, err, path, "capture interrupted", 60,
                               earlier)
    if os.path.exists(path):
        os.remove(path)

    # Long recording: rotation in every format written here, the refused ones, and pauses.
    record_checks.run(tool, checks, work, windows_path, shown, quick)

    print(f"{checks.passed} passed, {checks.failed} failed", flush=True)
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
