/*
 * Runs one capture from a device into an optional data file and an optional plot, then prints a
 * summary on stderr and returns an exit code. RunCapture opens the outputs before the device,
 * lends a writer to a Capture, and commits files only when the run reached its length or was
 * interrupted. Capture::Run starts the device, loops over Read and Deliver, turns sampling off and
 * collects what is still held. One Ending value carries the outcome through these steps, and a
 * later step can turn a good ending into a failed one.
 */
#include "capture.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "commands.h"
#include "counter_check.h"
#include "output_file.h"
#include "pacing.h"
#include "platform.h"
#include "report.h"
#include "svg_plot.h"
#include "vaxto.h"

namespace vaxto::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never goes back, so a change of the system time cannot fake a silence or
// stretch a time limit.
double SecondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Set-up values besides the signal and pacing. Port 4 bit 0 turns sampling on; clearing it
// (keeping the other port 4 bits) stops the device making samples while what it holds stays
// readable, which is how a capture ends without losing its tail.
constexpr int kPort1Low = 0;
constexpr int kPort0High = 0;
constexpr int kPort4Bit4 = 0;
constexpr int kPort4Bit0 = 1;
constexpr int kPort4Bit2 = 0;
constexpr int kControlPort = 4;
// With the bits above this is 1 | (0 << 2) | (0 << 4) = 1, and the stopped value is 1 & ~1 = 0.
// The port is written whole, so a bit changed above must go through this formula to survive the
// stop.
constexpr int kControlSampling = kPort4Bit0 | (kPort4Bit2 << 2) | (kPort4Bit4 << 4);
constexpr int kControlStopped = kControlSampling & ~1;
constexpr int kStatusPort = 0;

constexpr int kTimerPauseMs = 5;   // between timer-mode reads; the library's timer runs every 10 ms
constexpr int kPolledIdleMs = 1;   // after a polled read that found nothing
constexpr double kSilenceS = 1.0;  // no data this long at any pacing means the device is gone
// In timer mode three empty reads 10 ms apart span 20 ms, two periods of the library's timer, so
// one read that falls between ticks does not end the tail.
constexpr int kQuietReadsForTail = 3;
constexpr int kTailPauseMs = 10;  // tail collection spans timer ticks
constexpr double kTailLimitS = 2.0;
constexpr int kProgressPeriodMs = 100;

// Run loops while the value is kRunning and never returns it. The length and interrupt endings
// keep the files; the others discard them.
enum class Ending {
  kRunning,
  kLengthReached,
  kInterrupted,
  kStartFailed,
  kOverrun,
  kSilent,
  kDeviceFailed,
  kWriteFailed
};

bool EndedAsAsked(Ending e) { return e == Ending::kLengthReached || e == Ending::kInterrupted; }

// Declared apart from the definition because GCC takes an attribute in this place only on a
// declaration. It makes the compiler check the arguments against the format.
std::string Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *format, ...) {
  // Text past 511 characters is cut, with the terminator kept. Messages that hold file paths are
  // joined as strings instead.
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// 2500000 gives "2.500 MS/s", 48000 gives "48.00 kS/s" and 961.5 gives "961.5 S/s".
std::string HumanRate(double hz) {
  if (hz >= 1e6) return Printf("%.3f MS/s", hz / 1e6);
  if (hz >= 1e3) return Printf("%.2f kS/s", hz / 1e3);
  return Printf("%.1f S/s", hz);
}

// One run on one open device. The settings, the device and the writer are borrowed and must
// outlive it. Run is meant to be called once, since it does not reset the counts; the results are
// read after it returns.
class Capture {
 public:
  // The buffer is sized for the largest read of the chosen mode, because the read calls get a bare
  // pointer and no length.
  Capture(const CaptureSettings &settings, HANDLE device)
      : s_(settings),
        device_(device),
        buffer_(settings.polled ? VAXTO_READ_PRO_MAX_SAMPLES : VAXTO_READ_MAX_SAMPLES),
        rate_hz_(SampleRateHz(settings.pacing)) {}

  // Null means no data file: samples are still counted, checked and plotted.
  void set_writer(SampleWriter *writer) { writer_ = writer; }
  Ending Run();
  void Summarise(Ending ending, const std::string &failure, const std::string &files) const;
  const std::vector<int> &plot_samples() const { return plot_; }
  const CounterCheck &check() const { return check_; }
  const std::string &failure() const { return failure_; }

 private:
  int Start() {
    const int signal = static_cast<int>(s_.signal);
    return s_.polled ? VAXTO_AD_Pro(device_, signal, kPort1Low, kPort0High, kPort4Bit4, kPort4Bit0,
                                    kPort4Bit2, s_.pacing)
                     : VAXTO_AD(device_, signal, kPort1Low, kPort0High, kPort4Bit4, kPort4Bit0,
                                kPort4Bit2, s_.pacing);
  }
  // A count of samples, 0 for none yet, or -1 for an overrun. Capture is started, so a
  // polled 1 is one sample.
  int Read() {
    return s_.polled ? VAXTO_PollAD_Pro(device_, &carry_, buffer_.data())
                     : VAXTO_Read(device_, buffer_.data());
  }
  // Ends transfers by the call that matches the mode Start used. The handle stays open for
  // RunCapture to close.
  void StopTransfers() { s_.polled ? VAXTO_StopAD_Pro(device_) : VAXTO_StopAD(device_); }
  // A request can fail once on a healthy device; only a write that keeps failing means the
  // device is gone.
  bool StopSampling() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (VAXTO_outb(device_, kControlPort, kControlStopped) == 0) return true;
    }
    return false;
  }

  // A request for 0 samples means no limit, so such a run goes on until an interrupt or a failure.
  bool LengthReached() const { return s_.samples != 0 && delivered_ >= s_.samples; }
  void Deliver(size_t n);
  Ending CollectTail(Ending ending);
  void Progress(bool last);
  std::string Device() const { return "device " + std::to_string(s_.instance); }

  const CaptureSettings &s_;
  HANDLE device_;
  std::vector<int> buffer_;
  const double rate_hz_;
  // Every polled read gets the address of this same object, so it has to last for the whole run.
  PollCarry carry_{0, 0};
  SampleWriter *writer_ = nullptr;
  // Set at the first failed write and never cleared. Later samples are still counted but no longer
  // written.
  bool write_failed_ = false;
  CounterCheck check_;
  std::vector<int> plot_;

  uint64_t delivered_ = 0;  // kept: written, checked, counted
  uint64_t overruns_ = 0;
  // The extremes start reversed, so that the first sample sets both. They mean nothing while
  // delivered_ is 0.
  int min_ = 65535;
  int max_ = 0;
  uint64_t sum_ = 0;
  Clock::time_point start_;
  double seconds_ = 0;  // from the start of capture until sampling stopped
  Clock::time_point last_progress_;
  std::string failure_;
};

// Takes samples from the front of buffer_, cut to what the request still needs. With 1000 asked
// for, 900 delivered and a read of 256, it takes 100 and drops the other 156.
void Capture::Deliver(size_t n) {
  size_t take = n;
  // The subtraction cannot wrap, because this same cut keeps delivered_ from passing the requested
  // length.
  if (s_.samples != 0) take = static_cast<size_t>(std::min<uint64_t>(n, s_.samples - delivered_));
  if (take == 0) return;
  const int *samples = buffer_.data();
  if (writer_ != nullptr && !write_failed_ && !writer_->Write(samples, take)) {
    write_failed_ = true;
  }
  if (s_.verify_counter) check_.Feed(samples, take);
  // Only the first kPlotMaxSamples samples are kept, so a capture without a length does not grow
  // this vector without bound.
  if (!s_.plot.empty() && plot_.size() < kPlotMaxSamples) {
    plot_.insert(plot_.end(), samples, samples + std::min(take, kPlotMaxSamples - plot_.size()));
  }
  for (size_t i = 0; i < take; ++i) {
    min_ = std::min(min_, samples[i]);
    max_ = std::max(max_, samples[i]);
    sum_ += static_cast<uint64_t>(samples[i]);
  }
  delivered_ += take;
}

void Capture::Progress(bool last) {
  if (!s_.progress) return;
  const Clock::time_point now = Clock::now();
  // Lines on a non-terminal end with the summary instead of a last update.
  if (last && !s_.progress_inline) return;
  // The last update skips this limit, so the inline line ends on the final counts.
  if (!last && now - last_progress_ < std::chrono::milliseconds(kProgressPeriodMs)) return;
  last_progress_ = now;
  const double elapsed = SecondsSince(start_);
  const std::string line =
      Printf("%" PRIu64 " samples  %.1f s  %s  overruns %" PRIu64, delivered_, elapsed,
             HumanRate(elapsed > 0 ? delivered_ / elapsed : 0).c_str(), overruns_);
  if (s_.progress_inline) {
    // The carriage return rewrites the same line, and padding to 60 columns wipes what a longer
    // earlier update left behind.
    fprintf(stderr, "\r  %-60s", line.c_str());
    if (last) fputc('\n', stderr);
  } else {
    fprintf(stderr, "vaxto: progress: %s\n", line.c_str());
  }
  fflush(stderr);
}

// Sampling is off: takes what the device and the library still hold until reads come back
// empty a few times in a row (spanning timer ticks), then ends the transfers and, in timer
// mode, drains the ring, which still delivers after the stop.
Ending Capture::CollectTail(Ending ending) {
  const Clock::time_point begin = Clock::now();
  int quiet = 0;
  // The time limit ends the loop even if reads keep bringing data and the quiet count never fills.
  while (quiet < kQuietReadsForTail && SecondsSince(begin) < kTailLimitS) {
    const int n = Read();
    if (n < 0) {
      // Past the requested length the loss touches nothing kept.
      if (ending != Ending::kLengthReached) {
        // An interrupted run keeps samples right up to the stop, so a loss here leaves a gap in
        // what was to be kept and fails the run.
        ++overruns_;
        ending = Ending::kOverrun;
      }
      break;
    }
    if (n > 0) {
      // Once the length is reached Deliver takes nothing, so these reads only empty the buffers.
      Deliver(static_cast<size_t>(n));
      quiet = 0;
    } else {
      ++quiet;
      SleepMilliseconds(s_.polled ? kPolledIdleMs : kTailPauseMs);
    }
  }
  StopTransfers();
  if (!s_.polled && ending != Ending::kOverrun) {
    // The count bounds the drain to 8 reads; it normally ends at the first empty one.
    for (int i = 0; i < 8; ++i) {
      const int n = Read();
      if (n <= 0) break;
      Deliver(static_cast<size_t>(n));
    }
  }
  return ending;
}

Ending Capture::Run() {
  // The clock starts before the set-up, so the set-up time counts in seconds_ and in the effective
  // rate.
  start_ = Clock::now();
  last_progress_ = start_;
  if (Start() != 0) {
    StopTransfers();
    failure_ = "cannot start capture on " + Device() + ": the set-up was refused";
    return Ending::kStartFailed;
  }
  // Silence is timed from here, after the set-up, so that a slow start does not count as missing
  // data.
  Clock::time_point last_data = Clock::now();
  Ending ending = Ending::kRunning;
  while (ending == Ending::kRunning) {
    if (InterruptRequested()) {
      ending = Ending::kInterrupted;
      break;
    }
    const int n = Read();
    if (n < 0) {
      ++overruns_;
      ending = Ending::kOverrun;
      break;
    }
    if (n > 0) {
      Deliver(static_cast<size_t>(n));
      last_data = Clock::now();
      if (write_failed_) ending = Ending::kWriteFailed;
      // If the block that completes the length also failed to write, this replaces kWriteFailed
      // for the moment. The test of write_failed_ after the tail puts it back.
      if (LengthReached()) ending = Ending::kLengthReached;
    } else if (SecondsSince(last_data) > kSilenceS) {
      ending = Ending::kSilent;
    }
    Progress(false);
    if (ending != Ending::kRunning) break;
    // Timer mode pauses after each read, since new data comes only with the library's timer.
    // Polled mode reads again at once after data, to keep up, and rests only after an empty read.
    if (!s_.polled) {
      SleepMilliseconds(kTimerPauseMs);
    } else if (n == 0) {
      SleepMilliseconds(kPolledIdleMs);
    }
  }
  // Taken before the tail is collected, so that its pauses do not lower the effective rate.
  seconds_ = SecondsSince(start_);

  if (EndedAsAsked(ending)) {
    // Sampling has to be off before the tail is read. Otherwise new samples would keep arriving
    // and the reads would not go quiet.
    if (StopSampling()) {
      ending = CollectTail(ending);
    } else {
      StopTransfers();
      ending = Ending::kDeviceFailed;
    }
  } else {
    StopSampling();  // best effort: the device may be gone
    StopTransfers();
  }
  // Catches a write that failed in the tail as well. An overrun or a device failure keeps its own
  // ending.
  if (write_failed_ && EndedAsAsked(ending)) ending = Ending::kWriteFailed;
  Progress(true);

  switch (ending) {
    case Ending::kOverrun:
      failure_ = "overrun on " + Device() +
                 ": samples were lost (a buffer filled before it was read); capture stopped "
                 "after " +
                 std::to_string(delivered_) + " samples";
      break;
    case Ending::kSilent:
      // One port read tells a device that no longer answers from one that answers but makes no
      // data.
      failure_ = Device() + " stopped responding: " +
                 (VAXTO_inb(device_, kStatusPort) < 0
                      ? std::string("port reads fail")
                      : Printf("no data for %.1f s at %.0f Hz", kSilenceS, rate_hz_));
      break;
    case Ending::kDeviceFailed:
      failure_ = Device() + " stopped responding: cannot stop sampling (port write failed)";
      break;
    case Ending::kWriteFailed:
      failure_ = "cannot write " + s_.output + ": " + (writer_ ? writer_->error() : "");
      break;
    // A refused start has set failure_ already, and the endings that were asked for have no
    // failure to tell.
    default:
      break;
  }
  return ending;
}

void Capture::Summarise(Ending ending, const std::string &failure, const std::string &files) const {
  std::string status;
  switch (ending) {
    case Ending::kLengthReached:
      status = "capture complete: " + std::to_string(delivered_) + " samples as requested";
      break;
    case Ending::kInterrupted:
      status = "capture interrupted: " + std::to_string(delivered_) + " samples kept";
      if (s_.samples != 0) status += " of " + std::to_string(s_.samples) + " requested";
      break;
    default:
      status = "capture FAILED: " + failure;
  }
  std::string lost;
  // This comes before the counter check, whose figure covers only the samples that were delivered.
  if (ending == Ending::kOverrun) {
    lost = "unknown: the device overran";
  } else if (s_.verify_counter) {
    lost =
        Printf("%" PRIu64 " (counter pattern checked over %" PRIu64 " samples, %" PRIu64 " breaks)",
               check_.lost(), check_.checked(), check_.breaks());
  } else {
    lost = "not checked (--verify-counter checks the counter signal)";
  }
  // Signal time comes from the sample rate, effective rate from the clock. At 1000 Hz, 5000
  // samples are 5.000 s of signal; taken in 5.2 s they make 961.5 S/s. A refused start leaves
  // seconds_ at 0, hence the test.
  const double effective = seconds_ > 0 ? delivered_ / seconds_ : 0;
  std::string text = "vaxto: " + status + "\n";
  text += Printf("  device    %d, %s capture of the %s signal, pacing %d (%.0f Hz)\n", s_.instance,
                 s_.polled ? "polled" : "timer-driven", SignalName(s_.signal),
                 EffectivePacing(s_.pacing), rate_hz_);
  text += Printf("  samples   %" PRIu64 " (%.3f s of signal) in %.3f s: %s effective\n", delivered_,
                 delivered_ / rate_hz_, seconds_, HumanRate(effective).c_str());
  // Without samples the mean would divide by zero and the extremes would show their starting
  // values.
  if (delivered_ > 0) {
    text += Printf("  values    min %d, max %d, mean %.1f\n", min_, max_,
                   static_cast<double>(sum_) / delivered_);
  }
  text += Printf("  overruns  %" PRIu64 "\n", overruns_);
  text += "  lost      " + lost + "\n";
  if (s_.verify_counter && check_.has_break()) {
    text += Printf("  first break at sample %" PRIu64 ": expected %d, found %d\n",
                   check_.first_break_index(), check_.first_break_expected(),
                   check_.first_break_found());
  }
  text += "  files     " + files + "\n";
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

}  // namespace

const char *SignalName(Signal signal) {
  switch (signal) {
    case Signal::kCounter:
      return "counter";
    case Signal::kSine:
      return "sine";
    case Signal::kTriangle:
      return "triangle";
    case Signal::kNoise:
      return "noise";
  }
  // Reached only by a value that is none of the enumerators. With no default case, the compiler
  // can warn when a new signal is not handled.
  return "?";
}

int RunCapture(const CaptureSettings &settings) {
  // From before the first file exists, so that Ctrl-C cannot leave a .part behind.
  InstallInterruptHandler();
  std::string error;
  OutputFile data;
  OutputFile plot;
  std::unique_ptr<SampleWriter> writer;
  const double rate_hz = SampleRateHz(settings.pacing);
  if (!settings.output.empty()) {
    // Outputs are opened before the device, so a path that cannot be written is refused before any
    // sampling starts.
    if (!data.Open(settings.output, &error)) {
      Say(error);
      return kExitUsage;
    }
    writer = MakeWriter(settings.format, data.file(), WholeHz(rate_hz));
  }
  if (!settings.plot.empty() && !plot.Open(settings.plot, &error)) {
    Say(error);
    return kExitUsage;
  }
  HANDLE device = OpenDeviceOrSay(settings.instance);
  if (device == INVALID_HANDLE_VALUE) return kExitUsage;

  Capture capture(settings, device);
  capture.set_writer(writer.get());
  Ending ending = capture.Run();
  // Each way through Run has ended the transfers by now, so the handle can be closed before the
  // slower work on the files.
  VAXTO_CloseDevice(device);

  std::string files;
  if (EndedAsAsked(ending) && writer != nullptr) {
    // Finish comes first, so that the writer has completed the file before it is committed.
    if (!writer->Finish() || !data.Commit(&error)) {
      // An empty error means that no reason came from Commit, as when Finish failed and Commit was
      // not called, so the writer's reason is used.
      if (error.empty()) error = "cannot write " + settings.output + ": " + writer->error();
      ending = Ending::kWriteFailed;
    } else {
      files = settings.output + " (" + FormatName(settings.format) + ")";
    }
  }
  // The ending is tested again because the data file may just have failed, and then no plot is
  // made.
  if (EndedAsAsked(ending) && !settings.plot.empty()) {
    const std::vector<int> &shown = capture.plot_samples();
    const std::string title =
        Printf("device %d, %s signal at %.0f Hz: the first %d samples", settings.instance,
               SignalName(settings.signal), rate_hz, static_cast<int>(shown.size()));
    const std::string svg = RenderSvgPlot(shown.data(), shown.size(), rate_hz, title);
    if (fwrite(svg.data(), 1, svg.size(), plot.file()) != svg.size() || !plot.Commit(&error)) {
      if (error.empty()) error = "cannot write " + settings.plot;
      ending = Ending::kWriteFailed;
    } else {
      files += (files.empty() ? "" : ", ") + settings.plot + " (plot)";
    }
  }
  if (!EndedAsAsked(ending)) {
    data.Discard();
    plot.Discard();
    files = "none written";
  }
  if (files.empty()) files = "none asked for";

  // A failure met while finishing or committing is in error; one met during the run is in
  // capture.failure().
  const std::string &failure =
      ending == Ending::kWriteFailed && !error.empty() ? error : capture.failure();
  capture.Summarise(ending, failure, files);

  switch (ending) {
    case Ending::kLengthReached:
    case Ending::kInterrupted:
      // A run can end as asked and still fail here: breaks in the counter pattern change the exit
      // code, while the files stay.
      return capture.check().breaks() > 0 ? kExitFailure : kExitOk;
    case Ending::kWriteFailed:
      return kExitUsage;
    default:
      return kExitFailure;
  }
}

}  // namespace vaxto::tool
