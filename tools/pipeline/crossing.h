// The one rule for when the signal crosses a level: the capture's trigger, the panel's
// triggered view and its measurements all find their crossings with it, so a level and a
// hysteresis mean the same thing wherever the user gives them.
//
// A crossing is the signal rising (or falling) through `level`, in ADC counts, with
// hysteresis H. The rule arms when a sample is at or below level - H (falling: at or above
// level + H) and fires at the first later sample at or above the level (falling: at or below
// it). The arming value is kept at least 1 away from the level, so that an armed signal is on
// the other side of it: with H = 0 the rule is the plain edge, a sample below the level and
// then one at or above it. Firing disarms, and the firing sample cannot arm again, so noise
// smaller than H about the level gives one crossing, not a burst.
#ifndef VAXTO_TOOLS_PIPELINE_CROSSING_H_
#define VAXTO_TOOLS_PIPELINE_CROSSING_H_

#include <stddef.h>

#include <algorithm>

#include "pipeline/block.h"

namespace vaxto::tool::pipeline {

enum class Edge { kRising, kFalling };

struct CrossingRule {
  Edge edge = Edge::kRising;
  int level = 32768;     // 0-kFullScale
  int hysteresis = 655;  // 0-kFullScale; the default is 1 % of full scale

  // The value a sample must reach (at or beyond it, away from the edge) to arm the rule. It
  // may lie outside 0-kFullScale: then the edge can never happen.
  int ArmingValue() const {
    const int away = std::max(hysteresis, 1);
    return edge == Edge::kRising ? level - away : level + away;
  }
};

// The rule applied along a stream: whether it is armed carries over from one call to the
// next, so a crossing is found wherever blocks begin and end.
class CrossingDetector {
 public:
  explicit CrossingDetector(const CrossingRule &rule)
      : rising_(rule.edge == Edge::kRising), level_(rule.level), arming_(rule.ArmingValue()) {}

  // The next sample: true when it fires (the detector is disarmed then).
  bool Step(int v) {
    if (!armed_) {
      armed_ = rising_ ? v <= arming_ : v >= arming_;
      return false;
    }
    if (rising_ ? v < level_ : v > level_) return false;
    armed_ = false;
    return true;
  }

  // The index of the first sample in [from, to) that fires, or `to` when none does; the
  // detector ends as Step would have left it after the samples up to that index.
  size_t Find(const int *samples, size_t from, size_t to);

  bool armed() const { return armed_; }
  void Disarm() { armed_ = false; }

 private:
  bool rising_;
  int level_;
  int arming_;
  bool armed_ = false;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_CROSSING_H_
