/*
 * Joins the device controls, the pages, the capture and the recording into one object, and passes
 * requests on to whichever part owns them. The parts hold pointers to each other and to one shared
 * error text, and changes are told to the pages through SendState. The event loop drives it in two
 * ways: Tick moves the capture on and then polls the recording, while Publish sends frames and a
 * periodic state.
 */
#include "panel/panel.h"

#include <chrono>

#include "panel/wire.h"

namespace vaxto::panel {

// The parts are given addresses of members built after them, such as recording_ and last_error_,
// so their constructors may store these but not use them. capture_.stages() is a real call:
// capture_ must stay declared before recording_.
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
  // The capture ends first so that its tail still reaches the recording. Finish then detaches the
  // recording, and the wait for its files comes before the device closes.
  capture_.Shutdown();
  recording_.Finish("interrupted", "the panel closed");
  recording_.CollectWrittenOut(true);
  controls_.Close();
}

// ---- pages ----------------------------------------------------------------------------------

std::shared_ptr<Page> Panel::OpenPage() {
  std::shared_ptr<Page> page = pages_.Open();
  // Null means the page limit is reached: nothing changed, so no state is sent.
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
  // running() stays true while the tail of a stopping capture is collected, hence the second test.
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
  // The capture steps before the poll, so a recording that this step completes or breaks is ended
  // in the same tick.
  const int next = capture_.Step();
  recording_.Poll();
  capture_.WatchDevice();
  return next;
}

void Panel::Publish() {
  pages_.PublishFrames();
  // SendState restarts this clock, so a state sent for a change also puts off the periodic one.
  // After 0.25 s the test is 250 >= 200 and a state goes out.
  const auto since = std::chrono::duration<double>(Clock::now() - last_state_at_).count();
  if (since * 1000 >= kStatePeriodMs) SendState();
}

void Panel::SendState() {
  last_state_at_ = Clock::now();
  pages_.State(State());
}

Json Panel::State() const {
  return wire::PanelState(controls_, options_.instance, capture_, recording_, last_error_,
                          pages_.controller());
}

}  // namespace vaxto::panel
