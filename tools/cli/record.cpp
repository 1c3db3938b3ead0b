/*
 * Runs a long recording from typed options to the closing report. Check turns the option strings
 * into one RecordSettings, and Record then opens the device and the recorder, wires up the stages
 * and drives the source until it ends. Blocks and gaps go from the source through the trigger, if
 * there is one, into a fan-out that feeds the statistics, the gap tally, the recorder and, on
 * request, the counter check. How the source ended decides the reason written at close and the
 * exit status. Run uses what Check stored, so Check must come first.
 */
#include "cli/record.h"

#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>

#include <cmath>
#include <map>
#include <memory>

#include "cli/arguments.h"
#include "cli/capture_options.h"
#include "host/device_setup.h"
#include "pipeline/run_loop.h"
#include "sinks/recording_plan.h"
#include "cli/commands.h"
#include "formats/format_table.h"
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

namespace vaxto::tool {

// What the recorder is told is in `plan`; the rest is the run's.
struct RecordSettings {
  int instance = 0;
  pipeline::RecordingPlan plan;
  uint64_t samples = 0;  // of the whole recording; 0 = until Ctrl-C
  pipeline::TriggerSettings trigger;
  bool verify_counter = false;
  // Seconds without data after which the source gives up; Check overwrites it from --give-up.
  double give_up_s = 60;
};

namespace {

using pipeline::RecordingSource;

// The entries are matched by position, so their order must stay that of the fields of
// CaptureOptionHelp.
constexpr CaptureOptionHelp kRecordHelp = {
    false,
    false,
    "timer (timer-driven) or polled",
    "sample rate in Hz: the nearest pacing is used",
    "end after this many samples of stream",
    "end after rate x S samples of stream",
    "NAME.EXT: files NAME-000001.EXT, ... and the ledger NAME.ledger.jsonl (refused when an "
    "earlier recording has them)",
    "NAME.EXT",
    false,
    nullptr,
    "check the counter signal within each stretch between gaps",
    nullptr,
    "each segment around an edge is a file: rising:LEVEL[:HYST] or falling:LEVEL[:HYST]",
    "with --trigger: samples kept before the crossing",
    "with --trigger: samples kept from the crossing on",
    "with --trigger: end after K segments",
    nullptr,
};

// A recording's segments are files of --pre + --post samples each, taken until the recording
// ends unless --segments says otherwise; --samples and --seconds end the whole recording.
constexpr TriggerRule kRecordTriggerRule = {true, true, false, INT_MAX};

// Counts gaps by cause and says each one as it comes.
class GapTally : public pipeline::Stage {
 public:
  explicit GapTally(double rate_hz) : rate_hz_(rate_hz) {}
  bool Take(const pipeline::Block &block) override {
    (void)block;
    return true;
  }
  bool TakeGap(const pipeline::Gap &gap) override {
    // The cause's name is the key, so gaps of one cause share a count however far apart they come.
    ++causes_[pipeline::GapCauseName(gap.cause)];
    // The time is the missing samples over the rate: 5000 samples at 10000 Hz are said as 0.500 s.
    // "about" marks a count that is not exact.
    Say(Printf("gap at sample %" PRIu64 ": %s, %s%" PRIu64 " samples missing (%.3f s)",
               gap.position, pipeline::GapCauseName(gap.cause), gap.exact ? "" : "about ",
               gap.missing, gap.missing / rate_hz_));
    return true;
  }
  // Joins the counts in the order of the cause names, since the map is sorted: two gaps of cause A
  // and one of B give "2 A, 1 B". No gaps give an empty string, which Record uses to leave the
  // brackets out.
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

// The recording's one handle on the device: opened before anything is written (its identity
// goes into the ledger), lent to the source, and opened again when the source finds the device
// stopped answering or gone.
class OwnedDevice {
 public:
  explicit OwnedDevice(int instance) : instance_(instance), handle_(VAXTO_OpenDevice(instance)) {}
  ~OwnedDevice() { Close(); }
  // A copy would close the same handle a second time in its destructor.
  OwnedDevice(const OwnedDevice &) = delete;
  OwnedDevice &operator=(const OwnedDevice &) = delete;

  HANDLE handle() const { return handle_; }
  // The source's open_device: the handle as it is, or (`again`) a fresh one.
  HANDLE Lend(bool again) {
    if (again) {
      // The old handle is closed before the new one is opened, so this object never holds two.
      // When the open fails, the caller gets INVALID_HANDLE_VALUE and a later call with `again`
      // can try once more.
      Close();
      handle_ = VAXTO_OpenDevice(instance_);
    }
    return handle_;
  }

 private:
  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE) VAXTO_CloseDevice(handle_);
    // Marks the handle as closed, so that another Close does nothing.
    handle_ = INVALID_HANDLE_VALUE;
  }

  const int instance_;
  HANDLE handle_;
};

int Record(const RecordSettings &s) {
  // The rate comes from the pacing in the plan, so gap durations follow the pacing that is used
  // and not the rate as typed.
  const double rate_hz = SampleRateHz(s.plan.pacing);
  InstallInterruptHandler();
  // Declared before the source, whose open_device callback refers to it, so it is destroyed after
  // the source.
  OwnedDevice device(s.instance);
  if (device.handle() == INVALID_HANDLE_VALUE) {
    Say("cannot open device " + std::to_string(s.instance));
    return kExitUsage;
  }
  // A copy, because the settings are const and the device's identity is known only now that the
  // device is open. It must be filled in before the recorder is built from the plan.
  pipeline::RecordingPlan plan = s.plan;
  plan.device = IdentityOr(device.handle(), "device " + std::to_string(s.instance));
  pipeline::Recorder recorder(pipeline::RecorderSettingsFor(plan));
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
  // The trigger sits in front of the fan-out, so the stages behind it get what it hands on.
  // Without one the source feeds the fan-out directly.
  if (s.plan.triggered) trigger = std::make_unique<pipeline::Trigger>(s.trigger, &stages);
  pipeline::Stage *head = trigger ? static_cast<pipeline::Stage *>(trigger.get()) : &stages;

  pipeline::RecordingSourceSettings settings;
  settings.source.instance = s.instance;
  settings.source.polled = s.plan.polled;
  settings.source.pacing = s.plan.pacing;
  settings.source.signal = s.plan.signal;
  settings.source.limit = s.samples;
  settings.give_up_s = s.give_up_s;
  settings.open_device = [&device](bool again) { return device.Lend(again); };
  RecordingSource source(settings, head);
  // An untriggered recording is one segment: begun here before the source starts and ended after
  // the loop. With a trigger, Record begins and ends no segment itself.
  pipeline::Segment whole;
  if (!trigger) stages.Begin(whole);
  if (!source.Start()) {
    // The recorder is closed before its ledger is removed, so it has finished with the file by
    // then.
    recorder.Close("give-up", source.failure());
    remove(recorder.ledger_path().c_str());  // nothing was recorded
    Say(source.failure());
    return kExitUsage;
  }
  bool trigger_done = false;
  pipeline::LoopSteps steps = pipeline::StepsOf(&source);
  // Looks before each poll whether the trigger has finished, and stops the source once. The flag
  // is needed later as well: this stop and Ctrl-C both end the source as kStopped, and only
  // trigger_done tells them apart.
  steps.before_poll = [&] {
    if (trigger && trigger->finished() && !trigger_done) {
      trigger_done = true;
      source.Stop();
    }
  };
  pipeline::RunLoop(steps);

  // Stays "completed" when the source ends in none of the ways below, and when it was stopped
  // because the trigger had finished.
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
      // Ctrl-C changes the reason but not the status, which stays kExitOk.
      if (!trigger_done) reason = "interrupted";
      break;
    default:
      break;
  }
  // The last segment is ended before the recorder closes. After a failed stage an untriggered
  // recording's segment is not ended; after giving up it is, since the samples taken until then
  // still count.
  if (trigger) {
    trigger->Close();
  } else if (status == kExitOk || reason == "give-up") {
    stages.End(whole);
  }
  recorder.Close(reason, message);
  // Closing can itself bring out a failure, so the recorder is asked again. An earlier failure
  // keeps its own message and status.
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
  // With nothing deleted this reads like "1000 kept in 1 file". If 3000 samples were written in
  // three equal files and the oldest was deleted, it reads "3000 written, 2000 of them kept in 2
  // files (1 older file deleted by --keep-last)".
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
    // One file is named alone; several are shown as the first and the last.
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

// The options are bound to members of this object, so it must stay in place while the command line
// is parsed. The settings hold their defaults until Check fills them.
RecordCommand::RecordCommand(CLI::App *app, const GlobalOptions *global)
    : Command(app->add_subcommand(
          "record",
          "record for as long as it takes: through faults, into rotated files, with a ledger")),
      global_(global),
      settings_(std::make_unique<RecordSettings>()) {
  CLI::App *c = app_;
  Line &l = line_;
  AddCaptureOptions(c, &l.device, &options_, kRecordHelp);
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

void RecordCommand::Check(TypedValueChecker *check) {
  const CaptureOptions &o = options_;
  const Line &line = line_;
  RecordSettings &s = *settings_;
  pipeline::RecordingPlan &plan = s.plan;
  s.instance =
      check->Int(line.device.empty() ? global_->device : line.device, "device", 0, INT_MAX);
  plan.polled = o.mode == "polled";
  plan.signal = SignalFrom(o.signal);
  PacingFrom(o.pacing, o.rate, &plan.pacing, check);
  // Taken from the pacing just chosen, so every conversion from seconds to samples below uses the
  // rate the device will be paced at.
  const double rate_hz = SampleRateHz(plan.pacing);
  s.samples = SamplesFrom(o, rate_hz, false, check);
  // TriggerFrom needs somewhere to put a timeout; a recording does not use it.
  double no_timeout = 0;
  plan.triggered = TriggerFrom(o, kRecordTriggerRule, rate_hz, &s.trigger, &no_timeout, check);
  plan.path = o.output;
  if (plan.path.empty()) {
    check->Refuse("record needs -o NAME.EXT (the files are NAME-000001.EXT, ...)");
  }
  if (plan.path == "-") check->Refuse("a recording goes to files: -o - is not taken");
  plan.format = FormatFrom(o, Format::kRaw, check);
  s.verify_counter = o.verify_counter;
  s.give_up_s = check->Positive(line.give_up, "--give-up");
  plan.buffer_seconds = check->Positive(line.buffer_seconds, "--buffer-seconds");
  // The limit is on samples, so the seconds allowed depend on the rate: at 100000 Hz, 4000 s comes
  // to exactly 4e8 and passes, and 4001 s is refused.
  if (check->ok() && plan.buffer_seconds * rate_hz > 4e8) {
    check->Refuse("--buffer-seconds " + line.buffer_seconds + " needs more memory than is taken");
  }
  if (!line.rotate_samples.empty()) {
    plan.rotate_samples = check->Count(line.rotate_samples, "--rotate-samples", kMaxSamples);
  }
  if (!line.rotate_seconds.empty()) {
    const uint64_t count =
        SamplesOfSeconds(line.rotate_seconds, "--rotate-seconds", rate_hz, false, check);
    // When both limits are given the smaller wins: 50000 samples against 10 s at 10000 Hz, which
    // is 100000, leaves 50000. Zero means that --rotate-samples was not given.
    if (check->ok() && (plan.rotate_samples == 0 || count < plan.rotate_samples)) {
      plan.rotate_samples = count;
    }
  }
  if (!line.rotate_bytes.empty()) {
    plan.rotate_bytes = check->Whole(line.rotate_bytes, "--rotate-bytes", 1024, kMaxSamples);
  }
  if (!line.keep_last.empty()) {
    plan.keep_last = check->Int(line.keep_last, "--keep-last", 1, 1000000);
  }
  const FormatRow &row = RowOf(plan.format);
  // A capacity of 0 skips this check. Otherwise the largest file the options allow must fit the
  // format, since a recording may run without an end.
  if (check->ok() && row.capacity != 0) {
    // A triggered file holds one segment, so its size is pre + post and the rotation options do
    // not enter into it.
    uint64_t per_file = plan.triggered ? s.trigger.pre + s.trigger.post : plan.rotate_samples;
    if (!plan.triggered && plan.rotate_bytes != 0 &&
        (per_file == 0 || plan.rotate_bytes / row.bytes_per_sample < per_file)) {
      // The byte limit is turned into samples and replaces a larger or absent sample limit:
      // 1000000 bytes at 2 bytes a sample are 500000 samples, which beats a limit of 600000.
      per_file = plan.rotate_bytes / row.bytes_per_sample;
    }
    // Zero here means no limit was given, so a file could grow past the capacity; that is refused
    // like a limit that is too large.
    if (per_file == 0 || per_file > row.capacity) {
      check->Refuse(CapacityText(row) +
                    ": give --rotate-samples, --rotate-seconds or --rotate-bytes within that");
    }
  }
}

int RecordCommand::Run(FILE *results) {
  (void)results;  // the report goes to stderr, the data to files
  return Record(*settings_);
}

// Defined here because the unique_ptr's deleter needs the whole of RecordSettings, which the
// header only declares.
RecordCommand::~RecordCommand() = default;

}  // namespace vaxto::tool
