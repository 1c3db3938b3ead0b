"""The pytest plugin every pytest run of the scripts and of CTest loads: it ends the run with one
line "N passed, N failed", the form scripts/lib/totals.py counts, and names each skipped test
on a line "SKIPPED: <test>: <reason>".

- A test passed when its call passed and none of its phases failed; a test that failed in any
  phase (set-up, call, tear-down) is one failure, however many of its phases failed. A module
  that cannot be collected is one failure.
- A run that ended with a non-zero status without a failure counted (no tests found, bad
  arguments, interrupted, an internal error) is one failure.
- Skipped tests, expected failures among them, are in neither count. Their lines go to the
  file named by VAXTO_SKIPPED_LOG when it is set (scripts/test sets it for each stage, so that
  the skips of a suite run inside a CTest test, whose output CTest keeps to itself, reach the
  stage's log) and to standard output otherwise.

Load it with `-p pytest_counts` and this folder on PYTHONPATH, or as a plugin object.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import totals  # noqa: E402  (the result line's one form)


class Counts:
    def __init__(self):
        self.passed = set()
        self.failed = set()
        self.skipped = {}
        self.exit_status = 0

    def pytest_runtest_logreport(self, report):
        if report.failed:
            self.failed.add(report.nodeid)
        elif report.skipped:
            self.skipped[report.nodeid] = skip_reason(report)
        elif report.when == "call":
            self.passed.add(report.nodeid)

    def pytest_collectreport(self, report):
        if report.failed:
            self.failed.add(report.nodeid or "collection")

    def pytest_sessionfinish(self, session, exitstatus):
        self.exit_status = int(exitstatus)

    def totals(self):
        """(passed, failed) as the closing line states them."""
        failed = len(self.failed)
        if self.exit_status != 0 and failed == 0:
            failed = 1
        return len(self.passed - self.failed - set(self.skipped)), failed

    def skipped_lines(self):
        return ["SKIPPED: %s: %s" % item for item in sorted(self.skipped.items())]

    def pytest_unconfigure(self, config):
        lines = self.skipped_lines()
        path = os.environ.get("VAXTO_SKIPPED_LOG")
        if lines and path:
            with open(path, "a", encoding="utf-8") as f:
                f.write("".join(line + "\n" for line in lines))
        elif lines:
            print("\n".join(lines))
        print(totals.result_line(*self.totals()))
        sys.stdout.flush()


def skip_reason(report):
    if hasattr(report, "wasxfail"):
        return "expected to fail" + (": " + report.wasxfail if report.wasxfail else "")
    if isinstance(report.longrepr, tuple) and len(report.longrepr) == 3:
        reason = str(report.longrepr[2])
        return reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason
    return ""


def pytest_configure(config):
    # Registered once, whether loaded with -p or as a plugin object.
    if not config.pluginmanager.has_plugin("vaxto-counts"):
        config.pluginmanager.register(Counts(), "vaxto-counts")
