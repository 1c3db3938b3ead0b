// The device's sample clock: 40 MHz divided by the pacing value. The library raises pacing
// values below 12 to 12, so the fastest rate is 40 MHz / 12.
#ifndef VAXTO_TOOLS_PACING_H_
#define VAXTO_TOOLS_PACING_H_

#include <stdint.h>

#include <optional>

namespace vaxto::tool {

inline constexpr double kSampleClockHz = 40e6;
inline constexpr int kPacingFloor = 12;  // what the library raises smaller values to
inline constexpr int kPacingMax = 65535;

// The pacing the device runs at for a requested value of 1-65535.
inline int EffectivePacing(int requested) {
  return requested < kPacingFloor ? kPacingFloor : requested;
}

inline double SampleRateHz(int pacing) { return kSampleClockHz / EffectivePacing(pacing); }

// The pacing whose rate is nearest to `rate_hz`; none when no pacing of 12-65535 comes within
// half a step of it.
std::optional<int> PacingForRate(double rate_hz);

// The rate rounded to whole hertz, as a WAV header records it.
uint32_t WholeHz(double rate_hz);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_PACING_H_
