#!/usr/bin/python3
"""Runs pytest suites, the Python package's by default, and ends with one line "N passed,
N failed" (the count of scripts/lib/pytest_counts.py, which lists skipped tests as
"SKIPPED: <test>: <reason>" lines).

    /usr/bin/python3 python/run_tests.py [--library PATH] [pytest arguments...] [TEST PATH...]

--library sets VAXTO_LIBRARY (the libvaxto.so under test). Without a test path, the package's
tests in python/tests run; without -v or -q, quietly.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scripts", "lib"))


def names_a_test(arg):
    return not arg.startswith("-") and os.path.exists(arg.split("::")[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="the library to test (sets VAXTO_LIBRARY)")
    args, rest = parser.parse_known_args()
    if args.library:
        os.environ["VAXTO_LIBRARY"] = os.path.abspath(args.library)
    sys.dont_write_bytecode = True

    import pytest
    import pytest_counts

    if not any(names_a_test(arg) for arg in rest):
        rest.append(os.path.join(HERE, "tests"))
    quiet = [] if any(arg in ("-v", "-vv", "-q", "--verbose", "--quiet") for arg in rest) else ["-q"]
    code = pytest.main(quiet + ["-p", "no:cacheprovider"] + rest, plugins=[pytest_counts])
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
