#!/usr/bin/env python3
"""The passed and failed counts of one stage's log, and its skipped tests: the one rule
scripts/test and scripts/reliability both count by.

- A log with ctest's summary ("NN% tests passed, F tests failed out of T") counts by that
  summary (each one, when ctest ran more than once), less the tests ctest lists as skipped:
  its summary counts those among the passed. The "N passed, N failed" lines in such a log are
  printed by programs ctest runs as tests (the C API tests, shown on failure): ctest has
  counted them already, so they are not added again.
- Any other log counts by its "N passed, N failed" lines, each on a line of its own: every
  program a stage runs closes with one (the wine stage passes on one per host).
- A stage that exited non-zero without a failure counted has failed once (it died, or failed
  before it could count).
- Skipped tests are in neither count. They are the log's lines that start with "SKIPPED" (the
  scripts' own and those of scripts/lib/pytest_counts.py) and the tests ctest lists as not run
  because they were skipped or disabled.

Usage: totals.py [--exit RC] LOG    prints "PASSED FAILED"
       totals.py --skipped LOG      prints one "SKIPPED..." line per skipped test
"""

import argparse
import re
import sys

OWN_LINE = re.compile(r"^(\d+) passed, (\d+) failed\r?$", re.M)
CTEST_SUMMARY = re.compile(r"^\d+% tests passed, (\d+) tests failed out of (\d+)\r?$", re.M)
# ctest's list after its summary: "The following tests did not run:", then one indented line
# per test, "  12 - Name (Skipped)" or "(Disabled)", up to the first other line.
CTEST_NOT_RUN = re.compile(r"^The following tests did not run:\r?\n((?:[ \t]+\d+ - .*\n?)+)",
                           re.M)
CTEST_NOT_RUN_ENTRY = re.compile(r"^[ \t]+\d+ - (.*) \((Skipped|Disabled)\)\r?$", re.M)
OWN_SKIPPED = re.compile(r"^SKIPPED.*?(?=\r?$)", re.M)


def result_line(passed, failed):
    """The result line OWN_LINE reads, as the Python scripts print it (the shell scripts print
    it with vaxto_result of scripts/lib/result.sh)."""
    return "%d passed, %d failed" % (passed, failed)


def ctest_not_run(text):
    """(name, why) of each test ctest lists as skipped or disabled, in the order listed."""
    return [entry for block in CTEST_NOT_RUN.findall(text)
            for entry in CTEST_NOT_RUN_ENTRY.findall(block)]


def skipped(text):
    """The lines naming the log's skipped tests: its own "SKIPPED" lines, then ctest's."""
    text = text or ""
    return OWN_SKIPPED.findall(text) + [
        "SKIPPED: %s (ctest: %s)" % (name, why.lower()) for name, why in ctest_not_run(text)]


def count(text, exit_code=0):
    """(passed, failed) for a stage whose log is `text` and whose command exited `exit_code`."""
    text = text or ""
    passed = failed = 0
    summaries = CTEST_SUMMARY.findall(text)
    if summaries:
        for f, total in summaries:
            passed += int(total) - int(f)
            failed += int(f)
        passed -= sum(1 for _, why in ctest_not_run(text) if why == "Skipped")
    else:
        for p, f in OWN_LINE.findall(text):
            passed += int(p)
            failed += int(f)
    if exit_code != 0 and failed == 0:
        failed = 1
    return passed, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exit", type=int, default=0, help="the stage's exit status")
    parser.add_argument("--skipped", action="store_true", help="print the skipped tests instead")
    parser.add_argument("log")
    args = parser.parse_args()
    try:
        with open(args.log, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        print(f"totals.py: cannot read {args.log}: {e.strerror}", file=sys.stderr)
        return 2
    if args.skipped:
        for line in skipped(text):
            print(line)
    else:
        print("%d %d" % count(text, args.exit))
    return 0


if __name__ == "__main__":
    sys.exit(main())
