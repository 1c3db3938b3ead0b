// The pipeline's trigger: cuts segments out of the stream around edges of the signal.
//
// An edge is a crossing by the rule of pipeline/crossing.h: the signal rising (or falling)
// through a level in ADC counts, with hysteresis H. Its arming starts afresh whenever the
// trigger arms, so a rising crossing counts only after the signal has been at or below
// level - H, and below the level, since the trigger armed (falling: at or above level + H,
// and above the level). With H = 0 that is the plain edge: below the level, then at or above.
//
// A segment holds `pre` samples before the crossing and `post` from it on, so its sample at
// index `pre` is the first one at or beyond the level. The trigger arms only once `pre`
// samples have been seen, so every segment has its whole pre-trigger part; after a segment's
// last sample it arms again once `pre` further samples have passed, so segments never
// overlap. Every sample is evaluated, wherever blocks begin and end.
//
// A gap in the stream disarms the trigger: it fills its `pre` samples again from the first
// sample after the gap, since the history before it does not belong to the signal after it.
//
// The time-out counts samples from each arming: when `timeout` samples pass without a
// crossing, the trigger gives up (the segments finished so far stay finished). Counting
// samples, not wall time, makes it exact and repeatable; at the capture's rate it is the
// time the user asked for, and a device that stops sending is caught by the source.
//
// Only the last `pre` samples are kept between blocks; the segment's own blocks are handed on
// without copying.
#ifndef VAXTO_TOOLS_PIPELINE_TRIGGER_H_
#define VAXTO_TOOLS_PIPELINE_TRIGGER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pipeline/crossing.h"
#include "pipeline/stage.h"

namespace vaxto::tool::pipeline {

struct TriggerSettings {
  Edge edge = Edge::kRising;
  int level = 32768;     // 0-kFullScale
  int hysteresis = 655;  // 0-kFullScale; the default is 1 % of full scale
  uint64_t pre = 0;
  uint64_t post = 1;  // at least 1: the crossing itself
  int segments = 1;
  uint64_t timeout = 0;  // samples from each arming; 0 waits for ever

  CrossingRule crossing() const { return CrossingRule{edge, level, hysteresis}; }
};

// Why these settings cannot work (the edge can never happen, an empty post window), or
// empty when they can.
std::string TriggerProblem(const TriggerSettings &settings);

class Trigger : public Stage {
 public:
  // kArmed: looking for an edge whose rule has not armed yet; kPrimed: its rule has armed.
  enum class State { kFilling, kArmed, kPrimed, kRecording, kDone, kTimedOut };

  // `next` gets each segment: Begin, its blocks, End. Not owned.
  Trigger(const TriggerSettings &settings, Stage *next);

  bool Take(const Block &block) override;
  // A hole in the stream: a segment being recorded would not be whole, so it is abandoned;
  // the trigger disarms and arms again once `pre` samples after the gap have passed. The gap
  // goes on to `next`.
  bool TakeGap(const Gap &gap) override;
  std::string error() const override { return next_->error(); }

  // The stream has ended: a segment being recorded is abandoned.
  void Close();

  State state() const {
    return state_ == State::kArmed && crossing_.armed() ? State::kPrimed : state_;
  }
  bool done() const { return state_ == State::kDone; }
  bool timed_out() const { return state_ == State::kTimedOut; }
  // Stopped looking: every segment finished, or timed out.
  bool finished() const { return done() || timed_out(); }
  const std::vector<Segment> &segments() const { return finished_; }  // finished ones

 private:
  void Arm(uint64_t position);
  bool Crossed(const Block &block, size_t at, size_t kept_from);
  void Remember(const Block &block, size_t from);

  const TriggerSettings s_;
  Stage *next_;
  CrossingDetector crossing_;
  State state_ = State::kFilling;  // never kPrimed: that is kArmed with crossing_ armed
  uint64_t to_fill_;               // samples still to see before arming
  uint64_t deadline_ = 0;          // stream position at which an armed trigger gives up
  uint64_t to_record_ = 0;
  Segment current_;
  std::vector<Segment> finished_;
  // The last samples before the current block (at most `pre`), as a ring.
  std::vector<int> history_;
  size_t history_end_ = 0;  // where the next sample goes
  size_t history_size_ = 0;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_TRIGGER_H_
