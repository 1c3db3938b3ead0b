// The panel: one open device, its live capture, the pages watching it and the recording
// tapped into the stream. Everything runs on one thread (the server's event loop) and nothing
// here touches the network, so the request handlers and their tests drive it directly.
//
// It composes the parts and owns the capture. The capture is the tool's block pipeline as
// `vaxto record` runs it: the recording source (the device source restarted through faults:
// an overrun resets the device, applies the set-up again and hands the stages a gap; a device
// that stops answering or goes away is opened again every second, the set-up applied again),
// stepped
// by Tick, hands each block to a fan-out of stages: the counter check (counter signal only),
// the pages' charts and, while recording, the recording (the tool's recorder: a writer thread,
// rotation, the ledger). Starting and stopping are stepped too: Stop asks the source to end
// and later Ticks collect the tail, and a recording's writer is left to finish on its own
// thread, so no call here waits for the device or the disk (except Shutdown, made after the
// loop has ended).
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
#include <vector>

#include "panel/controls.h"
#include "formats/writers.h"
#include "panel/pages.h"
#include "host/counter_check.h"
#include "pipeline/device_source.h"
#include "pipeline/recording_source.h"
#include "sinks/recording_tap.h"
#include "pipeline/stage.h"
#include "panel/reply.h"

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

// A recording as the pages list it once it has ended.
struct RecordingSummary {
  std::string name;    // NAME.EXT, as `vaxto record -o` would be given it
  std::string ledger;  // NAME.ledger.jsonl
  std::vector<std::string> files;
  uint64_t samples = 0;
  uint64_t gaps = 0;
  uint64_t missing = 0;
  std::string error;  // why it ended early, if it did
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
  // starts the new one. Either way a running recording goes on as a new recording named for
  // the new set-up (its own ledger and rate), and the pages are told both names.
  Reply Start(const SourceSettings &settings);
  Reply Stop();
  Reply WriteDigital(int value) { return Sent(controls_.WriteDigital(value)); }
  Reply ReadPort(int port) { return controls_.ReadPort(port); }
  Reply WritePort(int port, int value) { return controls_.WritePort(port, value, capturing()); }
  Reply Reset();
  // `seconds` 0 records until stopped; `rotate_seconds` 0 keeps one file (a WAV file still
  // rotates when full).
  Reply StartRecording(tool::Format format, double seconds, double rotate_seconds = 0);
  // The formats a recording may be in (their names), as the record box offers them.
  static std::vector<std::string> RecordFormats();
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
  // A recording's writer is still writing out what it was given (its files are not all in
  // place yet).
  bool writing_out() const { return !closing_.empty(); }
  bool stopping() const { return source_ != nullptr && stopping_; }
  const std::string &record_dir() const { return options_.record_dir; }

  static constexpr int kInputsPeriodMs = 100;
  static constexpr int kStatePeriodMs = 200;
  // Ended recordings the state lists, newest last.
  static constexpr size_t kListedRecordings = 8;
  // The shortest rotation a page may ask for: at most a file a second.
  static constexpr double kMinRotateSeconds = 1;
  // A capture that gets no data for this long gives up (the device is gone).
  static constexpr double kGiveUpSeconds = 60;
  // A device that went away is opened again this often, whether a capture runs or not.
  static constexpr double kReopenSeconds = 1;

 private:
  bool StartNow(const SourceSettings &settings, std::string *error);
  Reply ChangeInFlight(const SourceSettings &settings);
  // A recording of `samples` (0: until stopped) from the next block on, named for the set-up,
  // in files of `rotate_s` seconds (0: one file).
  Reply BeginRecording(tool::Format format, uint64_t samples, double rotate_s);
  // Where a recording cut by a change goes on: a new recording (its own ledger, for the new
  // set-up and rate).
  struct Continuation {
    tool::Format format = tool::Format::kRaw;
    uint64_t left = 0;  // samples still wanted; 0: until stopped
    double rotate_s = 0;
    std::string from;  // the recording that holds what came before
    std::string why;
  };
  Continuation CutHere(const std::string &why) const;
  void ContinueRecording(const Continuation &c);
  void CaptureEnded();
  // Ends the running recording (its writer finishes on its own thread; Tick collects it).
  void FinishRecording(const std::string &reason, const std::string &message);
  void CollectWrittenOut(bool wait);
  void NoticeGaps();
  void CheckInputs();
  // The capture's device: the handle the controls own, opened again first when `again` (the
  // device stopped answering or went away) or while it is away.
  HANDLE DeviceHandle(bool again);
  void Reopen();
  std::string NotResponding() const;
  void SendState();
  Reply Sent(Reply reply);  // sends the state after a change, passes the reply on
  std::string RecordName(tool::Format format) const;
  std::string FirstFile() const;  // the running recording's first file's name
  double rate_hz() const;

  PanelOptions options_;
  DeviceControls controls_;
  Pages pages_;

  // The capture.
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

  // The recording, attached to the capture's fan-out while it runs; ended ones whose writer
  // still writes out; the ended ones the pages list.
  std::unique_ptr<tool::pipeline::RecordingTap> recording_;
  std::string recording_name_;
  double recording_rotate_s_ = 0;
  struct Closing {
    std::unique_ptr<tool::pipeline::RecordingTap> tap;
    std::string name;
  };
  std::vector<Closing> closing_;
  std::deque<RecordingSummary> recordings_;

  std::string last_error_;
  Clock::time_point last_inputs_at_, last_state_at_;
  Clock::time_point next_reopen_at_;  // while no capture runs and the device is lost
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_PANEL_H_
