/*
 * Turns a requested sample rate into a pacing value and words the device's limits for messages.
 * ChoosePacing passes a rate to PacingForRate, which returns nothing when the rate is out of
 * reach, and stores a given pacing unchanged. DeviceReach builds its sentence on ClockText.
 */
#include "host/pacing.h"

#include <stdio.h>

#include <cmath>

namespace vaxto::tool {

std::optional<int> PacingForRate(double rate_hz) {
  // Written as a negated test so that NaN is refused along with zero and negative rates.
  if (!(rate_hz > 0) || !std::isfinite(rate_hz)) return std::nullopt;
  const double exact = kSampleClockHz / rate_hz;
  if (exact < kPacingFloor - 0.5 || exact > kPacingMax + 0.5) return std::nullopt;
  // Rates are not evenly spaced in pacing: compare the two neighbours' rates, not pacings.
  int below = static_cast<int>(std::floor(exact));
  int above = below + 1;
  // An exact value just under the floor makes both neighbours the floor.
  if (below < kPacingFloor) below = kPacingFloor;
  if (above > kPacingMax) above = kPacingMax;
  const double error_below = std::fabs(kSampleClockHz / below - rate_hz);
  const double error_above = std::fabs(kSampleClockHz / above - rate_hz);
  // An exact value of 10.49 rounds to 10, yet the rate at 11 is nearer, so 11 wins if both are in
  // range; a tie keeps the lower pacing.
  return error_above < error_below ? above : below;
}

uint32_t WholeHz(double rate_hz) { return static_cast<uint32_t>(std::llround(rate_hz)); }

std::string ClockText() {
  static_assert(VAXTO_CLOCK_HZ % 1000000 == 0, "the clock is told in whole megahertz");
  return std::to_string(VAXTO_CLOCK_HZ / 1000000) + " MHz";
}

std::string TimerCeilingText() {
  char text[32];
  snprintf(text, sizeof text, "%.2f MS/s", VAXTO_TIMER_MAX_RATE_HZ / 1e6);
  return text;
}

std::string DeviceReach() {
  // In whole hertz that lie between the two: the slowest rate rounded up, the fastest down.
  constexpr long long kSlowestHz = (VAXTO_CLOCK_HZ + kPacingMax - 1) / kPacingMax;
  constexpr long long kFastestHz = VAXTO_CLOCK_HZ / kPacingFloor;
  return "the device samples at " + ClockText() + " / pacing " + std::to_string(kPacingFloor) +
         "-" + std::to_string(kPacingMax) + ", from " + std::to_string(kSlowestHz) + " Hz to " +
         std::to_string(kFastestHz) + " Hz";
}

PacingChoice ChoosePacing(std::optional<int> pacing, std::optional<double> rate_hz, int *result) {
  if (pacing && rate_hz) return PacingChoice::kBothGiven;
  if (rate_hz) {
    const std::optional<int> nearest = PacingForRate(*rate_hz);
    if (!nearest) return PacingChoice::kRateOutOfReach;
    *result = *nearest;
  } else if (pacing) {
    *result = *pacing;
  }
  return PacingChoice::kChosen;
}

}  // namespace vaxto::tool
