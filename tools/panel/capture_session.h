// The panel's capture: the tool's block pipeline as `vaxto record` runs it. The recording
// source (the device source restarted through faults: an overrun resets the device, applies
// the set-up again and hands the stages a gap; a device that stops answering or goes away is
// opened again every second, the set-up applied again), stepped by Step, hands each block to a
// fan-out of stages: the counter check (counter signal only), the pages' charts and, while
// recording, the recording. Starting and stopping are stepped too: Stop asks the source to end
// and later Steps collect the tail, so no call here waits for the device (except Shutdown,
// made after the loop has ended). It also watches the device between captures: its digital
// inputs now and then, and opening it again while it is away.
#ifndef VAXTO_TOOLS_PANEL_CAPTURE_SESSION_H_
#define VAXTO_TOOLS_PANEL_CAPTURE_SESSION_H_

#include <stdint.h>
#include <time.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/counter_check.h"
#include "panel/controls.h"
#include "panel/pages.h"
#include "panel/recording_session.h"
#include "panel/reply.h"
#include "pipeline/device_source.h"
#include "pipeline/recording_source.h"
#include "pipeline/stage.h"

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
  // The stream after a gap is a new stretch (a restarted device counts from 0 again).
  bool TakeGap(const tool::pipeline::Gap &gap) override;
  const tool::CounterCheck &check() const { return check_; }

 private:
  tool::CounterCheck check_;
  uint64_t from_ = 0;
  bool restart_ = false;
};

// The capture's gaps: how many and what they miss, and those the pages are still to be told of.
class CaptureGaps : public tool::pipeline::Stage {
 public:
  bool Take(const tool::pipeline::Block &block) override {
    (void)block;
    return true;
  }
  bool TakeGap(const tool::pipeline::Gap &gap) override {
    ++count_;
    missing_ += gap.missing;
    fresh_.push_back(gap);
    return true;
  }
  void Reset() {
    count_ = 0;
    missing_ = 0;
    fresh_.clear();
  }
  std::vector<tool::pipeline::Gap> TakeFresh() { return std::exchange(fresh_, {}); }
  uint64_t count() const { return count_; }
  uint64_t missing() const { return missing_; }

 private:
  uint64_t count_ = 0;
  uint64_t missing_ = 0;
  std::vector<tool::pipeline::Gap> fresh_;
};

// What the capture shares with the rest of the panel.
struct CaptureHost {
  const PanelOptions *options = nullptr;
  DeviceControls *controls = nullptr;
  Pages *pages = nullptr;
  RecordingSession *recording = nullptr;  // cut, continued and ended with the capture
  std::string *last_error = nullptr;
  std::function<void()> send_state;
};

class CaptureSession {
 public:
  static constexpr int kInputsPeriodMs = 100;
  // A capture that gets no data for this long gives up (the device is gone).
  static constexpr double kGiveUpSeconds = 60;
  // A device that went away is opened again this often, whether a capture runs or not.
  static constexpr double kReopenSeconds = 1;

  explicit CaptureSession(CaptureHost host);
  CaptureSession(const CaptureSession &) = delete;
  CaptureSession &operator=(const CaptureSession &) = delete;

  // See Panel::Start, Panel::Stop, Panel::Reset.
  Reply Start(const SourceSettings &settings);
  Reply Stop();
  Reply Reset();
  // Ends a running capture, waiting for its tail (outside the event loop only).
  void Shutdown();
  // A step of the capture (its tail collected, a capture waiting for it started); the
  // milliseconds until the next step is due.
  int Step();
  // The digital inputs read, or the device opened again, when it is time.
  void WatchDevice();

  tool::pipeline::Fanout &stages() { return stages_; }
  bool running() const { return source_ != nullptr; }
  bool stopping() const { return source_ != nullptr && stopping_; }
  bool TakeStepNow() { return std::exchange(step_now_, false); }
  double rate_hz() const;
  uint64_t delivered() const { return delivered_; }
  CaptureFacts Facts() const;
  // What the state reports (wire.h turns it into the state's "capture").
  const SourceSettings &settings() const { return settings_; }
  double nominal_rate_hz() const { return rate_hz_; }  // 0 before the first capture
  uint64_t overruns() const { return overruns_; }
  bool in_gap() const { return source_ != nullptr && source_->in_gap(); }
  // Samples per second over the last second or so (0 until a quarter second has passed).
  double effective_hz() const;
  double seconds() const;  // since the running capture started; 0 without one
  const CaptureGaps &gaps() const { return gaps_; }
  const tool::CounterCheck &counter() const { return counter_.check(); }

 private:
  using Continuation = RecordingSession::Continuation;
  bool StartNow(const SourceSettings &settings, std::string *error);
  Reply ChangeInFlight(const SourceSettings &settings);
  void CaptureEnded();
  void NoticeGaps();
  void CheckInputs();
  // The capture's device: the handle the controls own, opened again first when `again` (the
  // device stopped answering or went away) or while it is away.
  HANDLE DeviceHandle(bool again);
  void Reopen();
  std::string NotResponding() const;

  CaptureHost host_;
  std::unique_ptr<tool::pipeline::RecordingSource> source_;
  tool::pipeline::Fanout stages_;
  CounterStretch counter_;
  CaptureGaps gaps_;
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
  Clock::time_point last_inputs_at_;
  Clock::time_point next_reopen_at_;  // while no capture runs and the device is lost
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_CAPTURE_SESSION_H_
