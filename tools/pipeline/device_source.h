// The pipeline's source: one timer-driven or polled capture on an opened device, read one
// step at a time. Each Poll makes at most one read, hands what came to the attached stage as
// a block and returns at once with the time until the next step is worth making, so the same
// source runs under the tool's own loop (Run) or from a timer of a single-threaded event loop.
//
// The stream's rules: nothing read is dropped, positions run without a gap from 0, and an
// overrun ends the capture. Ending as asked (length reached, a stop requested) turns sampling
// off and collects what the device and the library still hold before the transfers stop, so
// the tail of the stream is not lost.
#ifndef VAXTO_TOOLS_PIPELINE_DEVICE_SOURCE_H_
#define VAXTO_TOOLS_PIPELINE_DEVICE_SOURCE_H_

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/pacing.h"
#include "pipeline/stage.h"
#include "vaxto.h"

namespace vaxto::tool::pipeline {

struct SourceSettings {
  int instance = 0;  // for messages
  bool polled = false;
  int pacing = kDefaultPacing;  // as requested, 1-65535; the library raises it to at least 12
  // The simulated devices' set-up, as the public header names it.
  int signal = VAXTO_SIGNAL_COUNTER;  // a VAXTO_SIGNAL_ code (port 0 bits 0-3)
  int period = 0;      // period code, 0-VAXTO_PERIOD_MAX (port 1 bits 0-3): 256 << k samples
  int amplitude = 0;   // amplitude step, 0-VAXTO_AMPLITUDE_MAX (port 0 bits 6-7): scale 1/2^k
  uint64_t limit = 0;  // stop after exactly this many samples; 0 = until stopped
};

enum class Ending {
  kRunning,
  kComplete,  // the limit was reached, or Stop(true): the stages have all they want
  kStopped,   // Stop() was asked for (interrupted)
  kStartFailed,
  kOverrun,
  kSilent,        // no data for a second: the device stopped responding
  kDeviceFailed,  // sampling could not be turned off
  kStageFailed    // a stage refused a block (its error() says why)
};

// Ended as asked: the stream up to the end is complete.
inline bool EndedAsAsked(Ending e) { return e == Ending::kComplete || e == Ending::kStopped; }

class DeviceSource {
 public:
  // `device` stays open and `stage` alive while the source runs; neither is owned.
  DeviceSource(HANDLE device, const SourceSettings &settings, Stage *stage);
  ~DeviceSource();  // a source still running is ended as a failure (sampling off, transfers off)
  DeviceSource(const DeviceSource &) = delete;
  DeviceSource &operator=(const DeviceSource &) = delete;

  // Programs the device and starts the transfers. False (ending kStartFailed, failure() set)
  // when the device refuses the set-up.
  bool Start();

  // One step; never blocks beyond one library read. Returns the milliseconds to wait before
  // the next step (0: at once). Does nothing once finished().
  int Poll();

  // Asks a running capture to end as asked: the following steps turn sampling off, collect
  // the tail and stop the transfers. The tail still goes to the stage. With `have_all` the
  // stages already hold everything they want (ending kComplete), so an overrun in the tail
  // loses nothing kept and is not a failure.
  void Stop(bool have_all = false);

  bool finished() const { return state_ == State::kFinished; }
  Ending ending() const { return ending_; }
  const std::string &failure() const { return failure_; }  // set when it ended otherwise
  uint64_t delivered() const { return delivered_; }        // samples handed to the stage
  uint64_t overruns() const { return overruns_; }
  double rate_hz() const { return rate_hz_; }
  // From Start until sampling was turned off (or now, while sampling).
  double seconds() const;

 private:
  enum class State { kIdle, kRunning, kStopping, kTail, kFinished };
  using Clock = std::chrono::steady_clock;

  int Read();
  bool Deliver(int n);
  void StopTransfers();
  bool StopSampling();
  void BeginStopping(Ending ending);
  void Finish(Ending ending);
  int PollRunning();
  int PollTail();

  HANDLE device_;
  const SourceSettings s_;
  Stage *stage_;
  std::vector<int> buffer_;
  PollCarry carry_{0, 0};
  const double rate_hz_;
  State state_ = State::kIdle;
  Ending ending_ = Ending::kRunning;
  Ending wanted_ = Ending::kRunning;  // how a stopping capture will end if the tail is whole
  std::string failure_;
  uint64_t delivered_ = 0;
  uint64_t overruns_ = 0;
  Clock::time_point start_;
  Clock::time_point sampling_off_;
  Clock::time_point last_data_;
  int empty_reads_ = 0;  // reads that found nothing since the last data
  Clock::time_point tail_begin_;
  int quiet_reads_ = 0;
  bool transfers_ = false;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_DEVICE_SOURCE_H_
