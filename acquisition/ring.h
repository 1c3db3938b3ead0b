// The 2 MiB byte ring of timer-driven capture. Positions wrap with kRingMask; the read
// position advances two bytes per sample and, like the ring size, is always even. Callers hold
// the ring through the callbackBusy/readerBusy handshake (acquisition/state.h); these
// functions move bytes and positions and leave ringCount to them.
#ifndef VAXTO_ACQUISITION_RING_H_
#define VAXTO_ACQUISITION_RING_H_

#include <stdint.h>

namespace vaxto {

// Copies `count` bytes, in order, into the ring at ringWritePos and advances it (wrapping).
void RingAppend(const uint8_t *bytes, int32_t count);
// Turns `count` samples (2 * count bytes, low byte first) from ringReadPos into `samples`
// and advances ringReadPos by 2 * count (wrapping).
void RingDrain(int *samples, int32_t count);
// Converts `count` byte pairs of a linear area into samples, low byte first.
void BytesToSamples(const uint8_t *bytes, int *samples, int32_t count);

}  // namespace vaxto

#endif  // VAXTO_ACQUISITION_RING_H_
