/*
 * Folds each block into a running least, greatest, sum and count; the accessors derive the mean
 * from the last two on demand.
 */
#include "pipeline/statistics.h"

#include <algorithm>

namespace vaxto::tool::pipeline {

bool Statistics::Take(const Block &block) {
  int lo = min_;
  int hi = max_;
  uint64_t sum = 0;
  for (size_t i = 0; i < block.count; ++i) {
    const int v = block.samples[i];
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sum += static_cast<uint64_t>(v);
  }
  min_ = lo;
  max_ = hi;
  sum_ += sum;
  count_ += block.count;
  return true;
}

}  // namespace vaxto::tool::pipeline
