#include "panel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "pacing.h"
#include "platform.h"

namespace vaxto::panel {

namespace {

const char *kSignalNames[] = {"counter", "sine", "triangle", "noise"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool PathExists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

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
  SendState();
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
  if (source_ != nullptr) {
    // The running capture ends first (its tail collected over the next steps), then this one
    // starts.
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

bool Panel::StartNow(const SourceSettings &settings, std::string *error) {
  stages_ = tool::pipeline::Fanout();
  if (settings.signal == 0) stages_.Attach(&counter_);
  stages_.Attach(&pages_);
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
  if (start_after_stop_) {
    const SourceSettings next = *start_after_stop_;
    start_after_stop_.reset();
    std::string error;
    StartNow(next, &error);  // a refusal is noticed to the pages
  }
  SendState();
}

// ---- recording ------------------------------------------------------------------------------

std::string Panel::RecordName(tool::Format format) const {
  char stamp[32];
  const time_t now = options_.wall_clock();
  struct tm local;
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
  const std::string base = std::string("vaxto-") + stamp + "-" + kSignalNames[settings_.signal & 3];
  for (int n = 1; n < 1000; ++n) {
    // Appended piece by piece: GCC 12 misreads "-" + std::to_string(n) at -O3 (-Wrestrict).
    std::string name = base;
    if (n > 1) name.append("-").append(std::to_string(n));
    name.append(".").append(tool::FormatName(format));
    const std::string path = options_.record_dir + "/" + name;
    if (!PathExists(path) && !PathExists(path + ".part")) return name;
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
               {"signal", kSignalNames[settings_.signal & 3]},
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
  if (settings_.signal == 0 && (source_ != nullptr || delivered_ > 0)) {
    capture["lost"] = counter_.check().lost();
    capture["breaks"] = counter_.check().breaks();
    capture["checked"] = counter_.check().checked();
  } else {
    capture["lost"] = nullptr;  // only the counter signal can show a loss
  }
  Json record =
      Json{{"active", recording_ != nullptr}, {"samples", recorded_}, {"last", last_record_}};
  if (recording_ != nullptr) {
    record["name"] = recording_name_;
    record["format"] = tool::FormatName(recording_->format());
    record["target"] = recording_->length();
    record["samples"] = recording_->recorded();
  }
  const auto optional = [](const std::optional<int> &v) { return v ? Json(*v) : Json(); };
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
              {"controller", pages_.controller()}};
}

}  // namespace vaxto::panel
