// The panel page: one event stream from the server (state, notices, chart frames, triggered
// spans, spectra, measurements and gaps), and a JSON request for every control. The server
// reduces everything to the page's pixel columns and measures every sample, so the page only
// draws and shows what it is sent.
"use strict";

const $ = (id) => document.getElementById(id);
const panel = {
  client: null, id: 0, controller: 0, paused: false, frames: 0, frame: null, state: null, states: 0,
  view: "scroll", trigger: null, triggers: 0, spectrum: null, spectra: 0, measure: null,
  gaps: [], cursors: { a: null, b: null },
};
window.vaxtoPanel = panel;  // for the browser tests

// ---- notices: every refusal and device error is shown on the page ----
// `topic`: the part of the panel a notice is about; the server says when a topic's notices no
// longer apply ("resolved"), and a request's own refusal goes once the request succeeds.
function notice(level, text, topic) {
  const li = document.createElement("li");
  li.className = level;
  li.dataset.topic = topic || "";
  const span = document.createElement("span");
  span.textContent = text;
  const close = document.createElement("button");
  close.textContent = "×";
  close.title = "dismiss";
  close.addEventListener("click", () => li.remove());
  li.append(span, close);
  const list = $("notices");
  list.prepend(li);
  while (list.children.length > 6) list.lastChild.remove();
}

function resolve(topic) {
  for (const li of [...$("notices").children]) {
    if (li.dataset.topic === topic) li.remove();
  }
}

async function post(path, body) {
  const headers = { "Content-Type": "application/json" };
  if (panel.client) headers["X-Vaxto-Client"] = panel.client;
  let response;
  try {
    response = await fetch(path, { method: "POST", headers, body: JSON.stringify(body || {}) });
  } catch (e) {
    notice("error", "the panel server does not answer: " + e.message);
    return null;
  }
  let reply = {};
  try { reply = await response.json(); } catch (e) { reply = { error: "unreadable reply" }; }
  if (!response.ok) {
    resolve("request " + path);
    notice("error", reply.error || ("refused: HTTP " + response.status), "request " + path);
    return null;
  }
  resolve("request " + path);
  return reply;
}

// ---- the chart ----
const chartBox = $("chart");
let chart = null;

function chartSize() {
  return { width: Math.max(200, Math.floor(chartBox.clientWidth)), height: 320 };
}

function plotWidth() {
  // The columns the server reduces into: the plotting area's pixels, bounded as it accepts.
  const width = chart ? Math.round(chart.bbox.width / devicePixelRatio) : chartSize().width;
  return Math.max(16, Math.min(4096, width));
}

// The time axis of a span reads in s, ms or µs from the span's start (or from the trigger).
function timeUnit(seconds) {
  if (seconds >= 1) return { name: "s", scale: 1 };
  if (seconds >= 0.01) return { name: "ms", scale: 1e3 };
  return { name: "µs", scale: 1e6 };
}
function frequencyUnit(rateHz) {
  return rateHz >= 20000 ? { name: "kHz", scale: 1e-3 } : { name: "Hz", scale: 1 };
}
function spanSeconds() { return parseFloat($("span").value); }
function xUnit() {
  if (panel.view === "spectrum") {
    const rate = panel.state && panel.state.capture.rate_hz ? panel.state.capture.rate_hz : 1e5;
    return frequencyUnit(rate);
  }
  if (panel.view === "triggered" && panel.trigger && panel.trigger.length && panel.state) {
    return timeUnit(panel.trigger.length / panel.state.capture.rate_hz);
  }
  return timeUnit(spanSeconds());
}

function fmt(v, digits) { return Number.isFinite(v) ? Number(v.toPrecision(digits || 6)).toString() : "–"; }
function siText(v, unit) {
  if (!Number.isFinite(v)) return "–";
  const a = Math.abs(v);
  const steps = [[1e6, "M"], [1e3, "k"], [1, ""], [1e-3, "m"], [1e-6, "µ"], [1e-9, "n"]];
  for (const [f, p] of steps) if (a >= f) return fmt(v / f, 6) + " " + p + unit;
  return fmt(v, 6) + " " + unit;
}

// Marks drawn over the plot: the trigger's marker and level, gaps, the two cursors.
function drawMarks(u) {
  const ctx = u.ctx;
  const { left, top, width, height } = u.bbox;
  const vline = (x, color, dash) => {
    const px = u.valToPos(x, "x", true);
    if (!(px >= left && px <= left + width)) return;
    ctx.save();
    ctx.strokeStyle = color;
    ctx.setLineDash(dash);
    ctx.lineWidth = devicePixelRatio;
    ctx.beginPath();
    ctx.moveTo(px, top);
    ctx.lineTo(px, top + height);
    ctx.stroke();
    ctx.restore();
  };
  if (panel.view === "triggered" && panel.trigger) {
    vline(0, "#e76f51", []);
    const py = u.valToPos(panel.trigger.level, "y", true);
    if (py >= top && py <= top + height) {
      ctx.save();
      ctx.strokeStyle = "#e76f51";
      ctx.setLineDash([4, 4]);
      ctx.beginPath();
      ctx.moveTo(left, py);
      ctx.lineTo(left + width, py);
      ctx.stroke();
      ctx.restore();
    }
  }
  if (panel.view === "scroll" && panel.frame) {
    const unit = xUnit();
    for (const g of panel.gaps) vline((g.t - panel.frame.t0) * unit.scale, "#d62828", [2, 3]);
  }
  if (panel.cursors.a != null) vline(panel.cursors.a, "#2a9d8f", [6, 3]);
  if (panel.cursors.b != null) vline(panel.cursors.b, "#6a4c93", [6, 3]);
}

function makeChart() {
  if (chart) chart.destroy();
  const size = chartSize();
  const unit = xUnit();
  const full = $("yscale").value === "full";
  const spectrum = panel.view === "spectrum";
  const xLabel = spectrum ? "frequency (" + unit.name + ")"
    : panel.view === "triggered" ? "time from the trigger (" + unit.name + ")"
    : "time from the span's start (" + unit.name + ")";
  const y = spectrum
    ? (full ? { auto: false, range: [-160, 0] } : { auto: true })
    : (full ? { auto: true, range: (u, lo, hi) => (facts ? [0, facts.full_scale] : [lo, hi]) } : { auto: true });
  const series = spectrum
    ? [{ label: unit.name }, { label: "level (dBFS)", stroke: "#1d3557", width: 1 }]
    : [{ label: unit.name }, { label: "min", stroke: "#1d3557", width: 1 }, { label: "max", stroke: "#e63946", width: 1 }];
  chart = new uPlot({
    width: size.width,
    height: size.height,
    scales: { x: { time: false }, y },
    axes: [
      { label: xLabel, values: (u, ticks) => ticks.map((t) => fmt(t, 6)) },
      { label: spectrum ? "dBFS" : "ADC counts", size: 60 },
    ],
    series,
    bands: spectrum ? [] : [{ series: [2, 1], fill: "rgba(69,123,157,0.25)" }],
    cursor: { drag: { x: true, y: false } },
    legend: { live: true },
    hooks: { draw: [drawMarks] },
  }, spectrum ? [[], []] : [[], [], []], chartBox);
  chart.over.addEventListener("click", (e) => {
    const x = chart.posToVal(e.offsetX, "x");
    setCursor(e.shiftKey ? "b" : "a", Number(x.toPrecision(6)));
  });
  $("cursor-unit").textContent = unit.name;
  panel.chartUnit = unit.name;
}

function drawFrame(f) {
  panel.frame = f;
  panel.frames += 1;
  document.body.dataset.frames = String(panel.frames);
  if (panel.paused || panel.view !== "scroll") return;
  const n = f.min.length;
  const unit = xUnit();
  const x = new Array(n);
  for (let i = 0; i < n; i++) x[i] = i * f.dt * unit.scale;
  chart.setData([x, f.min, f.max], true);
  showCursors();
}

function drawTrigger(e) {
  const badge = $("trigger-state");
  badge.textContent = e.mode + ": " + e.state;
  badge.className = "badge " + e.state;
  badge.dataset.state = e.state;
  $("rearm").disabled = e.mode !== "single" || e.state !== "stopped";
  if (e.number === 0) return;
  const lengthChanged = !panel.trigger || panel.trigger.length !== e.length;
  panel.trigger = e;
  panel.triggers += 1;
  document.body.dataset.triggers = String(panel.triggers);
  showMeasurements(e.measure, e.triggered ? "Measurements (this span)" : "Measurements (untriggered span)");
  if (panel.paused || panel.view !== "triggered") return;
  if (lengthChanged) makeChart();
  const unit = xUnit();
  const n = e.min.length;
  const x = new Array(n);
  for (let i = 0; i < n; i++) x[i] = (e.t0 + i * e.dt) * unit.scale;
  chart.setData([x, e.min, e.max], true);
  showCursors();
}

function drawSpectrum(e) {
  panel.spectrum = e;
  panel.spectra += 1;
  document.body.dataset.spectra = String(panel.spectra);
  const unit = frequencyUnit(e.rate_hz);
  $("s-peak-hz").textContent = siText(e.peak_hz, "Hz");
  $("s-peak-db").textContent = fmt(e.peak_db, 4) + " dBFS";
  $("s-bin").textContent = siText(e.bin_hz, "Hz") + " × " + e.points;
  $("s-avg").textContent = e.averaging === "off" ? "off" : e.averaged + " (" + e.averaging + ")";
  if (panel.paused || panel.view !== "spectrum") return;
  if (panel.chartUnit !== unit.name) makeChart();
  const n = e.db.length;
  const x = new Array(n);
  for (let i = 0; i < n; i++) x[i] = i * e.df * unit.scale;
  chart.setData([x, e.db], true);
  showCursors();
}

function showMeasurements(m, caption) {
  panel.measure = m;
  $("measure-caption").textContent = caption;
  const set = (id, text) => { $(id).textContent = text; };
  if (!m || !m.count) {
    for (const id of ["m-min", "m-max", "m-pp", "m-mean", "m-rms", "m-ac", "m-freq", "m-period", "m-duty"]) set(id, "–");
    set("m-count", m ? "0" : "–");
    return;
  }
  set("m-min", String(m.min));
  set("m-max", String(m.max));
  set("m-pp", String(m.pp));
  set("m-mean", fmt(m.mean, 7));
  set("m-rms", fmt(m.rms, 7));
  set("m-ac", fmt(m.ac_rms, 7));
  set("m-freq", m.frequency_hz == null ? "no crossings" : siText(m.frequency_hz, "Hz"));
  set("m-period", m.period_s == null ? "–" : siText(m.period_s, "s"));
  set("m-duty", m.duty == null ? "–" : fmt(m.duty * 100, 4) + " %");
  set("m-count", m.count + (m.cycles ? " (" + m.cycles + " cycles)" : ""));
}

// ---- cursors: two places on the x axis, typed or clicked ----
function setCursor(which, value) {
  panel.cursors[which] = value;
  $("cursor-" + which).value = value == null ? "" : String(value);
  showCursors(true);
}
for (const which of ["a", "b"]) {
  $("cursor-" + which).addEventListener("change", () => {
    const v = parseFloat($("cursor-" + which).value);
    setCursor(which, Number.isFinite(v) ? v : null);
  });
}

// The column a cursor falls in and what it holds.
function valueAt(x) {
  const d = chart.data;
  const xs = d[0];
  if (!xs || xs.length === 0 || x < xs[0]) return null;
  let lo = 0, hi = xs.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (xs[mid] <= x) lo = mid; else hi = mid - 1;
  }
  if (panel.view === "spectrum") return fmt(d[1][lo], 4) + " dBFS";
  const a = d[1][lo], b = d[2][lo];
  return a == null ? "no samples" : a === b ? String(a) : a + "…" + b;
}

// `redraw`: the cursors moved, so the plot's marks are drawn again (new data redraws anyway).
function showCursors(redraw) {
  const { a, b } = panel.cursors;
  const unit = xUnit();
  const parts = [];
  if (a != null) parts.push("A: " + (valueAt(a) || "outside"));
  if (b != null) parts.push("B: " + (valueAt(b) || "outside"));
  if (a != null && b != null) {
    const d = Math.abs(b - a);
    if (panel.view === "spectrum") {
      parts.push("Δf = " + siText(d / unit.scale, "Hz"));
    } else {
      const seconds = d / unit.scale;
      parts.push("Δt = " + siText(seconds, "s"), "1/Δt = " + (seconds > 0 ? siText(1 / seconds, "Hz") : "–"));
    }
  }
  const readout = parts.join("   ");
  if ($("cursor-readout").textContent !== readout) $("cursor-readout").textContent = readout;
  if (redraw && chart) chart.redraw(false, false);
}

// ---- the view the page asks for ----
for (let p = 10; p <= 20; p++) {
  const o = document.createElement("option");
  o.value = String(1 << p);
  o.textContent = (1 << p).toLocaleString("en");
  if (p === 16) o.selected = true;
  $("spec-points").append(o);
}

function viewSettings() {
  const number = (id, lo, hi) => Math.min(hi, Math.max(lo, Math.round(Number($(id).value) || 0)));
  const top = facts ? facts.full_scale : Infinity;  // the server refuses a level beyond it
  return {
    span: spanSeconds(), width: plotWidth(), view: $("view").value,
    mode: $("trig-mode").value, edge: $("trig-edge").value,
    level: number("trig-level", 0, top), hysteresis: number("trig-hyst", 0, top),
    pre: number("trig-pre", 0, 100) / 100,
    points: Number($("spec-points").value), window: $("spec-window").value,
    averaging: $("spec-avg").value, per_second: number("spec-rate", 1, 10),
  };
}

let viewTimer = null;
function sendView() {
  if (!panel.client) return;
  clearTimeout(viewTimer);
  viewTimer = setTimeout(() => post("/api/view", viewSettings()), 50);
}

function chooseView() {
  panel.view = $("view").value;
  $("trigger-box").hidden = false;  // its edge and level also set the measured crossings
  $("spectrum-box").hidden = panel.view !== "spectrum";
  $("peak-table").hidden = panel.view !== "spectrum";
  $("trigger-state").hidden = panel.view !== "triggered";
  $("rearm").hidden = panel.view !== "triggered";
  panel.trigger = null;
  setCursor("a", null);
  setCursor("b", null);
  makeChart();
  sendView();
}

$("view").addEventListener("change", chooseView);
$("yscale").addEventListener("change", makeChart);
for (const id of ["span", "trig-mode", "trig-edge", "trig-level", "trig-hyst", "trig-pre",
                  "spec-points", "spec-window", "spec-avg", "spec-rate"]) {
  $(id).addEventListener("change", () => {
    if (id === "span" && panel.view !== "spectrum") makeChart();
    sendView();
  });
}
$("rearm").addEventListener("click", sendView);  // a new view request arms a single trigger again
window.addEventListener("resize", () => {
  chart.setSize(chartSize());
  sendView();
});
$("pause").addEventListener("click", () => {
  panel.paused = !panel.paused;
  $("pause").textContent = panel.paused ? "Resume" : "Pause";
  $("zoom-hint").hidden = !panel.paused;
});

// ---- controls ----
// The device's facts come with the server's state: the clock, the pacing range and default,
// the signals, the set-up codes and the samples' full scale. The controls that depend on them are filled in when the first state
// arrives.
let facts = null;
function useFacts(f) {
  if (facts !== null) return;
  facts = f;
  const fill = (id, values) => {
    $(id).replaceChildren(...values.map(([value, label]) => {
      const o = document.createElement("option");
      o.value = String(value);
      o.textContent = label;
      return o;
    }));
  };
  fill("signal", f.signals.map((name) => [name, name]));
  const steps = ["full", "half", "quarter", "eighth"];
  fill("amplitude", [...Array(f.amplitude_max + 1).keys()].map((k) => [k, steps[k] || "1/" + (1 << k)]));
  fill("period", [...Array(f.period_max + 1).keys()].map((k) => [k, (f.period_samples << k) + " samples"]));
  $("pacing").min = "1";
  $("pacing").max = String(f.pacing_max);
  if ($("pacing").value === "") $("pacing").value = String(f.pacing_default);
  $("trig-level").max = $("trig-hyst").max = String(f.full_scale);
  $("yscale").options[0].textContent = "0-" + f.full_scale;
  $("rate-hz").min = String(Math.ceil(f.clock_hz / f.pacing_max));
  $("rate-hz").max = String(Math.floor(f.clock_hz / f.pacing_min));
  $("guarded").textContent = "Ports " + f.guarded_ports.join(", ") +
    " program the capture: writes to them are refused while it runs.";
  showPacingRate();
}

function rateText(hz) {
  if (hz >= 1e6) return (hz / 1e6).toFixed(3) + " MS/s";
  if (hz >= 1e3) return (hz / 1e3).toFixed(2) + " kS/s";
  return hz.toFixed(1) + " S/s";
}

// Pacing or rate: whichever was typed last is sent; for a rate the server picks the nearest
// pacing (or refuses one out of reach).
function showPacingRate() {
  const hz = $("rate-hz").value.trim();
  if (hz !== "") {
    $("pacing-rate").textContent = "the nearest pacing to " + hz + " Hz";
    return;
  }
  if (facts === null) return;
  // The tool's rule: 1 to the slowest pacing; below the floor the device runs at the floor.
  const p = parseInt($("pacing").value, 10);
  if (!(p >= 1 && p <= facts.pacing_max)) {
    $("pacing-rate").textContent = "pacing is 1-" + facts.pacing_max;
    return;
  }
  const applied = Math.max(p, facts.pacing_min);
  $("pacing-rate").textContent = (applied !== p ? "runs at pacing " + applied + " " : "") +
    "= " + rateText(facts.clock_hz / applied);
}
$("pacing").addEventListener("input", () => {
  $("rate-hz").value = "";
  showPacingRate();
});
$("rate-hz").addEventListener("input", showPacingRate);

function captureSettings() {
  const body = { mode: $("mode").value };
  const hz = $("rate-hz").value.trim();
  if (hz !== "") body.rate = Number(hz);
  else body.pacing = Number($("pacing").value);
  if (panel.state && panel.state.simulated) {
    body.signal = $("signal").value;
    body.amplitude = Number($("amplitude").value);
    body.period = Number($("period").value);
  }
  return body;
}

$("start").addEventListener("click", () => post("/api/capture/start", captureSettings()));
$("stop").addEventListener("click", () => post("/api/capture/stop"));
// While a capture runs, a change is sent at once (a new pacing goes with Start): the server
// writes a new signal, amplitude or period in flight, and restarts the capture for a new mode.
for (const id of ["signal", "amplitude", "period", "mode"]) {
  $(id).addEventListener("change", () => {
    if (panel.state && panel.state.capture.running) post("/api/capture/start", captureSettings());
  });
}

// The form follows the server: on the first state and whenever the capture's settings change
// (this page's request or another page's), never over what this page has not yet sent.
let shownSettings = "";
function followSettings(c) {
  const key = [c.mode, c.pacing, c.signal, c.amplitude, c.period].join(" ");
  if (key === shownSettings) return;
  shownSettings = key;
  $("mode").value = c.mode;
  if (document.activeElement !== $("pacing")) $("pacing").value = String(c.pacing);
  $("rate-hz").value = "";
  $("signal").value = c.signal;
  $("amplitude").value = String(c.amplitude);
  $("period").value = String(c.period);
  showPacingRate();
}
$("reset").addEventListener("click", () => post("/api/reset"));
$("take-control").addEventListener("click", () => post("/api/control"));

$("record-start").addEventListener("click", () => {
  const body = { format: $("record-format").value };
  const seconds = $("record-seconds").value.trim();
  if (seconds !== "") body.seconds = Number(seconds);
  const rotate = $("record-rotate").value;
  if (rotate !== "") body.rotate_seconds = Number(rotate);
  post("/api/record/start", body);
});
$("record-stop").addEventListener("click", () => post("/api/record/stop"));

function parseByte(text) {
  const t = text.trim().toLowerCase();
  if (!/^(0x[0-9a-f]+|[0-9]+)$/.test(t)) return NaN;
  return t.startsWith("0x") ? parseInt(t.slice(2), 16) : parseInt(t, 10);
}
function hex(v, digits) { return "0x" + v.toString(16).toUpperCase().padStart(digits, "0"); }

$("port-read").addEventListener("click", async () => {
  const r = await post("/api/port/read", { port: Number($("port").value) });
  if (r) $("port-result").textContent = "port " + r.port + " reads " + r.value + " (" + hex(r.value, 2) + ")";
});
$("port-write").addEventListener("click", async () => {
  const value = parseByte($("port-value").value);
  if (Number.isNaN(value)) {
    notice("error", "value: must be a whole number, decimal or 0x.. (0-255)");
    return;
  }
  const r = await post("/api/port/write", { port: Number($("port").value), value });
  if (r) {
    $("port-result").textContent =
      "wrote " + r.written + " to port " + r.port + "; it reads back " + r.value + " (" + hex(r.value, 2) + ")";
  }
});

// Sixteen output toggles and sixteen input lamps, bit 15 first.
const outputBits = [], inputBits = [];
for (let bit = 15; bit >= 0; bit--) {
  const b = document.createElement("button");
  b.className = "bit";
  b.id = "do-" + bit;
  b.textContent = bit.toString(16).toUpperCase();
  b.title = "output bit " + bit;
  b.addEventListener("click", () => {
    const now = panel.state && panel.state.outputs != null ? panel.state.outputs : 0;
    post("/api/dio", { value: now ^ (1 << bit) });
  });
  $("do-bits").append(b);
  outputBits[bit] = b;
  const i = document.createElement("span");
  i.className = "bit input";
  i.id = "di-" + bit;
  i.textContent = bit.toString(16).toUpperCase();
  i.title = "input bit " + bit;
  $("di-bits").append(i);
  inputBits[bit] = i;
}

// ---- state from the server ----
function showState(s) {
  useFacts(s.facts);
  const wasRunning = Boolean(panel.state && panel.state.capture.running);
  panel.state = s;
  panel.states += 1;
  panel.controller = s.controller;
  $("identity").textContent = "device " + s.device + ": " + s.identity +
    (s.device_away ? " (gone: the panel opens it again every second)" : "");
  const controlling = s.controller === panel.id;
  if (controlling) resolve("control");
  document.body.classList.toggle("watching", !controlling && s.controller !== 0);
  $("role").textContent = controlling ? "this page controls the device" : "watching: another page controls the device";
  $("take-control").hidden = controlling;
  for (const el of document.querySelectorAll(".sim")) el.hidden = !s.simulated;

  const c = s.capture;
  // A new capture: the gap marks of the one before no longer apply.
  if (c.running && !wasRunning) panel.gaps = [];
  const pacing = c.pacing_applied !== c.pacing ? c.pacing + ", runs at " + c.pacing_applied : String(c.pacing);
  $("running").textContent = c.running
    ? c.mode + ", " + c.signal + ", pacing " + pacing + " (" + rateText(c.rate_hz) + ")" +
      (c.stopping ? ", stopping" : "") + (c.in_gap ? ", restarting after a gap" : "")
    : "stopped";
  followSettings(c);
  $("rate").textContent = c.running ? rateText(c.effective_hz) : "–";
  $("rate").dataset.hz = String(c.effective_hz);
  $("samples").textContent = String(c.samples);
  $("overruns").textContent = String(c.overruns);
  $("gaps").textContent = c.gaps ? c.gaps + " (about " + c.missing + " samples missing)" : "0";
  $("lost").textContent = c.lost === null ? "not checked (counter signal only)"
    : String(c.lost) + (c.gaps ? " between the gaps" : "");
  $("start").textContent = c.running ? "Restart" : "Start";
  $("stop").disabled = !c.running;

  if (Array.isArray(s.formats)) {
    const select = $("record-format");
    const have = Array.from(select.options).map((o) => o.value).join(",");
    if (have !== s.formats.join(",")) {
      const chosen = select.value;
      select.replaceChildren(...s.formats.map((f) => new Option(f, f, false, f === chosen)));
    }
  }
  const r = s.record;
  $("record-stop").disabled = !r.active;
  $("record-start").disabled = r.active || !c.running;
  const gapText = (g) => g.gaps ? ", " + g.gaps + (g.gaps === 1 ? " gap" : " gaps") +
    " (about " + g.missing + " samples missing)" : "";
  if (r.active) {
    const of = r.target ? " of " + r.target : "";
    $("record-status").textContent = "recording " + r.name + " in " + r.dir + ": " + r.samples + of +
      " samples in " + (r.closed_files + 1) + (r.closed_files ? " files" : " file") + gapText(r) +
      "; ledger " + r.ledger;
  } else if (r.writing) {
    $("record-status").textContent = "writing out the last recording";
  } else {
    $("record-status").textContent = r.last
      ? "last recording: " + r.last + " in " + r.dir + " (" + r.samples + " samples)"
      : "records go to " + r.dir;
  }
  const listKey = JSON.stringify(r.recordings || []);
  if ($("record-list").dataset.key !== listKey) {
    $("record-list").dataset.key = listKey;
    $("record-list").replaceChildren(...(r.recordings || []).slice().reverse().map((x) => {
      const li = document.createElement("li");
      const files = x.files.length === 1 ? x.files[0] : x.files.length + " files";
      li.textContent = x.name + ": " + x.samples + " samples in " + files + gapText(x) +
        " (ledger " + x.ledger + ")" + (x.error ? "; " + x.error : "");
      li.className = x.gaps ? "gaps" : "";
      return li;
    }));
  }

  for (let bit = 0; bit < 16; bit++) {
    outputBits[bit].classList.toggle("on", s.outputs != null && ((s.outputs >> bit) & 1) === 1);
    inputBits[bit].classList.toggle("on", s.inputs != null && ((s.inputs >> bit) & 1) === 1);
  }
  $("do-value").textContent = s.outputs == null ? "not set" : hex(s.outputs, 4);
  $("di-value").textContent = s.inputs == null ? "no answer" : hex(s.inputs, 4);
}

// ---- the stream ----
function connect() {
  const events = new EventSource("/api/events");
  events.onmessage = (m) => {
    const e = JSON.parse(m.data);
    if (e.type === "frame") drawFrame(e);
    else if (e.type === "trigger") drawTrigger(e);
    else if (e.type === "spectrum") drawSpectrum(e);
    else if (e.type === "measure") {
      if (panel.view !== "triggered") showMeasurements(e, "Measurements (last " + $("span").selectedOptions[0].textContent + ")");
    } else if (e.type === "gap") {
      panel.gaps.push(e);
      if (panel.gaps.length > 64) panel.gaps.shift();
    } else if (e.type === "state") showState(e);
    else if (e.type === "notice") notice(e.level, e.text, e.topic);
    else if (e.type === "resolved") resolve(e.topic);
    else if (e.type === "hello") {
      panel.client = e.client;
      panel.id = e.id;
      sendView();
    }
  };
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) {
      notice("error", "the connection to the panel server closed; reload to reconnect");
    }
  };
}

chooseView();
connect();
