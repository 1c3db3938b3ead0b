"""What the tool tells a new user: help, version, refusals and hints (run by CTest with
VAXTO_TOOL set, against the simulated devices)."""
import os
import re
import signal
import struct
import subprocess
import threading
import time

import pytest

TOOL = os.environ.get("VAXTO_TOOL", "vaxto")
HERE = os.path.dirname(os.path.abspath(__file__))
EXIT_STATUS = ("Exit status: 0 success; 1 the device failed, data was lost, or a file failed while "
               "being written; 2 bad input, refused before anything is captured; 130 a capture "
               "interrupted before the length or segment count asked for.")


def vaxto(*args, timeout=60):
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=timeout)


def test_version_is_the_projects_one():
    # The Python package's version file is where the project's version is written.
    text = open(os.path.join(HERE, "..", "..", "python", "vaxto", "_version.py")).read()
    version = re.search(r'^__version__ = "([0-9.]+)"$', text, re.M).group(1)
    r = vaxto("--version")
    assert (r.returncode, r.stdout, r.stderr) == (0, f"vaxto {version}\n", "")


@pytest.mark.parametrize("command", [[], ["capture"], ["panel"]])
def test_help_ends_with_the_exit_statuses(command):
    r = vaxto(*command, "--help")
    assert r.returncode == 0
    assert r.stdout.rstrip().endswith(EXIT_STATUS)


def test_capture_help_keeps_each_options_text_in_its_column():
    lines = vaxto("capture", "--help").stdout.splitlines()
    for option in ("--pacing", "--rate", "--samples", "--seconds"):
        line = next(line for line in lines if line.lstrip().startswith(option + " "))
        assert "Excludes" not in line
        name, text = line[:30], line[30:]
        assert name.strip() and text.strip() and not text.startswith(" "), line
    assert any("instead of --pacing" in line for line in lines)
    assert any("3.28 MS/s" in line for line in lines)  # the timer mode's limit


@pytest.mark.parametrize("args,message", [
    (["capture", "--sample", "10"],
     "The following arguments were not expected: 10 --sample; did you mean --samples? "
     "(see vaxto capture --help)"),
    (["capture", "--trigger", "rising:1000", "--pst", "5"],
     "The following arguments were not expected: 5 --pst; did you mean --post? "
     "(see vaxto capture --help)"),
    (["capture", "--nothing-like-it"],
     "The following argument was not expected: --nothing-like-it (see vaxto capture --help)"),
    (["port", "read"], "PORT is required (see vaxto port read --help)"),
    (["panel", "--prot", "0"],
     "The following arguments were not expected: 0 --prot; did you mean --port? "
     "(see vaxto panel --help)"),
    (["--bogus"], "The following argument was not expected: --bogus (see vaxto --help)"),
])
def test_a_parse_error_points_at_the_commands_own_help(args, message):
    r = vaxto(*args)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.splitlines() == ["vaxto: " + message]


@pytest.mark.parametrize("args,message", [
    (["--signal", "sine", "--verify-counter"],
     "--verify-counter checks the counter signal, not sine: leave it out, or capture --signal "
     "counter"),
    (["--plot", "{dir}/p.png"],
     "--plot {dir}/p.png: the plot is SVG; give it a name ending in .svg"),
    (["--plot", "{dir}/p"], "--plot {dir}/p: the plot is SVG; give it a name ending in .svg"),
    (["-d", "4"], "cannot open device 4: on Linux the simulated devices are instances 0-3"),
])
def test_refusals_name_the_remedy(tmp_path, args, message):
    r = vaxto("capture", "--samples", 10, *[a.format(dir=tmp_path) for a in args])
    assert r.returncode == 2
    assert r.stderr.splitlines() == ["vaxto: " + message.format(dir=tmp_path)]
    assert os.listdir(tmp_path) == []


def test_a_plot_with_an_svg_name_in_any_case_is_written(tmp_path):
    r = vaxto("capture", "--samples", 10, "--plot", tmp_path / "p.SVG")
    assert r.returncode == 0, r.stderr
    assert os.listdir(tmp_path) == ["p.SVG"]


def test_a_capture_without_output_says_at_start_that_it_keeps_nothing():
    r = vaxto("capture", "--samples", 10)
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    assert lines[0] == "vaxto: no -o FILE given: the samples are counted and summarised, not kept"
    assert lines[1] == "vaxto: capture complete: 10 samples as requested"


def test_pre_defaults_to_0(tmp_path):
    out = tmp_path / "t.raw"
    r = vaxto("capture", "--trigger", "rising:1000:0", "--post", 5, "-o", out)
    assert r.returncode == 0, r.stderr
    assert "of 5 samples (0 before the rising edge through 1000)" in r.stderr
    assert struct.unpack("<5H", out.read_bytes()) == (1000, 1001, 1002, 1003, 1004)


def test_a_timer_capture_that_overruns_at_the_top_rate_points_to_polled_mode():
    # A timer tick drains about 3.28 MS/s, below the 3.33 MS/s of pacing 12: it must overrun.
    r = vaxto("capture", "--mode", "timer", "--pacing", 12, "--seconds", 10)
    assert r.returncode == 1
    first = r.stderr.splitlines()[1]
    assert first.startswith("vaxto: capture FAILED: overrun on device 0")
    assert first.endswith("; use --mode polled for rates above 3.28 MS/s")
    # At a slower pacing the hint would mislead: an overrun there has another cause.
    stalled = subprocess.run([TOOL, "capture", "--mode", "timer", "--pacing", "40", "--seconds", "3"],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, VAXTO_SIM="stall_at_ms=300,stall_ms=2000"))
    assert stalled.returncode == 1
    assert "overrun" in stalled.stderr and "--mode polled" not in stalled.stderr


def test_the_trigger_time_out_says_what_the_signal_did():
    # The counter at 100 kHz climbs 5000 steps in the 0.05 s it is given: 60000 is out of reach.
    r = vaxto("capture", "--trigger", "rising:60000", "--post", 10, "--trigger-timeout", 0.05)
    assert r.returncode == 1
    first = r.stderr.splitlines()[1]
    found = re.search(r"\(the signal stayed within (\d+)-(\d+)\); 0 of 1 segments kept$", first)
    assert found, first
    low, high = map(int, found.groups())
    assert low == 0 and 4999 <= high < 60000, first


@pytest.mark.parametrize("opens", [True, False], ids=["browser", "no-browser"])
def test_open_without_a_browser_is_one_line(tmp_path, opens):
    # A stand-in for xdg-open that, like the real one with no browser, explains at length.
    fake = tmp_path / "xdg-open"
    fake.write_text("#!/bin/sh\n" + "".join(f"echo 'xdg-open: line {i}' >&2\n" for i in range(7))
                    + f"echo \"$1\" > {tmp_path}/opened\nexit {0 if opens else 3}\n")
    fake.chmod(0o755)
    env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}")
    env.pop("VAXTO_SIM", None)
    p = subprocess.Popen([TOOL, "panel", "--port", "0", "--open"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(p.stderr), daemon=True)
    reader.start()
    try:
        url = p.stdout.readline().strip()
        notice = f"vaxto: cannot start a browser (xdg-open); open {url} yourself"
        # The stand-in has run once it has written down the address it was given; the notice
        # comes once it has ended.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (
                (tmp_path / "opened").exists() and (opens or notice + "\n" in lines)):
            time.sleep(0.05)
        assert (tmp_path / "opened").read_text().strip() == url
    finally:
        p.send_signal(signal.SIGINT)
        p.wait(timeout=30)
        reader.join(timeout=30)
    expected = [f"vaxto: panel for device 0 at {url} (Ctrl-C ends)"]
    if not opens:
        expected.append(notice)
    expected.append("vaxto: panel closed: capture stopped, device closed")
    assert [line.rstrip("\n") for line in lines] == expected
    assert p.returncode == 0
