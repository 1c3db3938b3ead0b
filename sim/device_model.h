// The simulated acquisition device: registers, sample engine, FIFO, identity strings and the
// fault modes, as plain data plus functions. Freestanding: no heap, no exceptions, no RTTI,
// no global constructors, no libm; only <stdint.h> and constants. The clock is injected (every
// call that depends on time takes `now_ns`, nanoseconds on a monotonic clock), so behaviour
// is a pure function of the calls and their times. Not thread-safe: callers lock.
// sim/README.md documents the device as its users see it.
#ifndef VAXTO_SIM_DEVICE_MODEL_H_
#define VAXTO_SIM_DEVICE_MODEL_H_

#include <stdint.h>

#include "device/port_map.h"

namespace vaxto::sim {

// Sample clock: one sample every `pacing` ticks of 40 MHz, so one tick is exactly 25 ns.
inline constexpr uint64_t kTickNs = 25;

// FIFO: 256 KiB of stream bytes, 128 Ki samples. A power of two, so indices wrap by mask.
inline constexpr uint32_t kFifoBytes = 256 * 1024;
inline constexpr uint32_t kFifoMask = kFifoBytes - 1;
static_assert((kFifoBytes & kFifoMask) == 0);

// Status bit beyond the three the library reacts to (those are named in device/port_map.h).
inline constexpr uint8_t kModelStatusSampling = 0x08;  // the sample engine is running

// Port 4 bit 0: sampling enabled. The device's own copy of the bit, kept apart from the
// library's names on purpose: the simulator checks the library, so a wrong bit in the
// library's map shows as a device that never samples instead of agreeing with itself.
inline constexpr uint8_t kModelControlSample = 0x01;

// Signals, selected by port 0 bits 0-3; other values give the counter.
inline constexpr uint8_t kSignalCounter = 0;
inline constexpr uint8_t kSignalSine = 1;
inline constexpr uint8_t kSignalTriangle = 2;
inline constexpr uint8_t kSignalNoise = 3;

// Digital inputs read back the outputs through this mask (inputs = outputs XOR mask). Its two
// bytes differ and neither is 0x00 or 0xFF, so a stuck or swapped byte shows.
inline constexpr uint16_t kDigitalLoopbackXor = 0x5AA5;

// Power-on value of the counter pattern after init and after every reset.
inline constexpr uint16_t kCounterStart = 0;

// Fault modes. Zero turns a mode off. Times and request counts run from the moment the
// configuration takes effect (ModelInit or ModelSetFaults); requests are numbered from 1.
struct FaultConfig {
  uint32_t fail_every;    // request k fails when k is a multiple of this
  uint32_t short_reply;   // bulk replies carry at most this many bytes
  uint64_t stall_at_ns;   // a stall begins this long after the configuration took effect
  uint64_t stall_ns;      // ... and lasts this long: bulk reads return 0 bytes
  uint32_t remove_after;  // requests after this many fail, and opens too (the device is gone)
  uint64_t remove_at_ns;  // requests from this long after the configuration on fail
  // With remove_at_ns: the device comes back this long after it went, as at power-on (plugged
  // in again: opens succeed, the first request finds it reset); 0 = gone for good.
  uint64_t remove_for_ns;
};

// One device. Plain data: zero-initialised storage is a valid place for it, and ModelInit
// brings it to power-on. Fields are read by tests; only the Model* functions change them.
struct DeviceModel {
  int instance;
  uint8_t ports[256];  // latches; port 0's latch is the signal set-up, its read is status

  // Sample engine. Runs while port 4 bit 0 is set and a pacing value has been written since
  // the last reset. Samples due are a function of time since `origin_ns`, so late or
  // uneven polls neither drop nor duplicate samples.
  bool armed;  // a pacing value was written since the last reset
  bool running;
  uint16_t pacing;       // 40 MHz ticks per sample, at least kPacingMin
  uint64_t origin_ns;    // when the current run (or pacing) began
  uint64_t produced;     // samples due since origin_ns that have been generated
  uint64_t generated;    // samples generated since the last reset, lost ones included
  uint32_t noise_state;  // xorshift32 state, never zero

  // FIFO of stream bytes, low byte of each sample first.
  uint8_t fifo[kFifoBytes];
  uint32_t fifo_read;   // index of the oldest byte
  uint32_t fifo_count;  // bytes held

  // Overrun: a sample came due with no room for it. The flag holds until a reset.
  bool overrun;
  uint64_t lost_samples;  // since power-on

  // Faults.
  FaultConfig faults;
  uint64_t faults_origin_ns;
  uint64_t requests;  // requests served or failed since the configuration took effect
  bool came_back;     // a timed removal has ended and the device was powered on again
};

// Power-on: every port zero, FIFO empty, healthy, not sampling. `faults` may be null (none).
void ModelInit(DeviceModel *device, int instance, uint64_t now_ns, const FaultConfig *faults);
// Replaces the fault configuration; its times and request count start at `now_ns`.
void ModelSetFaults(DeviceModel *device, const FaultConfig *faults, uint64_t now_ns);

// Generates every sample due up to `now_ns` into the FIFO (or counts it lost when full).
void ModelAdvance(DeviceModel *device, uint64_t now_ns);

// Counts one request and tells whether the fault modes fail it. A failed request must have
// no other effect.
bool ModelRequestFails(DeviceModel *device, uint64_t now_ns);
// True once removal has struck: the next request fails, and so does every later one (until
// a timed removal ends, when it comes back).
bool ModelRemoved(const DeviceModel *device, uint64_t now_ns);
// True when a removal struck after `opened_ns`, when a handle was opened: that handle stays
// dead even once a timed removal ends, as a real device's does (the device is a new one when
// plugged in again, and must be opened again).
bool ModelRemovedSince(const DeviceModel *device, uint64_t opened_ns, uint64_t now_ns);
// True while a configured stall holds bulk replies at 0 bytes.
bool ModelStalled(const DeviceModel *device, uint64_t now_ns);

// Reset: FIFO emptied, healthy again, sampling stopped and disarmed, every port zero except
// the digital outputs (ports 14-15), counter back to kCounterStart.
void ModelReset(DeviceModel *device);

uint8_t ModelStatus(const DeviceModel *device);
uint8_t ModelReadByte(const DeviceModel *device, uint8_t port);
// Ports `port` (low byte) and `port` + 1 (high byte, wrapping at 256).
uint16_t ModelReadWord(const DeviceModel *device, uint8_t port);
void ModelWriteByte(DeviceModel *device, uint8_t port, uint8_t value, uint64_t now_ns);
void ModelWriteWord(DeviceModel *device, uint8_t port, uint16_t value, uint64_t now_ns);
uint16_t ModelDigitalInputs(const DeviceModel *device);

// Moves up to `max_bytes` of the FIFO's oldest bytes to `out`; returns how many.
uint32_t ModelTakeFifo(DeviceModel *device, uint8_t *out, uint32_t max_bytes);

// String `index` as 16-bit little-endian units including a terminating zero unit, cut to the
// whole units that fit `out_size`. Returns the reply size; 0 for an index without a string.
uint32_t ModelString(const DeviceModel *device, uint8_t index, uint8_t *out, uint32_t out_size);

// The sample the signal set-up gives for sequence number `sequence` (samples since reset).
// Advances the noise generator when noise is selected.
uint16_t ModelNextSample(DeviceModel *device, uint64_t sequence);

}  // namespace vaxto::sim

#endif  // VAXTO_SIM_DEVICE_MODEL_H_
