#include "pipeline/recording_source.h"

#include <math.h>

#include <algorithm>

#include "host/clock.h"
#include "host/pacing.h"

namespace vaxto::tool::pipeline {

namespace {

constexpr int kReopenPollMs = 20;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

double LastAgeS(bool polled, double since_s) {
  return polled ? since_s : std::max(kTimerTickS, since_s);
}

double MinUncertaintyS(bool polled) { return polled ? 0 : kTimerTickS; }

// The time T between the last sample before the gap and the first after lies between
// restarted - last (the first sample after was made once sampling restarted, the last before
// by its read) and first - last + age (the first after was read at `first`, the last before
// made no more than `age` before its read). The samples missing are rate x T - 1.
void EstimateMissing(double rate_hz, double last_s, double restarted_s, double first_s,
                     double age_s, double min_uncertainty_s, Gap *gap) {
  const double t_low = std::max(0.0, restarted_s - last_s);
  const double t_high = std::max(t_low, first_s - last_s + age_s);
  const double low = std::max(0.0, rate_hz * t_low - 1);
  const double high = std::max(low, rate_hz * t_high - 1);
  gap->missing = static_cast<uint64_t>(llround((low + high) / 2));
  const double spread = std::max((high - low) / 2, rate_hz * min_uncertainty_s);
  gap->uncertainty = static_cast<uint64_t>(ceil(spread));
  gap->exact = false;
}

// Between the device sources and the stages: positions run on across restarts, the times of
// deliveries are noted, and a gap in progress is handed on just before the first block after
// it.
class RecordingSource::Numbering : public Stage {
 public:
  explicit Numbering(RecordingSource *owner) : owner_(owner) {}
  bool Take(const Block &block) override {
    RecordingSource &o = *owner_;
    const Clock::time_point now = Clock::now();
    const int64_t now_utc = UtcNowNs();
    if (o.in_gap_) o.EmitGap(now, now_utc);
    const double since = o.last_ == Clock::time_point() ? 0 : Seconds(now - o.last_);
    o.last_age_s_ = LastAgeS(o.s_.source.polled, since);
    o.last_ = now;
    o.last_utc_ = now_utc;
    return o.stage_->Take(Block{block.samples, block.count, o.offset_ + block.position});
  }
  std::string error() const override { return owner_->stage_->error(); }

 private:
  RecordingSource *owner_;
};

RecordingSource::RecordingSource(const RecordingSourceSettings &settings, Stage *stage)
    : s_(settings),
      stage_(stage),
      rate_hz_(SampleRateHz(settings.source.pacing)),
      numbering_(std::make_unique<Numbering>(this)) {}

RecordingSource::~RecordingSource() {
  source_.reset();
  CloseDevice();
}

double RecordingSource::seconds() const {
  if (started_ == Clock::time_point()) return 0;
  return Seconds((finished() ? ended_ : Clock::now()) - started_);
}

bool RecordingSource::Open(bool again) {
  device_ = s_.open_device ? s_.open_device(again) : VAXTO_OpenDevice(s_.source.instance);
  return device_ != INVALID_HANDLE_VALUE;
}

void RecordingSource::CloseDevice() {
  if (device_ != INVALID_HANDLE_VALUE && !s_.open_device) VAXTO_CloseDevice(device_);
  device_ = INVALID_HANDLE_VALUE;
}

// The device needs a reset after an overrun (its overrun flag holds until then, and the
// counter starts again), and the set-up is applied again.
bool RecordingSource::Launch() {
  if (source_) offset_ += source_->delivered();
  source_.reset();
  SourceSettings settings = s_.source;
  if (settings.limit != 0) settings.limit -= offset_;
  restarted_ = Clock::now();
  if (in_gap_ && VAXTO_ResetUSB(device_) != 0) return false;
  source_ = std::make_unique<DeviceSource>(device_, settings, numbering_.get());
  return source_->Start();
}

bool RecordingSource::Start() {
  started_ = Clock::now();
  last_ = started_;
  last_utc_ = UtcNowNs();
  last_age_s_ = 0;
  if (!Open(false)) {
    failure_ = "cannot open device " + std::to_string(s_.source.instance);
    Finish(End::kStartFailed);
    return false;
  }
  if (!Launch()) {
    failure_ = source_->failure();
    Finish(End::kStartFailed);
    return false;
  }
  return true;
}

void RecordingSource::EmitGap(Clock::time_point first, int64_t first_utc) {
  in_gap_ = false;
  Gap gap;
  gap.position = offset_;  // the source after the gap has delivered nothing yet
  gap.cause = cause_;
  gap.began_utc_ns = last_utc_;
  gap.ended_utc_ns = first_utc;
  const double last_s = 0;
  const double restarted_s = std::max(0.0, Seconds(restarted_ - last_));
  const double first_s = Seconds(first - last_);
  EstimateMissing(rate_hz_, last_s, restarted_s, first_s, last_age_s_,
                  MinUncertaintyS(s_.source.polled), &gap);
  ++gaps_;
  // A stage that refuses the gap fails the next block too, which ends the recording.
  stage_->TakeGap(gap);
}

// The device source ended by a fault: a gap begins (or goes on) and the device is restarted,
// at once after an overrun, otherwise by opening it again.
void RecordingSource::Failed(GapCause cause) {
  if (!in_gap_) {
    in_gap_ = true;
    cause_ = cause;
  }
  if (cause == GapCause::kOverrun) {
    ++overruns_;
    if (Launch()) return;
    if (cause_ == GapCause::kOverrun) cause_ = GapCause::kSilent;
  }
  if (source_) offset_ += source_->delivered();
  source_.reset();
  CloseDevice();
  next_open_ = Clock::now();
}

void RecordingSource::Finish(End end) {
  end_ = end;
  ended_ = Clock::now();
}

int RecordingSource::Poll() {
  if (finished()) return 0;
  const Clock::time_point now = Clock::now();
  if (in_gap_ && (stopping_ || Seconds(now - last_) >= s_.give_up_s)) {
    // The recording ends inside the gap: it is handed on as it stands.
    const bool gave_up = !stopping_;
    if (source_) source_->Stop();
    restarted_ = now;  // what is missing runs to the end
    EmitGap(now, UtcNowNs());
    if (gave_up) {
      failure_ = "no data from device " + std::to_string(s_.source.instance) + " for " +
                 std::to_string(static_cast<int>(s_.give_up_s)) + " s: gave up";
    }
    if (source_) offset_ += source_->delivered();
    source_.reset();
    CloseDevice();
    Finish(gave_up ? End::kGaveUp : End::kStopped);
    return 0;
  }
  if (!source_) {
    if (now < next_open_) {
      return std::max(
          1, std::min(kReopenPollMs,
                      static_cast<int>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(next_open_ - now)
                              .count())));
    }
    next_open_ = now + std::chrono::milliseconds(static_cast<int>(s_.retry_s * 1000));
    if (!Open(true)) {
      cause_ = GapCause::kReopened;  // the device was gone
      return kReopenPollMs;
    }
    if (!Launch()) {
      source_.reset();
      CloseDevice();
    }
    return 0;
  }
  const int wait_ms = source_->Poll();
  if (!source_->finished()) return wait_ms;
  switch (source_->ending()) {
    case Ending::kComplete:
      offset_ += source_->delivered();
      source_.reset();
      Finish(End::kComplete);
      break;
    case Ending::kStopped:
      offset_ += source_->delivered();
      source_.reset();
      Finish(End::kStopped);
      break;
    case Ending::kStageFailed:
      failure_ = source_->failure();
      offset_ += source_->delivered();
      source_.reset();
      Finish(End::kStageFailed);
      break;
    case Ending::kOverrun:
      Failed(GapCause::kOverrun);
      break;
    default:  // silent, failed, or the set-up refused after a restart
      Failed(GapCause::kSilent);
      break;
  }
  return 0;
}

void RecordingSource::ChangeSetUp(int signal, int amplitude, int period) {
  s_.source.signal = signal;
  s_.source.amplitude = amplitude;
  s_.source.period = period;
}

void RecordingSource::Stop() {
  stopping_ = true;
  if (source_ && !in_gap_) source_->Stop();
}

}  // namespace vaxto::tool::pipeline
