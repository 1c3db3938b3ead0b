#include "pacing.h"

#include <cmath>

namespace vaxto::tool {

std::optional<int> PacingForRate(double rate_hz) {
  if (!(rate_hz > 0) || !std::isfinite(rate_hz)) return std::nullopt;
  const double exact = kSampleClockHz / rate_hz;
  if (exact < kPacingFloor - 0.5 || exact > kPacingMax + 0.5) return std::nullopt;
  // Rates are not evenly spaced in pacing: compare the two neighbours' rates, not pacings.
  int below = static_cast<int>(std::floor(exact));
  int above = below + 1;
  if (below < kPacingFloor) below = kPacingFloor;
  if (above > kPacingMax) above = kPacingMax;
  const double error_below = std::fabs(kSampleClockHz / below - rate_hz);
  const double error_above = std::fabs(kSampleClockHz / above - rate_hz);
  return error_above < error_below ? above : below;
}

uint32_t WholeHz(double rate_hz) { return static_cast<uint32_t>(std::llround(rate_hz)); }

}  // namespace vaxto::tool
