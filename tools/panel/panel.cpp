#include "panel.h"

#include <algorithm>
#include <cmath>

#include "pacing.h"
#include "platform.h"
#include "signals.h"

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

Panel::Panel(const PanelOptions &options) : options_(options), controls_(options.instance) {}

Panel::~Panel() { Shutdown(); }

bool Panel::Open(std::string *error) { return controls_.Open(error); }

void Panel::Shutdown() {
  if (!controls_.open()) return;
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
  FinishRecording();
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
      continuation_ = Continuation{
          recording_->format(),
          recording_->length() == 0 ? 0 : recording_->length() - recording_->recorded(),
          recording_name_,
          settings.polled != settings_.polled ? std::string("the mode changed")
                                              : std::string("the pacing changed")};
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
  if (was_counter && !is_counter) stages_.Detach(&counter_);
  if (!was_counter && is_counter) {
    // Half a second of stream: more than the device and the library hold at any pacing.
    counter_.StartAt(delivered_ + static_cast<uint64_t>(rate_hz_ / 2));
    stages_.Attach(&counter_);
  }
  if (changed && recording_ != nullptr) {
    if (auto c = CutRecording("the set-up changed")) ContinueRecording(*c);
  }
  SendState();
  return Reply{200, Json{{"in_flight", true}}};
}

bool Panel::StartNow(const SourceSettings &settings, std::string *error) {
  stages_ = tool::pipeline::Fanout();
  counter_.Reset();
  if (settings.signal == 0) stages_.Attach(&counter_);
  stages_.Attach(&pages_);
  if (options_.tap != nullptr) stages_.Attach(options_.tap);
  source_ = std::make_unique<tool::pipeline::DeviceSource>(controls_.handle(), settings, &stages_);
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
  delivered_ = source_->delivered();
  overruns_ = source_->overruns();
  const bool as_asked = tool::pipeline::EndedAsAsked(source_->ending());
  const std::string failure = source_->failure();
  source_.reset();
  stopping_ = false;
  if (as_asked) {
    stages_.End(whole_);  // commits a recording
  } else {
    stages_.Abandon(whole_);  // discards a recording
    last_error_ = failure;
    pages_.Notice("capture", "error", failure);
  }
  FinishRecording();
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

// ---- recording ------------------------------------------------------------------------------

std::string Panel::RecordName(tool::Format format) const {
  char stamp[32];
  const time_t now = options_.wall_clock();
  struct tm local = {};
  tool::LocalTime(now, &local);
  strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
  const std::string base = std::string("vaxto-") + stamp + "-" + tool::SignalName(settings_.signal);
  for (int n = 1; n < 1000; ++n) {
    // Appended piece by piece: GCC 12 misreads "-" + std::to_string(n) at -O3 (-Wrestrict).
    std::string name = base;
    if (n > 1) name.append("-").append(std::to_string(n));
    name.append(".").append(tool::FormatName(format));
    const std::string path = options_.record_dir + "/" + name;
    if (!tool::PathExists(path) && !tool::PathExists(path + ".part")) return name;
  }
  return "";
}

Reply Panel::StartRecording(tool::Format format, double seconds) {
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
  if (format == tool::Format::kWav && target > tool::WavWriter::kMaxSamples) {
    return Refuse(400, "seconds: a WAV file holds at most " +
                           std::to_string(tool::WavWriter::kMaxSamples) + " samples");
  }
  if (format == tool::Format::kWav && target == 0) target = tool::WavWriter::kMaxSamples;
  return BeginRecording(format, target);
}

Reply Panel::BeginRecording(tool::Format format, uint64_t target) {
  const std::string name = RecordName(format);
  if (name.empty()) return Refuse(409, "no free file name in the record directory");
  // The recording starts with the next block: the stream so far has gone by.
  auto r = std::make_unique<tool::pipeline::RecordingStage>(
      options_.record_dir + "/" + name, format, tool::WholeHz(rate_hz_), delivered_, target);
  std::string error;
  if (!r->Prepare(&error)) {
    last_error_ = error;
    pages_.Notice("record", "error", error);
    return Refuse(500, error);
  }
  stages_.Attach(r.get());
  recording_ = std::move(r);
  recording_name_ = name;
  recorded_ = 0;
  pages_.Resolved("record");
  SendState();
  return Reply{200, Json{{"name", name}, {"samples", target}}};
}

Reply Panel::StopRecording() {
  if (recording_ == nullptr) return Refuse(409, "no recording is running");
  const std::string name = recording_name_;
  FinishRecording();
  return Reply{200, Json{{"name", name}, {"samples", recorded_}}};
}

std::optional<Panel::Continuation> Panel::CutRecording(const std::string &why) {
  if (recording_ == nullptr) return std::nullopt;
  Continuation c{recording_->format(),
                 recording_->length() == 0 ? 0 : recording_->length() - recording_->recorded(),
                 recording_name_, why};
  FinishRecording();
  return c;
}

void Panel::ContinueRecording(const Continuation &c) {
  if (c.from != last_record_) return;  // the recording before the change was not kept
  const Reply r = BeginRecording(c.format, c.left);
  if (!r.ok()) return;  // noticed
  pages_.Notice("record", "info",
                c.why + ": the recording continues in " + recording_name_ + "; " + c.from +
                    " holds what came before (both in " + options_.record_dir + ")");
}

void Panel::FinishRecording() {
  if (recording_ == nullptr) return;
  std::unique_ptr<tool::pipeline::RecordingStage> r = std::move(recording_);
  stages_.Detach(r.get());
  r->Finish();  // nothing more when the capture's end has finished it
  recorded_ = r->recorded();
  if (!r->committed()) {
    last_error_ = r->error();
    pages_.Notice("record", "error", last_error_);
  } else {
    last_record_ = recording_name_;
    pages_.Notice("record", "info",
                  "recorded " + std::to_string(recorded_) + " samples to " + recording_name_ +
                      " in " + options_.record_dir);
  }
  SendState();
}

// ---- device controls ------------------------------------------------------------------------

Reply Panel::Sent(Reply reply) {
  if (reply.ok()) SendState();
  return reply;
}

Reply Panel::Reset() {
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
    FinishRecording();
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

void Panel::CheckInputs() {
  last_inputs_at_ = Clock::now();
  switch (controls_.ReadInputs()) {
    case DeviceControls::Health::kLost:
      last_error_ = controls_.name() + " stopped responding: port reads fail";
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
  if (!controls_.open()) return kInputsPeriodMs;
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
      const Clock::time_point now = Clock::now();
      if (Seconds(now - rate_window_.back().first) >= 0.25) {
        rate_window_.emplace_back(now, delivered_);
        while (rate_window_.size() > 2 && Seconds(now - rate_window_[1].first) >= 1.0) {
          rate_window_.pop_front();
        }
      }
    }
  }
  if (recording_ != nullptr && (recording_->failed() || recording_->complete())) {
    FinishRecording();
  }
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
               {"overruns", overruns_}};
  double effective = 0;
  if (rate_window_.size() >= 2) {
    const auto &[t0, n0] = rate_window_.front();
    const auto &[t1, n1] = rate_window_.back();
    if (t1 > t0) effective = static_cast<double>(n1 - n0) / Seconds(t1 - t0);
  }
  capture["effective_hz"] = effective;
  capture["seconds"] = source_ != nullptr ? Seconds(Clock::now() - started_at_) : 0.0;
  if (overruns_ > 0) {
    capture["lost"] = nullptr;  // an overrun loses samples nobody can count
    capture["lost_unknown"] = true;
  } else if (settings_.signal == VAXTO_SIGNAL_COUNTER && (source_ != nullptr || delivered_ > 0)) {
    capture["lost"] = counter_.check().lost();
    capture["breaks"] = counter_.check().breaks();
    capture["checked"] = counter_.check().checked();
  } else {
    capture["lost"] = nullptr;  // only the counter signal can show a loss
  }
  Json record = Json{{"active", recording_ != nullptr},
                     {"samples", recorded_},
                     {"last", last_record_},
                     {"dir", options_.record_dir}};
  if (recording_ != nullptr) {
    record["name"] = recording_name_;
    record["format"] = tool::FormatName(recording_->format());
    record["target"] = recording_->length();
    record["samples"] = recording_->recorded();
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
                   {"guarded_ports", guarded}};
  // Every format the tool writes in this build, for the page's record box.
  Json formats = Json::array();
  for (tool::Format f : {tool::Format::kRaw, tool::Format::kCsv, tool::Format::kWav,
                         tool::Format::kNpy, tool::Format::kSr}) {
    if (tool::FormatAvailable(f)) formats.push_back(tool::FormatName(f));
  }
  return Json{{"identity", controls_.identity()},
              {"formats", formats},
              {"device", options_.instance},
              {"simulated", controls_.simulated()},
              {"capture", capture},
              {"record", record},
              {"outputs", optional(controls_.outputs())},
              {"inputs", optional(controls_.inputs())},
              {"device_ok", controls_.answering()},
              {"error", last_error_},
              {"controller", pages_.controller()},
              {"facts", facts}};
}

}  // namespace vaxto::panel
