// Parsing of the numbers users type, with one-line reasons for what is refused, and the
// option rules the commands that capture share.
#ifndef VAXTO_TOOLS_CLI_ARGUMENTS_H_
#define VAXTO_TOOLS_CLI_ARGUMENTS_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "pipeline/trigger.h"

namespace vaxto::tool {

// A whole number in decimal or 0x-prefixed hexadecimal, within [min, max]. `what` names the
// value in the reason ("port", "--samples").
bool ParseWhole(std::string_view text, const char *what, uint64_t min, uint64_t max,
                uint64_t *value, std::string *error);

// A finite decimal number greater than zero ("2", "0.5", "1e6").
bool ParsePositive(std::string_view text, const char *what, double *value, std::string *error);

// The most samples a command line asks for, of a capture, a segment or a file.
inline constexpr uint64_t kMaxSamples = 1000000000000000ull;
// The most pre-trigger samples a capture keeps in memory while it waits: 64 MiB.
inline constexpr uint64_t kMaxPre = 16777216;
inline constexpr uint64_t kMaxSegments = 1000000;

// Turns typed values into numbers. At the first refused value its reason is kept and the
// values after it are not read (they come out as 0).
class TypedValueChecker {
 public:
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  uint64_t Whole(const std::string &text, const char *what, uint64_t min, uint64_t max);
  // A whole number for an int: `max` is at most INT_MAX.
  int Int(const std::string &text, const char *what, uint64_t min, uint64_t max) {
    return static_cast<int>(Whole(text, what, min, max));
  }
  // A whole number from 1 to `max`.
  uint64_t Count(const std::string &text, const char *what, uint64_t max) {
    return Whole(text, what, 1, max);
  }
  double Positive(const std::string &text, const char *what);
  void Refuse(const std::string &why) {
    if (ok()) error_ = why;
  }

 private:
  std::string error_;
};

// What --pacing takes, as the commands' help says it.
std::string PacingHelp();

// --pacing or --rate as typed (empty when not given) into `*pacing`, by the pacing-or-rate
// rule; with neither, `*pacing` is left as it is.
void PacingFrom(const std::string &pacing, const std::string &rate, int *result,
                TypedValueChecker *check);

// A trigger as typed: --trigger EDGE:LEVEL[:HYST] and the options that go with it, each empty
// when not given.
struct TypedTrigger {
  std::string trigger, pre, post, segments, timeout;
};

// The edge, level and hysteresis of `--trigger EDGE:LEVEL[:HYST]` (a hysteresis left out
// keeps the one in `t`).
void TriggerEdgeFrom(const std::string &typed, pipeline::TriggerSettings *t,
                     TypedValueChecker *check);

// --pre, --post, --segments and --trigger-timeout, those given (the command has made sure
// of --post), with the time-out in seconds of signal at `rate_hz` into `*timeout_s`; then
// the trigger's own rules, which refuse an edge that can never come.
void TriggerCountsFrom(const TypedTrigger &typed, double rate_hz, pipeline::TriggerSettings *t,
                       double *timeout_s, TypedValueChecker *check);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_ARGUMENTS_H_
