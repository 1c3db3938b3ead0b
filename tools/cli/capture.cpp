/*
 * Carries one capture from prepared files to exit status. RunCapture has Prepare build the chain
 * of stages and the .part files, then Run opens the device and lets a DeviceSource push samples
 * into that chain until the loop ends. Untriggered, the source feeds stages_ directly and the
 * whole stream is one segment; triggered, it feeds stream_, whose trigger passes only the segments
 * on to stages_. After the loop Run settles on one Outcome, which decides whether the output is
 * kept, what the summary says and which status is returned.
 */
#include "cli/capture.h"

#include <inttypes.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "host/device_setup.h"
#include "host/pacing.h"
#include "pipeline/counter_check_stage.h"
#include "pipeline/device_source.h"
#include "pipeline/run_loop.h"
#include "sinks/file_writer.h"
#include "sinks/plot_writer.h"
#include "pipeline/stage.h"
#include "pipeline/statistics.h"
#include "pipeline/trigger.h"
#include "host/os.h"
#include "host/report.h"
#include "host/signal_names.h"
#include "vaxto.h"

namespace vaxto::tool {

namespace {

using Clock = std::chrono::steady_clock;
using pipeline::Ending;

// At most ten updates a second, however often the loop polls.
constexpr int kProgressPeriodMs = 100;

// The unit is chosen before rounding: 250000 gives "250.00 kS/s", while 999999 is still below 1e6
// and prints as "1000.00 kS/s".
std::string HumanRate(double hz) {
  if (hz >= 1e6) return Printf("%.3f MS/s", hz / 1e6);
  if (hz >= 1e3) return Printf("%.2f kS/s", hz / 1e3);
  return Printf("%.1f S/s", hz);
}

// How the capture ended, as the tool reports it.
enum class Outcome {
  kAsAsked,   // length reached, every segment taken, or interrupted (maybe short)
  kTimedOut,  // the trigger gave up waiting; finished segments are kept
  // Either a stage failed while samples were flowing, or ending the single untriggered segment
  // failed afterwards.
  kWriteFailed,
  kFailed  // the device: overrun, stopped responding
};

const char *EdgeName(pipeline::Edge edge) {
  return edge == pipeline::Edge::kRising ? "rising" : "falling";
}

// The tool's capture: the device source feeding the stages the settings ask for, run by the
// tool's own loop with progress on stderr.
class Capture {
 public:
  explicit Capture(const CaptureSettings &settings)
      : s_(settings), rate_hz_(SampleRateHz(settings.pacing)) {}

  // Creates the files' .part names; false (with `error`) when one cannot be written.
  bool Prepare(std::string *error);
  // Opens the device, runs the capture to its end and finishes the files.
  int Run();

 private:
  pipeline::SourceSettings SourceSettings() const;
  StreamInfo Described(HANDLE device) const;
  bool SegmentNamesFree(const pipeline::FileWriter &file, std::string *error) const;
  void Progress(const pipeline::DeviceSource &source, bool last);
  void Summarise(const pipeline::DeviceSource &source, Outcome outcome,
                 const std::string &failure) const;
  std::string Status(const pipeline::DeviceSource &source, Outcome outcome,
                     const std::string &failure) const;
  std::string Files(Outcome outcome) const;
  std::string TimedOut() const;
  // Dereferences trigger_, so it may be called only for a triggered capture.
  int Finished() const { return static_cast<int>(trigger_->segments().size()); }
  // Interrupted before the length or the segment count asked for was reached.
  bool Short(const pipeline::DeviceSource &source) const;

  // A reference, not a copy: the caller's settings must outlive this object.
  const CaptureSettings &s_;
  const double rate_hz_;
  // What is done with the samples to be kept. It is given plain pointers to the members below, so
  // those must stay in place while samples flow.
  pipeline::Fanout stages_;
  pipeline::CounterCheckStage check_;
  pipeline::Statistics statistics_;
  // Triggered: the whole stream's values, which the trigger's time-out reports.
  pipeline::Fanout stream_;
  // Kept apart from statistics_, which in a triggered capture sees only what the trigger passes
  // on.
  pipeline::Statistics stream_statistics_;
  std::unique_ptr<pipeline::FileWriter> file_;
  std::unique_ptr<pipeline::PlotWriter> plot_;
  // Null means untriggered; the other methods branch on this pointer rather than on s_.triggered.
  std::unique_ptr<pipeline::Trigger> trigger_;
  Clock::time_point last_progress_;
};

pipeline::SourceSettings Capture::SourceSettings() const {
  pipeline::SourceSettings source;
  source.instance = s_.instance;
  source.polled = s_.polled;
  source.pacing = s_.pacing;
  source.signal = s_.signal;
  // This limit is what ends an untriggered capture by itself. CaptureCommand refuses a length
  // together with a trigger, so there it is 0 and the run is ended from before_poll.
  source.limit = s_.samples;
  return source;
}

// What the files say about the stream (kept by the formats with room for it).
StreamInfo Capture::Described(HANDLE device) const {
  StreamInfo info;
  info.rate_hz = rate_hz_;
  // The pacing in effect, not the one typed: a request for 5 is recorded as the value the library
  // raises it to.
  info.pacing = EffectivePacing(s_.pacing);
  info.mode = s_.polled ? "polled" : "timer";
  info.signal = SignalName(s_.signal);
  info.tool = VAXTO_TOOL_VERSION;
  info.device = IdentityOr(device, std::string());
  return info;
}

// Segment files are new files only: a run that wrote over some of an earlier run's segments
// would leave a set that mixes the two. Checked before capturing, so nothing is lost.
bool Capture::SegmentNamesFree(const pipeline::FileWriter &file, std::string *error) const {
  // Numbering starts at 1, as in the file names. The first name that is taken ends the search and
  // is the one reported.
  for (int k = 1; k <= s_.trigger.segments; ++k) {
    const std::string path = file.PathOf(k);
    if (IsDirectory(path)) {
      *error = "cannot write " + path + ": it is a folder";
    } else if (PathExists(path)) {
      *error = "cannot write " + path + ": it exists (segments go to new files only)";
    } else if (PathExists(path + ".part")) {
      *error =
          "cannot write " + path + ": " + path + ".part exists (segments go to new files only)";
    } else if (path == s_.plot) {
      *error = "cannot write " + path + ": --plot names it too";
    } else {
      // A free name goes on to the next segment; the branches above fall through to the refusal
      // below.
      continue;
    }
    return false;
  }
  return true;
}

bool Capture::Prepare(std::string *error) {
  // Left unattached the check sees no samples, which is why Run can ask it for breaks whether or
  // not the option was given.
  if (s_.verify_counter) stages_.Attach(&check_);
  stages_.Attach(&statistics_);
  if (!s_.output.empty()) {
    // Three segments to run.csv become run-1.csv to run-3.csv; a single segment, like an
    // untriggered capture, keeps the plain name.
    const bool numbered = s_.triggered && s_.trigger.segments > 1;
    file_ =
        std::make_unique<pipeline::FileWriter>(s_.output, s_.format, WholeHz(rate_hz_), numbered);
    // Has to precede file_->Prepare, so that a clash is refused before a .part file is made.
    if (numbered && !SegmentNamesFree(*file_, error)) return false;
    if (!file_->Prepare(error)) return false;
    stages_.Attach(file_.get());
  }
  if (!s_.plot.empty()) {
    const std::string title =
        Printf("device %d, %s signal at %.0f Hz", s_.instance, SignalName(s_.signal), rate_hz_);
    plot_ = std::make_unique<pipeline::PlotWriter>(s_.plot, rate_hz_, title);
    if (!plot_->Prepare(error)) return false;
    stages_.Attach(plot_.get());
  }
  // Puts the trigger between source and stages: stream_ receives every sample, stages_ only what
  // the trigger hands it. Run picks the matching head.
  if (s_.triggered) {
    trigger_ = std::make_unique<pipeline::Trigger>(s_.trigger, &stages_);
    stream_.Attach(&stream_statistics_);
    stream_.Attach(trigger_.get());
  }
  return true;
}

int Capture::Run() {
  HANDLE device = OpenDeviceOrSay(s_.instance);
  if (device == INVALID_HANDLE_VALUE) return kExitUsage;
  if (s_.output.empty()) Say("no -o FILE given: the samples are counted and summarised, not kept");

  // Untriggered, the whole capture is one segment; triggered, the trigger makes them.
  if (file_ != nullptr) file_->Describe(Described(device));
  pipeline::Segment whole;
  whole.length = s_.samples;
  if (trigger_ == nullptr) stages_.Begin(whole);  // prepared: opens nothing
  pipeline::Stage *head = trigger_ != nullptr ? &stream_ : &stages_;
  pipeline::DeviceSource source(device, SourceSettings(), head);
  last_progress_ = Clock::now();
  // A failed start skips only the loop. The code below still closes the device, settles the
  // outcome, drops unfinished output and prints the summary.
  if (source.Start()) {
    pipeline::LoopSteps steps = pipeline::StepsOf(&source);
    steps.before_poll = [this, &source] {
      // Every segment taken, or none will come: the rest of the stream is not wanted.
      if (trigger_ != nullptr && trigger_->finished()) source.Stop(true);
    };
    steps.after_poll = [this, &source] { Progress(source, false); };
    pipeline::RunLoop(steps);
  }
  // The source is not polled again after this; it is only asked for its results.
  VAXTO_CloseDevice(device);
  Progress(source, true);

  // The order of these tests matters. A stage failure comes first, and a time-out is tested before
  // EndedAsAsked because before_poll stops the source once the trigger is finished, so the ending
  // alone could pass for a normal stop. What matches no branch stays kFailed with the source's own
  // message.
  Outcome outcome = Outcome::kFailed;
  std::string failure = source.failure();
  if (source.ending() == Ending::kStageFailed) {
    outcome = Outcome::kWriteFailed;
  } else if (trigger_ != nullptr && trigger_->timed_out()) {
    outcome = Outcome::kTimedOut;
    failure = TimedOut();
  } else if (EndedAsAsked(source.ending())) {
    outcome = Outcome::kAsAsked;
    // Ending the segment is what completes an untriggered capture's files, so a capture that ran
    // well can still turn into a write failure here. A trigger ends its own segments.
    if (trigger_ == nullptr && !stages_.End(whole)) {
      outcome = Outcome::kWriteFailed;
      failure = stages_.error();
    }
  }
  if (outcome == Outcome::kFailed && source.ending() == Ending::kOverrun && !s_.polled &&
      EffectivePacing(s_.pacing) == kPacingFloor) {
    // The library's timer tick drains at most VAXTO_TIMER_MAX_RATE_HZ: the top rate needs polling.
    failure += "; use --mode polled for rates above " + TimerCeilingText();
  }
  // Comes before Summarise, so the list of files is final when it is printed. The trigger is
  // closed whatever the outcome; an untriggered segment is abandoned only if it did not end well
  // above.
  if (trigger_ != nullptr) {
    trigger_->Close();  // a segment being recorded is dropped
  } else if (outcome != Outcome::kAsAsked) {
    stages_.Abandon(whole);
  }
  Summarise(source, outcome, failure);

  switch (outcome) {
    case Outcome::kAsAsked:
      // A broken counter pattern outranks an interruption: a short capture with breaks returns
      // kExitFailure, not kExitInterrupted.
      if (check_.check().breaks() > 0) return kExitFailure;
      return Short(source) ? kExitInterrupted : kExitOk;
    default:
      return kExitFailure;
  }
}

// A stop alone does not make a capture short. With a trigger, done() decides; without one, 400 of
// 1000 samples is short, while an open-ended capture (samples 0) cannot be.
bool Capture::Short(const pipeline::DeviceSource &source) const {
  if (source.ending() != Ending::kStopped) return false;
  if (trigger_ != nullptr) return !trigger_->done();
  return s_.samples != 0 && source.delivered() < s_.samples;
}

// The range quoted covers the whole stream since the start, not just the wait since the last
// arming. The count is tested first because there is no minimum or maximum without samples.
std::string Capture::TimedOut() const {
  const pipeline::TriggerSettings &t = s_.trigger;
  // What the signal did instead: a level it never reached shows at once.
  const std::string seen = stream_statistics_.count() == 0
                               ? std::string("no samples seen")
                               : Printf("the signal stayed within %d-%d", stream_statistics_.min(),
                                        stream_statistics_.max());
  return Printf(
      "trigger timed out: no %s edge through %d (hysteresis %d) within %g s of arming (%s); "
      "%d of %d segments kept",
      EdgeName(t.edge), t.level, t.hysteresis, s_.trigger_timeout_s, seen.c_str(), Finished(),
      t.segments);
}

// Called after each poll and once more when the device is closed. The last call skips the time
// limit, so the line left on a terminal shows the final counts.
void Capture::Progress(const pipeline::DeviceSource &source, bool last) {
  if (!s_.progress) return;
  const Clock::time_point now = Clock::now();
  // Lines on a non-terminal end with the summary instead of a last update.
  if (last && !s_.progress_inline) return;
  if (!last && now - last_progress_ < std::chrono::milliseconds(kProgressPeriodMs)) return;
  last_progress_ = now;
  const double elapsed = source.seconds();
  const uint64_t delivered = source.delivered();
  std::string line =
      Printf("%" PRIu64 " samples  %.1f s  %s  overruns %" PRIu64, delivered, elapsed,
             HumanRate(elapsed > 0 ? delivered / elapsed : 0).c_str(), source.overruns());
  if (trigger_ != nullptr) {
    line += Printf("  segments %d/%d", Finished(), s_.trigger.segments);
  }
  if (s_.progress_inline) {
    // Returns to the start of the line and pads to 60 columns, so that a shorter text covers the
    // remains of a longer one.
    fprintf(stderr, "\r  %-60s", line.c_str());
    if (last) fputc('\n', stderr);
  } else {
    fprintf(stderr, "vaxto: progress: %s\n", line.c_str());
  }
  fflush(stderr);
}

std::string Capture::Files(Outcome outcome) const {
  std::string files;
  if (file_ != nullptr) {
    for (const std::string &path : file_->written()) {
      files += (files.empty() ? "" : ", ") + path + " (" + FormatName(file_->format()) + ")";
    }
  }
  if (plot_ != nullptr && plot_->written()) {
    files += (files.empty() ? "" : ", ") + plot_->path() + " (plot)";
  }
  if (!files.empty()) return files;
  const bool asked = file_ != nullptr || plot_ != nullptr;
  // "none written" also covers a triggered run interrupted before its first segment ended, where
  // files were asked for but none was finished.
  return outcome != Outcome::kAsAsked || (trigger_ != nullptr && asked) ? "none written"
                                                                        : "none asked for";
}

// Failure is tested first, so the later texts can assume a capture that ended as asked or was
// interrupted.
std::string Capture::Status(const pipeline::DeviceSource &source, Outcome outcome,
                            const std::string &failure) const {
  const uint64_t delivered = source.delivered();
  if (outcome != Outcome::kAsAsked) return "capture FAILED: " + failure;
  if (trigger_ != nullptr) {
    const pipeline::TriggerSettings &t = s_.trigger;
    // With 100 samples before and 900 from the crossing on, this reads "of 1000 samples (100
    // before the ...".
    const std::string shape =
        Printf("of %" PRIu64 " samples (%" PRIu64 " before the %s edge through %d)", t.pre + t.post,
               t.pre, EdgeName(t.edge), t.level);
    if (trigger_->done()) {
      return Printf("capture complete: %d segment%s ", t.segments, t.segments == 1 ? "" : "s") +
             shape;
    }
    return Printf("capture interrupted: short, %d of %d segments ", Finished(), t.segments) +
           shape + " kept";
  }
  if (source.ending() == Ending::kComplete) {
    return "capture complete: " + std::to_string(delivered) + " samples as requested";
  }
  if (Short(source)) {
    return "capture interrupted: short, " + std::to_string(delivered) + " of " +
           std::to_string(s_.samples) + " requested samples kept";
  }
  // Reached when an open-ended capture is stopped, or when the stop came with the full length
  // already delivered.
  return "capture interrupted: " + std::to_string(delivered) + " samples kept";
}

void Capture::Summarise(const pipeline::DeviceSource &source, Outcome outcome,
                        const std::string &failure) const {
  const uint64_t delivered = source.delivered();
  const bool overrun = source.ending() == Ending::kOverrun;
  const std::string status = Status(source, outcome, failure);
  const CounterCheck &check = check_.check();
  // An overrun makes the loss unknown even when the counter was checked, since the check covers
  // only samples that arrived.
  std::string lost;
  if (overrun) {
    lost = "unknown: the device overran";
  } else if (s_.verify_counter) {
    lost =
        Printf("%" PRIu64 " (counter pattern checked over %" PRIu64 " samples, %" PRIu64 " breaks)",
               check.lost(), check.checked(), check.breaks());
  } else {
    lost = "not checked (--verify-counter checks the counter signal)";
  }
  const double seconds = source.seconds();
  // Samples over elapsed time, to set against the nominal rate: 1000000 samples at 250000 Hz are
  // 4.000 s of signal, however long they took to arrive.
  const double effective = seconds > 0 ? delivered / seconds : 0;
  std::string text = "vaxto: " + status + "\n";
  text += Printf("  device    %d, %s capture of the %s signal, pacing %d (%.0f Hz)\n", s_.instance,
                 s_.polled ? "polled" : "timer-driven", SignalName(s_.signal),
                 EffectivePacing(s_.pacing), rate_hz_);
  text += Printf("  %-9s %" PRIu64 " (%.3f s of signal) in %.3f s: %s effective\n",
                 trigger_ != nullptr ? "stream" : "samples", delivered, delivered / rate_hz_,
                 seconds, HumanRate(effective).c_str());
  if (trigger_ != nullptr) {
    // The range includes both ends, hence the - 1: start 500 and length 1000 print as 500-1499.
    for (const pipeline::Segment &segment : trigger_->segments()) {
      text += Printf(
          "  segment %d stream samples %" PRIu64 "-%" PRIu64 ", crossing at %" PRIu64 "\n",
          segment.number, segment.start, segment.start + segment.length - 1, segment.crossing);
    }
  }
  // Nothing was counted if the trigger never passed a sample on, and then the line is left out.
  if (statistics_.count() > 0) {
    text += Printf("  values    min %d, max %d, mean %.1f\n", statistics_.min(), statistics_.max(),
                   statistics_.mean());
  }
  text += Printf("  overruns  %" PRIu64 "\n", source.overruns());
  text += "  lost      " + lost + "\n";
  if (s_.verify_counter && check.has_break()) {
    text +=
        Printf("  first break at sample %" PRIu64 ": expected %d, found %d\n",
               check.first_break_index(), check.first_break_expected(), check.first_break_found());
  }
  text += "  files     " + Files(outcome) + "\n";
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

}  // namespace

// Prepare runs before Run opens the device, so a refused output returns kExitUsage without the
// device being touched.
int RunCapture(const CaptureSettings &settings) {
  // From before the first file exists, so that Ctrl-C cannot leave a .part behind.
  InstallInterruptHandler();
  Capture capture(settings);
  std::string error;
  if (!capture.Prepare(&error)) {
    Say(error);
    return kExitUsage;
  }
  return capture.Run();
}

}  // namespace vaxto::tool
