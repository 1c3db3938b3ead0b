/*
 * Turns the state of the capture, the recording and the views into JSON text, and wraps such text
 * as a server-sent event. The functions keep nothing between calls: each reads the objects it is
 * given and returns a new value. The panel's state is built in layers, with the capture and
 * recording objects nested in it and the type added last, so the same object can also be sent
 * without being an event. One builder of measurements serves both the measure event and the
 * triggered view's event. Numbers that do not exist yet are sent as null or left out, so a reader
 * must handle both.
 */
#include "panel/wire.h"

#include "host/pacing.h"
#include "host/signal_names.h"
#include "pipeline/block.h"

#include <cmath>
#include <optional>
#include <vector>

namespace vaxto::panel::wire {

namespace {

// Levels and shares as the page reads them: enough digits, no more.
double Round(double value, double scale) { return std::round(value * scale) / scale; }

// Without a separator, find_last_of gives npos, and adding 1 wraps it to 0, so the whole path
// comes back. "runs/a.json" gives "a.json"; a path that ends in a separator gives an empty name.
std::string BaseName(const std::string &path) { return path.substr(path.find_last_of("/\\") + 1); }

// The steady clock's epoch is arbitrary, so a value means something only against another reading
// of the same clock, never as a time of day.
int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string Hello(const std::string &token, uint64_t id) {
  return Json{{"type", "hello"}, {"client", token}, {"id", id}}.dump();
}

std::string Notice(const std::string &topic, const std::string &level, const std::string &text) {
  return Json{{"type", "notice"}, {"topic", topic}, {"level", level}, {"text", text}}.dump();
}

std::string Resolved(const std::string &topic) {
  return Json{{"type", "resolved"}, {"topic", topic}}.dump();
}

// "pacing" is the value in the settings and "pacing_applied" what EffectivePacing makes of it, so
// a reader can see when the two differ.
Json CaptureState(const CaptureSession &c) {
  const SourceSettings &settings = c.settings();
  Json capture{{"running", c.running()},
               {"stopping", c.stopping()},
               {"mode", settings.polled ? "polled" : "timer"},
               {"pacing", settings.pacing},
               {"pacing_applied", tool::EffectivePacing(settings.pacing)},
               {"signal", tool::SignalName(settings.signal)},
               {"amplitude", settings.amplitude},
               {"period", settings.period},
               {"rate_hz", c.nominal_rate_hz()},
               {"samples", c.delivered()},
               {"overruns", c.overruns()},
               {"in_gap", c.in_gap()}};
  capture["effective_hz"] = c.effective_hz();
  capture["seconds"] = c.seconds();
  // Gaps (an overrun restarts the capture) miss samples that are estimated, never counted;
  // the counter check counts what is lost between them.
  capture["gaps"] = c.gaps().count();
  capture["missing"] = c.gaps().missing();
  // The counter results are sent only when the counter signal is set and samples could have been
  // checked. Before that they are null, so that a 0 is not taken for a check that found no loss.
  if (settings.signal == VAXTO_SIGNAL_COUNTER && (c.running() || c.delivered() > 0)) {
    capture["lost"] = c.counter().lost();
    capture["breaks"] = c.counter().breaks();
    capture["checked"] = c.counter().checked();
  } else {
    capture["lost"] = nullptr;  // only the counter signal can show a loss
  }
  return capture;
}

// Built in three steps whose order matters: the list of recordings, then defaults from the newest
// entry, then the figures of a running recording, which replace "samples".
Json RecordState(const RecordingSession &session) {
  Json listed = Json::array();
  for (const RecordingSummary &r : session.recordings()) {
    listed.push_back(Json{{"name", r.name},
                          {"ledger", r.ledger},
                          {"files", r.files},
                          {"samples", r.samples},
                          {"gaps", r.gaps},
                          {"missing", r.missing},
                          {"error", r.error}});
  }
  Json record = Json{{"active", session.active()},
                     {"writing", session.writing_out()},
                     {"dir", session.record_dir()},
                     {"recordings", listed}};
  // back() on an empty list is undefined, hence the test; with no recordings the keys are still
  // present, as an empty name and 0.
  if (!session.recordings().empty()) {
    record["last"] = session.recordings().back().name;
    record["samples"] = session.recordings().back().samples;
  } else {
    record["last"] = "";
    record["samples"] = 0;
  }
  // The pointer is null when nothing is being recorded. The keys first set here, such as "ledger"
  // and "target", are then absent, not null.
  if (const tool::pipeline::RecordingTap *running = session.running()) {
    const tool::pipeline::Recorder &rec = running->recorder();
    record["name"] = session.name();
    record["ledger"] = BaseName(rec.ledger_path());
    record["format"] = tool::FormatName(running->settings().format);
    record["rotate_s"] = session.rotate_s();
    record["target"] = running->length();
    record["samples"] = running->recorded();
    record["closed_files"] = rec.files().size();
    record["gaps"] = running->gaps();
    record["missing"] = running->missing();
  }
  return record;
}

Json PanelState(const DeviceControls &controls, int device, const CaptureSession &capture,
                const RecordingSession &recording, const std::string &error, uint64_t controller) {
  // An unset value becomes null, which keeps "not known" apart from a real 0 on the port.
  const auto optional = [](const std::optional<int> &v) { return v ? Json(*v) : Json(); };
  // The device's facts, for the page's controls and the rates it derives.
  Json guarded = Json::array();
  // The list comes from asking the device header's macro about each of the 256 port numbers, so
  // the page needs no copy of the rule.
  for (int port = 0; port < 256; ++port) {
    if (VAXTO_PORT_PROGRAMS_CAPTURE(port)) guarded.push_back(port);
  }
  const Json facts{{"clock_hz", VAXTO_CLOCK_HZ},
                   {"pacing_min", VAXTO_PACING_MIN},
                   {"pacing_max", VAXTO_PACING_MAX},
                   {"signals", tool::SignalNames()},
                   {"amplitude_max", VAXTO_AMPLITUDE_MAX},
                   {"period_max", VAXTO_PERIOD_MAX},
                   {"period_samples", VAXTO_PERIOD_SAMPLES(0)},
                   {"guarded_ports", guarded},
                   {"full_scale", tool::pipeline::kFullScale},
                   {"pacing_default", tool::kDefaultPacing}};
  Json formats = Json::array();
  for (const std::string &f : RecordingSession::Formats()) formats.push_back(f);
  return Json{{"identity", controls.identity()},
              {"formats", formats},
              {"device", device},
              {"simulated", controls.simulated()},
              {"capture", CaptureState(capture)},
              {"record", RecordState(recording)},
              {"outputs", optional(controls.outputs())},
              {"inputs", optional(controls.inputs())},
              {"device_ok", controls.answering()},
              {"device_away", controls.away()},
              {"error", error},
              {"controller", controller},
              {"facts", facts}};
}

// Works on a copy, so the caller's state stays without a "type".
std::string State(const Json &state) {
  Json event = state;
  event["type"] = "state";
  return event.dump();
}

// There are two kinds of nothing here. With no samples the object holds only "count"; with samples
// but no cycle the frequency, period and duty are present as null, since no period was measured to
// derive them from.
Json Measurements(const instrument::Measurements &m, double rate_hz) {
  Json j{{"count", m.count}};
  if (m.count == 0) return j;
  j["min"] = m.min;
  j["max"] = m.max;
  j["pp"] = m.peak_to_peak();
  // A scale of 1e3 keeps three decimals: 1234.56789 becomes 1234568 / 1000 = 1234.568.
  j["mean"] = Round(m.mean, 1e3);
  j["rms"] = Round(m.rms, 1e3);
  j["ac_rms"] = Round(m.ac_rms, 1e3);
  j["cycles"] = m.cycles;
  if (m.cycles > 0) {
    j["frequency_hz"] = m.frequency_hz(rate_hz);
    // Samples over samples per second: 480 samples at 48000 Hz give 0.01 s.
    j["period_s"] = m.period_samples / rate_hz;
    j["duty"] = Round(m.duty, 1e5);
  } else {
    j["frequency_hz"] = nullptr;
    j["period_s"] = nullptr;
    j["duty"] = nullptr;
  }
  return j;
}

// The type and start join the measurements in one flat object. A span without samples still gives
// an event, with a "count" of 0.
std::string Measure(const instrument::Measurements &m, double rate_hz, double start_s) {
  Json event = Measurements(m, rate_hz);
  event["type"] = "measure";
  event["start_s"] = start_s;
  return event.dump();
}

// The "number" sent is the caller's; the span's own number serves only to tell whether a span has
// come.
std::string Trigger(const instrument::TriggeredView &view, double rate_hz,
                    std::optional<Clock::time_point> arrived, uint64_t number) {
  const instrument::Span &s = view.latest();
  const instrument::TriggeredViewSettings &set = view.settings();
  Json j{{"type", "trigger"},
         {"state", instrument::TriggerStateName(view.state())},
         {"mode", instrument::TriggerModeName(set.mode)},
         {"level", set.level},
         {"hysteresis", set.hysteresis},
         {"number", number}};
  // Until the first span the event carries just the state and settings, and the keys below are
  // absent.
  if (s.number > 0) {
    // A double, so that samples per column keeps its fraction when the length is not a multiple of
    // the width.
    const double columns = static_cast<double>(s.min.size());
    j["triggered"] = s.triggered;
    j["start"] = s.start;
    j["pre"] = s.pre;
    j["length"] = s.length;
    j["marker"] = s.marker();
    // Column c starts at sample ceil(c * length / columns); times are from the crossing.
    j["t0"] = -static_cast<double>(s.pre) / rate_hz;
    // With 1000 samples in 400 columns at 1000 Hz, a column is 2.5 samples, or 0.0025 s; with 500
    // samples before the crossing, t0 is -0.5.
    j["dt"] = static_cast<double>(s.length) / columns / rate_hz;
    j["min"] = s.min;
    j["max"] = s.max;
    j["measure"] = Measurements(s.measurements, rate_hz);
    if (arrived) j["arrived"] = Nanoseconds(*arrived);
  }
  return j.dump();
}

// The window and averaging names come from the choice, not from the frame, so the caller must pass
// the choice the frame was computed with or the labels will not match the data.
std::string Spectrum(const instrument::SpectrumFrame &f, const ViewChoice &choice,
                     uint64_t dropped) {
  Json db = Json::array();
  // Two decimals are kept: -73.4567 is sent as -73.46.
  for (float v : f.db) db.push_back(Round(v, 100));
  return Json{{"type", "spectrum"},
              {"number", f.number},
              {"points", f.n},
              {"window", instrument::WindowName(choice.window)},
              {"averaging", instrument::AveragingName(choice.averaging)},
              {"averaged", f.averaged},
              {"rate_hz", f.rate_hz},
              {"bin_hz", f.bin_hz},
              {"df", f.column_hz},
              {"db", db},
              {"peak_hz", f.peak_hz},
              {"peak_db", Round(f.peak_db, 100)},
              {"dropped", dropped}}
      .dump();
}

// The position counts delivered samples only, so "t" is on the stream's time axis and leaves out
// the time lost in gaps: position 96000 at 48000 Hz is 2 s. The rate must not be 0.
std::string Gap(const tool::pipeline::Gap &gap, double rate_hz) {
  return Json{{"type", "gap"},
              {"t", static_cast<double>(gap.position) / rate_hz},
              {"cause", tool::pipeline::GapCauseName(gap.cause)},
              {"missing", gap.missing},
              {"exact", gap.exact}}
      .dump();
}

std::string Frame(const Envelope &envelope, Clock::time_point arrived) {
  std::vector<int> lo, hi;
  int64_t first = 0;
  envelope.Window(&lo, &hi, &first);
  // kEmpty marks a column without samples and must not go out as if it were a level.
  const auto column = [](int v) {
    return v == Envelope::kEmpty ? nlohmann::ordered_json() : nlohmann::ordered_json(v);
  };
  // ordered_json keeps keys in the order they are inserted, which the fixed order of the frame's
  // keys depends on. Both start as empty arrays, so a window without columns is sent as [] and not
  // null.
  nlohmann::ordered_json min = nlohmann::ordered_json::array(), max = min;
  // One index serves both vectors, so Window must fill them to the same length.
  for (size_t i = 0; i < lo.size(); ++i) {
    min.push_back(column(lo[i]));
    max.push_back(column(hi[i]));
  }
  const nlohmann::ordered_json frame{{"arrived", Nanoseconds(arrived)},
                                     {"type", "frame"},
                                     {"t0", envelope.ColumnStartSeconds(first)},
                                     {"dt", envelope.samples_per_column() / envelope.rate_hz()},
                                     {"min", std::move(min)},
                                     {"max", std::move(max)}};
  return frame.dump();
}

// The blank line ends the event. The JSON must be on one line, since a raw line break would cut
// the data short; dump() without an indent gives that and escapes line breaks inside strings.
std::string EventText(const std::string &event_json) { return "data: " + event_json + "\n\n"; }

}  // namespace vaxto::panel::wire
