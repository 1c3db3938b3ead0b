#include "pipeline/device_source.h"

#include <algorithm>

#include "host/pacing.h"
#include "host/report.h"

namespace vaxto::tool::pipeline {

namespace {

// Set-up values besides signal, period, amplitude and pacing: port 4 bit 0 turns sampling
// on; bits 2 and 4 stay clear.
constexpr int kPort4Bit4 = 0;
constexpr int kPort4Bit0 = 1;
constexpr int kPort4Bit2 = 0;

constexpr int kTimerPauseMs = 5;   // between timer-mode reads; the library's timer runs every 10 ms
constexpr int kPolledIdleMs = 1;   // after a polled read that found nothing
constexpr double kSilenceS = 1.0;  // no data this long at any pacing means the device is gone
constexpr int kQuietReadsForTail = 3;
// Silence needs this many empty reads as well as the time: a process that was not scheduled for
// a second makes one late read that may find nothing yet, which says nothing about the device.
constexpr int kEmptyReadsForSilence = 10;
constexpr int kTailPauseMs = 10;  // tail collection spans timer ticks
constexpr double kTailLimitS = 2.0;
constexpr int kTimerDrainReads = 8;  // the ring after the transfers stopped

double SecondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

DeviceSource::DeviceSource(HANDLE device, const SourceSettings &settings, Stage *stage)
    : device_(device),
      s_(settings),
      stage_(stage),
      buffer_(settings.polled ? VAXTO_READ_PRO_SLOTS(settings.pacing) : VAXTO_READ_MAX_SAMPLES),
      rate_hz_(SampleRateHz(settings.pacing)) {}

DeviceSource::~DeviceSource() {
  if (state_ != State::kIdle && state_ != State::kFinished) {
    StopSampling();
    StopTransfers();
  }
}

double DeviceSource::seconds() const {
  if (state_ == State::kIdle) return 0;
  const bool sampling = state_ == State::kRunning;
  return SecondsBetween(start_, sampling ? Clock::now() : sampling_off_);
}

bool DeviceSource::Start() {
  if (state_ != State::kIdle) return false;
  start_ = Clock::now();
  last_data_ = start_;
  empty_reads_ = 0;
  sampling_off_ = start_;
  const int port0_low = s_.signal;
  const int port0_high = s_.amplitude & VAXTO_AMPLITUDE_MAX;
  const int port1_low = s_.period & VAXTO_PERIOD_MAX;
  transfers_ = true;  // a refused start may have begun some: it is stopped either way
  const int started = s_.polled ? VAXTO_AD_Pro(device_, port0_low, port1_low, port0_high,
                                               kPort4Bit4, kPort4Bit0, kPort4Bit2, s_.pacing)
                                : VAXTO_AD(device_, port0_low, port1_low, port0_high, kPort4Bit4,
                                           kPort4Bit0, kPort4Bit2, s_.pacing);
  if (started != 0) {
    StopTransfers();
    failure_ = "cannot start capture on device " + std::to_string(s_.instance) +
               ": the set-up was refused";
    state_ = State::kFinished;
    ending_ = Ending::kStartFailed;
    return false;
  }
  state_ = State::kRunning;
  return true;
}

// A count of samples, 0 for none yet, or -1 for an overrun. Capture is started, so a polled
// 1 is one sample.
int DeviceSource::Read() {
  return s_.polled ? VAXTO_PollAD_Pro(device_, &carry_, buffer_.data())
                   : VAXTO_Read(device_, buffer_.data());
}

void DeviceSource::StopTransfers() {
  if (!transfers_) return;
  transfers_ = false;
  s_.polled ? VAXTO_StopAD_Pro(device_) : VAXTO_StopAD(device_);
}

// A request can fail once on a healthy device; only a write that keeps failing means the
// device is gone. Clearing the control port stops the device making samples while what it
// holds stays readable.
bool DeviceSource::StopSampling() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (VAXTO_outb(device_, VAXTO_PORT_CONTROL, 0) == 0) return true;
  }
  return false;
}

bool DeviceSource::Deliver(int n) {
  uint64_t take = static_cast<uint64_t>(n);
  if (s_.limit != 0) take = std::min(take, s_.limit - std::min(s_.limit, delivered_));
  if (take == 0) return true;
  const Block block{buffer_.data(), static_cast<size_t>(take), delivered_};
  delivered_ += take;
  return stage_->Take(block);
}

void DeviceSource::BeginStopping(Ending ending) {
  wanted_ = ending;
  sampling_off_ = Clock::now();
  state_ = State::kStopping;
}

void DeviceSource::Stop(bool have_all) {
  if (state_ == State::kRunning) {
    BeginStopping(have_all ? Ending::kComplete : Ending::kStopped);
  } else if (state_ == State::kIdle) {
    state_ = State::kFinished;
    ending_ = Ending::kStopped;
  } else if (have_all && wanted_ == Ending::kStopped) {
    wanted_ = Ending::kComplete;
  }
}

void DeviceSource::Finish(Ending ending) {
  if (state_ == State::kRunning) {  // a failure while sampling
    sampling_off_ = Clock::now();
    StopSampling();  // best effort: the device may be gone
  }
  StopTransfers();
  state_ = State::kFinished;
  ending_ = ending;
  const std::string device = "device " + std::to_string(s_.instance);
  switch (ending) {
    case Ending::kOverrun:
      failure_ = "overrun on " + device +
                 ": samples were lost (a buffer filled before it was read); capture stopped "
                 "after " +
                 std::to_string(delivered_) + " samples";
      break;
    case Ending::kSilent:
      failure_ = device + " stopped responding: " +
                 (VAXTO_inb(device_, VAXTO_PORT_STATUS) < 0
                      ? std::string("port reads fail")
                      : Printf("no data for %.1f s at %.0f Hz", kSilenceS, rate_hz_));
      break;
    case Ending::kDeviceFailed:
      failure_ = device + " stopped responding: cannot stop sampling (port write failed)";
      break;
    case Ending::kStageFailed:
      failure_ = stage_->error();
      break;
    default:
      break;
  }
}

int DeviceSource::Poll() {
  switch (state_) {
    case State::kRunning:
      return PollRunning();
    case State::kStopping:
      if (StopSampling()) {
        state_ = State::kTail;
        tail_begin_ = Clock::now();
        quiet_reads_ = 0;
      } else {
        Finish(Ending::kDeviceFailed);
      }
      return 0;
    case State::kTail:
      return PollTail();
    default:
      return 0;
  }
}

int DeviceSource::PollRunning() {
  const int n = Read();
  if (n < 0) {
    ++overruns_;
    Finish(Ending::kOverrun);
    return 0;
  }
  const Clock::time_point now = Clock::now();
  if (n > 0) {
    last_data_ = now;
    empty_reads_ = 0;
    if (!Deliver(n)) {
      Finish(Ending::kStageFailed);
      return 0;
    }
    if (s_.limit != 0 && delivered_ >= s_.limit) {
      BeginStopping(Ending::kComplete);
      return 0;
    }
    return s_.polled ? 0 : kTimerPauseMs;
  }
  ++empty_reads_;
  if (SecondsBetween(last_data_, now) > kSilenceS && empty_reads_ >= kEmptyReadsForSilence) {
    Finish(Ending::kSilent);
    return 0;
  }
  return s_.polled ? kPolledIdleMs : kTimerPauseMs;
}

// Sampling is off: takes what the device and the library still hold until reads come back
// empty a few times in a row (spanning timer ticks), then ends the transfers and, in timer
// mode, drains the ring, which still delivers after the stop.
int DeviceSource::PollTail() {
  const bool done = quiet_reads_ >= kQuietReadsForTail ||
                    SecondsBetween(tail_begin_, Clock::now()) >= kTailLimitS;
  if (!done) {
    const int n = Read();
    if (n > 0) {
      quiet_reads_ = 0;
      if (!Deliver(n)) Finish(Ending::kStageFailed);
      return 0;
    }
    if (n == 0) {
      ++quiet_reads_;
      return s_.polled ? kPolledIdleMs : kTailPauseMs;
    }
    // An overrun past what the stages want touches nothing kept.
    if (wanted_ != Ending::kComplete) {
      ++overruns_;
      Finish(Ending::kOverrun);
      return 0;
    }
  }
  StopTransfers();
  if (!s_.polled) {
    for (int i = 0; i < kTimerDrainReads; ++i) {
      const int n = Read();
      if (n <= 0) break;
      if (!Deliver(n)) {
        Finish(Ending::kStageFailed);
        return 0;
      }
    }
  }
  Finish(wanted_);
  return 0;
}

}  // namespace vaxto::tool::pipeline
