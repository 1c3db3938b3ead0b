// The source of a long recording: the device source, restarted through faults. Where a
// capture ends, a recording goes on and hands its stages a gap:
//
// - an overrun: the device is reset and the set-up applied again at once (cause "overrun");
// - a device that stops answering or fails: it is closed and opened again, at once and then
//   every second, until it delivers ("device-silent"; "device-reopened" once an open failed,
//   the device was gone). A device the caller owns is opened again by its owner.
//
// Stream positions count delivered samples only and run on across restarts, so they stay
// exact; what is missing is estimated from the host's clock and the rate over the whole gap,
// from the read that delivered the last sample before it to the read that delivered the first
// after it, with the uncertainty of that estimate (at least one timer tick in timer mode).
// A recording that gets no data for `give_up_s` gives up.
#ifndef VAXTO_TOOLS_PIPELINE_RECORDING_SOURCE_H_
#define VAXTO_TOOLS_PIPELINE_RECORDING_SOURCE_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pipeline/device_source.h"
#include "pipeline/stage.h"
#include "vaxto.h"

namespace vaxto::tool::pipeline {

struct RecordingSourceSettings {
  SourceSettings source;  // its limit is that of the whole recording; 0 = until stopped
  double give_up_s = 60;
  double retry_s = 1;  // between attempts to open a device that is gone
  // A device the caller owns (the panel, whose controls use it too): the source asks it for
  // the handle instead of opening one, and never closes it. `again` false: the handle as it
  // is; true: the device stopped answering or went away, so the owner closes its handle (a
  // removed device's old handle stays dead) and opens the device again. It gives
  // INVALID_HANDLE_VALUE while the device does not open. Null: the source opens and closes its
  // own.
  std::function<HANDLE(bool again)> open_device;
};

// The library's timer collects the stream this often: in timer mode the last sample of a
// delivery may be up to a tick older than its read, and no gap's ends are known better.
constexpr double kTimerTickS = 0.010;

// How much older than its read the last sample of a delivery may be, `since_s` after the
// delivery before it: that long polled, and at least one timer tick in timer mode.
double LastAgeS(bool polled, double since_s);

// The least uncertainty of a gap's estimate: one timer tick's samples in timer mode, none
// polled.
double MinUncertaintyS(bool polled);

// What a gap between reads at host times `last` (the read that delivered the last sample
// before it) and `first` (the read that delivered the first after) is missing at `rate_hz`,
// given that sampling restarted no earlier than `restarted` and that the last sample before
// the gap may be up to `age_s` older than its read. Fills missing and uncertainty (at least
// rate x `min_uncertainty_s`). The Python package's keep_going captures estimate by the same
// rule; tests/gap_estimates.txt holds the cases both are held to.
void EstimateMissing(double rate_hz, double last_s, double restarted_s, double first_s,
                     double age_s, double min_uncertainty_s, Gap *gap);

class RecordingSource {
 public:
  enum class End { kRunning, kComplete, kStopped, kGaveUp, kStageFailed, kStartFailed };

  // `stage` stays alive while the source runs; not owned.
  RecordingSource(const RecordingSourceSettings &settings, Stage *stage);
  ~RecordingSource();
  RecordingSource(const RecordingSource &) = delete;
  RecordingSource &operator=(const RecordingSource &) = delete;

  // Opens the device and starts sampling. False (failure() says why) when the device does not
  // open or refuses the set-up: nothing was recorded.
  bool Start();
  // One step; returns the milliseconds to wait before the next.
  int Poll();
  // Ends the recording as asked (Ctrl-C): the tail is collected, a gap in progress is handed
  // on as it stands.
  void Stop();
  // The set-up (signal, amplitude, period) a restart applies from now on: the caller wrote it
  // to the running device itself.
  void ChangeSetUp(int signal, int amplitude, int period);

  bool finished() const { return end_ != End::kRunning; }
  End ending() const { return end_; }
  const std::string &failure() const { return failure_; }
  uint64_t delivered() const { return offset_ + (source_ ? source_->delivered() : 0); }
  uint64_t overruns() const { return overruns_; }
  uint64_t gaps() const { return gaps_; }
  // Inside a gap: the capture is being restarted and has delivered nothing since.
  bool in_gap() const { return in_gap_; }
  double rate_hz() const { return rate_hz_; }
  double seconds() const;

 private:
  using Clock = std::chrono::steady_clock;
  class Numbering;

  bool Open(bool again);
  void CloseDevice();  // one the caller owns is only let go
  bool Launch();       // a new device source on the open device, reset first
  void Failed(GapCause cause);
  void Finish(End end);
  void EmitGap(Clock::time_point first, int64_t first_utc);

  RecordingSourceSettings s_;  // its set-up changes with ChangeSetUp
  Stage *stage_;
  const double rate_hz_;
  std::unique_ptr<Numbering> numbering_;
  std::unique_ptr<DeviceSource> source_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  End end_ = End::kRunning;
  std::string failure_;
  uint64_t offset_ = 0;  // samples delivered by earlier device sources
  uint64_t overruns_ = 0;
  uint64_t gaps_ = 0;
  bool stopping_ = false;
  Clock::time_point started_;
  Clock::time_point ended_;

  // The last delivery and the one before it.
  Clock::time_point last_;
  int64_t last_utc_ = 0;
  double last_age_s_ = 0;  // how much older than its read the last sample may be

  // A gap in progress: it began at the last delivery and ends at the next.
  bool in_gap_ = false;
  GapCause cause_ = GapCause::kOverrun;
  Clock::time_point restarted_;  // when sampling was last started again
  Clock::time_point next_open_;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_RECORDING_SOURCE_H_
