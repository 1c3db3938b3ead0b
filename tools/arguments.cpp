/*
 * Turns typed text into numbers. Each parser writes `*value` only once every test has passed, so
 * refused input leaves the caller's value as it was and puts the reason in `*error`. On success
 * `*error` is not touched.
 */
#include "arguments.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vaxto::tool {

bool ParseWhole(std::string_view text, const char *what, uint64_t min, uint64_t max,
                uint64_t *value, std::string *error) {
  const std::string shown(text);
  const std::string range = std::to_string(min) + "-" + std::to_string(max);
  if (!text.empty() && text[0] == '-') {
    *error = std::string(what) + " must not be negative (got " + shown + "; allowed " + range + ")";
    return false;
  }
  int base = 10;
  // A bare "0x" is too short for this branch and is refused below, as decimal parsing stops at the
  // x. "0x1F" loses its prefix and gives 31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t parsed = 0;
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, parsed, base);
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
  // strtod stops at the first character it cannot use, so the end test refuses "2x". The isfinite
  // test refuses "inf", "nan" and "1e999".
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

}  // namespace vaxto::tool
