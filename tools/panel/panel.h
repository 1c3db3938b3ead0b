// The panel: one open device, its live capture, the pages watching it and the recording
// tapped into the stream. It composes the parts (controls.h, pages.h, capture_session.h,
// recording_session.h) and answers for them as one. Everything runs on one thread (the
// server's event loop) and nothing here touches the network, so the request handlers and
// their tests drive it directly; no call here waits for the device or the disk (except
// Shutdown, made after the loop has ended).
#ifndef VAXTO_TOOLS_PANEL_PANEL_H_
#define VAXTO_TOOLS_PANEL_PANEL_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "formats/writers.h"
#include "panel/capture_session.h"
#include "panel/controls.h"
#include "panel/pages.h"
#include "panel/recording_session.h"
#include "panel/reply.h"

namespace vaxto::panel {

class Panel {
 public:
  explicit Panel(const PanelOptions &options);
  ~Panel();
  Panel(const Panel &) = delete;
  Panel &operator=(const Panel &) = delete;

  // Opens the device and reads its identity. False with a reason.
  bool Open(std::string *error);
  // Ends the capture (waiting for its tail: call it outside the event loop), finishes the
  // recording and closes the device. Idempotent.
  void Shutdown();

  // Pages: see pages.h. Opening and closing a page sends the state to every page. OpenPage
  // gives null when Pages::kMaxPages already watch.
  Pages &pages() { return pages_; }
  std::shared_ptr<Page> OpenPage();
  void ClosePage(const std::shared_ptr<Page> &page);
  Reply TakeControl(const std::shared_ptr<Page> &page);
  Reply SetView(const std::shared_ptr<Page> &page, const ViewChoice &choice);

  // Controls, validated by the caller for type and range; these refuse what the device's
  // state does not allow. Start on a running capture: a new signal, amplitude or period is
  // written in flight; a new mode or pacing stops the capture (in the following steps) and
  // starts the new one. Either way a running recording goes on as a new recording named for
  // the new set-up (its own ledger and rate), and the pages are told both names.
  Reply Start(const SourceSettings &settings) { return capture_.Start(settings); }
  Reply Stop() { return capture_.Stop(); }
  Reply WriteDigital(int value) { return Sent(controls_.WriteDigital(value)); }
  Reply ReadPort(int port) { return controls_.ReadPort(port); }
  Reply WritePort(int port, int value) { return controls_.WritePort(port, value, capturing()); }
  Reply Reset() { return capture_.Reset(); }
  // `seconds` 0 records until stopped; `rotate_seconds` 0 keeps one file (a WAV file still
  // rotates when full).
  Reply StartRecording(tool::Format format, double seconds, double rotate_seconds = 0);
  // The formats a recording may be in (their names), as the record box offers them.
  static std::vector<std::string> RecordFormats() { return RecordingSession::Formats(); }
  Reply StopRecording() { return recording_.Stop(); }

  // One step of the event loop: a step of the capture, the digital inputs now and then.
  // Returns the milliseconds until the next step is due.
  int Tick();
  // True once after a request that needs a step at once (a capture started or asked to stop:
  // a fast device's buffer fills long before the idle step would come).
  bool TakeStepNow() { return capture_.TakeStepNow(); }
  // A frame to every page whose chart changed, and the state every kStatePeriodMs. Called at
  // the frame rate.
  void Publish();

  Json State() const;
  // A capture runs (including one asked to stop whose tail is still being collected).
  bool capturing() const { return capture_.running(); }
  // A recording's writer is still writing out what it was given (its files are not all in
  // place yet).
  bool writing_out() const { return recording_.writing_out(); }
  bool stopping() const { return capture_.stopping(); }
  const std::string &record_dir() const { return options_.record_dir; }

  static constexpr int kInputsPeriodMs = CaptureSession::kInputsPeriodMs;
  static constexpr int kStatePeriodMs = 200;
  static constexpr size_t kListedRecordings = RecordingSession::kListedRecordings;
  static constexpr double kMinRotateSeconds = RecordingSession::kMinRotateSeconds;
  static constexpr double kGiveUpSeconds = CaptureSession::kGiveUpSeconds;
  static constexpr double kReopenSeconds = CaptureSession::kReopenSeconds;

 private:
  void SendState();
  Reply Sent(Reply reply);  // sends the state after a change, passes the reply on

  PanelOptions options_;
  DeviceControls controls_;
  Pages pages_;
  CaptureSession capture_;
  RecordingSession recording_;
  std::string last_error_;
  Clock::time_point last_state_at_;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_PANEL_H_
