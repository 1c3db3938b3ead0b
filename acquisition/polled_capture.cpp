#include "acquisition/polled_capture.h"

#include <stdint.h>
#include <string.h>

#include "acquisition/ring.h"
#include "acquisition/state.h"
#include "device/port_map.h"
#include "device/ports.h"

namespace vaxto {

namespace {

struct Carry {
  bool pending;
  uint8_t value;
};

enum class Outcome { kEarly, kTransferred };

// The read both polled functions share. Returns the result; `*outcome` tells whether bytes
// were transferred, in which case `*carry` has been updated for the next read. The ring serves
// as a linear collecting area from offset 0; polledFill counts what it holds, the carried byte
// included.
int PolledRead(HANDLE device, int *samples, Carry *carry, Outcome *outcome) {
  AcquisitionState &s = g_acquisition;
  uint8_t *area = g_buffers.ring;
  *outcome = Outcome::kEarly;
  const int status = PortReadByte(device, kPortStatus);
  if ((status & kStatusDataReady) == 0) return 0;
  if ((status & kStatusHealthy) == 0) return -1;
  if (s.ringCount > kRingOverflowMark) return -1;

  s.polledFill = 0;
  if (carry->pending) {
    area[0] = carry->value;
    s.polledFill = 1;
  }
  // Each reply lands after what the area holds; the loop then adds it to polledFill.
  TransferLoop(device, &s.polledFill, [](const uint8_t *bytes, int32_t count) {
    memcpy(g_buffers.ring + g_acquisition.polledFill, bytes, static_cast<size_t>(count));
  });

  const int32_t count = s.polledFill / 2;
  BytesToSamples(area, samples, count);
  carry->pending = (s.polledFill & 1) != 0;
  if (carry->pending) carry->value = area[2 * count];
  *outcome = Outcome::kTransferred;
  Sleep(1);
  return count;
}

}  // namespace

int StartPolledCapture(HANDLE device, int port0Low, int port1Low, int port0High, int port4Bit4,
                       int port4Bit0, int port4Bit2, int pacing) {
  AcquisitionState &s = g_acquisition;
  EndCapture();
  s.polledRunning = 1;
  s.carryValid = 0;
  if (ProgramDevice(device, port0Low, port1Low, port0High, port4Bit4, port4Bit0, port4Bit2,
                    pacing) < 0) {
    return -1;
  }
  ClearCounters();
  PortReadByte(device, kPortControl);
  PortReadByte(device, kPortSetup1);
  return 0;
}

int ReadPolledCapture(HANDLE device, int *samples) {
  AcquisitionState &s = g_acquisition;
  if (s.polledRunning == 0) return 1;
  if (samples == nullptr) return -1;
  Carry carry = {s.carryValid != 0, s.carryByte};
  Outcome outcome;
  const int result = PolledRead(device, samples, &carry, &outcome);
  if (outcome == Outcome::kTransferred) {
    s.carryValid = carry.pending ? 1 : 0;
    if (carry.pending) s.carryByte = carry.value;
  }
  return result;
}

int PollPolledCapture(HANDLE device, int32_t *pending, int32_t *value, int *samples) {
  if (g_acquisition.polledRunning == 0) return 1;
  if (pending == nullptr || value == nullptr || samples == nullptr) return -1;
  Carry carry = {*pending != 0, static_cast<uint8_t>(*value)};
  Outcome outcome;
  const int result = PolledRead(device, samples, &carry, &outcome);
  if (outcome == Outcome::kTransferred) {
    // An even total clears pending and leaves the caller's value as it was.
    *pending = carry.pending ? 1 : 0;
    if (carry.pending) *value = carry.value;
  }
  return result;
}

int StopPolledCapture(HANDLE device) {
  g_acquisition.polledRunning = 0;
  PortReadByte(device, kPortControl);
  return 0;
}

}  // namespace vaxto
