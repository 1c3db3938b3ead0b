/*
 * Checks that samples count up by one modulo 65536, keeping the last value between calls so that a
 * stretch may arrive in blocks.
 */
#include "counter_check.h"

namespace vaxto::tool {

void CounterCheck::Feed(const int *samples, size_t n) {
  size_t i = 0;
  if (!phased_ && n > 0) {
    previous_ = samples[0] & 0xFFFF;  // the first sample sets the phase
    phased_ = true;
    i = 1;
  }
  for (; i < n; ++i) {
    const int found = samples[i];
    const int expected = (previous_ + 1) & 0xFFFF;
    if (found != expected) {
      if (breaks_ == 0) {
        first_index_ = checked_ + i;
        first_expected_ = expected;
        first_found_ = found;
      }
      ++breaks_;
      // Expected 65534 and found 1 adds 3.
      lost_ += static_cast<uint64_t>((found - expected) & 0xFFFF);
    }
    previous_ = found & 0xFFFF;
  }
  checked_ += n;
}

}  // namespace vaxto::tool
