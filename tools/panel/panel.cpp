#include "panel/panel.h"

#include <chrono>

#include "host/signal_names.h"

namespace vaxto::panel {

Panel::Panel(const PanelOptions &options)
    : options_(options),
      controls_(options.instance),
      capture_(CaptureHost{&options_, &controls_, &pages_, &recording_, &last_error_,
                           [this] { SendState(); }}),
      recording_(RecordingHost{options.record_dir, options.wall_clock, &controls_, &pages_,
                               &capture_.stages(), &last_error_, [this] { SendState(); }}) {}

Panel::~Panel() { Shutdown(); }

bool Panel::Open(std::string *error) { return controls_.Open(error); }

void Panel::Shutdown() {
  if (!controls_.in_use()) return;
  capture_.Shutdown();
  recording_.Finish("interrupted", "the panel closed");
  recording_.CollectWrittenOut(true);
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

Reply Panel::SetView(const std::shared_ptr<Page> &page, const ViewChoice &choice) {
  return pages_.SetView(page, choice, capture_.rate_hz(), capture_.delivered());
}

// ---- recording ------------------------------------------------------------------------------

Reply Panel::StartRecording(tool::Format format, double seconds, double rotate_seconds) {
  if (!capture_.running() || capture_.stopping()) {
    return Refuse(409, "start a capture first: recording taps the live stream");
  }
  if (recording_.active()) return Refuse(409, "a recording is already running");
  return recording_.Start(format, seconds, rotate_seconds, capture_.Facts());
}

Reply Panel::Sent(Reply reply) {
  if (reply.ok()) SendState();
  return reply;
}

// ---- event loop -----------------------------------------------------------------------------

int Panel::Tick() {
  if (!controls_.in_use()) return CaptureSession::kInputsPeriodMs;
  const int next = capture_.Step();
  recording_.Poll();
  capture_.WatchDevice();
  return next;
}

void Panel::Publish() {
  pages_.PublishFrames();
  const auto since = std::chrono::duration<double>(Clock::now() - last_state_at_).count();
  if (since * 1000 >= kStatePeriodMs) SendState();
}

void Panel::SendState() {
  last_state_at_ = Clock::now();
  pages_.State(State());
}

Json Panel::State() const {
  const Json capture = capture_.State();
  const Json record = recording_.State();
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
  Json formats = Json::array();
  for (const std::string &f : RecordingSession::Formats()) formats.push_back(f);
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
