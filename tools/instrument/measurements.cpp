/*
 * Measures samples in one pass and cuts the stream into spans of equal length. Measurer's Add
 * keeps running sums, extremes and crossings that Result turns into figures; SpanMeasurements
 * feeds it block by block, stores the result when a span is full and resets it. State carries over
 * between Add calls, so how the stream is split into blocks does not matter.
 */
#include "instrument/measurements.h"

#include <algorithm>
#include <cmath>

namespace vaxto::instrument {

Measurer::Measurer(const CrossingRule &rule) : rule_(rule), crossing_(rule) {}

void Measurer::Reset() { *this = Measurer(rule_); }

void Measurer::Add(const int *s, size_t n) {
  if (n == 0) return;
  if (count_ == 0) min_ = max_ = s[0];
  const int level = rule_.level;
  uint64_t sum = 0, squares = 0;
  int lo = min_, hi = max_;
  int before = previous_;
  for (size_t i = 0; i < n; ++i) {
    const int v = s[i];
    const uint64_t u = static_cast<uint64_t>(v);
    sum += u;
    squares += u * u;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    if (crossing_.Step(v)) {
      // `before` is on the other side of the level: an arming sample came first.
      const uint64_t index = count_ + i;
      // With level 100, a step from 90 to 110 at index 5 gives 4 + 10 / 20 = 4.5.
      const double at =
          static_cast<double>(index) - 1 + static_cast<double>(level - before) / (v - before);
      if (crossings_ == 0) {
        first_at_ = at;
        first_index_ = index;
      } else {
        // Taken before this sample is counted below, so the unfinished cycle after the last
        // crossing stays out of the duty.
        high_at_last_ = high_;  // the samples [first_index_, index) at or above the level
      }
      last_at_ = at;
      last_index_ = index;
      ++crossings_;
    }
    if (crossings_ > 0 && v >= level) ++high_;
    before = v;
  }
  sum_ += sum;
  sum_squares_ += squares;
  min_ = lo;
  max_ = hi;
  count_ += n;
  previous_ = before;
}

Measurements Measurer::Result() const {
  Measurements m;
  m.count = count_;
  if (count_ == 0) return m;
  m.min = min_;
  m.max = max_;
  const double n = static_cast<double>(count_);
  m.mean = static_cast<double>(sum_) / n;
  const double mean_square = static_cast<double>(sum_squares_) / n;
  m.rms = std::sqrt(mean_square);
  // Rounding can make the difference slightly negative for a constant signal.
  m.ac_rms = std::sqrt(std::max(0.0, mean_square - m.mean * m.mean));
  if (crossings_ >= 2) {
    m.cycles = crossings_ - 1;
    // Crossings at 4.5, 104.5 and 204.5 are two cycles of 100 samples.
    m.period_samples = (last_at_ - first_at_) / static_cast<double>(m.cycles);
    m.duty = static_cast<double>(high_at_last_) / static_cast<double>(last_index_ - first_index_);
  }
  return m;
}

// A length of 0 is raised to 1, as Take could not advance with it.
SpanMeasurements::SpanMeasurements(const CrossingRule &rule, uint64_t length, uint64_t position)
    : measurer_(rule), length_(std::max<uint64_t>(length, 1)), start_(position) {}

bool SpanMeasurements::Take(const tool::pipeline::Block &block) {
  size_t i = 0;
  if (block.position < start_) {
    if (block.position + block.count <= start_) return true;
    i = static_cast<size_t>(start_ - block.position);
  }
  while (i < block.count) {
    // Stops at the span's end: with 300 of 1000 counted, a block of 900 gives 700 to this span and
    // 200 to the next.
    const size_t k =
        static_cast<size_t>(std::min<uint64_t>(block.count - i, length_ - measurer_.count()));
    measurer_.Add(block.samples + i, k);
    i += k;
    if (measurer_.count() == length_) {
      latest_ = measurer_.Result();
      latest_start_ = start_;
      changed_ = true;
      start_ += length_;
      measurer_.Reset();
    }
  }
  return true;
}

bool SpanMeasurements::TakeGap(const tool::pipeline::Gap &gap) {
  measurer_.Reset();
  start_ = gap.position;
  return true;
}

}  // namespace vaxto::instrument
