"""vaxto_build of scripts/lib/build.sh: the cmake commands it runs and where their output goes.

A stand-in cmake on PATH records each call and prints one line to standard output and one to
standard error; it fails the step named by FAIL (configure or build) with status 7.
"""

import os
import subprocess
import sys

import pytest

BUILD_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "build.sh")

FAKE_CMAKE = """#!/bin/sh
echo "$*" >>"$CALLS"
step=configure
[ "$1" = --build ] && step=build
echo "out: $step"
echo "err: $step" >&2
[ "$FAIL" = "$step" ] && exit 7
exit 0
"""


def vaxto_build(tmp_path, args, fail=""):
    """(exit status, stdout, stderr, cmake's argument lines) of `vaxto_build ARGS` in tmp_path."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "cmake").write_text(FAKE_CMAKE)
    (bin_dir / "cmake").chmod(0o755)
    calls = tmp_path / "calls"
    calls.unlink(missing_ok=True)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", CALLS=str(calls), FAIL=fail)
    run = subprocess.run(["bash", "-c", 'set -u; . "$0" && vaxto_build ' + args, BUILD_SH],
                         capture_output=True, text=True, env=env, cwd=tmp_path, check=False,
                         timeout=30)
    made = calls.read_text().splitlines() if calls.exists() else []
    return run.returncode, run.stdout, run.stderr, made


@pytest.mark.parametrize(
    "args, fail, calls, status",
    [
        ("dev -DVAXTO_WERROR=ON", "",
         ["--preset dev -DVAXTO_WERROR=ON", "--build --preset dev"], 0),
        ("-B build/x -j 3 release -DA=1 -DB='two words' -- t1 t2", "",
         ["--preset release -B build/x -DA=1 -DB=two words", "--build build/x -j 3 --target t1 t2"],
         0),
        ("fuzz -DVAXTO_WERROR=ON", "configure", ["--preset fuzz -DVAXTO_WERROR=ON"], 7),
        ("-B b win64 -- vaxto", "build", ["--preset win64 -B b", "--build b --target vaxto"], 7),
        ("--configure-only i686 -DE=", "", ["--preset i686 -DE="], 0),
        ("--build-only -j 2 i686", "", ["--build --preset i686 -j 2"], 0),
    ],
    ids=["the preset's own tree, everything built", "a tree of its own, chosen targets",
         "a failed configure builds nothing", "a failed build returns its status",
         "configure only", "build only"],
)
def test_runs_configure_then_build_with_the_options_given(tmp_path, args, fail, calls, status):
    code, out, err, made = vaxto_build(tmp_path, args, fail)
    assert (code, made) == (status, calls)
    # Without a log both steps' output is the caller's.
    assert out.splitlines() == ["out: build" if c.startswith("--build ") else "out: configure"
                                for c in calls]
    assert err.count("err:") == len(calls)


def test_logs_dir_keeps_each_step_apart_and_shows_their_tails_on_failure(tmp_path):
    (tmp_path / "logs").mkdir()
    (tmp_path / "logs" / "build.log").write_text("an earlier run's build\n")
    code, out, err, _ = vaxto_build(tmp_path, "--logs logs dev", fail="configure")
    # The earlier build's log is gone: only what this run did is shown.
    assert code == 7 and err == ""
    assert out == "==> logs/configure.log <==\nout: configure\nerr: configure\n"
    assert not (tmp_path / "logs" / "build.log").exists()

    code, out, err, made = vaxto_build(tmp_path, "--logs logs dev -DVAXTO_WERROR=ON -- t",
                                       fail="build")
    assert made == ["--preset dev -DVAXTO_WERROR=ON", "--build --preset dev --target t"]
    assert (tmp_path / "logs" / "configure.log").read_text() == "out: configure\nerr: configure\n"
    assert (tmp_path / "logs" / "build.log").read_text() == "out: build\nerr: build\n"
    assert code == 7
    assert "==> logs/build.log <==\nout: build\nerr: build\n" in out

    code, out, err, _ = vaxto_build(tmp_path, "--logs logs dev")
    assert (code, out, err) == (0, "", "")


@pytest.mark.parametrize(
    "args, fail, log, shown, status",
    [
        ("--log a/b.log dev", "",
         "out: configure\nerr: configure\nout: build\nerr: build\n", "", 0),
        ("--log a/b.log dev", "build",
         "out: configure\nerr: configure\nout: build\nerr: build\n",
         "out: configure\nerr: configure\nout: build\nerr: build\n", 7),
        ("--log a/b.log --quiet-failure dev", "build",
         "out: configure\nerr: configure\nout: build\nerr: build\n", "", 7),
        # A build-only step makes the log afresh: it holds that build alone.
        ("--build-only --log a/b.log --quiet-failure -B t dev -- x", "", "out: build\nerr: build\n",
         "", 0),
    ],
    ids=["both steps into one log", "its tail on failure", "nothing shown when asked",
         "a build alone"],
)
def test_one_log_holds_both_steps(tmp_path, args, fail, log, shown, status):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "b.log").write_text("an earlier run\n")
    code, out, err, _ = vaxto_build(tmp_path, args, fail)
    assert (tmp_path / "a" / "b.log").read_text() == log
    assert (code, out, err) == (status, shown, "")


def test_quiet_configure_drops_only_configures_standard_output(tmp_path):
    code, out, err, _ = vaxto_build(tmp_path, "--quiet-configure release -- t")
    assert (code, out, err) == (0, "out: build\n", "err: configure\nerr: build\n")


if __name__ == "__main__":
    sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", __file__]))
