#include "panel/panel.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

#include "host/pacing.h"
#include "host/os.h"
#include "host/signal_names.h"
#include "pipeline/block.h"

namespace vaxto::panel {

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool CounterStretch::Take(const tool::pipeline::Block &block) {
  if (block.position + block.count <= from_) return true;
  const size_t skip = from_ > block.position ? static_cast<size_t>(from_ - block.position) : 0;
  if (restart_) {
    check_.Restart();
    restart_ = false;
  }
  check_.Feed(block.samples + skip, block.count - skip);
  return true;
}

bool CounterStretch::TakeGap(const tool::pipeline::Gap &gap) {
  (void)gap;
  restart_ = true;
  return true;
}

Panel::Panel(const PanelOptions &options) : options_(options), controls_(options.instance) {}

Panel::~Panel() { Shutdown(); }

bool Panel::Open(std::string *error) { return controls_.Open(error); }

void Panel::Shutdown() {
  if (!controls_.in_use()) return;
  if (source_ != nullptr) {
    start_after_stop_.reset();
    if (!stopping_) source_->Stop();
    stopping_ = true;
    while (!source_->finished()) {
      const int ms = source_->Poll();
      if (ms > 0) tool::SleepMilliseconds(ms);
    }
    CaptureEnded();
  }
  FinishRecording("interrupted", "the panel closed");
  CollectWrittenOut(true);
  controls_.Close();
}

// ---- pages ----------------------------------------------------------------------------------

std::shared_ptr<Page> Panel::OpenPage() {
  std::shared_ptr<Page> page = pages_.Open();
  if (page != nullptr) SendState();
  return page;
}

void Panel::ClosePage(const std::shared_ptr<Page> &page) {
  if (pages_.Close(page)) SendState();
}

Reply Panel::TakeControl(const std::shared_ptr<Page> &page) {
  return Sent(pages_.TakeControl(page));
}

double Panel::rate_hz() const {
  return rate_hz_ > 0 ? rate_hz_ : tool::SampleRateHz(settings_.pacing);
}

Reply Panel::SetView(const std::shared_ptr<Page> &page, const ViewChoice &choice) {
  return pages_.SetView(page, choice, rate_hz(), delivered_);
}

// ---- capture --------------------------------------------------------------------------------

Reply Panel::Start(const SourceSettings &requested) {
  if (controls_.away()) return controls_.Away();
  if (!controls_.open()) return Refuse(409, "the device is closed");
  SourceSettings settings = requested;
  settings.instance = options_.instance;
  settings.limit = 0;
  if (source_ != nullptr && !stopping_ && settings.polled == settings_.polled &&
      tool::EffectivePacing(settings.pacing) == tool::EffectivePacing(settings_.pacing)) {
    return ChangeInFlight(settings);
  }
  if (source_ != nullptr) {
    // The running capture ends first (its tail collected over the next steps), then this one
    // starts.
    if (recording_ != nullptr && !continuation_) {
      continuation_ =
          CutHere(settings.polled != settings_.polled ? "the mode changed" : "the pacing changed");
    }
    start_after_stop_ = settings;
    if (!stopping_) source_->Stop();
    stopping_ = true;
    step_now_ = true;
    SendState();
    return Reply{200, Json{{"restarting", true}}};
  }
  std::string error;
  if (!StartNow(settings, &error)) return Refuse(409, error);
  return Reply{};
}

Reply Panel::ChangeInFlight(const SourceSettings &settings) {
  if (!controls_.WriteSetUp(settings.signal, settings.amplitude, settings.period)) {
    return Refuse(502, "cannot change the set-up of " + controls_.name());
  }
  const bool changed = settings.signal != settings_.signal ||
                       settings.amplitude != settings_.amplitude ||
                       settings.period != settings_.period;
  const bool was_counter = settings_.signal == VAXTO_SIGNAL_COUNTER;
  const bool is_counter = settings.signal == VAXTO_SIGNAL_COUNTER;
  settings_.signal = settings.signal;
  settings_.amplitude = settings.amplitude;
  settings_.period = settings.period;
  settings_.pacing = settings.pacing;
  source_->ChangeSetUp(settings.signal, settings.amplitude, settings.period);
  if (was_counter && !is_counter) stages_.Detach(&counter_);
  if (!was_counter && is_counter) {
    // Half a second of stream: more than the device and the library hold at any pacing.
    counter_.StartAt(delivered_ + static_cast<uint64_t>(rate_hz_ / 2));
    stages_.Attach(&counter_);
  }
  if (changed && recording_ != nullptr) {
    const Continuation c = CutHere("the set-up changed");
    FinishRecording("interrupted", c.why);
    ContinueRecording(c);
  }
  SendState();
  return Reply{200, Json{{"in_flight", true}}};
}

bool Panel::StartNow(const SourceSettings &settings, std::string *error) {
  stages_ = tool::pipeline::Fanout();
  counter_.Reset();
  if (settings.signal == 0) stages_.Attach(&counter_);
  stages_.Attach(&pages_);
  gaps_.Reset();
  stages_.Attach(&gaps_);
  if (options_.tap != nullptr) stages_.Attach(options_.tap);
  tool::pipeline::RecordingSourceSettings rs;
  rs.source = settings;
  rs.open_device = [this](bool again) { return DeviceHandle(again); };
  rs.give_up_s = kGiveUpSeconds;
  rs.retry_s = kReopenSeconds;
  source_ = std::make_unique<tool::pipeline::RecordingSource>(rs, &stages_);
  whole_ = tool::pipeline::Segment{};
  stages_.Begin(whole_);
  if (!source_->Start()) {
    *error = source_->failure();
    source_.reset();
    stages_.Abandon(whole_);
    last_error_ = *error;
    pages_.Notice("capture", "error", *error);
    SendState();
    return false;
  }
  settings_ = settings;
  rate_hz_ = source_->rate_hz();
  delivered_ = 0;
  overruns_ = 0;
  started_at_ = Clock::now();
  rate_window_.clear();
  rate_window_.emplace_back(started_at_, 0);
  last_error_.clear();
  pages_.Restart(rate_hz_, 0);
  pages_.Resolved("capture");
  step_now_ = true;
  SendState();
  return true;
}

Reply Panel::Stop() {
  if (source_ == nullptr) return Refuse(409, "no capture is running");
  start_after_stop_.reset();
  continuation_.reset();
  if (!stopping_) source_->Stop();
  stopping_ = true;
  step_now_ = true;
  SendState();
  return Reply{};
}

void Panel::CaptureEnded() {
  using End = tool::pipeline::RecordingSource::End;
  delivered_ = source_->delivered();
  overruns_ = source_->overruns();
  const End ending = source_->ending();
  const bool as_asked = ending == End::kComplete || ending == End::kStopped;
  const std::string failure = source_->failure();
  source_.reset();
  stopping_ = false;
  NoticeGaps();  // one handed on as the capture ended inside it
  // Either way a recording keeps what it has (its file is closed whole), and the ledger says
  // why it ended.
  if (as_asked) {
    stages_.End(whole_);
    FinishRecording("interrupted", "the capture stopped");
  } else {
    stages_.Abandon(whole_);
    last_error_ = failure;
    pages_.Notice("capture", "error", failure);
    FinishRecording(ending == End::kGaveUp ? "give-up" : "interrupted", failure);
  }
  const std::optional<Continuation> continuation = std::move(continuation_);
  continuation_.reset();
  if (start_after_stop_) {
    const SourceSettings next = *start_after_stop_;
    start_after_stop_.reset();
    std::string error;
    // A refusal is noticed to the pages.
    if (StartNow(next, &error) && continuation) ContinueRecording(*continuation);
  }
  SendState();
}

void Panel::NoticeGaps() {
  const auto seconds = [](double s) {
    char text[32];
    snprintf(text, sizeof(text), "%.3g s", s);
    return std::string(text);
  };
  for (const tool::pipeline::Gap &gap : gaps_.TakeFresh()) {
    const double rate = rate_hz();
    std::string text =
        std::string(tool::pipeline::GapCauseName(gap.cause)) + " on " + controls_.name() + " at " +
        seconds(static_cast<double>(gap.position) / rate) + ": the capture went on; " +
        (gap.exact ? "" : "about ") + std::to_string(gap.missing) + " samples (" +
        seconds(static_cast<double>(gap.missing) / rate) + ") missing";
    if (recording_ != nullptr) text += " (the recording goes on; its ledger has the gap)";
    pages_.Notice("capture", "info", text);
  }
}

// ---- recording ------------------------------------------------------------------------------

// Every format the recorder writes in this build (sigrok sessions and HDF5 on Linux only).
std::vector<std::string> Panel::RecordFormats() {
  std::vector<std::string> names;
  for (tool::Format f : {tool::Format::kRaw, tool::Format::kCsv, tool::Format::kWav,
                         tool::Format::kNpy, tool::Format::kSr, tool::Format::kH5}) {
    if (tool::FormatAvailable(f)) names.push_back(tool::FormatName(f));
  }
  return names;
}

std::string Panel::RecordName(tool::Format format) const {
  char stamp[32];
  const time_t now = options_.wall_clock();
  struct tm local = {};
  tool::LocalTime(now, &local);
  strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
  const std::string base = std::string("vaxto-") + stamp + "-" + tool::SignalName(settings_.signal);
  for (int n = 1; n < 1000; ++n) {
    // Appended piece by piece: GCC 12 misreads "-" + std::to_string(n) at -O3 (-Wrestrict).
    std::string stem = base;
    if (n > 1) stem.append("-").append(std::to_string(n));
    const std::string name = stem + "." + tool::FormatName(format);
    // Free when no earlier recording has it: its ledger (one per NAME, whatever the format)
    // and any of its numbered files, as the recorder itself requires.
    const std::string path = options_.record_dir + "/" + name;
    if (tool::pipeline::Recorder::TakenBy(path, tool::pipeline::Recorder::LedgerPath(path))
            .empty()) {
      return name;
    }
  }
  return "";
}

std::string Panel::FirstFile() const {
  const std::string path = recording_->recorder().FilePath(1);
  return path.substr(path.find_last_of("/\\") + 1);
}

namespace {

std::string BaseName(const std::string &path) { return path.substr(path.find_last_of("/\\") + 1); }

}  // namespace

Reply Panel::StartRecording(tool::Format format, double seconds, double rotate_seconds) {
  if (source_ == nullptr || stopping_) {
    return Refuse(409, "start a capture first: recording taps the live stream");
  }
  if (recording_ != nullptr) return Refuse(409, "a recording is already running");
  uint64_t target = 0;
  if (seconds > 0) {
    const double count = std::llround(seconds * rate_hz_);
    if (count < 1) return Refuse(400, "seconds: too short to hold one sample at this rate");
    target = static_cast<uint64_t>(count);
  }
  if (rotate_seconds != 0 && rotate_seconds < kMinRotateSeconds) {
    return Refuse(400, "rotate_seconds: at least 1 second per file");
  }
  return BeginRecording(format, target, rotate_seconds);
}

Reply Panel::BeginRecording(tool::Format format, uint64_t target, double rotate_s) {
  const std::string name = RecordName(format);
  if (name.empty()) return Refuse(409, "no free file name in the record directory");
  tool::pipeline::RecorderSettings rs;
  rs.path = options_.record_dir + "/" + name;
  rs.format = format;
  rs.rate_hz = rate_hz_;
  rs.pacing = settings_.pacing;
  rs.polled = settings_.polled;
  rs.signal = tool::SignalName(settings_.signal);
  rs.amplitude = settings_.amplitude;
  rs.period = settings_.period;
  rs.device = controls_.identity();
  rs.tool_version = VAXTO_TOOL_VERSION;
  if (rotate_s > 0) rs.rotate_samples = std::max<uint64_t>(1, std::llround(rotate_s * rate_hz_));
  // A WAV file holds at most so many samples: a longer recording goes on in the next file.
  if (format == tool::Format::kWav &&
      (rs.rotate_samples == 0 || rs.rotate_samples > tool::WavWriter::kMaxSamples)) {
    rs.rotate_samples = tool::WavWriter::kMaxSamples;
  }
  // The recording starts with the next block: the stream so far has gone by.
  auto r = std::make_unique<tool::pipeline::RecordingTap>(rs, source_->delivered(), target);
  std::string error;
  if (!r->Open(&error)) {
    last_error_ = error;
    pages_.Notice("record", "error", error);
    return Refuse(500, error);
  }
  stages_.Attach(r.get());
  recording_ = std::move(r);
  recording_name_ = name;
  recording_rotate_s_ = rotate_s;
  pages_.Resolved("record");
  SendState();
  return Reply{200, Json{{"name", name},
                         {"ledger", BaseName(recording_->recorder().ledger_path())},
                         {"file", FirstFile()},
                         {"samples", target}}};
}

Reply Panel::StopRecording() {
  if (recording_ == nullptr) return Refuse(409, "no recording is running");
  const std::string name = recording_name_;
  const uint64_t recorded = recording_->recorded();
  FinishRecording("interrupted", "stopped from the panel");
  return Reply{200, Json{{"name", name}, {"samples", recorded}}};
}

Panel::Continuation Panel::CutHere(const std::string &why) const {
  return Continuation{recording_->settings().format,
                      recording_->length() == 0 ? 0 : recording_->length() - recording_->recorded(),
                      recording_rotate_s_, recording_name_, why};
}

void Panel::ContinueRecording(const Continuation &c) {
  // The recording before the change failed: it ended with its notice.
  for (const Closing &closing : closing_) {
    if (closing.name == c.from && closing.tap->failed()) return;
  }
  const Reply r = BeginRecording(c.format, c.left, c.rotate_s);
  if (!r.ok()) return;  // noticed
  pages_.Notice("record", "info",
                c.why + ": the recording continues in " + recording_name_ + "; " + c.from +
                    " holds what came before (both in " + options_.record_dir +
                    ", each with its ledger)");
}

void Panel::FinishRecording(const std::string &reason, const std::string &message) {
  if (recording_ == nullptr) return;
  std::unique_ptr<tool::pipeline::RecordingTap> r = std::move(recording_);
  stages_.Detach(r.get());
  const bool complete = r->complete();
  r->BeginClose(complete ? "completed" : reason, complete ? "" : message);
  closing_.push_back(Closing{std::move(r), recording_name_});
  SendState();
}

// Recordings whose writer has finished: listed, and the pages told. `wait`: waits for those
// still writing (Shutdown only).
void Panel::CollectWrittenOut(bool wait) {
  for (size_t i = 0; i < closing_.size();) {
    Closing &c = closing_[i];
    if (!wait && !c.tap->written_out()) {
      ++i;
      continue;
    }
    c.tap->Close();
    const tool::pipeline::Recorder &rec = c.tap->recorder();
    RecordingSummary summary;
    summary.name = c.name;
    summary.ledger = BaseName(rec.ledger_path());
    summary.files = rec.files();
    summary.samples = rec.kept();
    summary.gaps = c.tap->gaps();
    summary.missing = c.tap->missing();
    if (c.tap->failed()) summary.error = c.tap->error();
    if (!summary.error.empty()) {
      last_error_ = summary.error;
      pages_.Notice("record", "error", summary.error);
    }
    std::string files = summary.files.empty() ? std::string("no file")
                        : summary.files.size() == 1
                            ? summary.files.front()
                            : std::to_string(summary.files.size()) + " files, " +
                                  summary.files.front() + " ... " + summary.files.back();
    std::string text = "recorded " + std::to_string(summary.samples) + " samples to " + files +
                       " in " + options_.record_dir + " (ledger " + summary.ledger + ")";
    if (summary.gaps > 0) {
      text += "; " + std::to_string(summary.gaps) + (summary.gaps == 1 ? " gap" : " gaps") +
              ", about " + std::to_string(summary.missing) + " samples missing";
    }
    pages_.Notice("record", "info", text);
    recordings_.push_back(std::move(summary));
    while (recordings_.size() > kListedRecordings) recordings_.pop_front();
    closing_.erase(closing_.begin() + static_cast<std::ptrdiff_t>(i));
    SendState();
  }
}

// ---- device controls ------------------------------------------------------------------------

Reply Panel::Sent(Reply reply) {
  if (reply.ok()) SendState();
  return reply;
}

Reply Panel::Reset() {
  if (controls_.away()) return controls_.Away();
  if (!controls_.open()) return Refuse(409, "the device is closed");
  if (source_ != nullptr) {
    // The device is reset at once: the capture ends without its tail, the stream up to here
    // is whole (a recording keeps it).
    start_after_stop_.reset();
    continuation_.reset();
    delivered_ = source_->delivered();
    overruns_ = source_->overruns();
    source_.reset();  // sampling and transfers off
    stopping_ = false;
    stages_.End(whole_);
    FinishRecording("interrupted", "the device was reset");
  }
  const Reply reset = controls_.Reset();
  if (!reset.ok()) {
    last_error_ = reset.body["error"].get<std::string>();
    pages_.Notice("device", "error", last_error_);
  } else {
    last_error_.clear();
    pages_.Resolved("device");
    pages_.Resolved("capture");
    CheckInputs();
  }
  SendState();
  return reset;
}

HANDLE Panel::DeviceHandle(bool again) {
  if (again || controls_.away()) Reopen();
  return controls_.open() ? controls_.handle() : INVALID_HANDLE_VALUE;
}

// A new handle in place of the old (closed first: after a removal it stays dead), or the
// device away until a later attempt opens it.
void Panel::Reopen() {
  const bool was_away = controls_.away();
  next_reopen_at_ =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(kReopenSeconds * 1000));
  if (controls_.Reopen()) {
    pages_.Resolved("device");
    pages_.Notice("device", "info", controls_.name() + " opened again");
    if (last_error_ == controls_.Away().body["error"] || last_error_ == NotResponding()) {
      last_error_.clear();
    }
  } else if (!was_away) {
    last_error_ = controls_.Away().body["error"].get<std::string>();
    pages_.Notice("device", "error", last_error_);
  }
  SendState();
}

std::string Panel::NotResponding() const {
  return controls_.name() + " stopped responding: port reads fail";
}

void Panel::CheckInputs() {
  const Clock::time_point now = Clock::now();
  last_inputs_at_ = now;
  // A capture opens the device again itself; otherwise it is done here.
  if (source_ == nullptr && (controls_.away() || !controls_.answering()) &&
      now >= next_reopen_at_) {
    Reopen();
    return;
  }
  switch (controls_.ReadInputs()) {
    case DeviceControls::Health::kLost:
      last_error_ = NotResponding();
      pages_.Notice("device", "error", last_error_);
      break;
    case DeviceControls::Health::kBack:
      pages_.Resolved("device");
      pages_.Notice("device", "info", controls_.name() + " responds again");
      break;
    case DeviceControls::Health::kSame:
      break;
  }
}

// ---- event loop -----------------------------------------------------------------------------

int Panel::Tick() {
  if (!controls_.in_use()) return kInputsPeriodMs;
  int next = kInputsPeriodMs;
  if (source_ != nullptr) {
    // At least a millisecond between reads, so that a fast stream is read in blocks rather
    // than one small read after another.
    next = std::clamp(source_->Poll(), 1, kInputsPeriodMs);
    if (source_->finished()) {
      CaptureEnded();
      if (source_ != nullptr) next = 1;  // the capture that waited for this one's end
    } else {
      delivered_ = source_->delivered();
      overruns_ = source_->overruns();
      const Clock::time_point now = Clock::now();
      if (Seconds(now - rate_window_.back().first) >= 0.25) {
        rate_window_.emplace_back(now, delivered_);
        while (rate_window_.size() > 2 && Seconds(now - rate_window_[1].first) >= 1.0) {
          rate_window_.pop_front();
        }
      }
    }
  }
  NoticeGaps();
  if (recording_ != nullptr && (recording_->failed() || recording_->complete())) {
    FinishRecording("output-failed", recording_->error());  // complete: "completed"
  }
  CollectWrittenOut(false);
  if (Seconds(Clock::now() - last_inputs_at_) * 1000 >= kInputsPeriodMs) CheckInputs();
  return next;
}

void Panel::Publish() {
  pages_.PublishFrames();
  if (Seconds(Clock::now() - last_state_at_) * 1000 >= kStatePeriodMs) SendState();
}

void Panel::SendState() {
  last_state_at_ = Clock::now();
  pages_.State(State());
}

Json Panel::State() const {
  Json capture{{"running", source_ != nullptr},
               {"stopping", stopping()},
               {"mode", settings_.polled ? "polled" : "timer"},
               {"pacing", settings_.pacing},
               {"pacing_applied", tool::EffectivePacing(settings_.pacing)},
               {"signal", tool::SignalName(settings_.signal)},
               {"amplitude", settings_.amplitude},
               {"period", settings_.period},
               {"rate_hz", rate_hz_},
               {"samples", delivered_},
               {"overruns", overruns_},
               {"in_gap", source_ != nullptr && source_->in_gap()}};
  double effective = 0;
  if (rate_window_.size() >= 2) {
    const auto &[t0, n0] = rate_window_.front();
    const auto &[t1, n1] = rate_window_.back();
    if (t1 > t0) effective = static_cast<double>(n1 - n0) / Seconds(t1 - t0);
  }
  capture["effective_hz"] = effective;
  capture["seconds"] = source_ != nullptr ? Seconds(Clock::now() - started_at_) : 0.0;
  // Gaps (an overrun restarts the capture) miss samples that are estimated, never counted;
  // the counter check counts what is lost between them.
  capture["gaps"] = gaps_.count();
  capture["missing"] = gaps_.missing();
  if (settings_.signal == VAXTO_SIGNAL_COUNTER && (source_ != nullptr || delivered_ > 0)) {
    capture["lost"] = counter_.check().lost();
    capture["breaks"] = counter_.check().breaks();
    capture["checked"] = counter_.check().checked();
  } else {
    capture["lost"] = nullptr;  // only the counter signal can show a loss
  }
  Json listed = Json::array();
  for (const RecordingSummary &r : recordings_) {
    listed.push_back(Json{{"name", r.name},
                          {"ledger", r.ledger},
                          {"files", r.files},
                          {"samples", r.samples},
                          {"gaps", r.gaps},
                          {"missing", r.missing},
                          {"error", r.error}});
  }
  Json record = Json{{"active", recording_ != nullptr},
                     {"writing", !closing_.empty()},
                     {"dir", options_.record_dir},
                     {"recordings", listed}};
  if (!recordings_.empty()) {
    record["last"] = recordings_.back().name;
    record["samples"] = recordings_.back().samples;
  } else {
    record["last"] = "";
    record["samples"] = 0;
  }
  if (recording_ != nullptr) {
    const tool::pipeline::Recorder &rec = recording_->recorder();
    record["name"] = recording_name_;
    record["ledger"] = BaseName(rec.ledger_path());
    record["format"] = tool::FormatName(recording_->settings().format);
    record["rotate_s"] = recording_rotate_s_;
    record["target"] = recording_->length();
    record["samples"] = recording_->recorded();
    record["closed_files"] = rec.files().size();
    record["gaps"] = recording_->gaps();
    record["missing"] = recording_->missing();
  }
  const auto optional = [](const std::optional<int> &v) { return v ? Json(*v) : Json(); };
  // The device's facts, for the page's controls and the rates it derives.
  Json guarded = Json::array();
  for (int port = 0; port < 256; ++port) {
    if (VAXTO_PORT_PROGRAMS_CAPTURE(port)) guarded.push_back(port);
  }
  const Json facts{{"clock_hz", VAXTO_CLOCK_HZ},
                   {"pacing_min", VAXTO_PACING_MIN},
                   {"pacing_max", VAXTO_PACING_MAX},
                   {"signals", tool::SignalNames()},
                   {"amplitude_max", VAXTO_AMPLITUDE_MAX},
                   {"period_max", VAXTO_PERIOD_MAX},
                   {"period_samples", VAXTO_PERIOD_SAMPLES(0)},
                   {"guarded_ports", guarded},
                   {"full_scale", tool::pipeline::kFullScale},
                   {"pacing_default", tool::kDefaultPacing}};
  Json formats = Json::array();
  for (const std::string &f : RecordFormats()) formats.push_back(f);
  return Json{{"identity", controls_.identity()},
              {"formats", formats},
              {"device", options_.instance},
              {"simulated", controls_.simulated()},
              {"capture", capture},
              {"record", record},
              {"outputs", optional(controls_.outputs())},
              {"inputs", optional(controls_.inputs())},
              {"device_ok", controls_.answering()},
              {"device_away", controls_.away()},
              {"error", last_error_},
              {"controller", pages_.controller()},
              {"facts", facts}};
}

}  // namespace vaxto::panel
