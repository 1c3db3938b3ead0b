#!/usr/bin/python3
"""Writes RELIABILITY.md from the logs scripts/reliability's checks left in build/reliability/.

The report step of scripts/reliability, which runs it once its checks are done; run alone, it
writes the report again from the logs of an earlier run. The report gives the inputs and faults
tried with their outcome, fuzz executions and crashes, soak and long-recording figures,
sanitizer and memcheck status. Exits 1 when any check's log counts a failure, as
scripts/reliability does.

Usage: scripts/lib/reliability_report.py
"""

import argparse
import datetime
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "build", "reliability")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import totals  # noqa: E402  (the count rule scripts/test uses too)

# The checks scripts/reliability runs, each into build/reliability/<name>.log.
CHECKS = ("fuzz", "soak", "valgrind", "asan", "tsan", "record")


def log_path(name):
    return os.path.join(OUT, name + ".log")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def now():
    return datetime.datetime.now(datetime.timezone.utc)


# ---- what the logs say ------------------------------------------------------------------------


def log_time(text):
    m = re.search(r"^# started (.*)$", text or "", re.M)
    return m.group(1) if m else "unknown"


def load_note(text):
    """When the stage ran and the machine's load (1, 5, 15-minute averages) then."""
    def field(name):
        m = re.search(rf"^# {name}: ?(.*)$", text or "", re.M)
        return m.group(1) if m else None
    start, end = field("load at start"), field("load at end")
    if start is None:
        return ""
    m = re.search(r"^# ended (.*)$", text or "", re.M)
    ended = m.group(1) if m else "not finished"
    return (f"Ran {log_time(text)} to {ended}; machine load (1, 5, 15-minute averages) "
            f"{start} at the start, {end or 'unknown'} at the end.")


def stage_totals(text):
    """(passed, failed) by the rule scripts/test counts by; a stage whose log has no exit line
    did not finish, and has not passed."""
    if text is None:
        return 0, 0
    rc, _ = exit_code(text)
    return totals.count(text, 1 if rc is None else rc)


def exit_code(text):
    m = re.search(r"^# exit (-?\d+) after (\d+) s$", text or "", re.M)
    return (int(m.group(1)), int(m.group(2))) if m else (None, None)


def gtest_results(name):
    """{test full name: [failure messages]} from a gtest JSON report."""
    text = read(os.path.join(OUT, name + ".json"))
    if text is None:
        return None
    results = {}
    for suite in json.loads(text).get("testsuites", []):
        for test in suite.get("testsuite", []):
            full = f"{suite['name']}.{test['name']}"
            results[full] = [f.get("failure", "") for f in test.get("failures", [])]
    return results


def outcome(failures):
    if failures is None:
        return "not run"
    return "passed" if not failures else "FAILED"


# ---- the tables the tests hold ----------------------------------------------------------------


def gtest_report(name):
    """The testsuites of a gtest JSON report, or None when the stage did not run."""
    text = read(os.path.join(OUT, name + ".json"))
    return None if text is None else json.loads(text).get("testsuites", [])


def fault_rows():
    """The fault table's rows as the test program reports them: each run of the table records
    one property per row, "row NAME" = "configuration | pacing | expected | why"."""
    rows = {}
    for suite in gtest_report("faults") or []:
        for test in suite.get("testsuite", []):
            for key, value in test.items():
                if not key.startswith("row ") or key[4:] in rows:
                    continue
                config, pacing, expect, why = (value.split(" | ", 3) + ["", "", ""])[:4]
                rows[key[4:]] = {"name": key[4:], "config": config, "pacing": pacing,
                                 "expect": expect, "why": why}
    return list(rows.values())


def split_camel(name):
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", name).capitalize()


def hostile_rows():
    """The hostile-input cases the test program ran (its report), or lists (--gtest_list_tests)
    when the report is missing."""
    names = [f"{suite['name']}.{test['name']}" for suite in gtest_report("hostile") or []
             for test in suite.get("testsuite", [])]
    if not names:
        program = os.path.join(ROOT, "build", "asan", "tests", "unit", "vaxto_unit_tests")
        try:
            listing = subprocess.run([program, "--gtest_list_tests",
                                      "--gtest_filter=HostileInput.*"], capture_output=True,
                                     text=True, timeout=60).stdout
        except OSError:
            listing = ""
        suite = ""
        for line in listing.splitlines():
            if not line.startswith(" "):
                suite = line.strip()
            elif suite:
                names.append(suite + line.split("#")[0].strip())
    return [{"test": name, "title": split_camel(name.split(".", 1)[1])} for name in names]


# ---- rendering --------------------------------------------------------------------------------


def fuzz_section():
    text = read(log_path("fuzz"))
    out = ["## Fuzzing", ""]
    if text is None:
        return out + ["Not run.", ""]
    out += [f"`scripts/fuzz`, started {log_time(text)}, the targets one after the other. All "
            "are built by the `fuzz` preset: the whole library, the POSIX stand-in and the "
            "simulated device compiled by clang with AddressSanitizer and "
            "UndefinedBehaviorSanitizer (no recovery), and all but the simulated device with "
            "coverage (the fuzzers explore the library, not the hardware's stand-in). The "
            "library's targets run each input on one thread with the capture timer ticked by "
            "hand, so a crash replays; the panel's target drives its request handlers, and the "
            "captures they start on simulated device 0, in real time.", ""]
    note = load_note(text)
    if note:
        out += [note, ""]
    out += ["| Target | What the input drives | Executions | Time | Rate | Coverage (edges) | "
            "Crashes |", "|---|---|---|---|---|---|---|"]
    about = {
        "fuzz_driver_replies": "every driver reply (status, ports, strings, bulk): failed, "
                               "empty, arbitrary bytes, long, reported size beyond the data "
                               "or the capacity; through Info, inb, DI, writes, bulk reads, "
                               "polled capture in both carry homes, timer capture and its "
                               "drain. Captures must hand out exactly the driver's bytes.",
        "fuzz_api_sequence": "sequences of all 16 functions with arbitrary integers, handles "
                             "open (instances 0-3), closed, never opened, 0 and "
                             "INVALID_HANDLE_VALUE, the simulated devices' fault modes, their "
                             "clock and the timer's ticks. Counter captures must be "
                             "consecutive from 0 until a loss is reported.",
        "fuzz_panel_requests": "sessions of up to 8 raw requests against one panel's "
                               "request handling (the server's parser limits, Host and Origin "
                               "checks, routes, JSON validation, the controls on simulated "
                               "device 0), with a capture step after each; an event stream "
                               "stays open as a page whose token later requests may carry, so "
                               "captures, recordings, several pages and the control policy "
                               "are reached. Each request must get one whole reply, a refusal "
                               "naming its error, and no server error may come from the "
                               "client's bytes alone.",
    }
    found = False
    for line in text.splitlines():
        m = re.match(r"(\w+): (\d+) executions in (\d+)s, coverage (\S+), (\d+) crashes", line)
        if m:
            found = True
            seconds = int(m.group(3))
            rate = f"{int(m.group(2)) / seconds:,.0f}/s" if seconds else "-"
            out.append(f"| `{m.group(1)}` | {about.get(m.group(1), '')} | {int(m.group(2)):,} | "
                       f"{seconds / 60:.1f} min | {rate} | {m.group(4)} | {m.group(5)} |")
    if not found:
        out.append("| (no results: see build/reliability/fuzz.log) | | | | | | |")
    passed, failed = stage_totals(text)
    out += ["", f"Result: {totals.result_line(passed, failed)}. Besides the sanitizers, the "
            "panel's target checks every reply as said above, and the library's two targets "
            "check: counts within their bounds (timer reads at most 524288, polled reads "
            "at most 2 x transfer size + 16384 into buffers of exactly that size), DI 0-65535, "
            "inb -1..255, write results 0 or -1, Info writing no byte past 70 (canary), bulk "
            "reads writing no byte past their reply, StopAD leaving no timer, and results of "
            "calls on handles that are not open matching the documented failed-device "
            "results.", ""]
    for target in ("fuzz_driver_replies", "fuzz_api_sequence", "fuzz_panel_requests"):
        seeds = os.path.join(ROOT, "fuzz", "corpus", target)
        n_seeds = len(os.listdir(seeds)) if os.path.isdir(seeds) else 0
        m = re.search(rf"^{target}: .* corpus (\d+) inputs", text, re.M)
        if m:
            n_corpus = m.group(1)
        else:  # logs from before the count was printed: the corpus as it stands
            corpus = os.path.join(ROOT, "build", "fuzz", "work", "corpus", target)
            n_corpus = len(os.listdir(corpus)) if os.path.isdir(corpus) else 0
        out.append(f"- `{target}`: {n_seeds} seeds in fuzz/corpus/{target}, corpus grown to "
                   f"{n_corpus} inputs.")
    out.append("")
    return out


def soak_section():
    text = read(log_path("soak"))
    out = ["## Soak", ""]
    if text is None:
        return out + ["Not run.", ""]
    out += [f"`scripts/soak`, started {log_time(text)}: timer-driven capture of the counter "
            "signal at pacing 13 (3.08 million samples per second, 6.15 MB/s) on simulated "
            "instance 0 with the real 10 ms timer, read every 20 ms. A run that reports a "
            "loss (-1) is restarted as a host would; the last run ends cleanly (stop "
            "sampling, collect the tail, stop, drain) and must deliver every sample the "
            "device made.", ""]
    note = load_note(text)
    if note:
        out += [note, ""]
    out += ["```"]
    out += [l for l in text.splitlines()
            if not l.startswith("#") and not totals.OWN_LINE.match(l)]
    out += ["```", ""]
    passed, failed = stage_totals(text)
    out += [f"Result: {totals.result_line(passed, failed)}.", "",
            "Pacing 13 leaves the timer little headroom: a tick takes at most four transfers "
            "of 16384 bytes, 6.55 MB/s against the 6.15 MB/s the device makes, and the "
            "device's FIFO holds 42 ms of samples. A tick held up for longer than that (a "
            "loaded machine, a late timer thread) overruns the device; the library then "
            "reports -1, which is the behaviour checked here. The overrun count therefore "
            "depends on the machine's load during the run.", ""]
    m = re.search(r"^soak: ([\d.]+) s .*\n.*\noverrun reports: (\d+)", text, re.M)
    cpu = re.search(r"^cpu: ([\d.]+)% of one core", text, re.M)
    if m and float(m.group(1)) > 0 and int(m.group(2)) > 0:
        minutes = float(m.group(1)) / 60
        out += [f"In this run: {m.group(2)} overrun reports in {minutes:.0f} minutes "
                f"({int(m.group(2)) / minutes:.1f} a minute), with the machine's load as given "
                f"above on its {os.cpu_count()} cores. The soak cannot tell a tick held up by "
                "the machine from one held up by the library; with the library using "
                f"{cpu.group(1) if cpu else '?'}% of one core, the load is the likely cause.",
                ""]
    return out


def record_section():
    text = read(log_path("record"))
    out = ["## Long recording", ""]
    if text is None:
        return out + ["Not run.", ""]
    out += [f"`scripts/long-record`, started {log_time(text)}: `vaxto record` of the counter "
            "signal on simulated instance 0, timer-driven at pacing 13 (3.08 million samples "
            "per second), to raw files rotated every minute, the counter checked on every "
            "sample as it is recorded (`--verify-counter`), then `vaxto verify` over the "
            "files kept (`--keep-last`: an hour is 22 GB) and the ledger. Every gap is a "
            "ledger entry with its cause and its estimated size; samples are only ever missing "
            "inside a gap.", ""]
    note = load_note(text)
    if note:
        out += [note, ""]
    out += ["```"]
    out += [l for l in text.splitlines()
            if not l.startswith("#") and not totals.OWN_LINE.match(l)
            and not re.match(r"^(\s+rec-\d+\.raw|\s+gap at|vaxto: gap at)", l)]
    out += ["```", ""]
    shown = len(re.findall(r"^vaxto: gap at", text, re.M))
    if shown:
        out += [f"Left out above: the {shown} lines the tool printed as each gap ended, and the "
                "verify report's line per file and per gap; they are in "
                "build/reliability/record.log. The ledger's lines count the gaps by cause and "
                "the files, kept and deleted by `--keep-last`. The tool's `counter` line checked "
                "every sample as it was recorded; verify's `counter:` line is over the kept "
                "files only.", ""]
    if re.search(r"samples delivered, \d+ kept in", text) and re.search(r"\d+ deleted\)", text):
        out += ["The tool that made this run said every sample was \"kept in\" the newest files "
                "even when `--keep-last` had deleted the older ones; its summary now gives the "
                "samples written and those the kept files hold apart.", ""]
    passed, failed = stage_totals(text)
    out += [f"Result: {totals.result_line(passed, failed)}.", "",
            "As in the soak, an overrun at pacing 13 means the process was not scheduled for "
            "longer than the device's 42 ms FIFO lasts; the recording resets the device, "
            "applies its set-up again and goes on, so the overrun count follows the machine's "
            "load.", ""]
    return out


def status_section():
    out = ["## Sanitizers and memcheck", "",
           "| Check | What runs | Started | Result |", "|---|---|---|---|"]
    what = {
        "fuzz": "every fuzz target, ASan + UBSan (above)",
        "asan": "asan preset: build and every native suite under ASan + UBSan",
        "tsan": "tsan preset: build and every native suite under ThreadSanitizer",
        "valgrind": "memcheck (--leak-check=full, errors and definite/possible leaks fail) "
                    "over the unit suite less its real-timer tests "
                    "(-*Stress*:*TimerCaptureStop*:*TimerCaptureWait*), the simulated-device "
                    "suite and both C API tests; no suppressions",
    }
    notes = []
    for name in ("fuzz", "asan", "tsan", "valgrind"):
        text = read(log_path(name))
        if text is None:
            out.append(f"| {name} | {what[name]} | - | not run |")
            continue
        passed, failed = stage_totals(text)
        rc, _ = exit_code(text)
        verdict = "clean" if rc == 0 and failed == 0 else f"FAILED (exit {rc})"
        out.append(f"| {name} | {what[name]} | {log_time(text)} | {verdict}: "
                   f"{totals.result_line(passed, failed)} |")
        reports = len(re.findall(r"WARNING: ThreadSanitizer|ERROR: AddressSanitizer|"
                                 r"runtime error:|ERROR: LeakSanitizer", text))
        failing = re.findall(r"^\s+\d+ - (.+) \((?:Failed|Timeout|SEGFAULT)\)$", text, re.M)
        notes.append(f"- {name}: {reports} sanitizer reports"
                     + (f"; failed: {', '.join(failing)}" if failing else ""))
    if notes:
        out += ["", "Sanitizer reports in each log, and the tests that failed:", ""] + notes
    valgrind = read(log_path("valgrind")) or ""
    details = [l for l in valgrind.splitlines() if "memcheck errors" in l]
    if details:
        out += ["", "Memcheck per program:", ""] + [f"- {l}" for l in details]
    out.append("")
    return out


def faults_section():
    results = gtest_results("faults")
    rows = fault_rows()
    out = ["## Device faults", "",
           "From `tests/reliability/fault_table_test.cpp`: each row is a capture of the "
           "simulated device's counter signal through the public functions with the real "
           "timer, the fault installed once sampling is under way, in the three ways of "
           "capturing. Whatever the fault, every sample handed out must be right and in "
           "order, and every gap reported: never a silent hole, never a duplicate.", "",
           "| Fault | Configuration | Pacing | Expected | Why | Timer | Polled | "
           "Polled, caller carry |", "|---|---|---|---|---|---|---|---|"]
    modes = [("Timer", "timer"), ("Polled", "polled"), ("PolledCarry", "polled, caller carry")]
    if not rows:
        out.append("| not run | | | | | | | |")
    for row in rows:
        cells = []
        for suffix, label in modes:
            if results is None:
                cells.append("not run")
                continue
            key = f"BothModes/FaultTable.EverySampleIsRightAndEveryGapReported/{suffix}"
            failures = results.get(key)
            if failures is None:
                cells.append("not run")
            else:
                mine = [f for f in failures if f"{label} / {row['name']}" in f]
                cells.append("FAILED" if mine else "passed")
        out.append(f"| {row['name']} | {row['config']} | {row['pacing']} | {row['expect']} | "
                   f"{row['why']} | " + " | ".join(cells) + " |")
    removal = None if results is None else results.get(
        "DeviceRemoval.EveryCallReturnsItsFailedDeviceResult")
    out += ["", f"Removal mid-capture, every function called afterwards "
            f"(`DeviceRemoval.EveryCallReturnsItsFailedDeviceResult`): {outcome(removal)}.", ""]
    return out


def hostile_section():
    results = gtest_results("hostile")
    out = ["## Hostile input", "",
           "From `tests/unit/hostile_input_test.cpp`, against a scripted device: every integer "
           "argument at the edges of its field and beyond, handles that are not open, and calls "
           "out of order. None may crash; each gives its documented result.", "",
           "| Case | Outcome |", "|---|---|"]
    rows = hostile_rows()
    for row in rows:
        failures = None if results is None else results.get(row["test"])
        out.append(f"| {row['title']} | {outcome(failures)} |")
    if not rows:
        out.append("| not run | |")
    out.append("")
    return out


OBSERVATIONS = """## Observations

- A failed status read counts as all status bits set, so `VAXTO_Read` (and a polled read) goes
  on to hand out data when the status request itself fails. If the device overran just before,
  samples after its hole can be handed out by that read, and the -1 comes with the next read
  whose status request succeeds (the device keeps its overrun flag until a reset). The loss is
  reported, one read late. The API sequence fuzzer allows for this: once the device has
  overrun it no longer demands order.
- `VAXTO_Read` with a handle of another device, or one that is not open, drains the ring on
  that handle's status; a hole left by the capture device's overrun would then go unreported.
  Passing the capture's own handle is the caller's part.
"""


def render():
    lines = ["# Reliability", "",
             f"Generated by `scripts/reliability` on "
             f"{now():%Y-%m-%d %H:%M} UTC, on a machine with "
             f"{os.cpu_count()} cores shared with other work. Logs: build/reliability/.", ""]
    summary = ["| Check | Result |", "|---|---|"]
    for name, label in (("fuzz", "Fuzzing"), ("soak", "Soak"), ("valgrind", "Memcheck"),
                        ("asan", "ASan + UBSan suites"), ("tsan", "TSan suites"),
                        ("record", "Long recording")):
        text = read(log_path(name))
        if text is None:
            summary.append(f"| {label} | not run |")
        else:
            passed, failed = stage_totals(text)
            summary.append(f"| {label} | {totals.result_line(passed, failed)} |")
    lines += summary + [""]
    skipped = [n for n in CHECKS if read(log_path(n)) is None]
    if skipped:
        lines += [f"Not part of this run: {', '.join(skipped)} (`--skip`); the sections that "
                  "depend on them say \"not run\". Earlier runs' figures are in this file's "
                  "history.", ""]
    lines += faults_section() + hostile_section() + fuzz_section() + soak_section()
    lines += record_section()
    lines += status_section() + OBSERVATIONS.splitlines() + [""]
    with open(os.path.join(ROOT, "RELIABILITY.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")
    print("wrote RELIABILITY.md")


def failed_checks():
    """The failures the checks' logs count, together."""
    return sum(stage_totals(read(log_path(n)))[1] for n in CHECKS)


def main(argv=None):
    argparse.ArgumentParser(description=__doc__.splitlines()[0]).parse_args(argv)
    render()
    return 1 if failed_checks() else 0


if __name__ == "__main__":
    sys.exit(main())
