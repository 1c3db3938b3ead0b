"""The Windows path measured under wine64 against the simulated kernel-mode driver.

    /usr/bin/python3 bench/windows/wine_bench.py [--seconds S] [--rounds N] [BUILD_ROOT]

Needs the win64 preset built (vaxto.dll, vaxto.exe, drain_wine.exe, idle.exe, vaxtosim.sys).
Uses its own prefix, BUILD_ROOT/wineprefix-bench, kept across runs, and stops only that
prefix's wineserver. Prints:
  - the drain: drain_wine.exe (VAXTO_Read of 524288 samples against memcpy of 2 MiB, medians);
  - vaxto.exe capture --verify-counter of the counter signal for S seconds (default 60) at
    pacing 13 timer-driven and pacing 12 polled, no output file: the tool's summary (samples,
    overruns, lost) and the share of one core used by the tool, by the wine device process
    that hosts the driver, and by the prefix's wineserver, over the capture's wall time. Each
    twice: with --trace and the library's trace lines (one per bulk read) going to a file,
    and as a user runs it, trace lines silenced, which the tool does by sending them to NUL:
    under wine a write to NUL is a wineserver request of about a millisecond;
  - the load average before and after, since the machine may be shared.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

WINE64 = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def windows_path(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def wine(args, timeout=120):
    """Runs a wine program; its output in .stdout. Through a file, not a pipe: the wine
    services the first program starts inherit its output and hold a pipe open."""
    with tempfile.TemporaryFile() as out:
        result = subprocess.run([WINE64] + args, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, timeout=timeout)
        out.seek(0)
        result.stdout = out.read()
    return result


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    """User + system CPU of a running process, all its threads; None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def processes_of_prefix(prefix):
    """pid -> command line of every process whose environment names this prefix."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if b"WINEPREFIX=" + prefix.encode() in environ:
            found[int(entry)] = command
    return found


def driver_process(prefix):
    """The wine device process that has vaxtosim.sys mapped."""
    for pid in processes_of_prefix(prefix):
        try:
            with open(f"/proc/{pid}/maps") as f:
                if "vaxtosim.sys" in f.read():
                    return pid
        except OSError:
            continue
    return None


def wineserver_process(prefix):
    for pid, command in processes_of_prefix(prefix).items():
        if "wineserver" in command:
            return pid
    return None


def start_driver(build):
    """Makes the prefix if needed, keeps a program of ours running in it, installs and starts
    the driver. Returns the idle program's process."""
    prefix = os.environ["WINEPREFIX"]
    subprocess.run([WINESERVER, "-k"], stderr=subprocess.DEVNULL)
    wine(["wineboot", "-i"], timeout=600)
    subprocess.run([WINESERVER, "-w"], timeout=600)
    folder = os.path.join(prefix, "drive_c", "vaxtosim")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(build, "vaxtosim.sys"), "rb") as src:
        with open(os.path.join(folder, "vaxtosim.sys"), "wb") as dst:
            dst.write(src.read())
    idle = subprocess.Popen([WINE64, os.path.join(build, "idle.exe")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wine(["sc", "delete", "vaxtosim"])
    wine(["sc", "create", "vaxtosim", "type=", "kernel", "start=", "demand", "binPath=",
          "C:\\vaxtosim\\vaxtosim.sys"])
    for _ in range(5):
        wine(["sc", "start", "vaxtosim"])
        state = wine(["sc", "query", "vaxtosim"]).stdout.decode("utf-8", "replace")
        if re.search(r"STATE\s*:\s*4\s+RUNNING", state):
            return idle
        time.sleep(1)
    raise SystemExit("wine_bench: the driver does not start")


def run_drain(build, rounds):
    result = wine([os.path.join(build, "drain_wine.exe"), "--rounds", str(rounds),
                   windows_path(os.path.join(build, "vaxto.dll"))], timeout=600)
    text = result.stdout.decode("utf-8", "replace").replace("\r", "")
    print(f"[drain under wine64: VAXTO_Read of 524288 samples vs memcpy of 2 MiB, "
          f"{rounds} rounds, medians; exit {result.returncode}]")
    for line in text.splitlines():
        if line.strip():
            print("  " + line)


def run_capture(build, mode, pacing, seconds, trace):
    prefix = os.environ["WINEPREFIX"]
    device_pid = driver_process(prefix)
    server_pid = wineserver_process(prefix)
    device_before = cpu_seconds(device_pid) if device_pid else None
    server_before = cpu_seconds(server_pid) if server_pid else None
    load_before = load_average()
    args = [WINE64, os.path.join(build, "tools", "vaxto.exe")] + (["--trace"] if trace else [])
    args += ["capture", "--mode", mode,
            "--pacing", str(pacing), "--signal", "counter", "--seconds", str(seconds),
            "--verify-counter"]
    err_path = os.path.join(build, f"wine-bench-{mode}-{pacing}.txt")
    trace_path = os.path.join(build, f"wine-bench-{mode}-{pacing}-trace.txt")
    started = time.monotonic()
    with open(err_path, "wb") as err, open(trace_path, "wb") as out:
        process = subprocess.Popen(args, stdout=out, stderr=err,
                                   env=dict(os.environ, WINEPATH=windows_path(build)))
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    device_after = cpu_seconds(device_pid) if device_pid else None
    server_after = cpu_seconds(server_pid) if server_pid else None
    with open(err_path, encoding="utf-8", errors="replace") as f:
        summary = f.read().replace("\r", "")

    def share(before, after):
        if before is None or after is None:
            return "unknown"
        return f"{100 * (after - before) / wall:.1f} %"

    tool_cpu = usage.ru_utime + usage.ru_stime
    os.remove(trace_path)
    how = "--trace, trace lines to a file" if trace else "trace lines silenced (to NUL)"
    print(f"[vaxto.exe capture --mode {mode} --pacing {pacing} --seconds {seconds} "
          f"--verify-counter under wine64, {how}: exit {process.returncode}, wall {wall:.1f} s, "
          f"load average before {load_before}, after {load_average()}]")
    for line in summary.splitlines():
        if line.strip():
            print("  " + line)
    print(f"  CPU share of one core: tool {100 * tool_cpu / wall:.1f} % "
          f"(user {usage.ru_utime:.1f} s, sys {usage.ru_stime:.1f} s), "
          f"driver's device process {share(device_before, device_after)}, "
          f"wineserver {share(server_before, server_after)}")


def main():
    args = sys.argv[1:]
    seconds, rounds, root = 60, 15, "build"
    while args:
        if args[0] == "--seconds" and len(args) > 1:
            seconds = int(args[1])
            args = args[2:]
        elif args[0] == "--rounds" and len(args) > 1:
            rounds = int(args[1])
            args = args[2:]
        else:
            root = args[0]
            args = args[1:]
    root = os.path.realpath(root)
    build = os.path.join(root, "win64")
    os.environ["WINEPREFIX"] = os.path.join(root, "wineprefix-bench")
    os.environ["WINEDEBUG"] = "-all"
    os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    print(f"wine_bench: {time.strftime('%H:%M UTC', time.gmtime())}, "
          f"{os.cpu_count()} CPUs, load average {load_average()}")
    idle = start_driver(build)
    try:
        run_drain(build, rounds)
        for trace in (True, False):
            run_capture(build, "timer", 13, seconds, trace)
            run_capture(build, "polled", 12, seconds, trace)
    finally:
        subprocess.run([WINESERVER, "-k"], stderr=subprocess.DEVNULL)
        idle.wait()


if __name__ == "__main__":
    main()
