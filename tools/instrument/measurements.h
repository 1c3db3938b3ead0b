// Measurements of a stretch of the stream, from every sample of it (never from a reduced
// picture): least, greatest, peak-to-peak, mean, RMS and AC RMS (the RMS about the mean), and,
// from the signal's crossings of a level, its period, frequency and duty cycle.
//
// A crossing follows the rule of pipeline/crossing.h, the trigger's: rising, the signal must
// have been at or below level - hysteresis (at least 1 below the level) and then reaches the
// level; falling is the mirror. Its place is interpolated between the two samples around
// the level, so the period of a slow signal is not rounded to whole samples. The period is
// the mean over the whole cycles between the first and the last crossing; the duty cycle is
// the share of the samples of those cycles at or above the level (a square-ish signal's high
// time).
#ifndef VAXTO_TOOLS_INSTRUMENT_MEASUREMENTS_H_
#define VAXTO_TOOLS_INSTRUMENT_MEASUREMENTS_H_

#include <stddef.h>
#include <stdint.h>

#include "pipeline/crossing.h"
#include "pipeline/stage.h"

namespace vaxto::instrument {

using tool::pipeline::CrossingRule;

struct Measurements {
  uint64_t count = 0;  // samples measured
  int min = 0;
  int max = 0;
  double mean = 0;
  double rms = 0;
  double ac_rms = 0;
  uint64_t cycles = 0;        // whole cycles between the first and the last crossing
  double period_samples = 0;  // 0 when fewer than two crossings
  double duty = 0;            // 0-1; meaningful only when cycles > 0
  int peak_to_peak() const { return max - min; }
  double frequency_hz(double rate_hz) const {
    return period_samples > 0 ? rate_hz / period_samples : 0;
  }
};

// Sums kept exact in 64 bits: up to 4.29e9 samples per measurement (far beyond any span).
class Measurer {
 public:
  explicit Measurer(const CrossingRule &rule = CrossingRule());
  void Reset();
  void Add(const int *samples, size_t n);
  Measurements Result() const;
  uint64_t count() const { return count_; }

 private:
  CrossingRule rule_;
  tool::pipeline::CrossingDetector crossing_;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t sum_squares_ = 0;
  int min_ = 0;
  int max_ = 0;
  int previous_ = 0;
  uint64_t crossings_ = 0;
  double first_at_ = 0;  // interpolated sample index of the first crossing
  double last_at_ = 0;
  uint64_t first_index_ = 0;  // sample index at or beyond the level of the first crossing
  uint64_t last_index_ = 0;
  uint64_t high_ = 0;          // samples at or above the level since the first crossing
  uint64_t high_at_last_ = 0;  // high_ when the last crossing came
};

// The measurements of the scrolling view: the stream cut into spans of `length` samples, one
// after another from `position`, each measured whole; latest() is the last whole span's. A
// gap ends the span being measured unfinished (its samples are not one stretch) and the next
// starts after it.
class SpanMeasurements : public tool::pipeline::Stage {
 public:
  SpanMeasurements(const CrossingRule &rule, uint64_t length, uint64_t position);
  bool Take(const tool::pipeline::Block &block) override;
  bool TakeGap(const tool::pipeline::Gap &gap) override;
  const Measurements &latest() const { return latest_; }  // count 0 before the first span
  uint64_t latest_start() const { return latest_start_; }
  uint64_t length() const { return length_; }
  bool TakeChanged() {
    const bool was = changed_;
    changed_ = false;
    return was;
  }

 private:
  Measurer measurer_;
  const uint64_t length_;
  uint64_t start_;
  uint64_t latest_start_ = 0;
  Measurements latest_;
  bool changed_ = false;
};

}  // namespace vaxto::instrument

#endif  // VAXTO_TOOLS_INSTRUMENT_MEASUREMENTS_H_
