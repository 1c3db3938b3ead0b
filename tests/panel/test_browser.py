"""The panel in a real browser: Debian's chromium, headless, driven by selenium against
`vaxto panel --port 0` on simulated device 0. The tests share one panel process and one
browser for speed, but each test gets a fresh page on a panel brought back to rest (no page
open, no capture, no recording), and starts what it needs itself: any test runs alone and in
any order. Tests that end a panel or need a fault start a panel of their own.

Environment: VAXTO_TOOL (the vaxto binary), VAXTO_PANEL_SHOTS (where screenshots go);
VAXTO_PANEL_COMMAND, when set, is the command that runs the tool instead (for the Windows
build: "wine64 .../vaxto.exe"), and VAXTO_PANEL_WINDOWS=1 says the device is the simulated
kernel driver, which takes no fault settings from the environment; VAXTO_PANEL_PACING is the
pacing the captures use (default 40: 1 MS/s).
"""
import json
import os
import shlex
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import numpy as np
import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import ElementClickInterceptedException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

TOOL = os.environ.get("VAXTO_TOOL", "vaxto")
COMMAND = shlex.split(os.environ.get("VAXTO_PANEL_COMMAND", "")) or [TOOL]
WINDOWS = os.environ.get("VAXTO_PANEL_WINDOWS") == "1"
PACING = int(os.environ.get("VAXTO_PANEL_PACING", "40"))
RATE = 40e6 / PACING  # samples a second
SHOTS = os.environ.get("VAXTO_PANEL_SHOTS", "build/panel")
LOOPBACK_XOR = 0x5AA5  # the simulated device's inputs: outputs XOR 0x5AA5


def start_panel(records, sim=None):
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    if sim is not None:
        env["VAXTO_SIM"] = sim
    proc = subprocess.Popen(COMMAND + ["panel", "--port", "0", "--record-dir", str(records)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    url = proc.stdout.readline().strip()
    assert url.startswith("http://127.0.0.1:"), proc.stderr.read()
    return {"url": url, "records": records, "proc": proc}


def end_panel(p):
    if p["proc"].poll() is None:
        p["proc"].send_signal(signal.SIGINT)
        p["proc"].wait(timeout=20)


@pytest.fixture(scope="module")
def panel(tmp_path_factory):
    p = start_panel(tmp_path_factory.mktemp("records"))
    yield p
    end_panel(p)


@pytest.fixture(scope="module")
def browser():
    """The browser, on no page: tests open the pages they need (see `page`)."""
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="vaxto-panel-chromium-")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--no-first-run", "--window-size=1280,1100",
                f"--user-data-dir={profile}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    yield driver
    driver.quit()


def state(panel):
    with urllib.request.urlopen(panel["url"] + "api/state", timeout=5) as r:
        return json.load(r)


def wait_for(driver, condition, timeout=15, what="condition"):
    return WebDriverWait(driver, timeout).until(lambda d: condition(d), message=what)


def until(condition, what, timeout=15):
    """Polls `condition` (no browser needed) until it holds, or fails naming `what`."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"no {what} in {timeout} s"
        time.sleep(0.05)


def post_as_script(panel, route):
    """A state-changing request from a client without a page, which may control only while
    no page does. A refusal (nothing to stop) is not an error here."""
    request = urllib.request.Request(panel["url"] + route, b"{}",
                                     {"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10):
            pass
    except urllib.error.HTTPError as e:
        assert e.code == 409, f"{route}: {e.code} {e.read()!r}"


def leave_pages(driver):
    """Opens a blank tab and closes every other one. Closed, not navigated away from: a page
    left for another may be kept alive in the browser's back-forward cache, its stream open."""
    old = driver.window_handles
    driver.switch_to.new_window("tab")
    blank = driver.current_window_handle
    for handle in old:
        driver.switch_to.window(handle)
        driver.close()
    driver.switch_to.window(blank)


@pytest.fixture
def page(panel, browser):
    """A fresh page on the module's panel, which is first brought to rest: no page open (so
    the new one controls), no recording, no capture. The browser's logs start empty."""
    leave_pages(browser)
    until(lambda: state(panel)["controller"] == 0, "page left")
    post_as_script(panel, "api/record/stop")
    post_as_script(panel, "api/capture/stop")
    until(lambda: not state(panel)["capture"]["running"], "capture stopped")
    assert not state(panel)["record"]["active"]
    browser.get_log("browser")
    browser.get_log("performance")
    browser.get(panel["url"])
    wait_for(browser, lambda d: "controls" in text(d, "role"), what="the new page controls")
    return browser


def click(driver, element_id, timeout=10):
    """Clicks a control once it can take the click. The page's readouts grow and shrink as
    events arrive (slowly under wine), which can move a control between finding and clicking it;
    such a click reaches the element around it instead, and is tried again."""
    element = driver.find_element(By.ID, element_id)

    def clicked(d):
        try:
            d.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
            element.click()
            return True
        except ElementClickInterceptedException:
            return False

    wait_for(driver, clicked, timeout, what=f"a click on #{element_id}")


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def hz_shown(driver, element_id):
    """The frequency an element shows ("244.141 Hz", "1.5 kHz"), or None when it shows none."""
    number, _, unit = text(driver, element_id).partition(" ")
    scale = {"Hz": 1, "kHz": 1e3, "MHz": 1e6, "mHz": 1e-3}.get(unit)
    try:
        return float(number) * scale if scale is not None else None
    except ValueError:
        return None


def frames(driver):
    return driver.execute_script("return window.vaxtoPanel.frames")


def envelope_height(driver):
    """The mean height (max - min) of the chart's non-empty columns in the newest frame."""
    frame = driver.execute_script("return window.vaxtoPanel.frame")
    heights = [hi - lo for lo, hi in zip(frame["min"], frame["max"]) if lo is not None]
    assert len(heights) > 100
    return sum(heights) / len(heights)


def start(driver, signal_name, pacing=PACING, mode="timer"):
    """Starts a capture from the page's form, at full amplitude and the shortest period."""
    Select(driver.find_element(By.ID, "mode")).select_by_value(mode)
    pacing_box = driver.find_element(By.ID, "pacing")
    pacing_box.clear()
    pacing_box.send_keys(str(pacing))
    Select(driver.find_element(By.ID, "signal")).select_by_visible_text(signal_name)
    Select(driver.find_element(By.ID, "amplitude")).select_by_value("0")
    Select(driver.find_element(By.ID, "period")).select_by_value("0")
    click(driver, "start")


def running(panel, driver, signal_name, seconds=0.0):
    """Starts `signal_name` from the page and waits until it has run `seconds` and delivered
    samples."""
    start(driver, signal_name)

    def ran():
        c = state(panel)["capture"]
        return (c["running"] and c["signal"] == signal_name and c["seconds"] > seconds
                and c["samples"] > 0)

    until(ran, f"{signal_name} running {seconds} s")


def test_page_loads_without_console_errors_and_asks_no_other_host(panel, page):
    wait_for(page, lambda d: "SIM-00000" in text(d, "identity"), what="identity shown")
    assert "VAXTO simulated ADC" in text(page, "identity")
    assert "controls" in text(page, "role")
    # Settled: the device's facts have filled the form and a few states have arrived.
    wait_for(page, lambda d: d.execute_script("return window.vaxtoPanel.states") >= 3,
             what="states arrive")
    errors = [e for e in page.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []
    origin = panel["url"].rstrip("/")
    requested = []
    for entry in page.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requested.append(message["params"]["request"]["url"])
    # The browser's own pages (chrome://) are not the panel's and data: URLs go nowhere;
    # everything that goes over a
    # network must be the panel itself.
    requested = [u for u in requested if not u.startswith(("chrome:", "chrome-", "about:", "data:"))]
    assert requested, "the performance log shows no requests"
    assert [u for u in requested if not u.startswith(origin + "/")] == []
    assert {"/", "/panel.js", "/uPlot.iife.min.js", "/api/events"} <= {
        u[len(origin):] for u in requested}


def test_chart_draws_and_moves_while_the_counter_runs(panel, page):
    start(page, "counter")
    wait_for(page, lambda d: frames(d) > 20, what="frames arrive")
    os.makedirs(SHOTS, exist_ok=True)
    chart = page.find_element(By.ID, "chart")
    first = chart.screenshot_as_png
    shown = frames(page)
    wait_for(page, lambda d: frames(d) >= shown + 10, what="ten more frames")
    second = chart.screenshot_as_png
    assert first != second
    # At least 30 frames a second reach the page. Under wine, with the browser on the same
    # shared cores, the rate measures wine's speed more than the server's schedule: there the
    # chart must only keep moving (the rate is printed; BENCHMARKS.md has measured figures).
    before, t0 = frames(page), time.monotonic()
    time.sleep(2)
    rate = (frames(page) - before) / (time.monotonic() - t0)
    print(f"frames reaching the page: {rate:.1f} a second")
    floor = 10 if WINDOWS else 30
    assert rate >= floor, f"{rate:.1f} frames/s; {state(panel)}; {text(page, 'notices')}"


def test_the_counter_loses_nothing_at_the_rate_its_pacing_gives(panel, page):
    # At pacing 40: about 1 MS/s. The rate is measured over the last second of the capture.
    running(panel, page, "counter", seconds=2)
    s = state(panel)["capture"]
    assert s["running"] and s["signal"] == "counter" and s["pacing"] == PACING
    assert s["lost"] == 0 and s["breaks"] == 0 and s["overruns"] == 0
    assert s["checked"] > RATE
    wait_for(page, lambda d: text(d, "lost") == "0", what="lost 0 shown")
    wait_for(page, lambda d: len(text(d, "rate").split()) == 2, what="a rate shown")
    shown = text(page, "rate")
    number, unit = shown.split()
    hz = float(number) * {"MS/s": 1e6, "kS/s": 1e3, "S/s": 1}[unit]
    assert 0.9 * RATE < hz < 1.1 * RATE, shown


def test_switching_to_the_sine_changes_the_envelope(panel, page):
    # A whole span (1 s) of the counter.
    running(panel, page, "counter", seconds=1.5)
    counter = envelope_height(page)
    Select(page.find_element(By.ID, "signal")).select_by_visible_text("sine")
    wait_for(page, lambda d: state(panel)["capture"]["signal"] == "sine", what="sine runs")
    wait_for(page, lambda d: "sine" in text(d, "running"), what="sine shown")
    per_column = page.execute_script("return window.vaxtoPanel.frame.dt") * RATE
    floor = 60000 if per_column >= 256 else 25000
    # A whole span of the new signal.
    try:
        wait_for(page, lambda d: envelope_height(d) > floor, what="the sine's envelope")
    except Exception:
        pass  # asserted below with the numbers
    sine = envelope_height(page)
    # The counter climbs about one count per sample: a column of ~1000 samples spans ~1000
    # counts (plus the odd wrap); the 256-sample sine fills every column from 1 to 65535. At
    # slower rates a column holds only part of a period (at pacing 400, ~100 samples: ~140
    # degrees of it, still most of the range).
    assert counter < 10000, counter
    assert sine > floor, (sine, per_column, frames(page), state(panel), text(page, "notices"))
    assert text(page, "lost").startswith("not checked")
    # A picture of the scrolling view: a sine slow enough (2^20 samples, about a second) to
    # show its shape across the span.
    Select(page.find_element(By.ID, "period")).select_by_value("12")
    wait_for(page, lambda d: state(panel)["capture"]["period"] == 12, what="slow sine runs")
    # Each column now holds a short piece of the wave, once a span of it has been shown.
    wait_for(page, lambda d: envelope_height(d) < 10000, what="the slow sine's envelope")
    os.makedirs(SHOTS, exist_ok=True)
    page.save_screenshot(os.path.join(SHOTS, "panel-scroll.png"))


def select(driver, element_id, value):
    Select(driver.find_element(By.ID, element_id)).select_by_value(value)


def type_into(driver, element_id, value):
    # One change with the whole value (clearing first would send an empty box as a change).
    box = driver.find_element(By.ID, element_id)
    driver.execute_script("arguments[0].value = arguments[1];"
                          "arguments[0].dispatchEvent(new Event('change'))", box, str(value))


def trigger_frame(driver):
    return driver.execute_script("return window.vaxtoPanel.trigger")


def test_the_triggered_view_holds_a_sine_still_at_the_marker(panel, page):
    # A sine of 4096 samples: about 50 counts a sample at its crossings, so a column of a
    # 10 ms span (about 10 samples) stays well inside the hysteresis around the level.
    running(panel, page, "sine")
    select(page, "period", "4")
    wait_for(page, lambda d: state(panel)["capture"]["period"] == 4, what="period 4096")
    select(page, "span", "0.01")
    select(page, "trig-mode", "normal")
    type_into(page, "trig-level", 30000)
    type_into(page, "trig-pre", 25)
    select(page, "view", "triggered")
    wait_for(page, lambda d: (trigger_frame(d) or {}).get("level") == 30000,
             what="spans at the new level")
    level, hysteresis = 30000, 655
    seen = set()
    deadline = time.monotonic() + 15
    while len(seen) < 5 and time.monotonic() < deadline:
        f = trigger_frame(page)
        if f["number"] in seen:
            time.sleep(0.02)
            continue
        seen.add(f["number"])
        assert f["triggered"] and f["mode"] == "normal" and f["state"] == "triggered", f["state"]
        marker = f["marker"]
        # The marker is time 0, the crossing: the span's pre-trigger part is a quarter of it.
        assert abs(f["t0"] + marker * f["dt"]) <= f["dt"]
        assert f["pre"] == round(f["length"] * 0.25)
        lo, hi = f["min"][marker], f["max"][marker]
        assert level - hysteresis <= lo and hi <= level + hysteresis, (lo, hi)
        # The crossing: its column reaches the level, the samples before it are below.
        assert min(lo, f["min"][marker - 1]) < level <= hi
        # Rising: the columns just before the marker are below the level, those after above.
        assert f["max"][marker - 2] < level < f["min"][marker + 2]
        # Measured from every sample of the span: the sine's frequency within 0.1 % when the
        # span holds two crossings (at 1 MS/s; at slower rates 10 ms is under two periods).
        assert f["measure"]["count"] == f["length"]
        if f["length"] > 2 * 4096:
            assert abs(f["measure"]["frequency_hz"] - RATE / 4096) < RATE / 4096 * 0.001
    assert len(seen) >= 5, f"only {len(seen)} spans in 15 s"
    assert text(page, "trigger-state") == "normal: triggered"
    assert text(page, "m-count").startswith(str(trigger_frame(page)["length"]))
    # Single: one span, then it stops until armed again.
    select(page, "trig-mode", "single")
    wait_for(page, lambda d: text(d, "trigger-state") == "single: stopped", what="stopped")
    held = trigger_frame(page)["number"]
    time.sleep(0.5)
    assert trigger_frame(page)["number"] == held
    assert page.find_element(By.ID, "rearm").is_enabled()
    click(page, "rearm")
    wait_for(page, lambda d: trigger_frame(d)["number"] != held, what="one more span")
    wait_for(page, lambda d: text(d, "trigger-state") == "single: stopped", what="stopped")
    time.sleep(0.5)
    assert trigger_frame(page)["number"] == held + 1
    os.makedirs(SHOTS, exist_ok=True)
    page.save_screenshot(os.path.join(SHOTS, "panel-triggered.png"))


def test_the_spectrum_shows_the_sine_at_its_frequency(panel, page):
    running(panel, page, "sine")
    select(page, "period", "4")
    wait_for(page, lambda d: state(panel)["capture"]["period"] == 4, what="period 4096")
    select(page, "span", "0.1")  # the measurements beside it: a span of several periods
    select(page, "view", "spectrum")
    select(page, "spec-points", "65536")
    select(page, "spec-window", "blackman-harris")
    wait_for(page, lambda d: (d.execute_script("return window.vaxtoPanel.spectrum") or {})
             .get("window") == "blackman-harris", what="spectra with the window asked")
    # At most the 10 a second asked; fewer when 65,536 samples take longer than 0.1 s to come.
    before = page.execute_script("return window.vaxtoPanel.spectra")
    time.sleep(2)
    count = page.execute_script("return window.vaxtoPanel.spectra") - before
    assert 1 <= count <= 21, f"{count} spectra in 2 s"
    f = page.execute_script("return window.vaxtoPanel.spectrum")
    assert f["points"] == 65536 and len(f["db"]) <= 4096
    assert abs(f["peak_hz"] - RATE / 4096) <= f["bin_hz"]
    assert abs(f["peak_db"]) < 0.5  # full scale
    # The page shows the sine's frequency: the peak's within a bin, the measured one (from the
    # crossings of a span of about 24 periods) within 0.1 %.
    peak = hz_shown(page, "s-peak-hz")
    assert peak is not None and abs(peak - RATE / 4096) <= f["bin_hz"], text(page, "s-peak-hz")
    assert "dBFS" in text(page, "s-peak-db")
    # The scrolling view's measurements go on beside the spectrum, from every sample.
    measured = wait_for(page, lambda d: hz_shown(d, "m-freq"), what="frequency measured")
    assert abs(measured - RATE / 4096) < RATE / 4096 * 0.001, measured
    # The picture for docs/panel.md.
    os.makedirs(SHOTS, exist_ok=True)
    page.save_screenshot(os.path.join(SHOTS, "panel.png"))


def test_cursors_read_the_difference_and_the_values(panel, page):
    running(panel, page, "counter")
    select(page, "span", "0.01")
    wait_for(page, lambda d: "ms" in text(d, "cursor-unit"), what="a ms axis")
    type_into(page, "cursor-a", 1)
    type_into(page, "cursor-b", 3.5)
    readout = text(page, "cursor-readout")
    assert "Δt = 2.5 ms" in readout and "1/Δt = 400 Hz" in readout, readout
    assert "A: " in readout and "B: " in readout and "outside" not in readout, readout
    # The measurements of the last whole span: 10 ms, every sample of it.
    wait_for(page, lambda d: text(d, "m-count").startswith(str(round(RATE * 0.01))),
             what="a 10 ms span measured")


def test_every_control_is_labelled_and_reachable_by_keyboard(panel, page):
    unnamed = page.execute_script("""
        const out = [];
        for (const el of document.querySelectorAll("input, select, button")) {
          if (el.closest("[hidden]") || el.tabIndex < 0) continue;
          const name = (el.labels && el.labels.length ? el.labels[0].textContent : "") ||
            el.getAttribute("aria-label") || el.title || el.textContent;
          if (!name || !name.trim()) out.push(el.id || el.outerHTML.slice(0, 60));
        }
        return out;""")
    assert unnamed == []
    # Tab goes from the view choice to the span and the value axis without a mouse.
    page.execute_script("document.getElementById('view').focus()")
    page.switch_to.active_element.send_keys("\t")
    assert page.switch_to.active_element.get_attribute("id") == "span"
    page.switch_to.active_element.send_keys("\t")
    assert page.switch_to.active_element.get_attribute("id") == "yscale"
    formats = [o.text for o in Select(page.find_element(By.ID, "record-format")).options]
    assert {"raw", "csv", "wav", "npy"} <= set(formats), formats
    # Sigrok sessions and HDF5 are written on Linux only.
    assert {"sr", "h5"} & set(formats) == (set() if WINDOWS else {"sr", "h5"}), formats


def test_a_digital_output_toggle_changes_the_inputs_as_the_device_defines(panel, page):
    for bit in (3, 12):
        before = state(panel)
        outputs = before["outputs"] or 0
        # A toggle flips a bit of what the page last heard: wait until that is the server's.
        shown = "not set" if before["outputs"] is None else f"0x{outputs:04X}"
        wait_for(page, lambda d: text(d, "do-value") == shown, what="outputs shown")
        click(page, f"do-{bit}")
        want = outputs ^ (1 << bit)
        wait_for(page, lambda d: state(panel)["outputs"] == want, what="output written")
        assert state(panel)["inputs"] == want ^ LOOPBACK_XOR
        wait_for(page, lambda d: text(d, "di-value") == f"0x{want ^ LOOPBACK_XOR:04X}",
                 what="inputs shown")
        lamp = page.find_element(By.ID, f"di-{bit}")
        assert ("on" in lamp.get_attribute("class")) == bool(((want ^ LOOPBACK_XOR) >> bit) & 1)


def test_a_port_write_reads_back(panel, page):
    port = page.find_element(By.ID, "port")
    port.clear()
    port.send_keys("20")
    value = page.find_element(By.ID, "port-value")
    value.clear()
    value.send_keys("0x5C")
    click(page, "port-write")
    wait_for(page, lambda d: "reads back 92" in text(d, "port-result"), what="write result")
    click(page, "port-read")
    wait_for(page, lambda d: text(d, "port-result").startswith("port 20 reads 92"),
             what="read result")


def test_recording_one_second_raw_holds_an_unbroken_counter(panel, page):
    running(panel, page, "counter")
    wait_for(page, lambda d: state(panel)["capture"].get("checked", 0) > 0,
             what="the counter checked")
    earlier = set(panel["records"].iterdir())
    wait_for(page, lambda d: d.find_element(By.ID, "record-start").is_enabled(), what="ready")
    Select(page.find_element(By.ID, "record-format")).select_by_visible_text("raw")
    seconds = page.find_element(By.ID, "record-seconds")
    seconds.clear()
    seconds.send_keys("1")
    click(page, "record-start")
    wait_for(page, lambda d: "last recording" in text(d, "record-status"), timeout=20,
             what="recording finished")
    files = sorted(p for p in set(panel["records"].iterdir()) - earlier if p.suffix == ".raw")
    assert len(files) == 1, files
    assert files[0].name.startswith("vaxto-") and files[0].name.endswith("-counter-000001.raw")
    samples = np.fromfile(files[0], dtype="<u2")
    assert len(samples) == int(RATE)
    steps = np.diff(samples.astype(np.int64)) % 65536
    assert np.all(steps == 1), f"first break at {np.argmax(steps != 1)}"
    assert state(panel)["capture"]["lost"] == 0


def test_a_refused_parameter_is_shown_on_the_page(panel, page):
    running(panel, page, "counter")
    pacing = page.find_element(By.ID, "pacing")
    pacing.clear()
    pacing.send_keys("70000")
    click(page, "start")
    wait_for(page, lambda d: "pacing: must be a whole number from 1 to 65535"
             in text(d, "notices"), what="refusal shown")
    rate = page.find_element(By.ID, "rate-hz")
    rate.send_keys("100")
    click(page, "start")
    wait_for(page, lambda d: "rate: out of reach" in text(d, "notices"), what="rate refused")
    rate.clear()
    assert state(panel)["capture"]["pacing"] == PACING  # the running capture is untouched
    assert state(panel)["capture"]["running"]
    # The refused starts are the only errors the console saw.
    errors = [e["message"] for e in page.get_log("browser") if e["level"] == "SEVERE"]
    assert all("/api/capture/start" in e and "400" in e for e in errors), errors


def test_stop_ends_the_capture_and_ctrl_c_ends_the_panel(tmp_path, browser):
    # A panel of its own, since this one is ended.
    p = start_panel(tmp_path)
    try:
        browser.get_log("browser")
        browser.get(p["url"])
        wait_for(browser, lambda d: "controls" in text(d, "role"), what="the page controls")
        running(p, browser, "counter")
        click(browser, "stop")
        wait_for(browser, lambda d: not state(p)["capture"]["running"], what="stopped")
        wait_for(browser, lambda d: text(d, "running") == "stopped", what="stopped shown")
        held = state(p)["capture"]["samples"]
        assert held > 0
        seen = browser.execute_script("return window.vaxtoPanel.states")
        wait_for(browser,
                 lambda d: d.execute_script("return window.vaxtoPanel.states") >= seen + 3,
                 what="more states")
        assert state(p)["capture"]["samples"] == held
        errors = [e["message"] for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == []
        proc = p["proc"]
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 0
        assert "panel closed" in proc.stderr.read()
    finally:
        end_panel(p)


@pytest.mark.skipif(WINDOWS, reason="the simulated kernel driver takes no fault settings")
def test_an_overrun_restarts_the_capture_and_the_gap_is_marked(tmp_path, browser):
    # The simulated device stops delivering for 2 s while it samples at 1 MS/s: its FIFO
    # fills in 0.13 s and overruns. The capture restarts and goes on; the page marks the gap,
    # and a recording started before it carries it into its ledger.
    p = start_panel(tmp_path, sim="stall_at_ms=6000,stall_ms=2000")
    try:
        browser.get(p["url"])
        wait_for(browser, lambda d: "SIM-00000" in text(d, "identity"), what="page loaded")
        start(browser, "counter")
        wait_for(browser, lambda d: d.find_element(By.ID, "record-start").is_enabled(),
                 what="ready to record")
        Select(browser.find_element(By.ID, "record-format")).select_by_visible_text("raw")
        browser.find_element(By.ID, "record-seconds").clear()
        click(browser, "record-start")
        wait_for(browser, lambda d: state(p)["record"]["samples"] > 0, what="recording")
        wait_for(browser, lambda d: "overrun on device 0" in text(d, "notices"), timeout=20,
                 what="overrun shown")
        gaps = wait_for(browser, lambda d: d.execute_script("return window.vaxtoPanel.gaps"),
                        what="a gap mark on the page")
        s = state(p)
        assert s["capture"]["running"] and s["capture"]["overruns"] >= 1, s["capture"]
        assert s["capture"]["gaps"] >= 1 and s["capture"]["missing"] > 0, s["capture"]
        assert gaps[0]["cause"] == "overrun"
        assert 0 < gaps[0]["t"] < s["capture"]["samples"] / RATE
        # The capture goes on: the chart moves and the state shows it running.
        after, shown = s["capture"]["samples"], frames(browser)
        wait_for(browser, lambda d: state(p)["capture"]["samples"] > after + RATE / 2,
                 what="samples after the overrun")
        wait_for(browser, lambda d: frames(d) >= shown + 10, what="frames after the overrun")
        assert text(browser, "running").startswith("timer, counter"), text(browser, "running")
        assert "(about" in text(browser, "gaps")
        click(browser, "record-stop")
        wait_for(browser, lambda d: " gap" in text(d, "record-list"), what="the recording's gaps")
        ledger = next(tmp_path.glob("*.ledger.jsonl"))
        entries = [json.loads(line) for line in ledger.read_text().splitlines()]
        assert any(e["type"] == "gap" and e["cause"] == "overrun" for e in entries), entries
        verify = subprocess.run(COMMAND + ["verify", str(ledger)], capture_output=True,
                                text=True, timeout=60)
        assert verify.returncode == 0, verify.stdout + verify.stderr
        assert "0 breaks" in verify.stdout, verify.stdout
    finally:
        end_panel(p)


@pytest.mark.skipif(WINDOWS, reason="3.3 MS/s under wine measures wine's speed")
def test_a_capture_started_by_a_request_is_read_from_its_first_moment(tmp_path):
    # At pacing 12 the device's buffer fills in a few tens of milliseconds: the server must
    # read it from the moment the request started the capture, not at its next idle step.
    p = start_panel(tmp_path)
    try:
        request = urllib.request.Request(
            p["url"] + "api/capture/start",
            json.dumps({"mode": "polled", "pacing": 12, "signal": "counter"}).encode(),
            {"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as r:
            assert r.status == 200
        # An overrun restarts the capture and the samples go on, so what tells is the order:
        # the first samples must come before any overrun. A start read only at the idle step
        # finds the buffer overrun first. (A loaded machine may still overrun later on.)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            c = state(p)["capture"]
            if c["samples"] > 0 or c["overruns"] > 0 or not c["running"]:
                break
            time.sleep(0.005)
        assert c["samples"] > 0 and c["overruns"] == 0, c
    finally:
        end_panel(p)


def test_a_second_page_shows_what_runs_and_a_set_up_change_keeps_the_capture(tmp_path, browser):
    # Page A runs the sine, polled; page B opens: its form shows that, not the defaults. B takes
    # control and changes only the amplitude: the capture goes on (not restarted as the
    # form's defaults), A's form follows, and A is told it lost control.
    p = start_panel(tmp_path)
    try:
        browser.get(p["url"])
        page_a = browser.current_window_handle
        wait_for(browser, lambda d: "controls" in text(d, "role"), what="page A controls")
        start(browser, "sine", mode="polled")
        wait_for(browser, lambda d: state(p)["capture"]["signal"] == "sine", what="sine runs")
        browser.switch_to.new_window("tab")
        browser.get(p["url"])
        wait_for(browser, lambda d: "watching" in text(d, "role"), what="page B watches")
        wait_for(browser, lambda d: (
            Select(d.find_element(By.ID, "signal")).first_selected_option.text,
            d.find_element(By.ID, "mode").get_attribute("value"),
            d.find_element(By.ID, "pacing").get_attribute("value")) ==
            ("sine", "polled", str(PACING)), what="page B's form shows what runs")
        click(browser, "take-control")
        wait_for(browser, lambda d: "this page controls" in text(d, "role"), what="B controls")
        before = state(p)["capture"]
        Select(browser.find_element(By.ID, "amplitude")).select_by_value("2")
        wait_for(browser, lambda d: state(p)["capture"]["amplitude"] == 2,
                 what=f"amplitude set ({text(browser, 'notices')!r})")
        after = state(p)["capture"]
        assert (after["signal"], after["mode"], after["pacing"]) == ("sine", "polled", PACING)
        assert after["running"] and after["samples"] > before["samples"], (before, after)
        assert after["seconds"] > before["seconds"]  # the same capture, not a new one
        page_b = browser.current_window_handle
        browser.switch_to.window(page_a)
        wait_for(browser, lambda d: d.find_element(By.ID, "amplitude").get_attribute("value")
                 == "2", what="page A's form follows")
        wait_for(browser, lambda d: "another page took control" in text(d, "notices"),
                 what="page A told it lost control")
        # B leaves: A, watching longest, controls again, and the stale notice goes.
        browser.switch_to.window(page_b)
        browser.close()
        browser.switch_to.window(page_a)
        wait_for(browser, lambda d: "this page controls it now" in text(d, "notices"),
                 what="page A told it controls again")
        assert "another page took control" not in text(browser, "notices")
    finally:
        if browser.current_window_handle != page_a:
            browser.close()
            browser.switch_to.window(page_a)
        end_panel(p)
