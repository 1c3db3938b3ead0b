#include "acquisition/ring.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  int32_t i = 0;
#if defined(__SSE2__)
  // Sixteen samples per step: the byte pairs are little-endian 16-bit lanes, widened to 32
  // bits by interleaving with zeros. Every x86-64 processor, and every processor a supported
  // 32-bit Windows runs on, has SSE2; the i686 build realigns the stack on entry for it.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(samples + i), _mm_unpacklo_epi16(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(samples + i + 4), _mm_unpackhi_epi16(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(samples + i + 8), _mm_unpacklo_epi16(b, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(samples + i + 12), _mm_unpackhi_epi16(b, zero));
  }
#endif
  for (; i < count; ++i) {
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
