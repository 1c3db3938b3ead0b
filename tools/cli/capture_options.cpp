/*
 * Declares the options that capture commands share and converts their typed text into settings.
 * AddCaptureOptions binds each option to a field of CaptureOptions; after parsing, the other
 * functions read those fields and report bad values to a TypedValueChecker instead of stopping.
 * They return a usable value even after a refusal, so the caller must consult the checker before
 * acting on the results. The sample rate has to be known first, since lengths in seconds and the
 * trigger's time-out are converted with it.
 */
#include "cli/capture_options.h"

#include "formats/format_table.h"

#include <cmath>
#include <optional>

#include "host/pacing.h"
#include "host/signal_names.h"

namespace vaxto::tool {

// The parser keeps references to `device` and `options` and fills them while parsing, so both must
// outlive this call.
void AddCaptureOptions(CLI::App *command, std::string *device, CaptureOptions *options,
                       const CaptureOptionHelp &help) {
  CaptureOptions &o = *options;
  CLI::Option *d = command->add_option("-d,--device", *device, "device instance number");
  d->type_name("N");
  if (help.device_default_shown) d->capture_default_str();
  command->add_option("--mode", o.mode, help.mode)
      ->type_name("MODE")
      ->check(CLI::IsMember({"timer", "polled"}))
      ->capture_default_str();
  // The value's name alone, or with CLI11's notes of what the option excludes.
  const auto named = [&help](CLI::Option *option, const char *name) {
    return help.exclusions_in_descriptions ? option->option_text(name) : option->type_name(name);
  };
  CLI::Option *pacing = named(command->add_option("--pacing", o.pacing, PacingHelp()), "N");
  // CLI11 records an exclusion on both options, so one call refuses the pair in either order. The
  // other option must already exist, hence the saved pointer.
  named(command->add_option("--rate", o.rate, help.rate), "HZ")->excludes(pacing);
  command->add_option("--signal", o.signal, SignalList())
      ->type_name("SIGNAL")
      ->check(CLI::IsMember(SignalNames()))
      ->capture_default_str();
  CLI::Option *samples = named(command->add_option("--samples", o.samples, help.samples), "N");
  named(command->add_option("--seconds", o.seconds, help.seconds), "S")->excludes(samples);
  command->add_option("-o,--output", o.output, help.output)->type_name(help.output_type);
  command
      ->add_option("--format", o.format,
                   FormatNameList(help.formats_described) + " (default: from -o's extension)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember(FormatNames()));
  // An option that is not added leaves its field empty, which later code reads as not given.
  if (help.plot != nullptr) command->add_option("--plot", o.plot, help.plot)->type_name("FILE.svg");
  command->add_flag("--verify-counter", o.verify_counter, help.verify_counter);
  if (help.progress != nullptr) command->add_flag("--progress", o.progress, help.progress);
  command->add_option("--trigger", o.trigger, help.trigger)->type_name("EDGE:LEVEL");
  command->add_option("--pre", o.pre, help.pre)->type_name("N");
  command->add_option("--post", o.post, help.post)->type_name("N");
  command->add_option("--segments", o.segments, help.segments)->type_name("K");
  if (help.trigger_timeout != nullptr) {
    command->add_option("--trigger-timeout", o.trigger_timeout, help.trigger_timeout)
        ->type_name("S");
  }
}

int SignalFrom(const std::string &name) { return SignalCode(name).value_or(VAXTO_SIGNAL_COUNTER); }

uint64_t SamplesOfSeconds(const std::string &typed, const char *what, double rate_hz, bool say_rate,
                          TypedValueChecker *check) {
  const double seconds = check->Positive(typed, what);
  // Rounds to the nearest sample: 0.5 s at 250000 Hz is 125000, while 0.000001 s is 0.25, becomes
  // 0 and is refused below.
  const double count = std::llround(seconds * rate_hz);
  if (check->ok() && (count < 1 || count > kMaxSamples)) {
    check->Refuse(std::string(what) + " " + typed + " is out of range" +
                  (say_rate ? " at " + std::to_string(WholeHz(rate_hz)) + " Hz" : ""));
  }
  // ok() covers earlier refusals too, so the result can be 0 although this value was fine.
  return check->ok() ? static_cast<uint64_t>(count) : 0;
}

uint64_t SamplesFrom(const CaptureOptions &options, double rate_hz, bool say_rate,
                     TypedValueChecker *check) {
  // The parser lets only one of the two options through, so the second block does not override a
  // typed --samples.
  uint64_t samples = 0;
  if (!options.samples.empty()) samples = check->Count(options.samples, "--samples", kMaxSamples);
  if (!options.seconds.empty()) {
    const uint64_t count = SamplesOfSeconds(options.seconds, "--seconds", rate_hz, say_rate, check);
    if (check->ok()) samples = count;
  }
  return samples;
}

bool TriggerFrom(const CaptureOptions &o, const TriggerRule &rule, double rate_hz,
                 pipeline::TriggerSettings *t, double *timeout_s, TypedValueChecker *check) {
  // Without --trigger the options that depend on it are refused rather than ignored, and `*t` and
  // `*timeout_s` stay untouched.
  if (o.trigger.empty()) {
    if (!o.pre.empty() || !o.post.empty() || !o.segments.empty() || !o.trigger_timeout.empty()) {
      check->Refuse(rule.with_timeout
                        ? "--pre, --post, --segments and --trigger-timeout need --trigger"
                        : "--pre, --post and --segments need --trigger");
    }
    return false;
  }
  // Set before TriggerCountsFrom reads a typed --segments, so that this serves only as the
  // default.
  if (rule.segments != 0) t->segments = rule.segments;
  TriggerEdgeFrom(o.trigger, t, check);
  // --post is needed under either rule; --pre only where the command requires it.
  if (rule.pre_required && (o.pre.empty() || o.post.empty())) {
    check->Refuse("--trigger needs --pre N and --post N (samples before and from the crossing)");
  } else if (o.post.empty()) {
    check->Refuse("--trigger needs --post N (samples from the crossing on; --pre N before it)");
  }
  if (!rule.with_length && (!o.samples.empty() || !o.seconds.empty())) {
    check->Refuse(
        "--trigger takes segments of --pre + --post samples: --samples and --seconds "
        "do not apply");
  }
  const TypedTrigger typed{o.trigger, o.pre, o.post, o.segments, o.trigger_timeout};
  // The rate is passed along because the time-out is typed in seconds but the trigger counts it in
  // samples.
  TriggerCountsFrom(typed, rate_hz, t, timeout_s, check);
  return true;
}

Format FormatFrom(const CaptureOptions &options, Format fallback, TypedValueChecker *check) {
  std::optional<Format> format = fallback;
  if (!options.format.empty()) {
    format = ParseFormat(options.format);
    if (options.output.empty()) check->Refuse("--format needs -o FILE");
  } else if (!options.output.empty()) {
    // An extension that names no format falls back too, instead of being refused.
    format = FormatFromPath(options.output).value_or(fallback);
  }
  const Format chosen = format.value_or(fallback);
  // Tests the final choice, so a format taken from the extension or the fallback is held to the
  // same rule as a typed one.
  if (!FormatAvailable(chosen)) {
    check->Refuse(std::string("the ") + FormatName(chosen) +
                  " format is not available in this build");
  }
  return chosen;
}

}  // namespace vaxto::tool
