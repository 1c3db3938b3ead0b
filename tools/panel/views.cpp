#include "views.h"

#include <algorithm>
#include <cmath>

namespace vaxto::panel {

using instrument::TriggerState;
using Json = nlohmann::json;

namespace {

// Seconds and levels as the page reads them: enough digits, no more (a frame is sent 30 times
// a second).
double Round(double value, double scale) { return std::round(value * scale) / scale; }

}  // namespace

const char *ViewKindName(ViewKind kind) {
  switch (kind) {
    case ViewKind::kScroll:
      return "scroll";
    case ViewKind::kTriggered:
      return "triggered";
    case ViewKind::kSpectrum:
      return "spectrum";
  }
  return "scroll";
}

std::string PageViews::Build(const ViewChoice &c, double rate_hz, uint64_t position) {
  const instrument::CrossingRule rule{c.edge, c.level, c.hysteresis};
  const auto span =
      static_cast<uint64_t>(std::max(2.0, std::round(c.span_s * std::max(rate_hz, 1.0))));
  std::unique_ptr<instrument::SpanMeasurements> measure;
  std::unique_ptr<instrument::TriggeredView> triggered;
  std::unique_ptr<instrument::Spectrum> spectrum;
  if (c.kind == ViewKind::kTriggered) {
    instrument::TriggeredViewSettings s;
    s.mode = c.mode;
    s.edge = c.edge;
    s.level = c.level;
    s.hysteresis = c.hysteresis;
    // A span longer than the view holds is cut to it: the page reads the span it gets.
    s.length = std::min(span, instrument::TriggeredView::kMaxLength);
    s.pre_share = c.pre_share;
    s.columns = c.width;
    s.auto_after = static_cast<uint64_t>(std::llround(kAutoSeconds * rate_hz));
    const std::string problem = instrument::TriggeredView::Problem(s);
    if (!problem.empty()) return problem;
    triggered = std::make_unique<instrument::TriggeredView>(s, position);
  } else {
    const std::string problem = tool::pipeline::TriggerProblem(
        tool::pipeline::TriggerSettings{c.edge, c.level, c.hysteresis, 0, 1, 1, 0});
    if (!problem.empty()) return problem;
    measure = std::make_unique<instrument::SpanMeasurements>(rule, span, position);
  }
  if (c.kind == ViewKind::kSpectrum) {
    instrument::SpectrumSettings s;
    s.n = c.points;
    s.window = c.window;
    s.averaging = c.averaging;
    s.rate_hz = rate_hz;
    s.per_second = c.per_second;
    s.columns = c.width;
    const std::string problem = instrument::SpectrumAnalyzer::Problem(s);
    if (!problem.empty()) return problem;
    spectrum = std::make_unique<instrument::Spectrum>(s, position);
  }
  choice_ = c;
  rate_hz_ = rate_hz;
  measure_ = std::move(measure);
  triggered_ = std::move(triggered);
  spectrum_ = std::move(spectrum);
  state_sent_ = false;
  return std::string();
}

std::string PageViews::Configure(const ViewChoice &choice, double rate_hz, uint64_t position) {
  return Build(choice, rate_hz, position);
}

void PageViews::Restart(double rate_hz, uint64_t position) {
  if (!configured()) return;
  gaps_.clear();
  // The choice worked at the old rate; at the new one a span may be too short or too long for
  // a stage, which then stays off until the page chooses again.
  if (!Build(choice_, rate_hz, position).empty()) {
    measure_.reset();
    triggered_.reset();
    spectrum_.reset();
  }
}

bool PageViews::Take(const tool::pipeline::Block &block) {
  if (measure_) measure_->Take(block);
  if (triggered_) triggered_->Take(block);
  if (spectrum_) spectrum_->Take(block);
  return true;  // a view never ends the capture
}

bool PageViews::TakeGap(const tool::pipeline::Gap &gap) {
  if (measure_) measure_->TakeGap(gap);
  if (triggered_) triggered_->TakeGap(gap);
  if (spectrum_) spectrum_->TakeGap(gap);
  if (configured()) {
    const Json event{{"type", "gap"},
                     {"t", static_cast<double>(gap.position) / rate_hz_},
                     {"cause", tool::pipeline::GapCauseName(gap.cause)},
                     {"missing", gap.missing},
                     {"exact", gap.exact}};
    gaps_.push_back({"gap", event.dump()});
  }
  return true;
}

std::vector<ViewEvent> PageViews::TakeEvents() {
  std::vector<ViewEvent> out;
  out.swap(gaps_);
  if (triggered_) {
    const bool span = triggered_->TakeChanged();
    const TriggerState state = triggered_->state();
    if (span || !state_sent_ || state != sent_state_) {
      if (span) ++spans_;
      out.push_back({"trigger", TriggerEventJson(*triggered_, rate_hz_,
                                                 triggered_->latest().number > 0 ? spans_ : 0)});
      sent_state_ = state;
      state_sent_ = true;
    }
  }
  if (spectrum_) {
    instrument::SpectrumFrame frame;
    if (spectrum_->TakeFrame(&frame)) {
      out.push_back({"spectrum", SpectrumEventJson(frame, choice_, spectrum_->dropped())});
    }
  }
  if (measure_ && measure_->TakeChanged()) {
    Json m = MeasurementsJson(measure_->latest(), rate_hz_);
    m["type"] = "measure";
    m["start_s"] = static_cast<double>(measure_->latest_start()) / rate_hz_;
    out.push_back({"measure", m.dump()});
  }
  return out;
}

Json PageViews::Settings() const {
  const ViewChoice &c = choice_;
  return Json{{"view", ViewKindName(c.kind)},
              {"span", c.span_s},
              {"width", c.width},
              {"mode", instrument::TriggerModeName(c.mode)},
              {"edge", c.edge == tool::pipeline::Edge::kRising ? "rising" : "falling"},
              {"level", c.level},
              {"hysteresis", c.hysteresis},
              {"pre", c.pre_share},
              {"points", c.points},
              {"window", instrument::WindowName(c.window)},
              {"averaging", instrument::AveragingName(c.averaging)},
              {"per_second", c.per_second}};
}

Json MeasurementsJson(const instrument::Measurements &m, double rate_hz) {
  Json j{{"count", m.count}};
  if (m.count == 0) return j;
  j["min"] = m.min;
  j["max"] = m.max;
  j["pp"] = m.peak_to_peak();
  j["mean"] = Round(m.mean, 1e3);
  j["rms"] = Round(m.rms, 1e3);
  j["ac_rms"] = Round(m.ac_rms, 1e3);
  j["cycles"] = m.cycles;
  if (m.cycles > 0) {
    j["frequency_hz"] = m.frequency_hz(rate_hz);
    j["period_s"] = m.period_samples / rate_hz;
    j["duty"] = Round(m.duty, 1e5);
  } else {
    j["frequency_hz"] = nullptr;
    j["period_s"] = nullptr;
    j["duty"] = nullptr;
  }
  return j;
}

std::string TriggerEventJson(const instrument::TriggeredView &view, double rate_hz,
                             uint64_t number) {
  const instrument::Span &s = view.latest();
  const instrument::TriggeredViewSettings &set = view.settings();
  Json j{{"type", "trigger"},
         {"state", instrument::TriggerStateName(view.state())},
         {"mode", instrument::TriggerModeName(set.mode)},
         {"level", set.level},
         {"hysteresis", set.hysteresis},
         {"number", number}};
  if (s.number > 0) {
    const double columns = static_cast<double>(s.min.size());
    j["triggered"] = s.triggered;
    j["start"] = s.start;
    j["pre"] = s.pre;
    j["length"] = s.length;
    j["marker"] = s.marker();
    // Column c starts at sample ceil(c * length / columns); times are from the crossing.
    j["t0"] = -static_cast<double>(s.pre) / rate_hz;
    j["dt"] = static_cast<double>(s.length) / columns / rate_hz;
    j["min"] = s.min;
    j["max"] = s.max;
    j["measure"] = MeasurementsJson(s.measurements, rate_hz);
  }
  return j.dump();
}

std::string SpectrumEventJson(const instrument::SpectrumFrame &f, const ViewChoice &choice,
                              uint64_t dropped) {
  Json db = Json::array();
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

}  // namespace vaxto::panel
