/*
 * Follows a wrapping 16-bit counter across calls, keeping the last sample as the phase for the
 * next.
 */
#include "host/counter_check.h"

namespace vaxto::tool {

void CounterCheck::Feed(const int *samples, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int found = samples[i];
    const bool in_range = found >= 0 && found <= 0xFFFF;
    const bool excused = excuse_next_;
    excuse_next_ = false;
    if (!phased_ && in_range) {
      previous_ = found;  // the first sample sets the phase
      phased_ = true;
      continue;
    }
    const int expected = (previous_ + 1) & 0xFFFF;
    if (found != expected) {
      // The mask carries the difference across the wrap: expecting 65534 and finding 1 adds 3.
      lost_ += static_cast<uint64_t>((found - expected) & 0xFFFF);
      if (excused && in_range) {
        ++excused_;
      } else {
        if (breaks_ == 0) {
          // checked_ grows only after the loop, so i completes the index within this call.
          first_index_ = checked_ + i;
          first_expected_ = expected;
          first_found_ = found;
        }
        ++breaks_;
        if (!in_range) ++corrupt_;
        if (found == previous_) ++duplicates_;
      }
    }
    previous_ = found & 0xFFFF;
    phased_ = true;
  }
  checked_ += n;
}

}  // namespace vaxto::tool
