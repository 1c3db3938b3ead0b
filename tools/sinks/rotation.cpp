/*
 * Computes limits from the counts passed in and keeps none itself. `file_bytes` must leave out the
 * header, which Room adds.
 */
#include "sinks/rotation.h"

#include <algorithm>

#include "sinks/recording_formats.h"

namespace vaxto::tool::pipeline {

// Only CSV's lines differ in length; every other format's samples cost the same.
uint64_t Rotation::BytesOf(uint64_t index, const uint16_t *samples, size_t n) const {
  if (FixedSampleCost(format_)) return n * SampleCost(format_, 0, 0);
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += SampleCost(format_, index + i, samples[i]);
  return bytes;
}

size_t Rotation::Room(bool whole, uint64_t file_samples, uint64_t file_bytes,
                      const uint16_t *samples, size_t n) const {
  if (whole) return n;
  size_t k = n;
  if (rotate_samples_ != 0) {
    // Needs `file_samples` no greater than the limit, or the unsigned difference wraps to a huge
    // room.
    k = static_cast<size_t>(std::min<uint64_t>(k, rotate_samples_ - file_samples));
  }
  if (rotate_bytes_ != 0) {
    uint64_t bytes = HeaderBytes(format_) + file_bytes;
    if (FixedSampleCost(format_)) {
      const uint64_t each = SampleCost(format_, 0, 0);
      // The test keeps the subtraction from wrapping. With a limit of 100, 44 bytes used and 2 per
      // sample, 28 fit.
      const uint64_t fit = bytes < rotate_bytes_ ? (rotate_bytes_ - bytes) / each : 0;
      k = static_cast<size_t>(std::min<uint64_t>(k, fit));
    } else {
      size_t fit = 0;
      while (fit < k) {
        const uint64_t cost = SampleCost(format_, file_samples + fit, samples[fit]);
        // A line that ends exactly on the limit still fits.
        if (bytes + cost > rotate_bytes_) break;
        bytes += cost;
        ++fit;
      }
      k = fit;
    }
  }
  // Without this, a limit smaller than the header plus one sample would give 0 for every new file.
  if (file_samples == 0) k = std::max<size_t>(k, 1);
  return k;
}

}  // namespace vaxto::tool::pipeline
