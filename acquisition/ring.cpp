#include "acquisition/ring.h"

#include <string.h>

#include "acquisition/state.h"

namespace vaxto {

void RingAppend(const uint8_t *bytes, int32_t count) {
  uint8_t *ring = g_buffers.ring;
  int32_t pos = g_acquisition.ringWritePos & kRingMask;
  while (count > 0) {
    const int32_t run = count < kRingBytes - pos ? count : kRingBytes - pos;
    memcpy(ring + pos, bytes, static_cast<size_t>(run));
    bytes += run;
    count -= run;
    pos = (pos + run) & kRingMask;
  }
  g_acquisition.ringWritePos = pos;
}

void BytesToSamples(const uint8_t *bytes, int *samples, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    samples[i] = bytes[2 * i] | (bytes[2 * i + 1] << 8);
  }
}

void RingDrain(int *samples, int32_t count) {
  const uint8_t *ring = g_buffers.ring;
  int32_t pos = g_acquisition.ringReadPos & kRingMask;
  while (count > 0) {
    // The read position is even and the ring size even, so a sample never straddles the end;
    // the span is split only where the ring wraps.
    const int32_t room = (kRingBytes - pos) / 2;
    const int32_t run = count < room ? count : room;
    BytesToSamples(ring + pos, samples, run);
    samples += run;
    count -= run;
    pos = (pos + 2 * run) & kRingMask;
  }
  g_acquisition.ringReadPos = pos;
}

}  // namespace vaxto
