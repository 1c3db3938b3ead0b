"""The stage-count rule of scripts/lib/totals.py over logs as the stages write them."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import totals  # noqa: E402

# A ctest stage in which the C API test failed: ctest shows the test's own output, closing
# line included, and then counts the same test in its summary.
CTEST_WITH_FAILING_C_TEST = """\
117/119 Test #118: CApi.C99HostCallsEveryFunction ..................***Failed    0.05 sec
ok: instance 0 opens
FAIL: DI follows DO
13 passed, 1 failed
118/119 Test #117: CApi.C90HostCallsEveryFunction ..................   Passed    0.04 sec
119/119 Test #119: SharedLibrary.ExportsExactlyTheSixteenFunctions   Passed    0.02 sec

99% tests passed, 1 tests failed out of 119

Total Test time (real) =  41.20 sec

The following tests FAILED:
\t118 - CApi.C99HostCallsEveryFunction (Failed)
Errors while running CTest
"""

CTEST_ALL_PASSED = """\
[ RUN      ] Ring.WrapsAround
118 tests passed, 0 failed
100% tests passed, 0 tests failed out of 119

Total Test time (real) =  39.80 sec
"""

CTEST_TWICE = """\
100% tests passed, 0 tests failed out of 10
Total Test time (real) =   1.00 sec
80% tests passed, 1 tests failed out of 5
Total Test time (real) =   1.00 sec
"""

# The wine stage passes on each host's closing line (with the CR LF of programs under wine).
WINE_TWO_HOSTS = "ok: x86_64 DLL loads\r\n40 passed, 0 failed\r\nok: i686\r\n39 passed, 1 failed\r\n"

# scripts/fuzz: per-target lines in another form, then its one closing line.
FUZZ = """\
fuzz_driver_replies: 812345 executions in 30s, coverage 663, 0 crashes, corpus 1377 inputs (exit 0)
fuzz_api_sequence: 700001 executions in 30s, coverage 801, 1 crashes, corpus 2000 inputs (exit 1)
   | vaxto fuzz: fuzz_api_sequence.cpp:201: n >= -1: timer read -2
1 passed, 1 failed
"""

# Lines that only look like counts: indented, inside text, or gtest's own summary.
LOOKALIKES = """\
   12 passed, 0 failed (3s)
stage dev: 5 passed, 0 failed
118 tests passed, 0 failed
2 passed, 0 failed
"""


@pytest.mark.parametrize(
    "log, exit_code, expected",
    [
        (CTEST_WITH_FAILING_C_TEST, 8, (118, 1)),
        (CTEST_ALL_PASSED, 0, (119, 0)),
        (CTEST_TWICE, 8, (14, 1)),
        (WINE_TWO_HOSTS, 1, (79, 1)),
        (FUZZ, 1, (1, 1)),
        (LOOKALIKES, 0, (2, 0)),
        ("", 0, (0, 0)),
        # A stage that died (or failed before counting) is one failure; one that counted its
        # own failures is not charged another.
        ("ninja: build stopped: subcommand failed.\n", 1, (0, 1)),
        ("3 passed, 0 failed\n", 139, (3, 1)),
        ("3 passed, 2 failed\n", 1, (3, 2)),
    ],
    ids=[
        "failing C test counts once in a ctest stage",
        "ctest summary counts, gtest summary does not",
        "each ctest run in a stage counts",
        "every host's closing line counts",
        "only the closing line of a script counts",
        "only whole lines count",
        "empty log",
        "stage died without counts",
        "stage died after counting no failure",
        "stage failed with its failures counted",
    ],
)
def test_stage_counts(log, exit_code, expected):
    assert totals.count(log, exit_code) == expected


def test_command_line_prints_the_counts_and_refuses_a_missing_log(tmp_path):
    log = tmp_path / "dev.log"
    log.write_text(CTEST_WITH_FAILING_C_TEST)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "totals.py")
    run = subprocess.run([sys.executable, script, "--exit", "8", str(log)], capture_output=True,
                         text=True, check=False)
    assert (run.returncode, run.stdout) == (0, "118 1\n")
    missing = subprocess.run([sys.executable, script, str(tmp_path / "none.log")],
                             capture_output=True, text=True, check=False)
    assert missing.returncode == 2
    assert "cannot read" in missing.stderr and missing.stdout == ""
