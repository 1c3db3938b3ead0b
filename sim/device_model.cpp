/*
 * Simulates a sampling device whose clock is the `now_ns` passed in, so a run can be replayed
 * exactly. Port writes land in latches, and those that touch control or pacing start, restart or
 * stop a run; ModelAdvance turns elapsed time into samples in a byte ring, which ModelTakeFifo
 * drains. Reads, status and takes do not advance the model, so callers do that first, and also
 * before a write that may change the pacing. Faults run on their own time origin and request
 * count. Nothing here locks: callers serialise access to a DeviceModel.
 */
#include "sim/device_model.h"

namespace vaxto::sim {

namespace {

// One period of sine, 32767 * sin(2 pi i / 256), computed by the compiler: the binary holds
// only the finished table, and no floating point runs on the device side.
constexpr int kSineSteps = 256;

struct SineTable {
  int16_t value[kSineSteps + 1];  // one extra entry (= entry 0) for interpolation
};

// Brings x into [-pi, pi], where the Taylor series converges quickly, then derives each term from
// the one before: n = 1 turns x into -x^3/6.
consteval double SineOf(double x) {
  constexpr double kPi = 3.14159265358979323846;
  while (x > kPi) x -= 2 * kPi;
  while (x < -kPi) x += 2 * kPi;
  double term = x;
  double sum = x;
  for (int n = 1; n < 30; ++n) {
    term *= -x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

consteval SineTable MakeSineTable() {
  constexpr double kPi = 3.14159265358979323846;
  SineTable table{};
  for (int i = 0; i <= kSineSteps; ++i) {
    // The modulo makes entry 256 exactly entry 0, so interpolation past entry 255 closes the
    // period without a step.
    const double v = 32767.0 * SineOf(2 * kPi * (i % kSineSteps) / kSineSteps);
    // The cast truncates toward zero, so half is added away from zero first: -32766.6 becomes
    // -32767.1 and is stored as -32767.
    table.value[i] = static_cast<int16_t>(v < 0 ? v - 0.5 : v + 0.5);
  }
  return table;
}

constexpr SineTable kSine = MakeSineTable();
static_assert(kSine.value[0] == 0 && kSine.value[64] == 32767 && kSine.value[192] == -32767);

constexpr uint16_t kMidScale = 32768;

// A `now_ns` earlier than the origin counts as no time passed; the plain unsigned difference would
// wrap to a huge value.
uint64_t Elapsed(uint64_t since_ns, uint64_t now_ns) {
  return now_ns > since_ns ? now_ns - since_ns : 0;
}

// 64-by-32-bit division without the runtime helper that 32-bit targets call for it (the
// kernel-mode build links no runtime library).
uint64_t Divide(uint64_t dividend, uint32_t divisor) {
#if UINTPTR_MAX > 0xFFFFFFFFu
  return dividend / divisor;
#else
  uint64_t quotient = 0;
  uint64_t remainder = 0;
  // Long division, one bit at a time from the top. The remainder stays below the 32-bit divisor
  // after each step, so the shift cannot overflow. The divisor must not be zero.
  for (int bit = 63; bit >= 0; --bit) {
    remainder = (remainder << 1) | ((dividend >> bit) & 1);
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient |= uint64_t{1} << bit;
    }
  }
  return quotient;
#endif
}

uint32_t NoiseSeed(int instance) {
  const uint32_t seed = 0x2545F491u ^ (static_cast<uint32_t>(instance) * 0x9E3779B9u);
  // The xorshift step in ModelNextSample maps zero to zero, so a zero seed would give constant
  // noise.
  return seed == 0 ? 1u : seed;
}

void PushSample(DeviceModel *device, uint16_t sample) {
  // Stores the low byte first. The caller guarantees two free bytes. Each byte's position is
  // masked separately because an odd-sized take can leave a sample straddling the end of the ring.
  const uint32_t at = (device->fifo_read + device->fifo_count) & kFifoMask;
  device->fifo[at] = static_cast<uint8_t>(sample);
  device->fifo[(at + 1) & kFifoMask] = static_cast<uint8_t>(sample >> 8);
  device->fifo_count += 2;
}

// Starts a run (or restarts it at a new pacing) at `now_ns`; the caller has advanced to now.
void StartRun(DeviceModel *device, uint64_t now_ns) {
  device->running = true;
  device->origin_ns = now_ns;
  // Must restart together with the origin: with an old count of 1000, ModelAdvance would make
  // nothing until 1000 new periods had passed. `generated` and the FIFO are kept, so the sequence
  // continues across runs.
  device->produced = 0;
}

// Side effects of a write to the latches in [first, first + count).
void AfterWrite(DeviceModel *device, uint8_t first, int count, uint64_t now_ns) {
  bool control = false;
  bool pacing = false;
  for (int i = 0; i < count; ++i) {
    const uint8_t port = static_cast<uint8_t>(first + i);
    if (port == kPortControl) control = true;
    if (port == kPortPacing || port == kPortPacing + 1) pacing = true;
  }
  const bool enabled = (device->ports[kPortControl] & kModelControlSample) != 0;
  if (control) {
    if (!enabled) {
      // Stopping leaves the FIFO alone, so samples already made can still be taken.
      device->running = false;
    } else if (device->armed && !device->running) {
      // Reached only when a pacing has been written and no run is active. Writing the enable bit
      // again therefore does not disturb the timing, and enabling before any pacing waits for the
      // pacing write below.
      StartRun(device, now_ns);
    }
  }
  if (pacing) {
    const uint16_t value =
        static_cast<uint16_t>(device->ports[kPortPacing] | (device->ports[kPortPacing + 1] << 8));
    // Only the effective pacing is raised to the minimum; the latches still read back what was
    // written. Writing the two halves as separate bytes restarts an enabled run twice, the first
    // time with one old half.
    device->pacing = value < kPacingMin ? static_cast<uint16_t>(kPacingMin) : value;
    device->armed = true;
    if (enabled) StartRun(device, now_ns);
  }
}

}  // namespace

void ModelInit(DeviceModel *device, int instance, uint64_t now_ns, const FaultConfig *faults) {
  device->instance = instance;
  // Clears the digital outputs too, which ModelReset deliberately keeps. The instance has to be
  // set before ModelReset, which seeds the noise from it.
  for (int i = 0; i < 256; ++i) device->ports[i] = 0;
  device->lost_samples = 0;
  ModelReset(device);
  ModelSetFaults(device, faults, now_ns);
}

void ModelSetFaults(DeviceModel *device, const FaultConfig *faults, uint64_t now_ns) {
  // Null means no configured faults beyond the FaultConfig defaults. Fault times and request
  // counts are measured from this call.
  device->faults = faults != nullptr ? *faults : FaultConfig{};
  device->faults_origin_ns = now_ns;
  device->requests = 0;
  device->came_back = false;
}

void ModelReset(DeviceModel *device) {
  for (int i = 0; i < 256; ++i) {
    if (i != kPortDigital && i != kPortDigital + 1) device->ports[i] = 0;
  }
  device->armed = false;
  device->running = false;
  device->pacing = 0;
  device->origin_ns = 0;
  device->produced = 0;
  device->generated = kCounterStart;
  device->noise_state = NoiseSeed(device->instance);
  device->fifo_read = 0;
  device->fifo_count = 0;
  // An overrun is sticky: draining the FIFO does not clear it, only a reset does. `lost_samples`
  // survives the reset.
  device->overrun = false;
}

uint16_t ModelNextSample(DeviceModel *device, uint64_t sequence) {
  // The latch holds the setup last written here; reading the same port returns ModelStatus
  // instead.
  const uint8_t setup = device->ports[kPortStatus];
  const int signal = setup & kPort0LowMask;
  // amplitude: full, 1/2, 1/4, 1/8 of mid-scale
  const int shrink = (setup >> kPort0HighShift) & kPort0HighMask;
  const int period_shift = device->ports[kPortSetup1] & kPort1LowMask;  // 256 << k samples
  // Phase as a fraction of the period in 32 bits: one period is 256 << k samples.
  const uint32_t phase = static_cast<uint32_t>(sequence << (24 - period_shift));
  int32_t deviation;
  // The cast dropped whole periods from the phase. For k = 0, sequence 64 gives 0x40000000, a
  // quarter period; for k = 1 it gives an eighth.
  switch (signal) {
    case kSignalSine: {
      const uint32_t index = phase >> 24;
      const int32_t frac = static_cast<int32_t>((phase >> 8) & 0xFFFF);
      const int32_t a = kSine.value[index];
      const int32_t b = kSine.value[index + 1];
      // The top 8 phase bits pick the entry and the next 16 the fraction between neighbours.
      // Sequence 1 at k = 1 has phase 0x00800000: index 0, fraction 0x8000, halfway from 0 to 804,
      // so 402. Neighbours differ by at most about 804, so the product fits in 32 bits.
      deviation = a + (((b - a) * frac) >> 16);
      break;
    }
    case kSignalTriangle: {
      // Rises from the bottom to the top over the first half period, falls over the second.
      const uint32_t level = phase < 0x80000000u ? phase >> 15 : (~phase) >> 15;
      // Phase 0 gives level 0, a quarter period 32768 (mid-scale) and the half period 65535, where
      // the complement takes over and counts down.
      deviation = static_cast<int32_t>(level) - kMidScale;
      break;
    }
    case kSignalNoise: {
      // Noise depends on state, not on the sequence, so samples lost to an overrun do not step it.
      uint32_t x = device->noise_state;
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      device->noise_state = x;
      deviation = static_cast<int32_t>(x >> 16) - kMidScale;
      break;
    }
    default:
      // The counter pattern skips the amplitude scaling and wraps from 65535 to 0, so a reader can
      // detect gaps by difference.
      return static_cast<uint16_t>(sequence);
  }
  // The deviation lies in -32768..32767, so the sum stays within 16 bits. With a shrink of 2, a
  // peak of 32767 becomes 8191 and the sample 40959.
  return static_cast<uint16_t>(kMidScale + (deviation >> shrink));
}

void ModelAdvance(DeviceModel *device, uint64_t now_ns) {
  if (!device->running) return;
  // Counting from the run's origin keeps fractions of a period: after 2.5 periods two samples are
  // due, and the remaining half counts toward the third.
  const uint64_t due =
      Divide(Elapsed(device->origin_ns, now_ns), static_cast<uint32_t>(kTickNs * device->pacing));
  if (due <= device->produced) return;
  uint64_t count = due - device->produced;
  device->produced = due;
  // Only whole samples go in. The FIFO's room also bounds the loop, however long the gap since the
  // last call.
  while (count > 0 && kFifoBytes - device->fifo_count >= 2) {
    PushSample(device, ModelNextSample(device, device->generated));
    ++device->generated;
    --count;
  }
  if (count > 0) {
    // The device makes samples whether or not there is room: the rest are lost, and the
    // sequence (the counter pattern with it) moves on past them, leaving a visible hole.
    device->overrun = true;
    device->lost_samples += count;
    device->generated += count;
  }
}

namespace {

// A timed removal that has ended: the device is back.
bool Returned(const DeviceModel *device, uint64_t now_ns) {
  const FaultConfig &f = device->faults;
  if (f.remove_at_ns == 0 || f.remove_for_ns == 0) return false;
  const uint64_t elapsed = Elapsed(device->faults_origin_ns, now_ns);
  // Testing the start first keeps the subtraction from wrapping. Removal at 100 for 50 covers 100
  // to 149; at 150 the device is back.
  return elapsed >= f.remove_at_ns && elapsed - f.remove_at_ns >= f.remove_for_ns;
}

}  // namespace

bool ModelRemoved(const DeviceModel *device, uint64_t now_ns) {
  const FaultConfig &f = device->faults;
  // Removal by count has no return: with `remove_after` = 3, three requests are counted and later
  // ones find the device gone until new faults are set.
  if (f.remove_after != 0 && device->requests >= f.remove_after) return true;
  return f.remove_at_ns != 0 && Elapsed(device->faults_origin_ns, now_ns) >= f.remove_at_ns &&
         !Returned(device, now_ns);
}

bool ModelRemovedSince(const DeviceModel *device, uint64_t opened_ns, uint64_t now_ns) {
  const FaultConfig &f = device->faults;
  if (f.remove_at_ns == 0) return false;
  // True for a handle opened before the removal, even once the device is back. With removal at
  // 100, a handle opened at 80 is dead at 200, while one opened at 160 is not.
  return Elapsed(device->faults_origin_ns, opened_ns) < f.remove_at_ns &&
         Elapsed(device->faults_origin_ns, now_ns) >= f.remove_at_ns;
}

// Call once per request, as it changes state: it counts the request and resets a returned device.
// Requests refused because the device is removed are not counted.
bool ModelRequestFails(DeviceModel *device, uint64_t now_ns) {
  if (ModelRemoved(device, now_ns)) return true;
  if (!device->came_back && Returned(device, now_ns)) {
    // Plugged in again: power-on state, digital outputs included.
    device->came_back = true;
    device->ports[kPortDigital] = 0;
    device->ports[kPortDigital + 1] = 0;
    ModelReset(device);
  }
  ++device->requests;
  const uint32_t every = device->faults.fail_every;
  // The remainder is built from Divide, for the reason given there. With `fail_every` = 3, request
  // 6 leaves 0 and fails, request 7 leaves 1 and passes.
  return every != 0 && device->requests - Divide(device->requests, every) * every == 0;
}

bool ModelStalled(const DeviceModel *device, uint64_t now_ns) {
  const FaultConfig &f = device->faults;
  if (f.stall_ns == 0) return false;
  const uint64_t elapsed = Elapsed(device->faults_origin_ns, now_ns);
  // The window is half-open, and a zero `stall_at_ns` stalls from the moment the faults are set.
  return elapsed >= f.stall_at_ns && elapsed - f.stall_at_ns < f.stall_ns;
}

uint8_t ModelStatus(const DeviceModel *device) {
  int status = device->fifo_count > 0 ? kStatusDataReady : kStatusNoData;
  if (!device->overrun) status |= kStatusHealthy;
  if (device->running) status |= kModelStatusSampling;
  return static_cast<uint8_t>(status);
}

uint16_t ModelDigitalInputs(const DeviceModel *device) {
  const uint16_t outputs =
      static_cast<uint16_t>(device->ports[kPortDigital] | (device->ports[kPortDigital + 1] << 8));
  return outputs ^ kDigitalLoopbackXor;
}

uint8_t ModelReadByte(const DeviceModel *device, uint8_t port) {
  if (port == kPortStatus) return ModelStatus(device);
  if (port == kPortDigital) return static_cast<uint8_t>(ModelDigitalInputs(device));
  if (port == kPortDigital + 1) return static_cast<uint8_t>(ModelDigitalInputs(device) >> 8);
  return device->ports[port];
}

uint16_t ModelReadWord(const DeviceModel *device, uint8_t port) {
  const uint8_t high = static_cast<uint8_t>(port + 1);
  // Going through ModelReadByte for each half gives a word read the same status and input
  // substitutions. The high port wraps from 255 to 0.
  return static_cast<uint16_t>(ModelReadByte(device, port) | (ModelReadByte(device, high) << 8));
}

void ModelWriteByte(DeviceModel *device, uint8_t port, uint8_t value, uint64_t now_ns) {
  device->ports[port] = value;
  AfterWrite(device, port, 1, now_ns);
}

void ModelWriteWord(DeviceModel *device, uint8_t port, uint16_t value, uint64_t now_ns) {
  device->ports[port] = static_cast<uint8_t>(value);
  device->ports[static_cast<uint8_t>(port + 1)] = static_cast<uint8_t>(value >> 8);
  // Runs after both latches are stored, so a pacing word takes effect whole and restarts the run
  // once.
  AfterWrite(device, port, 2, now_ns);
}

uint32_t ModelTakeFifo(DeviceModel *device, uint8_t *out, uint32_t max_bytes) {
  // Takes what is there, up to `max_bytes`. An odd count splits a sample, and its high byte comes
  // first in the next take.
  const uint32_t n = max_bytes < device->fifo_count ? max_bytes : device->fifo_count;
  uint32_t at = device->fifo_read;
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = device->fifo[at];
    at = (at + 1) & kFifoMask;
  }
  device->fifo_read = at;
  device->fifo_count -= n;
  return n;
}

uint32_t ModelString(const DeviceModel *device, uint8_t index, uint8_t *out, uint32_t out_size) {
  char text[32];
  int length = 0;
  auto append = [&](const char *s) {
    while (*s != '\0' && length < 31) text[length++] = *s++;
  };
  if (index == kIdentityString1) {
    append("VAXTO simulated ADC");
  } else if (index == kIdentityString2) {
    // "serial SIM-nnnnn fw 1.0", nnnnn the instance number in five decimal digits.
    append("serial SIM-");
    // Keeps the last five digits; instance 42 becomes "00042", filled from the right.
    uint32_t number = static_cast<uint32_t>(device->instance) % 100000u;
    char digits[5];
    for (int i = 4; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + number % 10);
      number /= 10;
    }
    for (int i = 0; i < 5 && length < 31; ++i) text[length++] = digits[i];
    append(" fw 1.0");
  } else {
    return 0;
  }
  uint32_t size = 0;
  // Each character becomes two bytes, low byte first, and the extra pass adds a zero terminator.
  // The serial string has 23 characters, so it needs 48 bytes. A smaller buffer gets whole units
  // only and no terminator: 5 bytes hold two characters, and 4 is returned.
  for (int i = 0; i <= length && size + 2 <= out_size; ++i) {
    const uint8_t unit = i < length ? static_cast<uint8_t>(text[i]) : 0;
    out[size++] = unit;
    out[size++] = 0;
  }
  return size;
}

}  // namespace vaxto::sim
