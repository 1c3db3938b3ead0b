// The panel page: one event stream from the server (state, notices and chart frames), and a
// JSON request for every control. The server reduces the stream to a min/max envelope per
// pixel column, so the page only draws what it is sent.
"use strict";

const $ = (id) => document.getElementById(id);
const panel = { client: null, id: 0, controller: 0, paused: false, frames: 0, frame: null, state: null, states: 0 };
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

function makeChart() {
  const size = chartSize();
  chart = new uPlot({
    width: size.width,
    height: size.height,
    scales: { x: { time: false } },
    axes: [
      { label: "time (s)", values: (u, ticks) => ticks.map((t) => t.toPrecision(6).replace(/\.?0+$/, "")) },
      { label: "ADC counts", size: 60 },
    ],
    series: [
      { label: "t (s)" },
      { label: "min", stroke: "#1d3557", width: 1 },
      { label: "max", stroke: "#e63946", width: 1 },
    ],
    bands: [{ series: [2, 1], fill: "rgba(69,123,157,0.25)" }],
    cursor: { drag: { x: true, y: false } },
    legend: { live: true },
  }, [[], [], []], chartBox);
}

function drawFrame(f) {
  panel.frame = f;
  panel.frames += 1;
  document.body.dataset.frames = String(panel.frames);
  if (panel.paused) return;
  const n = f.min.length;
  const x = new Array(n);
  for (let i = 0; i < n; i++) x[i] = f.t0 + i * f.dt;
  chart.setData([x, f.min, f.max], true);
}

let viewTimer = null;
function sendView() {
  if (!panel.client) return;
  clearTimeout(viewTimer);
  viewTimer = setTimeout(() => {
    post("/api/view", { span: parseFloat($("span").value), width: plotWidth() });
  }, 50);
}

$("span").addEventListener("change", sendView);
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
// The device's facts come with the server's state: the clock, the pacing range, the signals
// and the set-up codes. The controls that depend on them are filled in when the first state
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
  panel.state = s;
  panel.states += 1;
  panel.controller = s.controller;
  $("identity").textContent = "device " + s.device + ": " + s.identity;
  const controlling = s.controller === panel.id;
  if (controlling) resolve("control");
  document.body.classList.toggle("watching", !controlling && s.controller !== 0);
  $("role").textContent = controlling ? "this page controls the device" : "watching: another page controls the device";
  $("take-control").hidden = controlling;
  for (const el of document.querySelectorAll(".sim")) el.hidden = !s.simulated;

  const c = s.capture;
  const pacing = c.pacing_applied !== c.pacing ? c.pacing + ", runs at " + c.pacing_applied : String(c.pacing);
  $("running").textContent = c.running
    ? c.mode + ", " + c.signal + ", pacing " + pacing + " (" + rateText(c.rate_hz) + ")" +
      (c.stopping ? ", stopping" : "")
    : "stopped";
  followSettings(c);
  $("rate").textContent = c.running ? rateText(c.effective_hz) : "–";
  $("rate").dataset.hz = String(c.effective_hz);
  $("samples").textContent = String(c.samples);
  $("overruns").textContent = String(c.overruns);
  $("lost").textContent = c.lost_unknown ? "unknown: the device overran"
    : c.lost === null ? "not checked (counter signal only)" : String(c.lost);
  $("start").textContent = c.running ? "Restart" : "Start";
  $("stop").disabled = !c.running;

  const r = s.record;
  $("record-stop").disabled = !r.active;
  $("record-start").disabled = r.active || !c.running;
  if (r.active) {
    const of = r.target ? " of " + r.target : "";
    $("record-status").textContent = "recording " + r.name + " in " + r.dir + ": " + r.samples + of + " samples";
  } else {
    $("record-status").textContent = r.last
      ? "last recording: " + r.last + " in " + r.dir + " (" + r.samples + " samples)"
      : "records go to " + r.dir;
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
    else if (e.type === "state") showState(e);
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

makeChart();
connect();
