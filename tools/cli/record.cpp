#include "cli/record.h"

#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>

#include <cmath>
#include <map>
#include <memory>

#include "cli/arguments.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "formats/ledger.h"
#include "sinks/recorder.h"
#include "host/pacing.h"
#include "pipeline/counter_check_stage.h"
#include "pipeline/recording_source.h"
#include "pipeline/stage.h"
#include "pipeline/statistics.h"
#include "pipeline/trigger.h"
#include "host/os.h"
#include "host/report.h"
#include "host/signal_names.h"
#include "vaxto.h"

#ifndef VAXTO_TOOL_VERSION
#define VAXTO_TOOL_VERSION "0.0.0"
#endif

namespace vaxto::tool {

namespace {

using pipeline::RecordingSource;

struct RecordSettings {
  int instance = 0;
  bool polled = false;
  int pacing = kDefaultPacing;
  int signal = VAXTO_SIGNAL_COUNTER;
  uint64_t samples = 0;  // of the whole recording; 0 = until Ctrl-C
  bool triggered = false;
  pipeline::TriggerSettings trigger;
  std::string output;
  Format format = Format::kRaw;
  bool verify_counter = false;
  double give_up_s = 60;
  double buffer_seconds = 4;
  uint64_t rotate_samples = 0;
  uint64_t rotate_bytes = 0;
  int keep_last = 0;
};

int SignalFrom(const std::string &name) { return SignalCode(name).value_or(VAXTO_SIGNAL_COUNTER); }

void TriggerFrom(const RecordCommand::Line &line, double rate_hz, RecordSettings *s,
                 TypedValueChecker *check) {
  if (line.trigger.empty()) {
    if (!line.pre.empty() || !line.post.empty() || !line.segments.empty()) {
      check->Refuse("--pre, --post and --segments need --trigger");
    }
    return;
  }
  s->triggered = true;
  s->trigger.segments = INT_MAX;  // until the recording ends, unless --segments says otherwise
  TriggerEdgeFrom(line.trigger, &s->trigger, check);
  if (line.pre.empty() || line.post.empty()) {
    check->Refuse("--trigger needs --pre N and --post N (samples before and from the crossing)");
  }
  double no_timeout = 0;
  TriggerCountsFrom(TypedTrigger{line.trigger, line.pre, line.post, line.segments, ""}, rate_hz,
                    &s->trigger, &no_timeout, check);
}

bool SettingsFrom(const RecordCommand::Line &line, const std::string &device, RecordSettings *s,
                  std::string *error) {
  TypedValueChecker check;
  s->instance = check.Int(line.device.empty() ? device : line.device, "device", 0, INT_MAX);
  s->polled = line.mode == "polled";
  s->signal = SignalFrom(line.signal);
  PacingFrom(line.pacing, line.rate, &s->pacing, &check);
  const double rate_hz = SampleRateHz(s->pacing);
  if (!line.samples.empty()) s->samples = check.Whole(line.samples, "--samples", 1, kMaxSamples);
  if (!line.seconds.empty()) {
    const double seconds = check.Positive(line.seconds, "--seconds");
    const double count = std::llround(seconds * rate_hz);
    if (check.ok() && (count < 1 || count > kMaxSamples)) {
      check.Refuse("--seconds " + line.seconds + " is out of range");
    }
    if (check.ok()) s->samples = static_cast<uint64_t>(count);
  }
  TriggerFrom(line, rate_hz, s, &check);
  s->output = line.output;
  if (s->output.empty())
    check.Refuse("record needs -o NAME.EXT (the files are NAME-000001.EXT, ...)");
  if (s->output == "-") check.Refuse("a recording goes to files: -o - is not taken");
  std::optional<Format> format = Format::kRaw;
  if (!line.format.empty()) {
    format = ParseFormat(line.format);
  } else if (!line.output.empty()) {
    format = FormatFromPath(line.output).value_or(Format::kRaw);
  }
  s->format = format.value_or(Format::kRaw);
  if (!FormatAvailable(s->format)) {
    check.Refuse(std::string("the ") + FormatName(s->format) +
                 " format is not available in this build");
  }
  s->verify_counter = line.verify_counter;
  s->give_up_s = check.Positive(line.give_up, "--give-up");
  s->buffer_seconds = check.Positive(line.buffer_seconds, "--buffer-seconds");
  if (check.ok() && s->buffer_seconds * rate_hz > 4e8) {
    check.Refuse("--buffer-seconds " + line.buffer_seconds + " needs more memory than is taken");
  }
  if (!line.rotate_samples.empty()) {
    s->rotate_samples = check.Whole(line.rotate_samples, "--rotate-samples", 1, kMaxSamples);
  }
  if (!line.rotate_seconds.empty()) {
    const double seconds = check.Positive(line.rotate_seconds, "--rotate-seconds");
    const double count = std::llround(seconds * rate_hz);
    if (check.ok() && (count < 1 || count > kMaxSamples)) {
      check.Refuse("--rotate-seconds " + line.rotate_seconds + " is out of range");
    }
    if (check.ok() && (s->rotate_samples == 0 || count < s->rotate_samples)) {
      s->rotate_samples = static_cast<uint64_t>(count);
    }
  }
  if (!line.rotate_bytes.empty()) {
    s->rotate_bytes = check.Whole(line.rotate_bytes, "--rotate-bytes", 1024, kMaxSamples);
  }
  if (!line.keep_last.empty()) {
    s->keep_last = check.Int(line.keep_last, "--keep-last", 1, 1000000);
  }
  if (check.ok() && s->format == Format::kWav) {
    uint64_t per_file = s->triggered ? s->trigger.pre + s->trigger.post : s->rotate_samples;
    if (!s->triggered && s->rotate_bytes != 0 &&
        (per_file == 0 || s->rotate_bytes / 2 < per_file)) {
      per_file = s->rotate_bytes / 2;
    }
    if (per_file == 0 || per_file > WavWriter::kMaxSamples) {
      check.Refuse(
          "a WAV file holds at most " + std::to_string(WavWriter::kMaxSamples) +
          " samples: give --rotate-samples, --rotate-seconds or --rotate-bytes within that");
    }
  }
  *error = check.error();
  return check.ok();
}

// Counts gaps by cause and says each one as it comes.
class GapTally : public pipeline::Stage {
 public:
  explicit GapTally(double rate_hz) : rate_hz_(rate_hz) {}
  bool Take(const pipeline::Block &block) override {
    (void)block;
    return true;
  }
  bool TakeGap(const pipeline::Gap &gap) override {
    ++causes_[pipeline::GapCauseName(gap.cause)];
    Say(Printf("gap at sample %" PRIu64 ": %s, %s%" PRIu64 " samples missing (%.3f s)",
               gap.position, pipeline::GapCauseName(gap.cause), gap.exact ? "" : "about ",
               gap.missing, gap.missing / rate_hz_));
    return true;
  }
  std::string Text() const {
    std::string text;
    for (const auto &[cause, count] : causes_) {
      text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
    }
    return text;
  }

 private:
  const double rate_hz_;
  std::map<std::string, int> causes_;
};

std::string DeviceIdentity(int instance) {
  HANDLE device = VAXTO_OpenDevice(instance);
  if (device == INVALID_HANDLE_VALUE) return std::string();
  char text[VAXTO_INFO_TEXT_BYTES + 1] = {0};
  std::string identity = "device " + std::to_string(instance);
  if (VAXTO_Info(device, text) == 0) {
    text[VAXTO_INFO_TEXT_BYTES] = '\0';
    identity = text;
    while (!identity.empty() && identity.back() == ' ') identity.pop_back();
  }
  VAXTO_CloseDevice(device);
  return identity;
}

int Record(const RecordSettings &s) {
  const double rate_hz = SampleRateHz(s.pacing);
  InstallInterruptHandler();
  const std::string identity = DeviceIdentity(s.instance);
  if (identity.empty()) {
    Say("cannot open device " + std::to_string(s.instance));
    return kExitUsage;
  }

  pipeline::RecorderSettings rs;
  rs.path = s.output;
  rs.format = s.format;
  rs.rate_hz = rate_hz;
  rs.pacing = s.pacing;
  rs.polled = s.polled;
  rs.signal = SignalName(s.signal);
  rs.triggered = s.triggered;
  rs.device = identity;
  rs.tool_version = VAXTO_TOOL_VERSION;
  rs.buffer_seconds = s.buffer_seconds;
  rs.rotate_samples = s.rotate_samples;
  rs.rotate_bytes = s.rotate_bytes;
  rs.keep_last = s.keep_last;
  pipeline::Recorder recorder(rs);
  std::string error;
  if (!recorder.Open(UtcNowNs(), &error)) {
    Say(error);
    return kExitUsage;
  }

  pipeline::Fanout stages;
  pipeline::CounterCheckStage check;
  pipeline::Statistics statistics;
  GapTally tally(rate_hz);
  if (s.verify_counter) stages.Attach(&check);
  stages.Attach(&statistics);
  stages.Attach(&tally);
  stages.Attach(&recorder);
  std::unique_ptr<pipeline::Trigger> trigger;
  if (s.triggered) trigger = std::make_unique<pipeline::Trigger>(s.trigger, &stages);
  pipeline::Stage *head = trigger ? static_cast<pipeline::Stage *>(trigger.get()) : &stages;

  pipeline::RecordingSourceSettings settings;
  settings.source.instance = s.instance;
  settings.source.polled = s.polled;
  settings.source.pacing = s.pacing;
  settings.source.signal = s.signal;
  settings.source.limit = s.samples;
  settings.give_up_s = s.give_up_s;
  RecordingSource source(settings, head);
  pipeline::Segment whole;
  if (!trigger) stages.Begin(whole);
  if (!source.Start()) {
    recorder.Close("give-up", source.failure());
    remove(recorder.ledger_path().c_str());  // nothing was recorded
    Say(source.failure());
    return kExitUsage;
  }
  bool trigger_done = false;
  while (!source.finished()) {
    if (InterruptRequested()) source.Stop();
    if (trigger && trigger->finished() && !trigger_done) {
      trigger_done = true;
      source.Stop();
    }
    const int wait_ms = source.Poll();
    if (wait_ms > 0 && !source.finished()) SleepMilliseconds(wait_ms);
  }

  std::string reason = "completed";
  std::string message;
  int status = kExitOk;
  switch (source.ending()) {
    case RecordingSource::End::kStageFailed:
      reason = "output-failed";
      message = recorder.error();
      status = kExitFailure;
      break;
    case RecordingSource::End::kGaveUp:
      reason = "give-up";
      message = source.failure();
      status = kExitFailure;
      break;
    case RecordingSource::End::kStopped:
      if (!trigger_done) reason = "interrupted";
      break;
    default:
      break;
  }
  if (trigger) {
    trigger->Close();
  } else if (status == kExitOk || reason == "give-up") {
    stages.End(whole);
  }
  recorder.Close(reason, message);
  if (recorder.failed() && status == kExitOk) {
    reason = "output-failed";
    message = recorder.error();
    status = kExitFailure;
  }
  if (!message.empty()) {
    // One line says why; the ledger has the rest.
    Say(message);
    return status;
  }

  const std::vector<std::string> files = recorder.files();
  // With --keep-last, what the files on the disk hold is not what was written: say both.
  const uint64_t deleted = recorder.deleted_files();
  const std::string kept =
      deleted == 0 ? Printf("%" PRIu64 " kept in %" PRIu64 " file%s", recorder.kept(),
                            static_cast<uint64_t>(files.size()), files.size() == 1 ? "" : "s")
                   : Printf("%" PRIu64 " written, %" PRIu64 " of them kept in %" PRIu64
                            " file%s (%" PRIu64 " older file%s deleted by --keep-last)",
                            recorder.kept(), recorder.kept() - recorder.deleted_samples(),
                            static_cast<uint64_t>(files.size()), files.size() == 1 ? "" : "s",
                            deleted, deleted == 1 ? "" : "s");
  std::string text = Printf(
      "vaxto: recording %s: %" PRIu64 " samples delivered, %s, %" PRIu64 " gap%s", reason.c_str(),
      source.delivered(), kept.c_str(), recorder.gaps(), recorder.gaps() == 1 ? "" : "s");
  const std::string causes = tally.Text();
  if (!causes.empty()) text += " (" + causes + ")";
  text += "\n  ledger    " + recorder.ledger_path() + "\n";
  if (!files.empty()) {
    text += "  files     " + files.front() +
            (files.size() > 1 ? " ... " + files.back() : std::string()) + "\n";
  }
  if (s.verify_counter) {
    const CounterCheck &c = check.check();
    text += Printf("  counter   %" PRIu64 " samples checked, %" PRIu64
                   " breaks within the stretches between gaps\n",
                   c.checked(), c.breaks());
  }
  fputs(text.c_str(), stderr);
  fflush(stderr);
  return status;
}

}  // namespace

RecordCommand::RecordCommand(CLI::App *app) {
  command_ = app->add_subcommand(
      "record",
      "record for as long as it takes: through faults, into rotated files, with a ledger");
  CLI::App *c = command_;
  Line &l = line_;
  c->add_option("-d,--device", l.device, "device instance number")->type_name("N");
  c->add_option("--mode", l.mode, "timer (timer-driven) or polled")
      ->type_name("MODE")
      ->check(CLI::IsMember({"timer", "polled"}))
      ->capture_default_str();
  CLI::Option *pacing = c->add_option("--pacing", l.pacing, PacingHelp())->type_name("N");
  c->add_option("--rate", l.rate, "sample rate in Hz: the nearest pacing is used")
      ->type_name("HZ")
      ->excludes(pacing);
  c->add_option("--signal", l.signal, SignalList())
      ->type_name("SIGNAL")
      ->check(CLI::IsMember(SignalNames()))
      ->capture_default_str();
  CLI::Option *samples =
      c->add_option("--samples", l.samples, "end after this many samples of stream")
          ->type_name("N");
  c->add_option("--seconds", l.seconds, "end after rate x S samples of stream")
      ->type_name("S")
      ->excludes(samples);
  c->add_option("-o,--output", l.output,
                "NAME.EXT: files NAME-000001.EXT, ... and the ledger NAME.ledger.jsonl (refused "
                "when an earlier recording has them)")
      ->type_name("NAME.EXT");
  c->add_option("--format", l.format, "csv, raw, wav, npy, sr or h5 (default: from -o's extension)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"csv", "raw", "wav", "npy", "sr", "h5"}));
  c->add_flag("--verify-counter", l.verify_counter,
              "check the counter signal within each stretch between gaps");
  c->add_option(
       "--trigger", l.trigger,
       "each segment around an edge is a file: rising:LEVEL[:HYST] or falling:LEVEL[:HYST]")
      ->type_name("EDGE:LEVEL");
  c->add_option("--pre", l.pre, "with --trigger: samples kept before the crossing")->type_name("N");
  c->add_option("--post", l.post, "with --trigger: samples kept from the crossing on")
      ->type_name("N");
  c->add_option("--segments", l.segments, "with --trigger: end after K segments")->type_name("K");
  c->add_option("--give-up", l.give_up, "end (status 1) after S seconds without data")
      ->type_name("S")
      ->capture_default_str();
  c->add_option("--buffer-seconds", l.buffer_seconds,
                "the writer's queue, in seconds of signal; a slower disk drops whole blocks")
      ->type_name("S")
      ->capture_default_str();
  c->add_option("--rotate-seconds", l.rotate_seconds, "a new file every S seconds of signal")
      ->type_name("S");
  c->add_option("--rotate-samples", l.rotate_samples, "a new file every N samples")->type_name("N");
  c->add_option("--rotate-bytes", l.rotate_bytes,
                "a new file before one would pass B bytes (not h5: its size is known once closed)")
      ->type_name("B");
  c->add_option("--keep-last", l.keep_last, "keep only the newest K closed files")->type_name("K");
  c->footer(
      "Runs until Ctrl-C, --seconds/--samples, or --give-up. Overruns restart the capture and a "
      "device that stops answering is opened again every second; every gap is in the ledger.\n"
      "Exit status: 0 ran to its end or to Ctrl-C (gaps included), 1 an output failed while "
      "written or no data for --give-up seconds, 2 refused before recording.");
}

int RecordCommand::Run(const std::string &device, FILE *results) {
  (void)results;
  RecordSettings settings;
  std::string error;
  if (!SettingsFrom(line_, device, &settings, &error)) {
    Say(error);
    return kExitUsage;
  }
  return Record(settings);
}

}  // namespace vaxto::tool
