#include "pipeline/crossing.h"

namespace vaxto::tool::pipeline {

namespace {

// The first index in [from, to) whose sample is at or below `value` (FindAtOrBelow) or at or
// above it (FindAtOrAbove); `to` when there is none. These loops are a waiting trigger's cost
// per sample.
size_t FindAtOrBelow(const int *s, size_t from, size_t to, int value) {
  while (from < to && s[from] > value) ++from;
  return from;
}

size_t FindAtOrAbove(const int *s, size_t from, size_t to, int value) {
  while (from < to && s[from] < value) ++from;
  return from;
}

}  // namespace

size_t CrossingDetector::Find(const int *s, size_t from, size_t to) {
  if (!armed_) {
    const size_t arms =
        rising_ ? FindAtOrBelow(s, from, to, arming_) : FindAtOrAbove(s, from, to, arming_);
    if (arms == to) return to;
    armed_ = true;
    from = arms + 1;  // the sample that arms cannot fire
  }
  const size_t fires =
      rising_ ? FindAtOrAbove(s, from, to, level_) : FindAtOrBelow(s, from, to, level_);
  if (fires < to) armed_ = false;
  return fires;
}

}  // namespace vaxto::tool::pipeline
