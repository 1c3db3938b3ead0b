// The device's sample clock divided by the pacing value, and the pacing values the device
// honours: the library raises smaller ones to the floor, so the floor gives the fastest rate.
// The numbers are the public header's.
#ifndef VAXTO_TOOLS_HOST_PACING_H_
#define VAXTO_TOOLS_HOST_PACING_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "vaxto.h"

namespace vaxto::tool {

inline constexpr double kSampleClockHz = VAXTO_CLOCK_HZ;
inline constexpr int kPacingFloor = VAXTO_PACING_MIN;  // what the library raises smaller values to
inline constexpr int kPacingMax = VAXTO_PACING_MAX;
// The pacing a capture runs at when none (and no rate) is asked for: 100 kHz.
inline constexpr int kDefaultPacing = 400;

// The pacing the device runs at for a requested value of 1-65535.
inline int EffectivePacing(int requested) { return VAXTO_PACING_APPLIED(requested); }

inline double SampleRateHz(int pacing) { return kSampleClockHz / EffectivePacing(pacing); }

// The pacing whose rate is nearest to `rate_hz`; none when no pacing the device honours comes
// within half a step of it.
std::optional<int> PacingForRate(double rate_hz);

// The rate rounded to whole hertz, as a WAV header records it.
uint32_t WholeHz(double rate_hz);

// The clock as messages name it, in megahertz: "<n> MHz".
std::string ClockText();

// The fastest rate timer mode keeps up with, as messages name it: "3.28 MS/s" (rounded to
// hundredths of MS/s, so a little above the true ceiling).
std::string TimerCeilingText();

// The rates the device reaches, as a refused rate is told them: "the device samples at <clock>
// / pacing <floor>-<max>, from <slowest> Hz to <fastest> Hz", the slowest rate rounded up to
// whole hertz and the fastest rounded down.
std::string DeviceReach();

// The pacing-or-rate rule of every host that starts a capture. A capture is paced by a pacing
// value, kept as asked (the library raises it to the floor), or by a sample rate, which takes
// the pacing nearest to it; never by both. With neither, `*pacing` is left as it is.
enum class PacingChoice { kChosen, kBothGiven, kRateOutOfReach };
PacingChoice ChoosePacing(std::optional<int> pacing, std::optional<double> rate_hz, int *result);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_HOST_PACING_H_
