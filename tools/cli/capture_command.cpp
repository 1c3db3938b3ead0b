/*
 * Turns the typed options of the capture command into CaptureSettings and hands them to
 * RunCapture. The constructor binds the shared options to options_, the parser fills them, Check
 * converts and cross-checks them into settings_, and Run uses the result, so Check has to come
 * before Run.
 */
#include "cli/capture_command.h"

#include <ctype.h>
#include <limits.h>

#include "host/os.h"
#include "host/pacing.h"

namespace vaxto::tool {

namespace {

// Filled by position: the entries must follow the field order of CaptureOptionHelp. Most are plain
// strings, so two swapped ones would still compile and only show up in the help.
constexpr CaptureOptionHelp kHelp = {
    true,
    true,
    "timer (timer-driven, up to about 3.28 MS/s) or polled (up to 3.33 MS/s, pacing 12)",
    "sample rate in Hz, instead of --pacing: the nearest pacing is used",
    "capture exactly this many samples",
    "instead of --samples: rate x S samples, S seconds of signal",
    "data file (written as FILE.part until done)",
    "FILE",
    true,
    "SVG plot of the first 2000 samples (a .svg name)",
    "check every sample of the counter signal; count what is lost",
    "report progress even when stderr is no terminal",
    "take segments around edges: rising:LEVEL[:HYST] or falling:LEVEL[:HYST] in ADC counts "
    "(HYST default 655, 1 % of full scale)",
    "with --trigger: samples kept before the crossing (default 0)",
    "with --trigger: samples kept from the crossing on",
    "with --trigger: segments to take (default 1)",
    "with --trigger: give up after S seconds of signal without an edge, counted from each "
    "arming",
};

// A capture's trigger takes K segments and nothing else: the segments are its length.
constexpr TriggerRule kTriggerRule = {false, false, true, 0};

// Ignores case, so "plot.SVG" passes. The length test keeps size() - 4 from wrapping around, and
// the cast is needed because tolower takes no negative char values.
bool EndsWithSvg(const std::string &path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (char &c : end) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return end == ".svg";
}

}  // namespace

CaptureCommand::CaptureCommand(CLI::App *app, GlobalOptions *global)
    : Command(app->add_subcommand("capture", "capture samples to a file")), global_(global) {
  // The parser writes into options_ later, through the references bound here, so this object must
  // still exist when the command line is parsed.
  AddCaptureOptions(app_, &global->device, &options_, kHelp);
  app_->footer(
      "Without --samples or --seconds a capture runs until Ctrl-C. Data goes only to -o FILE.\n"
      "With --trigger and K > 1 segments, segment k goes to NAME-k.EXT.\n" +
      std::string(kExitStatusHelp));
}

// A refusal does not end the method: later steps still run, and the checker keeps the first
// reason. Pacing comes early because the sample count and the trigger's time-out depend on its
// rate.
void CaptureCommand::Check(TypedValueChecker *check) {
  const CaptureOptions &o = options_;
  CaptureSettings *s = &settings_;
  s->instance = check->Int(global_->device, "device", 0, INT_MAX);
  s->polled = o.mode == "polled";
  s->signal = SignalFrom(o.signal);
  s->pacing = kDefaultPacing;
  PacingFrom(o.pacing, o.rate, &s->pacing, check);
  // Taken from the chosen pacing, not from the typed --rate, so seconds are converted at the rate
  // the pacing gives.
  const double rate_hz = SampleRateHz(s->pacing);
  s->samples = SamplesFrom(o, rate_hz, true, check);
  s->triggered = TriggerFrom(o, kTriggerRule, rate_hz, &s->trigger, &s->trigger_timeout_s, check);
  s->output = o.output;
  s->plot = o.plot;
  if (s->output == "-" || s->plot == "-") {
    check->Refuse("data goes to files only: standard output carries the library's trace lines");
  }
  s->format = FormatFrom(o, Format::kCsv, check);
  // Capacity is a matter of one file: five segments of 100 + 900 samples are checked as 1000, not
  // 5000.
  const uint64_t per_file = s->triggered ? s->trigger.pre + s->trigger.post : s->samples;
  const std::string too_long = CapacityProblem(s->format, per_file);
  if (!too_long.empty()) check->Refuse(too_long);
  if (!s->output.empty() && s->output == s->plot) check->Refuse("-o and --plot name the same file");
  if (!s->plot.empty() && !EndsWithSvg(s->plot)) {
    check->Refuse("--plot " + s->plot + ": the plot is SVG; give it a name ending in .svg");
  }
  s->verify_counter = o.verify_counter;
  if (s->verify_counter && s->signal != VAXTO_SIGNAL_COUNTER) {
    check->Refuse("--verify-counter checks the counter signal, not " + o.signal +
                  ": leave it out, or capture --signal counter");
  }
  s->progress = o.progress || StderrIsTerminal();
  // With --progress and stderr sent to a file, this stays false and each update becomes a line of
  // its own.
  s->progress_inline = StderrIsTerminal();
}

int CaptureCommand::Run(FILE *results) {
  (void)results;  // a capture's data goes to files only, its report to stderr
  return RunCapture(settings_);
}

}  // namespace vaxto::tool
