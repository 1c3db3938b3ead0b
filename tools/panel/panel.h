// The panel: one open device, its live capture, the pages watching it and the recording
// tapped into the stream. Everything runs on one thread (the server's event loop) and nothing
// here touches the network, so the request handlers and their tests drive it directly.
//
// It composes the parts and owns the capture. The capture is the tool's block pipeline: the
// device source, stepped by Tick, hands each block to a fan-out of stages: the counter check
// (counter signal only), the pages' charts and, while recording, the recording stage. Starting
// and stopping are stepped too: Stop asks the source to end and later Ticks collect the tail,
// so no call here waits for the device (except Shutdown, made after the loop has ended).
#ifndef VAXTO_TOOLS_PANEL_PANEL_H_
#define VAXTO_TOOLS_PANEL_PANEL_H_

#include <stdint.h>
#include <time.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "controls.h"
#include "formats/writers.h"
#include "pages.h"
#include "counter_check.h"
#include "pipeline/device_source.h"
#include "pipeline/recording_stage.h"
#include "pipeline/stage.h"
#include "reply.h"

namespace vaxto::panel {

using SourceSettings = tool::pipeline::SourceSettings;

struct PanelOptions {
  int instance = 0;
  std::string record_dir = ".";
  // The wall clock that names recordings; tests set it to make names collide.
  std::function<time_t()> wall_clock = [] { return time(nullptr); };
  // For tests: a stage each capture hands its stream to, after the panel's own. Not owned.
  tool::pipeline::Stage *tap = nullptr;
};

// The counter check of the panel's stream. A capture that changes to the counter in flight
// starts a new stretch where the change has surely taken effect (the device applies a set-up
// to the samples it makes next, while those it made before are still on their way); the totals
// carry on.
class CounterStretch : public tool::pipeline::Stage {
 public:
  void Reset() {
    check_ = tool::CounterCheck();
    from_ = 0;
  }
  void StartAt(uint64_t position) {
    from_ = position;
    restart_ = true;
  }
  bool Take(const tool::pipeline::Block &block) override;
  const tool::CounterCheck &check() const { return check_; }

 private:
  tool::CounterCheck check_;
  uint64_t from_ = 0;
  bool restart_ = false;
};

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
  // starts the new one. Either way a running recording goes on in a new file named for the new
  // set-up, and the pages are told both names.
  Reply Start(const SourceSettings &settings);
  Reply Stop();
  Reply WriteDigital(int value) { return Sent(controls_.WriteDigital(value)); }
  Reply ReadPort(int port) { return controls_.ReadPort(port); }
  Reply WritePort(int port, int value) { return controls_.WritePort(port, value, capturing()); }
  Reply Reset();
  // `seconds` 0 records until stopped.
  Reply StartRecording(tool::Format format, double seconds);
  Reply StopRecording();

  // One step of the event loop: a step of the capture, the digital inputs now and then.
  // Returns the milliseconds until the next step is due.
  int Tick();
  // True once after a request that needs a step at once (a capture started or asked to stop:
  // a fast device's buffer fills long before the idle step would come).
  bool TakeStepNow() { return std::exchange(step_now_, false); }
  // A frame to every page whose chart changed, and the state every kStatePeriodMs. Called at
  // the frame rate.
  void Publish();

  Json State() const;
  // A capture runs (including one asked to stop whose tail is still being collected).
  bool capturing() const { return source_ != nullptr; }
  bool stopping() const { return source_ != nullptr && stopping_; }
  const std::string &record_dir() const { return options_.record_dir; }

  static constexpr int kInputsPeriodMs = 100;
  static constexpr int kStatePeriodMs = 200;

 private:
  bool StartNow(const SourceSettings &settings, std::string *error);
  Reply ChangeInFlight(const SourceSettings &settings);
  // A recording of `samples` (0: until stopped) from the next block on, named for the set-up.
  Reply BeginRecording(tool::Format format, uint64_t samples);
  // Where a recording cut by a change goes on.
  struct Continuation {
    tool::Format format = tool::Format::kRaw;
    uint64_t left = 0;  // samples still wanted; 0: until stopped
    std::string from;   // the file that holds what came before
    std::string why;
  };
  std::optional<Continuation> CutRecording(const std::string &why);
  void ContinueRecording(const Continuation &c);
  void CaptureEnded();
  void FinishRecording();
  void CheckInputs();
  void SendState();
  Reply Sent(Reply reply);  // sends the state after a change, passes the reply on
  std::string RecordName(tool::Format format) const;
  double rate_hz() const;

  PanelOptions options_;
  DeviceControls controls_;
  Pages pages_;

  // The capture.
  std::unique_ptr<tool::pipeline::DeviceSource> source_;
  tool::pipeline::Fanout stages_;
  CounterStretch counter_;
  tool::pipeline::Segment whole_;  // the capture: one open-ended segment
  bool stopping_ = false;
  std::optional<SourceSettings> start_after_stop_;
  std::optional<Continuation> continuation_;  // for the capture that starts after this one
  bool step_now_ = false;
  SourceSettings settings_;
  double rate_hz_ = 0;
  uint64_t delivered_ = 0;
  uint64_t overruns_ = 0;
  Clock::time_point started_at_;
  std::deque<std::pair<Clock::time_point, uint64_t>> rate_window_;

  // The recording, attached to the capture's fan-out while it runs.
  std::unique_ptr<tool::pipeline::RecordingStage> recording_;
  std::string recording_name_;
  uint64_t recorded_ = 0;  // samples in the current (or last) recording
  std::string last_record_;

  std::string last_error_;
  Clock::time_point last_inputs_at_, last_state_at_;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_PANEL_H_
