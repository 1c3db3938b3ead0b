/*
 * Turns a page's view choice into the stages that compute it, then feeds them the capture. Build
 * checks a choice and makes either a triggered view or span measurements, the latter joined by a
 * spectrum when that kind is chosen. Blocks and gaps go to whichever stages exist, and the page
 * side collects results by polling for what has changed.
 */
#include "panel/views.h"

#include <algorithm>
#include <cmath>

namespace vaxto::panel {

using instrument::TriggerState;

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

// Returns an empty string on success, otherwise the problem. New stages stay in locals until every
// check has passed, so a refused choice leaves the current view running.
std::string PageViews::Build(const ViewChoice &c, double rate_hz, uint64_t position) {
  const instrument::CrossingRule rule{c.edge, c.level, c.hysteresis};
  // Span in samples, at least 2: 0.5 s at 1000 Hz gives 500; at a rate of 0, taken as 1 Hz, it
  // rounds to 1 and is raised to 2.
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
  // Must come before the assignment below, which would otherwise destroy the old spectrum here and
  // bypass the retirer.
  RetireSpectrum();
  spectrum_ = std::move(spectrum);
  // Makes the next TakeTriggerChange report the new view even if its state equals the last one
  // sent.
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
    // A refused Build keeps the old stages, which were made for the old rate, so they are dropped
    // here.
    measure_.reset();
    triggered_.reset();
    RetireSpectrum();
  }
}

// Leaves spectrum_ null either way: handed to the retirer if there is one, destroyed on the spot
// if not.
void PageViews::RetireSpectrum() {
  if (spectrum_ == nullptr) return;
  if (retirer_ == nullptr) {
    spectrum_.reset();
    return;
  }
  retirer_->Take(std::shared_ptr<instrument::Spectrum>(std::move(spectrum_)));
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
  // Accumulates until TakeGaps empties the list or Restart clears it.
  if (configured()) gaps_.push_back(gap);
  return true;
}

std::vector<tool::pipeline::Gap> PageViews::TakeGaps() {
  std::vector<tool::pipeline::Gap> out;
  out.swap(gaps_);
  return out;
}

// Null when there is no new span and the state was already reported. The view stays owned here, so
// the pointer lasts only until the stages are replaced or dropped.
const instrument::TriggeredView *PageViews::TakeTriggerChange() {
  if (!triggered_) return nullptr;
  const bool span = triggered_->TakeChanged();
  const TriggerState state = triggered_->state();
  if (!span && state_sent_ && state == sent_state_) return nullptr;
  if (span) ++spans_;
  sent_state_ = state;
  state_sent_ = true;
  return triggered_.get();
}

bool PageViews::TakeSpectrum(instrument::SpectrumFrame *frame) {
  return spectrum_ && spectrum_->TakeFrame(frame);
}

const instrument::SpanMeasurements *PageViews::TakeMeasurements() {
  return measure_ && measure_->TakeChanged() ? measure_.get() : nullptr;
}

}  // namespace vaxto::panel
