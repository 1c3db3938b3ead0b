// The triggered view: spans of the stream cut around a trigger's crossings, so that a periodic
// signal stands still on the screen with its crossing at a fixed place (the marker). Each span
// is reduced to the page's columns (least and greatest value per column, as the envelope is)
// and measured from every one of its samples.
//
// The crossings are the pipeline trigger's (pipeline/trigger.h): edge, level and hysteresis
// by the one crossing rule (pipeline/crossing.h), which the span's measurements use too, and
// the trigger's pre-trigger part, so a span's sample `pre` is the first at or beyond
// the level. After a span the trigger arms again, filling its pre-trigger part first, as the
// capture's trigger does between segments.
//
// Modes: normal shows the latest triggered span and waits for ever; single stops after one
// span until Rearm; auto is normal that, when no span begins within `auto_after` samples of
// arming, cuts a free-running span from where it is (untriggered), then arms again. A gap in
// the stream ends the span being cut (a span is contiguous) and arms again after it.
#ifndef VAXTO_TOOLS_INSTRUMENT_TRIGGERED_VIEW_H_
#define VAXTO_TOOLS_INSTRUMENT_TRIGGERED_VIEW_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "instrument/measurements.h"
#include "pipeline/stage.h"
#include "pipeline/trigger.h"

namespace vaxto::instrument {

enum class TriggerMode { kAuto, kNormal, kSingle };
enum class TriggerState { kWaiting, kTriggered, kStopped };
const char *TriggerModeName(TriggerMode mode);     // "auto", "normal", "single"
const char *TriggerStateName(TriggerState state);  // "waiting", "triggered", "stopped"

struct TriggeredViewSettings {
  TriggerMode mode = TriggerMode::kAuto;
  tool::pipeline::Edge edge = tool::pipeline::Edge::kRising;
  int level = 32768;
  int hysteresis = 655;
  uint64_t length = 4096;   // samples in a span, 2 to kMaxLength
  double pre_share = 0.5;   // of the span before the crossing, 0-1
  int columns = 1000;       // at most `length`
  uint64_t auto_after = 0;  // auto: samples armed without a crossing before running free
};

// One span as the page draws it.
struct Span {
  uint64_t number = 0;  // 1, 2, ... since the view was made; 0: none yet
  uint64_t start = 0;   // stream position of its first sample
  uint64_t pre = 0;     // the crossing is sample `pre` (0 for a free-running span)
  uint64_t length = 0;
  bool triggered = false;
  std::vector<int> min, max;  // per column; column c starts at sample ceil(c * length / columns)
  Measurements measurements;
  // The column holding sample `pre`.
  size_t marker() const { return min.empty() ? 0 : static_cast<size_t>(pre * min.size() / length); }
};

class TriggeredView : public tool::pipeline::Stage {
 public:
  static constexpr uint64_t kMaxLength = uint64_t{1} << 20;

  // Why these settings cannot work, or empty.
  static std::string Problem(const TriggeredViewSettings &settings);

  // `settings` must pass Problem. The view starts looking at stream position `position`.
  TriggeredView(const TriggeredViewSettings &settings, uint64_t position);

  bool Take(const tool::pipeline::Block &block) override;
  bool TakeGap(const tool::pipeline::Gap &gap) override;

  TriggerState state() const;
  const TriggeredViewSettings &settings() const { return s_; }
  uint64_t pre() const { return pre_; }
  // The latest finished span (number 0 before the first).
  const Span &latest() const { return latest_; }
  // True when a span finished since the last call.
  bool TakeChanged() {
    const bool was = changed_;
    changed_ = false;
    return was;
  }
  // Single: looks for one more span.
  void Rearm();

 private:
  // Gets the trigger's segment and reduces it while it comes.
  class Collector : public tool::pipeline::Stage {
   public:
    explicit Collector(TriggeredView *view) : view_(view) {}
    bool Begin(const tool::pipeline::Segment &segment) override;
    bool Take(const tool::pipeline::Block &block) override;
    bool End(const tool::pipeline::Segment &segment) override;
    void Abandon(const tool::pipeline::Segment &segment) override;

   private:
    TriggeredView *view_;
  };

  void Open(uint64_t start, uint64_t pre, bool triggered);
  void Add(const int *samples, size_t n);
  void Finish();
  void Arm(uint64_t position);

  const TriggeredViewSettings s_;
  const uint64_t pre_;
  const size_t columns_;
  Collector collector_{this};
  std::optional<tool::pipeline::Trigger> trigger_;
  uint64_t deadline_ = 0;   // auto: where the armed trigger gives way to a free-running span
  uint64_t free_left_ = 0;  // samples still to take into a free-running span
  bool open_ = false;       // a span is being cut
  bool finished_ = false;   // the span being cut got its last sample
  bool stopped_ = false;
  uint64_t position_ = 0;  // the stream position after the last sample seen
  uint64_t last_triggered_end_ = 0;
  bool ever_triggered_ = false;
  // The span being cut.
  Span current_;
  uint64_t taken_ = 0;     // its samples so far
  size_t column_ = 0;      // the column they reached
  uint64_t boundary_ = 0;  // the first sample of the next column
  Measurer measurer_;
  uint64_t spans_ = 0;
  Span latest_;
  bool changed_ = false;
};

}  // namespace vaxto::instrument

#endif  // VAXTO_TOOLS_INSTRUMENT_TRIGGERED_VIEW_H_
