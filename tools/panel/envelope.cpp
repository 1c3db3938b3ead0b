/*
 * Folds a sample stream into a ring of per-column minima and maxima addressed by absolute column
 * number. Configure must come first, as Feed ignores samples while there are no columns. Feed
 * finds the column of a block's first sample, then walks column by column, clearing slots as the
 * newest column moves on; Window unrolls the ring into oldest-first order.
 */
#include "panel/envelope.h"

#include <algorithm>
#include <cmath>

namespace vaxto::panel {

void Envelope::Configure(double rate_hz, double span_s, int columns, uint64_t origin) {
  rate_hz_ = rate_hz;
  // May be fractional: 1000 Hz over 1 s in 400 columns gives 2.5 samples per column.
  per_column_ = rate_hz * span_s / columns;
  origin_ = origin;
  min_.assign(static_cast<size_t>(columns), kEmpty);
  max_.assign(static_cast<size_t>(columns), kEmpty);
  newest_ = -1;
  changed_ = true;
}

uint64_t Envelope::Boundary(int64_t column) const {
  // Rounding up turns fractional widths into whole positions: at 2.5 per column, columns start at
  // 0, 3, 5 and 8 past the origin.
  return origin_ + static_cast<uint64_t>(std::ceil(static_cast<double>(column) * per_column_));
}

void Envelope::Advance(int64_t column) {
  const int64_t n = columns();
  // Clears at most one lap of the ring: with 4 columns, going from 2 to 10 clears only 7 to 10.
  for (int64_t c = std::max(newest_ + 1, column - n + 1); c <= column; ++c) {
    min_[static_cast<size_t>(c % n)] = kEmpty;
    max_[static_cast<size_t>(c % n)] = kEmpty;
  }
  newest_ = column;
}

void Envelope::Feed(const int *samples, size_t n, uint64_t position) {
  if (min_.empty() || n == 0) return;
  // With origin 100, 25 samples from position 90 lose their first 10 and continue as 15 from 100.
  if (position < origin_) {
    const uint64_t skip = origin_ - position;
    if (skip >= n) return;
    samples += skip;
    n -= static_cast<size_t>(skip);
    position = origin_;
  }
  // The column of the first sample, from floating point, then settled on the boundaries so
  // that every position belongs to exactly one column.
  int64_t column = static_cast<int64_t>(static_cast<double>(position - origin_) / per_column_);
  while (column > 0 && Boundary(column) > position) --column;
  while (Boundary(column + 1) <= position) ++column;
  const size_t ring = min_.size();
  size_t i = 0;
  while (i < n) {
    if (column > newest_) Advance(column);
    const uint64_t end = Boundary(column + 1);
    const size_t run = static_cast<size_t>(std::min<uint64_t>(n - i, end - (position + i)));
    // A run is empty when columns are narrower than a sample. A column a full lap behind the
    // newest is skipped, because its slot now belongs to a later column.
    if (run > 0 && column > newest_ - static_cast<int64_t>(ring)) {
      const size_t slot = static_cast<size_t>(column % static_cast<int64_t>(ring));
      int lo = min_[slot] == kEmpty ? samples[i] : min_[slot];
      int hi = max_[slot] == kEmpty ? samples[i] : max_[slot];
      for (size_t k = i; k < i + run; ++k) {
        lo = std::min(lo, samples[k]);
        hi = std::max(hi, samples[k]);
      }
      min_[slot] = lo;
      max_[slot] = hi;
    }
    i += run;
    ++column;
  }
  changed_ = true;
}

void Envelope::Window(std::vector<int> *min, std::vector<int> *max, int64_t *first) const {
  // Until the ring fills, the window starts at column 0 and its right end stays empty: with 4
  // columns, newest 1 gives first 0, newest 9 gives first 6.
  const int64_t n = columns();
  *first = std::max<int64_t>(newest_, n - 1) - n + 1;
  min->assign(static_cast<size_t>(n), kEmpty);
  max->assign(static_cast<size_t>(n), kEmpty);
  for (int64_t c = std::max<int64_t>(*first, 0); c <= newest_; ++c) {
    const size_t slot = static_cast<size_t>(c % n);
    (*min)[static_cast<size_t>(c - *first)] = min_[slot];
    (*max)[static_cast<size_t>(c - *first)] = max_[slot];
  }
}

double Envelope::ColumnStartSeconds(int64_t column) const {
  return (static_cast<double>(origin_) + static_cast<double>(column) * per_column_) / rate_hz_;
}

}  // namespace vaxto::panel
