// What the library's fuzz targets share besides fuzz_checks.h: a library brought back to its
// load-time state before each input, the bounds its results are checked against, and the
// counting-stream follower. It reaches into the library's internals: the panel's target, which
// meets the library only through its public interface, does not include it.
#ifndef VAXTO_FUZZ_FUZZ_SUPPORT_H_
#define VAXTO_FUZZ_FUZZ_SUPPORT_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "acquisition/state.h"
#include "api/vaxto.h"
#include "host/counter_check.h"
#include "fuzz/fuzz_checks.h"
#include "platform/posix/standin.h"

namespace vaxto::fuzz {

// The index of the first byte of data[from, size) that is not `value`; size when there is none.
// Whole blocks are compared with memcmp, which ASan checks once per block rather than per byte.
VAXTO_FUZZ_UNTRACED inline size_t FirstNotEqual(const uint8_t *data, size_t from, size_t size,
                                                uint8_t value) {
  uint8_t block[256];
  memset(block, value, sizeof(block));
  size_t i = from < size ? from : size;
  while (size - i >= sizeof(block) && memcmp(data + i, block, sizeof(block)) == 0) {
    i += sizeof(block);
  }
  for (; i < size; ++i) {
    if (data[i] != value) return i;
  }
  return size;
}

// Manual ticks and no pauses: each input runs on the fuzzer's thread alone, so a crash found
// once is found again.
inline void UseManualTime() {
  standin::SetTimerManual(true);
  standin::SetSleepHook([](DWORD) {});
}

// Ends whatever capture the previous input left and empties the record, so that each input
// starts from the state the library has after loading.
inline void ResetLibrary() {
  VAXTO_StopAD(INVALID_HANDLE_VALUE);
  VAXTO_StopAD_Pro(INVALID_HANDLE_VALUE);
  ClearCounters();
  g_acquisition.transferSize = kInitialTransferSize;
  g_acquisition.carryValid = 0;
  g_acquisition.carryByte = 0;
  VAXTO_REQUIRE(standin::LiveTimerCount() == 0, "a timer outlived its capture");
}

// Bytes VAXTO_Info may write, and the canary after them.
inline constexpr int kInfoBuffer = 80;
inline constexpr uint8_t kCanary = 0xA5;

inline void CheckInfo(int result, const char *text) {
  VAXTO_REQUIRE(result == 0 || result == -1, "VAXTO_Info gave %d", result);
  for (int i = VAXTO_INFO_TEXT_BYTES; i < kInfoBuffer; ++i) {
    VAXTO_REQUIRE(static_cast<uint8_t>(text[i]) == kCanary, "VAXTO_Info wrote byte %d", i);
  }
  if (result == 0) {
    VAXTO_REQUIRE(memchr(text, 0, VAXTO_INFO_TEXT_BYTES) != nullptr, "text not terminated");
  }
}

// Polled reads may fill 2 * transfer size + 16384 slots.
inline int PolledBound(int32_t transfer_size) { return 2 * transfer_size + 16384; }

// Follows the counter pattern (sample k = k mod 65536) as the library hands it out, with the
// project's one counter checker. Once a loss has been reported the application knows the
// stream has a hole, so order is no longer demanded; until then every sample follows the one
// before, starting at 0.
class CounterFollower {
 public:
  void Start() {
    following_ = true;
    check_ = tool::CounterCheck();
    check_.ExpectNext(0);
  }
  // The stream can no longer be predicted (a reset, another reader, a set-up change).
  void Stop() { following_ = false; }
  void LossReported() { following_ = false; }
  bool following() const { return following_; }
  VAXTO_FUZZ_UNTRACED void Samples(const int *samples, int count) {
    for (int i = 0; i < count; ++i) {
      VAXTO_REQUIRE(samples[i] >= 0 && samples[i] <= 65535, "sample %d is %d", i, samples[i]);
    }
    if (!following_) return;
    check_.Feed(samples, static_cast<size_t>(count));
    VAXTO_REQUIRE(!check_.has_break(), "silent gap: sample %llu is %d, expected %d",
                  static_cast<unsigned long long>(check_.first_break_index()),
                  check_.first_break_found(), check_.first_break_expected());
  }

 private:
  bool following_ = false;
  tool::CounterCheck check_;
};

}  // namespace vaxto::fuzz

#endif  // VAXTO_FUZZ_FUZZ_SUPPORT_H_
