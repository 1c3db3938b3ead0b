// The options `vaxto capture` and `vaxto record` share: how they are declared on the command
// line (names, types, the values taken, which exclude which) and how the typed values become
// settings. Each command keeps its own help texts and its own rules on top.
#ifndef VAXTO_TOOLS_CLI_CAPTURE_OPTIONS_H_
#define VAXTO_TOOLS_CLI_CAPTURE_OPTIONS_H_

#include <stdint.h>

#include <CLI/CLI.hpp>
#include <string>

#include "cli/arguments.h"
#include "formats/writers.h"
#include "pipeline/trigger.h"

namespace vaxto::tool {

// The shared options as typed; each empty when not given. Numbers are checked after parsing so
// that every refusal gets one line naming the value and its range.
struct CaptureOptions {
  std::string mode = "timer";
  std::string pacing, rate;
  std::string signal = "counter";
  std::string samples, seconds;
  std::string output, format, plot;
  bool verify_counter = false;
  bool progress = false;
  std::string trigger, pre, post, segments, trigger_timeout;
};

// A command's help for each shared option. An option whose help is null is not offered by that
// command (--plot, --progress and --trigger-timeout are capture's alone).
struct CaptureOptionHelp {
  bool device_default_shown;
  // The descriptions say which options exclude which; otherwise CLI11 notes it ("Excludes:").
  bool exclusions_in_descriptions;
  const char *mode, *rate, *samples, *seconds;
  const char *output, *output_type;
  // --format's list names what sr and h5 are.
  bool formats_described;
  const char *plot, *verify_counter, *progress;
  const char *trigger, *pre, *post, *segments, *trigger_timeout;
};

// Adds -d (into `device`) and the shared options to `command`, in the order its help lists them.
void AddCaptureOptions(CLI::App *command, std::string *device, CaptureOptions *options,
                       const CaptureOptionHelp &help);

// The VAXTO_SIGNAL_ code of a signal name (names not in the table are refused while parsing).
int SignalFrom(const std::string &name);

// `typed` seconds of signal at `rate_hz` as a sample count, 1 to kMaxSamples; `what` names the
// option in the refusal, which gives the rate when `say_rate`. 0 when refused.
uint64_t SamplesOfSeconds(const std::string &typed, const char *what, double rate_hz, bool say_rate,
                          TypedValueChecker *check);

// --samples or --seconds, whichever was given, as a sample count; 0 when neither (or refused).
uint64_t SamplesFrom(const CaptureOptions &options, double rate_hz, bool say_rate,
                     TypedValueChecker *check);

// What a command requires of a trigger beyond the trigger's own rules.
struct TriggerRule {
  bool pre_required;  // --pre as well as --post
  bool with_length;   // --samples and --seconds apply too (the length of the whole run)
  bool with_timeout;  // the command takes --trigger-timeout
  int segments;       // without --segments; 0: the trigger's own default
};

// --trigger EDGE:LEVEL[:HYST] and the options that go with it into `*t` (its segments as the
// command's default when --segments is not given) and the time-out in seconds into
// `*timeout_s`. True when a trigger was asked for.
bool TriggerFrom(const CaptureOptions &options, const TriggerRule &rule, double rate_hz,
                 pipeline::TriggerSettings *t, double *timeout_s, TypedValueChecker *check);

// The data file's format: --format, else the one -o's extension names, else `fallback`;
// refused when this build does not write it.
Format FormatFrom(const CaptureOptions &options, Format fallback, TypedValueChecker *check);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_CAPTURE_OPTIONS_H_
