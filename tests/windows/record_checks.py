"""vaxto.exe record and verify under wine, run by tool_checks.py in the same prefix and counted
with its checks.

- Rotation in every format the Windows build writes (csv, raw, wav, npy): exact file
  boundaries, no .part left, and vaxto.exe verify agreeing with the ledger.
- The formats on libraries with no mingw-w64 build (sr, h5) are refused: exit 2, one line,
  no ledger.
- Pauses: the vaxto.exe process is stopped (SIGSTOP) for about 2 s three times at pacing 400,
  longer than the device's buffer lasts, while the simulated driver, in its own process, goes on
  sampling. The recording goes on after each, each pause has an overrun gap of its own, and
  verify finds every stretch between gaps unbroken. Unlike on Linux, where the simulated device
  lives in the stopped process, the driver here holds what it sampled early in a pause and
  delivers it once the process runs again, before the overrun is seen: a gap's host times can
  start just after its pause ended, so a pause's gap is the one that ends after the pause began
  and begins at most SLACK seconds after it ended.

The device-fault rows of the Linux suite (a stalled or removed device, tests/tool/
test_record.py) are not run here: the simulated kernel driver takes no faults.
"""

import datetime
import json
import os
import signal
import time

FORMATS = ("csv", "raw", "wav", "npy")
SLACK = 3.0
REFUSED = ("sr", "h5")


def read_ledger(path):
    """The ledger's entries, and what is wrong with it ("" when nothing). Only a torn last line
    (one not yet ended by its newline: a recording still being written, or killed) is left out;
    any other line that does not parse is named, and the entries end before it."""
    entries = []
    try:
        with open(path) as f:
            lines = f.read().split("\n")
    except OSError:
        return entries, ""
    for i, line in enumerate(lines):
        if not line:
            continue
        try:
            entries.append(json.loads(line))
        except ValueError:
            if i != len(lines) - 1:
                return entries, f"line {i + 1} of {os.path.basename(path)} does not parse: {line!r}"
    return entries, ""


def ledger(path):
    """The ledger's entries while it is written (a line that does not parse ends them)."""
    return read_ledger(path)[0]


def files_of(entries):
    latest = {}
    for e in entries:
        if e["type"] == "file":
            latest[e["file"]] = e
    return list(latest.values())


def utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def wait_for(condition, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def windows_processes(exe, marker):
    """Pids of processes whose command line runs a vaxto.exe with `marker` as one of its
    arguments (the Windows process wine runs the tool in)."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if any(a.endswith("vaxto.exe") for a in args) and marker in args:
            pids.append(int(name))
    return pids


def clean(work, stem):
    for name in os.listdir(work):
        if name.startswith(stem + "-") or name.startswith(stem + "."):
            os.remove(os.path.join(work, name))


def run(tool, checks, work, windows_path, shown, quick):
    for fmt in FORMATS:
        stem = f"rotated-{fmt}"
        clean(work, stem)
        out = os.path.join(work, f"{stem}.{fmt}")
        status, o, e = tool.run(["record", "--pacing", "400", "--samples", "25000",
                                 "--rotate-samples", "10000", "--verify-counter", "-o",
                                 windows_path(out)], quick, trace=True)
        written, broken = read_ledger(os.path.join(work, f"{stem}.ledger.jsonl"))
        entries = files_of(written)
        cut = [(f["file"], f["first"], f["samples"], f["state"]) for f in entries]
        expected = [(f"{stem}-{k:06d}.{fmt}", 10000 * (k - 1), n, "closed")
                    for k, n in enumerate([10000, 10000, 5000], start=1)]
        parts = [n for n in os.listdir(work) if n.startswith(stem) and n.endswith(".part")]
        v_status, v_out, v_err = tool.run(["verify", windows_path(out)], quick)
        checks.check(
            status == 0 and not broken and cut == expected and not parts and v_status == 0
            and "verify: consistent" in v_out,
            f"record --format {fmt} --samples 25000 --rotate-samples 10000: files of 10000, "
            f"10000 and 5000 samples, verify exit {v_status}",
            shown(status, o, e) + broken + "\n" + json.dumps(cut) + "\n"
            + shown(v_status, v_out, v_err),
        )
        clean(work, stem)

    for fmt in REFUSED:
        stem = f"refused-{fmt}"
        clean(work, stem)
        out = os.path.join(work, f"{stem}.{fmt}")
        status, o, e = tool.run(["record", "--samples", "10", "-o", windows_path(out)], quick,
                                trace=True)
        lines = [line for line in e.splitlines() if line.strip()]
        made = [n for n in os.listdir(work) if n.startswith(stem)]
        checks.check(
            status == 2 and len(lines) == 1 and "not available in this build" in lines[0]
            and not made,
            f"record -o {stem}.{fmt} exits 2 with one line: the format is not built for Windows",
            shown(status, o, e),
        )

    pauses_checked(tool, checks, work, windows_path, shown, quick)


def pauses_checked(tool, checks, work, windows_path, shown, quick):
    stem = "paused"
    clean(work, stem)
    out = os.path.join(work, f"{stem}.raw")
    ledger_path = os.path.join(work, f"{stem}.ledger.jsonl")
    process = tool.start(["record", "--pacing", "400", "--rotate-seconds", "2",
                          "--verify-counter", "-o", windows_path(out)], trace=True)
    name = "record --pacing 400 stopped three times for 2 s: an overrun gap for each pause, "
    name += "every stretch unbroken"
    pauses = []
    flowed = []  # for each pause: whether its gap was on record within the wait
    try:
        started = wait_for(lambda: any(
            e["type"] == "file" for e in ledger(ledger_path)), quick)
        # Its -o names this run's own file: no other vaxto.exe (another build's) has it.
        pids = windows_processes(tool.exe, windows_path(out)) if started else []
        if len(pids) != 1:
            process.kill()
            status, o, e = tool.finish(process, 60)
            checks.check(False, name + f": recording started {started}, vaxto.exe pids {pids}",
                         shown(status, o, e))
            return
        pid = pids[0]
        for _ in range(3):
            time.sleep(1.0)
            began = time.time()
            os.kill(pid, signal.SIGSTOP)
            time.sleep(2.0)
            os.kill(pid, signal.SIGCONT)
            pauses.append((began, time.time()))
            # Samples flow again once the gap is on record: a pause whose gap is not within the
            # wait fails the check.
            flowed.append(wait_for(
                lambda: sum(e["type"] == "gap" for e in ledger(ledger_path)) >= len(pauses),
                quick))
        process.send_signal(signal.SIGINT)
    except BaseException:
        process.kill()
        raise
    status, o, e = tool.finish(process, 60)
    entries, broken = read_ledger(ledger_path)
    gaps = [g for g in entries if g["type"] == "gap"]
    # Each pause, in order, takes the first gap not yet taken that ends after it began and
    # begins at most SLACK after it ended.
    taken = []
    for began, ended in pauses:
        mine = [g for g in gaps if g not in taken and utc(g["ended_utc"]) >= began
                and utc(g["began_utc"]) <= ended + SLACK]
        if mine:
            taken.append(mine[0])
    own = len(pauses) == 3 and len(taken) == 3 and all(g["cause"] == "overrun" for g in taken)
    ended = bool(entries) and entries[-1]["type"] == "end" and entries[-1]["reason"] == (
        "interrupted")
    v_status, v_out, v_err = tool.run(["verify", windows_path(out)], quick)
    details = shown(status, o, e) + broken + "\npauses: " + json.dumps(pauses) + "\n"
    details += "gap on record after each pause within the wait: " + json.dumps(flowed) + "\n"
    details += "\n".join(json.dumps(g) for g in gaps) + "\n" + shown(v_status, v_out, v_err)
    if v_status != 0 and not (v_out + v_err).strip():
        # Once, verify here exited 1 having written nothing at all, which its own code never
        # does; a second run (the check still fails) tells the recording's state from the run's.
        details += "verify again: " + shown(*tool.run(["verify", windows_path(out)], quick))
    checks.check(
        status == 0 and not broken and all(flowed) and ended and len(gaps) >= 3 and own
        and v_status == 0
        and f"{len(gaps)} gaps" in v_out and " 0 breaks" in v_out
        and "verify: consistent" in v_out,
        name + f" ({len(gaps)} gaps, verify exit {v_status})",
        details,
    )
    clean(work, stem)
