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

# A ctest stage with skipped and disabled tests: its summary counts the skipped among the
# passed (the disabled are not in its total), and the skips of a pytest suite run inside a
# ctest test arrive after it, from VAXTO_SKIPPED_LOG.
CTEST_WITH_SKIPS = """\
100% tests passed, 0 tests failed out of 120

Total Test time (real) =  40.00 sec

The following tests did not run:
\t 17 - Tool/SrWriter.ReadsBackWithSigrokCli (Skipped)
\t 42 - Unit/Ring.DISABLED_Slow (Disabled)
\t 99 - HostProgram.SimulatedDevices (Skipped)
SKIPPED: tests/tool/test_cli.py::test_sr_reads_back: sigrok-cli is not installed
"""

# Two ctest runs in one stage (tsan's build, then a rerun), each with its own skipped list.
CTEST_TWICE_WITH_SKIPS = """\
100% tests passed, 0 tests failed out of 10
The following tests did not run:
\t  3 - A.Skipped (Skipped)
80% tests passed, 1 tests failed out of 5

The following tests did not run:
\t  2 - B.Skipped (Skipped)

The following tests FAILED:
\t  4 - B.Broken (Failed)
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
        (CTEST_WITH_SKIPS, 0, (118, 0)),
        (CTEST_TWICE_WITH_SKIPS, 8, (12, 1)),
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
        "ctest's skipped tests count as neither",
        "each ctest run's skipped tests count as neither",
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


@pytest.mark.parametrize(
    "log, expected",
    [
        (CTEST_WITH_SKIPS, [
            "SKIPPED: tests/tool/test_cli.py::test_sr_reads_back: sigrok-cli is not installed",
            "SKIPPED: Tool/SrWriter.ReadsBackWithSigrokCli (ctest: skipped)",
            "SKIPPED: Unit/Ring.DISABLED_Slow (ctest: disabled)",
            "SKIPPED: HostProgram.SimulatedDevices (ctest: skipped)",
        ]),
        (CTEST_TWICE_WITH_SKIPS, ["SKIPPED: A.Skipped (ctest: skipped)",
                                  "SKIPPED: B.Skipped (ctest: skipped)"]),
        # The scripts' own forms, with wine's CR LF; a failed test is not a skipped one.
        ("SKIPPED i686: no i686 cross compiler\r\nSKIPPED: i686 wine run: no qemu\r\n"
         "The following tests FAILED:\n\t  4 - B.Broken (Failed)\n",
         ["SKIPPED i686: no i686 cross compiler", "SKIPPED: i686 wine run: no qemu"]),
        ("   SKIPPED: indented\n[  SKIPPED ] Ring.Slow (0 ms)\n", []),
    ],
    ids=["pytest's and ctest's", "every ctest run's", "the scripts' own", "only at a line's start"],
)
def test_skipped_lines(log, expected):
    assert totals.skipped(log) == expected


# ---- the shell scripts' result line (result.sh) ----------------------------------------------
RESULT_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "result.sh")


def shell_result(call):
    """(exit status, stdout) of `call` in a shell that has sourced result.sh."""
    run = subprocess.run(["bash", "-c", '. "$0" && ' + call, RESULT_SH], capture_output=True,
                         text=True, check=False, timeout=30)
    return run.returncode, run.stdout


@pytest.mark.parametrize("passed, failed", [(0, 0), (3, 0), (0, 2), (118, 1)])
def test_shell_result_line_is_the_line_the_count_reads(passed, failed):
    # The shell helper and the Python form must print the one line totals.py counts, and a
    # script that ends with the helper must exit non-zero exactly when something failed.
    code, out = shell_result(f"vaxto_result {passed} {failed}")
    assert out == totals.result_line(passed, failed) + "\n"
    assert totals.count(out, code) == (passed, failed)
    assert (code == 0) == (failed == 0)


@pytest.mark.parametrize("status, line", [(0, "1 passed, 0 failed"), (1, "0 passed, 1 failed"),
                                          (134, "0 passed, 1 failed")])
def test_one_check_result_keeps_the_check_status(status, line):
    code, out = shell_result(f"vaxto_result_of {status}")
    assert (code, out) == (status, line + "\n")


# ---- the shared pytest plugin (pytest_counts.py) ---------------------------------------------
SUITE = """\
import pytest

def test_passes():
    pass

def test_fails():
    assert False

def test_skips():
    pytest.skip("sigrok-cli is not installed")

@pytest.mark.xfail(reason="known fault")
def test_expected_to_fail():
    assert False

@pytest.fixture
def breaks_on_teardown():
    yield
    raise RuntimeError("teardown")

def test_passes_then_teardown_fails(breaks_on_teardown):
    pass

@pytest.fixture
def breaks_twice():
    raise RuntimeError("setup")

def test_setup_fails(breaks_twice):
    pass
"""


def run_suite(tmp_path, source, *args, env=None):
    """The suite in `source` run with the plugin; returns (exit status, stdout lines)."""
    (tmp_path / "test_suite.py").write_text(source)
    full = dict(os.environ)
    full.pop("VAXTO_SKIPPED_LOG", None)
    full["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__))
    full.update(env or {})
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "pytest_counts",
         str(tmp_path / "test_suite.py"), *args],
        capture_output=True, text=True, env=full, cwd=tmp_path, check=False, timeout=120)
    return run.returncode, run.stdout.splitlines()


def test_plugin_counts_each_test_once_and_closes_with_the_count(tmp_path):
    code, lines = run_suite(tmp_path, SUITE)
    assert code == 1
    # A test failing in set-up, call or tear-down is one failure; skips and expected failures
    # are in neither count.
    assert lines[-1] == "1 passed, 3 failed"
    assert totals.count("\n".join(lines), code) == (1, 3)
    assert totals.skipped("\n".join(lines)) == [
        "SKIPPED: test_suite.py::test_expected_to_fail: expected to fail: known fault",
        "SKIPPED: test_suite.py::test_skips: sigrok-cli is not installed",
    ]


@pytest.mark.parametrize(
    "source, args, expected",
    [
        ("def test_a():\n    pass\n", ["-k", "nothing"], "0 passed, 1 failed"),
        ("import no_such_module\n\ndef test_a():\n    pass\n", [], "0 passed, 1 failed"),
        ("def test_a():\n    pass\n", [], "1 passed, 0 failed"),
    ],
    ids=["no test selected is a failure", "a module that cannot load is a failure",
         "a clean run"],
)
def test_plugin_counts_a_run_that_tested_nothing_as_failed(tmp_path, source, args, expected):
    code, lines = run_suite(tmp_path, source, *args)
    assert lines[-1] == expected
    assert (code == 0) == expected.endswith(" 0 failed")


def test_plugin_sends_skips_to_the_stage_file_when_one_is_named(tmp_path):
    # scripts/test names the file: a suite run inside a ctest test, whose output ctest keeps,
    # still gets its skips into the stage's log. Lines are added, not replaced.
    skips = tmp_path / "stage.skipped"
    skips.write_text("SKIPPED: an earlier suite: its reason\n")
    code, lines = run_suite(tmp_path, SUITE, env={"VAXTO_SKIPPED_LOG": str(skips)})
    assert code == 1
    assert not [line for line in lines if line.startswith("SKIPPED")]
    assert skips.read_text().splitlines() == [
        "SKIPPED: an earlier suite: its reason",
        "SKIPPED: test_suite.py::test_expected_to_fail: expected to fail: known fault",
        "SKIPPED: test_suite.py::test_skips: sigrok-cli is not installed",
    ]


if __name__ == "__main__":
    sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "-p", "pytest_counts", __file__]))
