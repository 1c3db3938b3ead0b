// What one page shows beyond the scrolling envelope: its view (scroll, triggered, spectrum),
// the settings of each, and the stages that compute them, fed by the capture's fan-out. Only
// the stages of the view a page shows run: the triggered view while it shows the triggered
// view, the spectrum while it shows the spectrum; the measurements of the last span run with
// the scroll and spectrum views (the triggered view measures each of its spans).
//
// Gaps in the stream go to every stage (each decides what one means for it) and to the page,
// which marks them on the time axis.
#ifndef VAXTO_TOOLS_PANEL_VIEWS_H_
#define VAXTO_TOOLS_PANEL_VIEWS_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "instrument/measurements.h"
#include "instrument/fft_view.h"
#include "instrument/triggered_view.h"
#include "panel/retire.h"
#include "pipeline/stage.h"

namespace vaxto::panel {

enum class ViewKind { kScroll, kTriggered, kSpectrum };
const char *ViewKindName(ViewKind kind);  // "scroll", "triggered", "spectrum"

// A page's choices, as its requests give them (validated by the request handler for type and
// range; Configure refuses combinations that cannot work).
struct ViewChoice {
  ViewKind kind = ViewKind::kScroll;
  double span_s = 1;
  int width = 1000;
  instrument::TriggerMode mode = instrument::TriggerMode::kAuto;
  tool::pipeline::Edge edge = tool::pipeline::Edge::kRising;
  int level = 32768;
  int hysteresis = 655;
  double pre_share = 0.5;
  size_t points = 65536;
  instrument::Window window = instrument::Window::kHann;
  instrument::Averaging averaging = instrument::Averaging::kOff;
  double per_second = 10;
};

class PageViews : public tool::pipeline::Stage {
 public:
  // Auto mode runs free when no edge comes within this long.
  static constexpr double kAutoSeconds = 0.1;

  // Sets the page's choice for a stream at `rate_hz` now at `position`. Empty, or why the
  // choice cannot work (nothing changes then).
  std::string Configure(const ViewChoice &choice, double rate_hz, uint64_t position);
  // A new stream (or rate): the views start again with the same choice.
  void Restart(double rate_hz, uint64_t position);
  const ViewChoice &choice() const { return choice_; }
  bool configured() const { return rate_hz_ > 0; }

  bool Take(const tool::pipeline::Block &block) override;
  bool TakeGap(const tool::pipeline::Gap &gap) override;

  // What changed since the last call to each (Pages turns them into the page's events):
  // the gaps seen; the triggered view, when it has a new span or a new state; the newest
  // spectrum; the measurements of the newest whole span.
  std::vector<tool::pipeline::Gap> TakeGaps();
  const instrument::TriggeredView *TakeTriggerChange();
  bool TakeSpectrum(instrument::SpectrumFrame *frame);
  const instrument::SpanMeasurements *TakeMeasurements();
  double rate_hz() const { return rate_hz_; }
  // Spans of the triggered view sent to the page, across changes of its settings.
  uint64_t spans() const { return spans_; }

  // The transforms a busy worker made the spectrum drop (0 without a spectrum).
  uint64_t dropped() const { return spectrum_ ? spectrum_->dropped() : 0; }
  // Where a replaced spectrum goes to be destroyed (its transform may still run), so that
  // changing the view never waits for it. Without one it is destroyed in place.
  void set_retirer(Retirer *retirer) { retirer_ = retirer; }

 private:
  std::string Build(const ViewChoice &choice, double rate_hz, uint64_t position);
  void RetireSpectrum();

  ViewChoice choice_;
  double rate_hz_ = 0;
  std::unique_ptr<instrument::SpanMeasurements> measure_;
  std::unique_ptr<instrument::TriggeredView> triggered_;
  std::unique_ptr<instrument::Spectrum> spectrum_;
  instrument::TriggerState sent_state_ = instrument::TriggerState::kWaiting;
  bool state_sent_ = false;
  uint64_t spans_ = 0;  // triggered-view spans sent to the page
  std::vector<tool::pipeline::Gap> gaps_;
  Retirer *retirer_ = nullptr;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_VIEWS_H_
