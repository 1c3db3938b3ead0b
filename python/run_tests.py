#!/usr/bin/python3
"""Runs the Python package's tests and ends with one line "N passed, N failed".

    /usr/bin/python3 python/run_tests.py [--library PATH] [pytest arguments...]

--library sets VAXTO_LIBRARY (the libvaxto.so under test). Skipped tests are listed as
"SKIPPED: <test>: <reason>" lines and counted in neither total.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class Tally:
    def __init__(self):
        self.passed = set()
        self.failed = set()
        self.skipped = {}

    def pytest_runtest_logreport(self, report):
        if report.failed:
            self.failed.add(report.nodeid)
        elif report.skipped:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else ""
            self.skipped[report.nodeid] = reason
        elif report.when == "call":
            self.passed.add(report.nodeid)

    def pytest_collectreport(self, report):
        if report.failed:
            self.failed.add(report.nodeid or "collection")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="the library to test (sets VAXTO_LIBRARY)")
    args, rest = parser.parse_known_args()
    if args.library:
        os.environ["VAXTO_LIBRARY"] = os.path.abspath(args.library)
    sys.dont_write_bytecode = True

    import pytest

    tally = Tally()
    code = pytest.main(
        ["-q", "-p", "no:cacheprovider", os.path.join(HERE, "tests")] + rest, plugins=[tally]
    )
    for nodeid, reason in sorted(tally.skipped.items()):
        print("SKIPPED: %s: %s" % (nodeid, reason))
    passed = len(tally.passed - tally.failed)
    failed = len(tally.failed)
    if code != 0 and failed == 0:
        failed = 1  # pytest itself failed (no tests found, bad arguments, internal error)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
