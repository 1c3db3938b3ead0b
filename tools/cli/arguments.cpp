/*
 * Turns option text into checked numbers and settings for pacing and triggers. ParseWhole and
 * ParsePositive do the parsing, and TypedValueChecker wraps them and keeps the first reason for a
 * refusal. Callers can thus read several values in a row and test ok() afterwards. The functions
 * after it report through a checker passed in by the caller and add the rules that tie options
 * together.
 */
#include "cli/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "host/pacing.h"

namespace vaxto::tool {

bool ParseWhole(std::string_view text, const char *what, uint64_t min, uint64_t max,
                uint64_t *value, std::string *error) {
  const std::string shown(text);
  const std::string range = std::to_string(min) + "-" + std::to_string(max);
  // Tested first because from_chars takes no sign for an unsigned type, and "-5" would be refused
  // as not a number at all.
  if (!text.empty() && text[0] == '-') {
    *error = std::string(what) + " must not be negative (got " + shown + "; allowed " + range + ")";
    return false;
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t parsed = 0;
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, parsed, base);
  // Too many digits still move ptr to the end, so an overflowing number passes this test and is
  // reported below as out of range.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end) {
    *error = std::string(what) + " must be a whole number (got \"" + shown + "\")";
    return false;
  }
  if (ec == std::errc::result_out_of_range || parsed < min || parsed > max) {
    *error = std::string(what) + " " + shown + " is out of range (allowed " + range + ")";
    return false;
  }
  *value = parsed;
  return true;
}

bool ParsePositive(std::string_view text, const char *what, double *value, std::string *error) {
  const std::string copy(text);
  char *end = nullptr;
  const double parsed = copy.empty() ? 0 : std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(parsed)) {
    *error = std::string(what) + " must be a number (got \"" + copy + "\")";
    return false;
  }
  if (!(parsed > 0)) {
    *error = std::string(what) + " must be greater than 0 (got " + copy + ")";
    return false;
  }
  *value = parsed;
  return true;
}

uint64_t TypedValueChecker::Whole(const std::string &text, const char *what, uint64_t min,
                                  uint64_t max) {
  uint64_t value = 0;
  // After an earlier refusal nothing is parsed, so the first reason survives and the result is 0.
  if (ok() && !ParseWhole(text, what, min, max, &value, &error_)) return 0;
  return value;
}

double TypedValueChecker::Positive(const std::string &text, const char *what) {
  double value = 0;
  if (ok() && !ParsePositive(text, what, &value, &error_)) return 0;
  return value;
}

std::string PacingHelp() {
  return ClockText() + " ticks per sample, 1-" + std::to_string(kPacingMax) +
         ", raised to at least " + std::to_string(kPacingFloor) + " (default " +
         std::to_string(kDefaultPacing) + ")";
}

void PacingFrom(const std::string &pacing, const std::string &rate, int *result,
                TypedValueChecker *check) {
  std::optional<int> asked;
  std::optional<double> rate_hz;
  if (!pacing.empty()) asked = check->Int(pacing, "--pacing", 1, kPacingMax);
  if (!rate.empty()) rate_hz = check->Positive(rate, "--rate");
  // A refused value has come out as 0, which must not reach ChoosePacing as if it had been typed.
  if (!check->ok()) return;
  switch (ChoosePacing(asked, rate_hz, result)) {
    case PacingChoice::kChosen:
      break;
    case PacingChoice::kBothGiven:
      check->Refuse("give --pacing or --rate, not both");
      break;
    case PacingChoice::kRateOutOfReach:
      check->Refuse("--rate " + rate + " is out of reach: " + DeviceReach());
      break;
  }
}

void TriggerEdgeFrom(const std::string &typed, pipeline::TriggerSettings *t,
                     TypedValueChecker *check) {
  // For "rising:2000:50" colon is 6 and second is 11, so the level is the 4 characters from 7 and
  // the hysteresis starts at 12. Text after a third colon stays in the hysteresis, which is then
  // refused as not a whole number.
  const size_t colon = typed.find(':');
  const std::string edge = typed.substr(0, colon);
  const size_t second = colon == std::string::npos ? colon : typed.find(':', colon + 1);
  if ((edge != "rising" && edge != "falling") || colon == std::string::npos) {
    check->Refuse("--trigger " + typed + ": expected rising:LEVEL[:HYST] or " +
                  "falling:LEVEL[:HYST], LEVEL and HYST in ADC counts");
    return;
  }
  t->edge = edge == "rising" ? pipeline::Edge::kRising : pipeline::Edge::kFalling;
  // Without a second colon the length comes from npos and is huge; substr cuts it to the end of
  // the text.
  t->level = check->Int(typed.substr(colon + 1, second - colon - 1), "trigger level", 0, 65535);
  if (second != std::string::npos) {
    t->hysteresis = check->Int(typed.substr(second + 1), "trigger hysteresis", 0, 65535);
  }
}

void TriggerCountsFrom(const TypedTrigger &typed, double rate_hz, pipeline::TriggerSettings *t,
                       double *timeout_s, TypedValueChecker *check) {
  if (!check->ok()) return;
  if (!typed.pre.empty()) t->pre = check->Whole(typed.pre, "--pre", 0, kMaxPre);
  // Read without a test for empty text, so a missing --post is refused here as not a whole number.
  t->post = check->Count(typed.post, "--post", kMaxSamples);
  if (!typed.segments.empty()) {
    t->segments = static_cast<int>(check->Count(typed.segments, "--segments", kMaxSegments));
  }
  if (!typed.timeout.empty()) {
    *timeout_s = check->Positive(typed.timeout, "--trigger-timeout");
    // Part of a sample counts as a whole one: 0.0015 s at 1000 Hz is 1.5 samples and becomes 2.
    const double samples = std::ceil(*timeout_s * rate_hz);
    // Compared as a double before the cast, since converting a double too large for uint64_t is
    // undefined.
    if (check->ok() && samples > static_cast<double>(kMaxSamples))
      check->Refuse("--trigger-timeout is too long");
    if (check->ok()) t->timeout = std::max<uint64_t>(1, static_cast<uint64_t>(samples));
  }
  // The trigger's own rules look at the fields together, so they are applied only when no field
  // holds the 0 of a refused value.
  if (!check->ok()) return;
  const std::string problem = pipeline::TriggerProblem(*t);
  if (!problem.empty()) check->Refuse("--trigger " + typed.trigger + ": " + problem);
}

}  // namespace vaxto::tool
