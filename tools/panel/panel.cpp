#include "panel.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "pacing.h"
#include "platform.h"

namespace vaxto::panel {

namespace {

const char *kSignalNames[] = {"counter", "sine", "triangle", "noise"};

std::string EventText(const std::string &json) { return "data: " + json + "\n\n"; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool PathExists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

Outcome Refuse(int status, const std::string &why) {
  Outcome o;
  o.status = status;
  o.body = Json{{"error", why}};
  return o;
}

std::string Viewer::TakeOutgoing() {
  std::string out;
  for (const std::string &e : events_) out += EventText(e);
  events_.clear();
  if (!frame_.empty()) out += EventText(frame_);
  frame_.clear();
  for (const auto &[type, json] : view_events_) out += EventText(json);
  view_events_.clear();
  return out;
}

void Viewer::Queue(const std::string &json) {
  if (events_.size() >= kMaxQueuedEvents) {
    overflowed_ = true;
    return;
  }
  events_.push_back(json);
}

Panel::Panel(const PanelOptions &options) : options_(options) {}

Panel::~Panel() { Shutdown(); }

bool Panel::Open(std::string *error) {
  device_ = VAXTO_OpenDevice(options_.instance);
  if (device_ == INVALID_HANDLE_VALUE) {
    *error = "cannot open " + DeviceName();
    return false;
  }
  char text[VAXTO_INFO_TEXT_BYTES + 1] = {0};
  if (VAXTO_Info(device_, text) != 0) {
    *error = "cannot read the identity of " + DeviceName();
    VAXTO_CloseDevice(device_);
    device_ = INVALID_HANDLE_VALUE;
    return false;
  }
  text[VAXTO_INFO_TEXT_BYTES] = '\0';  // the library copies 70 bytes, terminator or not
  identity_ = text;
  while (!identity_.empty() && (identity_.back() == ' ' || identity_.back() == '\0')) {
    identity_.pop_back();
  }
  ReadDigitalInputs();
  return true;
}

void Panel::Shutdown() {
  if (device_ == INVALID_HANDLE_VALUE) return;
  StopCapture();
  FinishRecording("");
  VAXTO_CloseDevice(device_);
  device_ = INVALID_HANDLE_VALUE;
}

// ---- pages ----------------------------------------------------------------------------------

std::string Panel::NewToken() {
  static std::random_device entropy;
  char text[40];
  snprintf(text, sizeof(text), "%08x%08x%08x%08x", entropy(), entropy(), entropy(),
           static_cast<unsigned>(++token_counter_));
  return text;
}

std::shared_ptr<Viewer> Panel::OpenViewer() {
  auto viewer = std::make_shared<Viewer>();
  viewer->id_ = next_viewer_id_++;
  viewer->token_ = NewToken();
  viewers_.push_back(viewer);
  if (controller_ == 0) controller_ = viewer->id_;
  viewer->Queue(Json{{"type", "hello"}, {"client", viewer->token_}, {"id", viewer->id_}}.dump());
  SendState();
  return viewer;
}

void Panel::CloseViewer(const std::shared_ptr<Viewer> &viewer) {
  viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), viewer), viewers_.end());
  if (controller_ == viewer->id_) {
    controller_ = viewers_.empty() ? 0 : viewers_.front()->id_;
    SendState();
  }
}

std::shared_ptr<Viewer> Panel::FindViewer(const std::string &token) const {
  for (const auto &v : viewers_) {
    if (v->token_ == token) return v;
  }
  return nullptr;
}

Outcome Panel::MayControl(const std::string &token) const {
  if (token.empty()) {
    if (controller_ == 0) return Outcome{};
    return Refuse(409, "a page controls the panel; this client may only watch");
  }
  const std::shared_ptr<Viewer> viewer = FindViewer(token);
  if (viewer == nullptr) return Refuse(403, "unknown client: reload the page");
  if (viewer->id_ != controller_) {
    return Refuse(409, "another page controls the panel; take control to change the device");
  }
  return Outcome{};
}

Outcome Panel::TakeControl(const std::shared_ptr<Viewer> &viewer) {
  controller_ = viewer->id_;
  SendState();
  return Outcome{};
}

void Panel::ConfigureEnvelope(Viewer *viewer) {
  if (!viewer->configured_) return;
  const double rate = rate_hz_ > 0 ? rate_hz_ : tool::SampleRateHz(settings_.pacing);
  viewer->envelope_.Configure(rate, viewer->span_s_, viewer->width_, delivered_);
}

Outcome Panel::SetView(const std::shared_ptr<Viewer> &viewer, const ViewChoice &choice) {
  const double rate = rate_hz_ > 0 ? rate_hz_ : tool::SampleRateHz(settings_.pacing);
  const std::string problem = viewer->views_.Configure(choice, rate, delivered_);
  if (!problem.empty()) return Refuse(400, problem);
  viewer->span_s_ = choice.span_s;
  viewer->width_ = choice.width;
  viewer->configured_ = true;
  ConfigureEnvelope(viewer.get());
  return Outcome{};
}

// ---- capture --------------------------------------------------------------------------------

Outcome Panel::Start(const SourceSettings &requested) {
  if (device_ == INVALID_HANDLE_VALUE) return Refuse(409, "the device is closed");
  StopCapture();
  SourceSettings settings = requested;
  settings.instance = options_.instance;
  settings.limit = 0;
  source_ = std::make_unique<tool::pipeline::DeviceSource>(device_, settings, &stages_);
  stages_ = tool::pipeline::Fanout();
  if (settings.signal == 0) stages_.Attach(&counter_);
  stages_.Attach(this);
  whole_ = tool::pipeline::Segment{};
  stages_.Begin(whole_);
  if (!source_->Start()) {
    last_error_ = source_->failure();
    source_.reset();
    stages_.Abandon(whole_);
    Notice("error", last_error_);
    SendState();
    return Refuse(409, last_error_);
  }
  settings_ = settings;
  rate_hz_ = source_->rate_hz();
  running_ = true;
  delivered_ = 0;
  overruns_ = 0;
  started_at_ = Clock::now();
  rate_window_.clear();
  rate_window_.emplace_back(started_at_, 0);
  last_error_.clear();
  for (const auto &v : viewers_) {
    ConfigureEnvelope(v.get());
    v->views_.Restart(rate_hz_, 0);
  }
  SendState();
  return Outcome{};
}

Outcome Panel::Stop() {
  if (!running_) return Refuse(409, "no capture is running");
  StopCapture();
  SendState();
  return Outcome{};
}

bool Panel::Take(const tool::pipeline::Block &block) {
  delivered_ = block.position + block.count;
  const Clock::time_point arrived = Clock::now();
  for (const auto &v : viewers_) {
    if (!v->configured_) continue;
    v->envelope_.Feed(block.samples, block.count, block.position);
    v->views_.Take(block);
    if (!v->pending_since_) v->pending_since_ = arrived;
  }
  if (recording_ != nullptr && !recording_->failed) {
    Recording &r = *recording_;
    // The recording's part of the block: from its start, up to its length.
    const uint64_t begin = std::max(block.position, r.segment.start);
    uint64_t end = block.position + block.count;
    if (r.target != 0) end = std::min(end, r.segment.start + r.target);
    if (end > begin) {
      const tool::pipeline::Block part{block.samples + (begin - block.position),
                                       static_cast<size_t>(end - begin), begin};
      if (r.writer->Take(part)) {
        recorded_ += part.count;
      } else {
        r.failed = true;
      }
    }
  }
  return true;  // a recording that fails ends itself, never the live stream
}

bool Panel::TakeGap(const tool::pipeline::Gap &gap) {
  for (const auto &v : viewers_) {
    if (v->configured_) v->views_.TakeGap(gap);
  }
  return true;
}

void Panel::StopCapture() {
  if (source_ == nullptr) return;
  source_->Stop();
  while (!source_->finished()) {
    const int ms = source_->Poll();
    if (ms > 0) tool::SleepMilliseconds(ms);
  }
  CaptureEnded();
}

void Panel::CaptureEnded() {
  running_ = false;
  delivered_ = source_->delivered();
  overruns_ = source_->overruns();
  const bool as_asked = tool::pipeline::EndedAsAsked(source_->ending());
  const std::string failure = source_->failure();
  source_.reset();
  if (as_asked) {
    stages_.End(whole_);
    FinishRecording("");
  } else {
    stages_.Abandon(whole_);
    last_error_ = failure;
    Notice("error", failure);
    FinishRecording("the capture failed");
  }
  SendState();
}

void Panel::FinishRecording(const std::string &discard_reason) {
  if (recording_ == nullptr) return;
  std::unique_ptr<Recording> r = std::move(recording_);
  std::string error;
  if (r->failed) {
    error = r->writer->error();
    r->writer->Abandon(r->segment);
  } else if (!discard_reason.empty()) {
    error = "recording " + r->name + " discarded: " + discard_reason;
    r->writer->Abandon(r->segment);
  } else if (!r->writer->End(r->segment)) {
    error = r->writer->error();
  }
  if (!error.empty()) {
    last_error_ = error;
    Notice("error", error);
  } else {
    last_record_ = r->name;
    Notice("info", "recorded " + std::to_string(recorded_) + " samples to " + r->name);
  }
  SendState();
}

std::string Panel::RecordName(tool::Format format) const {
  char stamp[32];
  const time_t now = time(nullptr);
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

Outcome Panel::StartRecording(tool::Format format, double seconds) {
  if (!running_) return Refuse(409, "start a capture first: recording taps the live stream");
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
  auto r = std::make_unique<Recording>();
  r->name = RecordName(format);
  if (r->name.empty()) return Refuse(409, "no free file name in the record directory");
  r->writer = std::make_unique<tool::pipeline::FileWriter>(options_.record_dir + "/" + r->name,
                                                           format, tool::WholeHz(rate_hz_), false);
  std::string error;
  if (!r->writer->Prepare(&error)) {
    last_error_ = error;
    Notice("error", error);
    return Refuse(500, error);
  }
  // The recording starts with the next block: the stream so far has gone by.
  r->segment.start = delivered_;
  r->segment.length = target;
  r->writer->Begin(r->segment);
  r->format = format;
  r->target = target;
  recorded_ = 0;
  Outcome o;
  o.body = Json{{"name", r->name}, {"samples", target}};
  recording_ = std::move(r);
  SendState();
  return o;
}

Outcome Panel::StopRecording() {
  if (recording_ == nullptr) return Refuse(409, "no recording is running");
  const std::string name = recording_->name;
  FinishRecording("");
  Outcome o;
  o.body = Json{{"name", name}, {"samples", recorded_}};
  return o;
}

// ---- ports ----------------------------------------------------------------------------------

Outcome Panel::WriteDigital(int value) {
  if (device_ == INVALID_HANDLE_VALUE) return Refuse(409, "the device is closed");
  if (VAXTO_DO(device_, value) != 0) {
    return Refuse(502, "cannot write the digital outputs of " + DeviceName());
  }
  outputs_ = value;
  ReadDigitalInputs();
  SendState();
  Outcome o;
  o.body = Json{{"outputs", value}, {"inputs", inputs_ ? Json(*inputs_) : Json()}};
  return o;
}

Outcome Panel::ReadPort(int port) {
  if (device_ == INVALID_HANDLE_VALUE) return Refuse(409, "the device is closed");
  const int value = VAXTO_inb(device_, port);
  if (value < 0) {
    return Refuse(502, "cannot read port " + std::to_string(port) + " of " + DeviceName());
  }
  Outcome o;
  o.body = Json{{"port", port}, {"value", value}};
  return o;
}

Outcome Panel::WritePort(int port, int value) {
  if (device_ == INVALID_HANDLE_VALUE) return Refuse(409, "the device is closed");
  if (running_ && (port == VAXTO_PORT_STATUS || port == 1 || port == VAXTO_PORT_CONTROL ||
                   port == 6 || port == 7)) {
    return Refuse(409, "port " + std::to_string(port) +
                           " programs the running capture: stop the capture first");
  }
  if (VAXTO_outb(device_, port, value) != 0) {
    return Refuse(502, "cannot write port " + std::to_string(port) + " of " + DeviceName());
  }
  Outcome read = ReadPort(port);
  if (!read.ok()) return read;
  read.body["written"] = value;
  return read;
}

Outcome Panel::Reset() {
  if (device_ == INVALID_HANDLE_VALUE) return Refuse(409, "the device is closed");
  StopCapture();
  if (VAXTO_ResetUSB(device_) != 0) {
    last_error_ = "cannot reset " + DeviceName();
    Notice("error", last_error_);
    SendState();
    return Refuse(502, last_error_);
  }
  last_error_.clear();
  device_ok_ = true;
  ReadDigitalInputs();
  SendState();
  return Outcome{};
}

void Panel::ReadDigitalInputs() {
  last_digital_at_ = Clock::now();
  const int value = VAXTO_DI(device_);
  // VAXTO_DI cannot tell a failed request from inputs that are all high; a byte read can.
  const bool ok = value != 0xFFFF || VAXTO_inb(device_, VAXTO_PORT_DIGITAL) >= 0;
  if (ok) {
    inputs_ = value;
    if (!device_ok_) Notice("info", DeviceName() + " responds again");
    device_ok_ = true;
    return;
  }
  inputs_.reset();
  if (device_ok_) {
    device_ok_ = false;
    last_error_ = DeviceName() + " stopped responding: port reads fail";
    Notice("error", last_error_);
  }
}

// ---- event loop -----------------------------------------------------------------------------

int Panel::Tick() {
  if (device_ == INVALID_HANDLE_VALUE) return kDigitalPeriodMs;
  int next = kDigitalPeriodMs;
  if (source_ != nullptr) {
    // At least a millisecond between reads, so that a fast stream is read in blocks rather
    // than one small read after another.
    next = std::clamp(source_->Poll(), 1, kDigitalPeriodMs);
    if (source_->finished()) {
      CaptureEnded();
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
  if (recording_ != nullptr &&
      (recording_->failed || (recording_->target != 0 && recorded_ >= recording_->target))) {
    FinishRecording("");
  }
  if (Seconds(Clock::now() - last_digital_at_) * 1000 >= kDigitalPeriodMs) ReadDigitalInputs();
  return next;
}

void Panel::Publish() {
  for (const auto &v : viewers_) {
    if (!v->configured_ || !v->envelope_.TakeChanged()) continue;
    const std::string frame = v->envelope_.FrameJson();  // {"type":"frame",...}
    const auto arrived = std::chrono::duration_cast<std::chrono::nanoseconds>(
        v->pending_since_.value_or(Clock::now()).time_since_epoch());
    v->frame_ = "{\"arrived\":" + std::to_string(arrived.count()) + "," + frame.substr(1);
    v->pending_since_.reset();
  }
  for (const auto &v : viewers_) {
    for (ViewEvent &event : v->views_.TakeEvents()) {
      // Gaps are events to keep; the views' pictures are replaced by newer ones.
      if (event.type == "gap") {
        v->Queue(event.json);
        continue;
      }
      auto same = std::find_if(v->view_events_.begin(), v->view_events_.end(),
                               [&](const auto &e) { return e.first == event.type; });
      if (same != v->view_events_.end()) {
        same->second = std::move(event.json);
      } else {
        v->view_events_.emplace_back(event.type, std::move(event.json));
      }
    }
  }
  if (Seconds(Clock::now() - last_state_at_) * 1000 >= kStatePeriodMs) SendState();
}

void Panel::Notice(const std::string &level, const std::string &text) {
  Broadcast(Json{{"type", "notice"}, {"level", level}, {"text", text}});
}

void Panel::Broadcast(const Json &event) {
  const std::string text = event.dump();
  for (const auto &v : viewers_) v->Queue(text);
}

void Panel::SendState() {
  last_state_at_ = Clock::now();
  if (viewers_.empty()) return;
  Json state = State();
  state["type"] = "state";
  Broadcast(state);
}

Json Panel::State() const {
  Json capture{{"running", running_},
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
  capture["seconds"] = running_ ? Seconds(Clock::now() - started_at_) : 0.0;
  if (settings_.signal == 0 && (running_ || delivered_ > 0)) {
    capture["lost"] = counter_.check().lost();
    capture["breaks"] = counter_.check().breaks();
    capture["checked"] = counter_.check().checked();
  } else {
    capture["lost"] = nullptr;  // only the counter signal can show a loss
  }
  Json record =
      Json{{"active", recording_ != nullptr}, {"samples", recorded_}, {"last", last_record_}};
  if (recording_ != nullptr) {
    record["name"] = recording_->name;
    record["format"] = tool::FormatName(recording_->format);
    record["target"] = recording_->target;
  }
  Json formats = Json::array();
  for (tool::Format f : {tool::Format::kRaw, tool::Format::kCsv, tool::Format::kWav,
                         tool::Format::kNpy, tool::Format::kSr}) {
    if (tool::FormatAvailable(f)) formats.push_back(tool::FormatName(f));
  }
  return Json{{"identity", identity_},
              {"formats", formats},
              {"device", options_.instance},
              {"simulated", identity_.find("simulated") != std::string::npos},
              {"capture", capture},
              {"record", record},
              {"outputs", outputs_ ? Json(*outputs_) : Json()},
              {"inputs", inputs_ ? Json(*inputs_) : Json()},
              {"device_ok", device_ok_},
              {"error", last_error_},
              {"controller", controller_}};
}

}  // namespace vaxto::panel
