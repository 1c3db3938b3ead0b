/*
 * Drives one capture at a time through start, change, stop and restart, and keeps the recording,
 * the pages and the last error in step with it. Start changes a running capture in flight where it
 * can; otherwise it queues the new settings and asks the source to stop. Step polls the source,
 * and once that has finished, CaptureEnded settles the old capture and starts the queued one. A
 * non-null source_ means that a capture exists, and stopping_ that its tail is still awaited.
 * DeviceHandle and CheckInputs share Reopen, the first for the source and the second while no
 * capture runs.
 */
#include "panel/capture_session.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

#include "host/os.h"
#include "host/pacing.h"
#include "host/signal_names.h"

namespace vaxto::panel {

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Feeds the check from from_ on: with from_ at 1000, a block of 300 samples at 900 loses its first
// 100. A pending restart waits for the first block that reaches past from_, so skipped blocks do
// not use it up.
bool CounterStretch::Take(const tool::pipeline::Block &block) {
  if (block.position + block.count <= from_) return true;
  const size_t skip = from_ > block.position ? static_cast<size_t>(from_ - block.position) : 0;
  if (restart_) {
    check_.Restart();
    restart_ = false;
  }
  check_.Feed(block.samples + skip, block.count - skip);
  return true;
}

bool CounterStretch::TakeGap(const tool::pipeline::Gap &gap) {
  (void)gap;
  restart_ = true;
  return true;
}

CaptureSession::CaptureSession(CaptureHost host) : host_(std::move(host)) {}

void CaptureSession::Shutdown() {
  if (source_ == nullptr) return;
  // Must go before CaptureEnded runs, which would otherwise start the queued capture.
  start_after_stop_.reset();
  if (!stopping_) source_->Stop();
  stopping_ = true;
  while (!source_->finished()) {
    const int ms = source_->Poll();
    if (ms > 0) tool::SleepMilliseconds(ms);
  }
  CaptureEnded();
}

double CaptureSession::rate_hz() const {
  return rate_hz_ > 0 ? rate_hz_ : tool::SampleRateHz(settings_.pacing);
}

CaptureFacts CaptureSession::Facts() const {
  // While a capture runs, the source's own count is used, since delivered_ is only as fresh as the
  // last Step.
  return CaptureFacts{settings_, rate_hz_, source_ != nullptr ? source_->delivered() : delivered_};
}

Reply CaptureSession::Start(const SourceSettings &requested) {
  if (host_.controls->away()) return host_.controls->Away();
  if (!host_.controls->open()) return Refuse(409, "the device is closed");
  SourceSettings settings = requested;
  settings.instance = host_.options->instance;
  settings.limit = 0;
  // Pacings are compared as the device runs them: 5 and 12 both run at 12, so going from one to
  // the other needs no restart. A capture already stopping cannot be changed in flight.
  if (source_ != nullptr && !stopping_ && settings.polled == settings_.polled &&
      tool::EffectivePacing(settings.pacing) == tool::EffectivePacing(settings_.pacing)) {
    return ChangeInFlight(settings);
  }
  if (source_ != nullptr) {
    // The running capture ends first (its tail collected over the next steps), then this one
    // starts.
    if (host_.recording->active() && !continuation_) {
      continuation_ = host_.recording->CutHere(
          settings.polled != settings_.polled ? "the mode changed" : "the pacing changed");
    }
    // A further Start before the tail is in replaces these settings, so the latest request wins,
    // while the recording's cut stays where the first one made it.
    start_after_stop_ = settings;
    if (!stopping_) source_->Stop();
    stopping_ = true;
    step_now_ = true;
    host_.send_state();
    return Reply{200, Json{{"restarting", true}}};
  }
  std::string error;
  if (!StartNow(settings, &error)) return Refuse(409, error);
  return Reply{};
}

// The device is written first: if that fails, settings_, the source and the recording still
// describe the set-up before the request.
Reply CaptureSession::ChangeInFlight(const SourceSettings &settings) {
  if (!host_.controls->WriteSetUp(settings.signal, settings.amplitude, settings.period)) {
    return Refuse(502, "cannot change the set-up of " + host_.controls->name());
  }
  const bool changed = settings.signal != settings_.signal ||
                       settings.amplitude != settings_.amplitude ||
                       settings.period != settings_.period;
  const bool was_counter = settings_.signal == VAXTO_SIGNAL_COUNTER;
  const bool is_counter = settings.signal == VAXTO_SIGNAL_COUNTER;
  settings_.signal = settings.signal;
  settings_.amplitude = settings.amplitude;
  settings_.period = settings.period;
  settings_.pacing = settings.pacing;
  // The source applies the set-up again after a fault, so it has to know the new one.
  source_->ChangeSetUp(settings.signal, settings.amplitude, settings.period);
  if (was_counter && !is_counter) stages_.Detach(&counter_);
  if (!was_counter && is_counter) {
    // Half a second of stream: more than the device and the library hold at any pacing.
    counter_.StartAt(delivered_ + static_cast<uint64_t>(rate_hz_ / 2));
    stages_.Attach(&counter_);
  }
  if (changed && host_.recording->active()) {
    // The cut is taken while the recording is still active, then the old part is finished and a
    // new one begun. This comes after settings_ is updated, so that Facts gives the new part the
    // new set-up.
    const Continuation c = host_.recording->CutHere("the set-up changed");
    host_.recording->Finish("interrupted", c.why);
    host_.recording->Continue(c, Facts());
  }
  host_.send_state();
  return Reply{200, Json{{"in_flight", true}}};
}

// Settings, rate and counts are replaced only once the source has started, so after a failure they
// still describe the previous capture. The stages, the counter check and the gaps are cleared
// either way.
bool CaptureSession::StartNow(const SourceSettings &settings, std::string *error) {
  stages_ = tool::pipeline::Fanout();
  counter_.Reset();
  if (settings.signal == 0) stages_.Attach(&counter_);
  stages_.Attach(host_.pages);
  gaps_.Reset();
  stages_.Attach(&gaps_);
  if (host_.options->tap != nullptr) stages_.Attach(host_.options->tap);
  tool::pipeline::RecordingSourceSettings rs;
  rs.source = settings;
  rs.open_device = [this](bool again) { return DeviceHandle(again); };
  rs.give_up_s = kGiveUpSeconds;
  rs.retry_s = kReopenSeconds;
  source_ = std::make_unique<tool::pipeline::RecordingSource>(rs, &stages_);
  whole_ = tool::pipeline::Segment{};
  // The stages get their segment before the source can hand them a block; a failed start takes it
  // back with Abandon.
  stages_.Begin(whole_);
  if (!source_->Start()) {
    *error = source_->failure();
    source_.reset();
    stages_.Abandon(whole_);
    *host_.last_error = *error;
    host_.pages->Notice("capture", "error", *error);
    host_.send_state();
    return false;
  }
  settings_ = settings;
  rate_hz_ = source_->rate_hz();
  delivered_ = 0;
  overruns_ = 0;
  started_at_ = Clock::now();
  rate_window_.clear();
  // Step reads the back of this window without testing for empty, so it must hold an entry while a
  // capture runs.
  rate_window_.emplace_back(started_at_, 0);
  host_.last_error->clear();
  host_.pages->Restart(rate_hz_, 0);
  host_.pages->Resolved("capture");
  step_now_ = true;
  host_.send_state();
  return true;
}

// Also cancels a restart that is waiting, with its recording's continuation. It may be called
// again while stopping; the source is asked to stop just once.
Reply CaptureSession::Stop() {
  if (source_ == nullptr) return Refuse(409, "no capture is running");
  start_after_stop_.reset();
  continuation_.reset();
  if (!stopping_) source_->Stop();
  stopping_ = true;
  step_now_ = true;
  host_.send_state();
  return Reply{};
}

void CaptureSession::CaptureEnded() {
  using End = tool::pipeline::RecordingSource::End;
  // The counts, the ending and the failure are read before the source is destroyed, and source_ is
  // null before anything below can start the next capture.
  delivered_ = source_->delivered();
  overruns_ = source_->overruns();
  const End ending = source_->ending();
  const bool as_asked = ending == End::kComplete || ending == End::kStopped;
  const std::string failure = source_->failure();
  source_.reset();
  stopping_ = false;
  // Has to come before StartNow, which clears the gaps not yet told and replaces the rate that
  // turns their positions into seconds.
  NoticeGaps();  // one handed on as the capture ended inside it
  // Either way a recording keeps what it has (its file is closed whole), and the ledger says
  // why it ended.
  if (as_asked) {
    stages_.End(whole_);
    host_.recording->Finish("interrupted", "the capture stopped");
  } else {
    stages_.Abandon(whole_);
    *host_.last_error = failure;
    host_.pages->Notice("capture", "error", failure);
    host_.recording->Finish(ending == End::kGaveUp ? "give-up" : "interrupted", failure);
  }
  const std::optional<Continuation> continuation = std::move(continuation_);
  // A moved-from optional still holds a value, so without this a later Start would take the old
  // cut for its own.
  continuation_.reset();
  if (start_after_stop_) {
    const SourceSettings next = *start_after_stop_;
    // Cleared before the attempt, so a start that fails is not tried again.
    start_after_stop_.reset();
    std::string error;
    // A refusal is noticed to the pages.
    if (StartNow(next, &error) && continuation) host_.recording->Continue(*continuation, Facts());
  }
  host_.send_state();
}

// TakeFresh empties the list, so a gap is told once. At 1 MHz, a gap at position 500000 missing
// 2000 samples reads as "0.5 s" and "0.002 s".
void CaptureSession::NoticeGaps() {
  const auto seconds = [](double s) {
    char text[32];
    snprintf(text, sizeof(text), "%.3g s", s);
    return std::string(text);
  };
  for (const tool::pipeline::Gap &gap : gaps_.TakeFresh()) {
    const double rate = rate_hz();
    std::string text =
        std::string(tool::pipeline::GapCauseName(gap.cause)) + " on " + host_.controls->name() +
        " at " + seconds(static_cast<double>(gap.position) / rate) + ": the capture went on; " +
        (gap.exact ? "" : "about ") + std::to_string(gap.missing) + " samples (" +
        seconds(static_cast<double>(gap.missing) / rate) + ") missing";
    if (host_.recording->active()) text += " (the recording goes on; its ledger has the gap)";
    host_.pages->Notice("capture", "info", text);
  }
}

// ---- the device ----------------------------------------------------------------------------

Reply CaptureSession::Reset() {
  if (host_.controls->away()) return host_.controls->Away();
  if (!host_.controls->open()) return Refuse(409, "the device is closed");
  if (source_ != nullptr) {
    // The device is reset at once: the capture ends without its tail, the stream up to here
    // is whole (a recording keeps it).
    start_after_stop_.reset();
    continuation_.reset();
    // Kept from the source before it goes, so that Facts and the state go on reporting the ended
    // capture's counts.
    delivered_ = source_->delivered();
    overruns_ = source_->overruns();
    source_.reset();  // sampling and transfers off
    stopping_ = false;
    stages_.End(whole_);
    host_.recording->Finish("interrupted", "the device was reset");
  }
  const Reply reset = host_.controls->Reset();
  if (!reset.ok()) {
    *host_.last_error = reset.body["error"].get<std::string>();
    host_.pages->Notice("device", "error", *host_.last_error);
  } else {
    host_.last_error->clear();
    host_.pages->Resolved("device");
    host_.pages->Resolved("capture");
    CheckInputs();
  }
  host_.send_state();
  return reset;
}

// The source calls this through open_device. An invalid handle tells it that the device could not
// be opened.
HANDLE CaptureSession::DeviceHandle(bool again) {
  if (again || host_.controls->away()) Reopen();
  return host_.controls->open() ? host_.controls->handle() : INVALID_HANDLE_VALUE;
}

// A new handle in place of the old (closed first: after a removal it stays dead), or the
// device away until a later attempt opens it.
void CaptureSession::Reopen() {
  // Remembered so that a device that stays away is reported at the first failed attempt and not at
  // each later one.
  const bool was_away = host_.controls->away();
  // Set before the attempt, so that a failed one also puts off the next by a second.
  next_reopen_at_ =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(kReopenSeconds * 1000));
  if (host_.controls->Reopen()) {
    host_.pages->Resolved("device");
    host_.pages->Notice("device", "info", host_.controls->name() + " opened again");
    // Clears just the errors that the reopening settles; another error, such as a capture's
    // failure, stays.
    if (*host_.last_error == host_.controls->Away().body["error"] ||
        *host_.last_error == NotResponding()) {
      host_.last_error->clear();
    }
  } else if (!was_away) {
    *host_.last_error = host_.controls->Away().body["error"].get<std::string>();
    host_.pages->Notice("device", "error", *host_.last_error);
  }
  host_.send_state();
}

// Reopen finds this error by comparing texts, so the wording has to come from here in both places.
std::string CaptureSession::NotResponding() const {
  return host_.controls->name() + " stopped responding: port reads fail";
}

void CaptureSession::CheckInputs() {
  const Clock::time_point now = Clock::now();
  // Set before the early return below, so that WatchDevice keeps its period after an attempt to
  // reopen as well.
  last_inputs_at_ = now;
  // A capture opens the device again itself; otherwise it is done here.
  if (source_ == nullptr && (host_.controls->away() || !host_.controls->answering()) &&
      now >= next_reopen_at_) {
    Reopen();
    return;
  }
  switch (host_.controls->ReadInputs()) {
    case DeviceControls::Health::kLost:
      *host_.last_error = NotResponding();
      host_.pages->Notice("device", "error", *host_.last_error);
      break;
    case DeviceControls::Health::kBack:
      host_.pages->Resolved("device");
      host_.pages->Notice("device", "info", host_.controls->name() + " responds again");
      break;
    case DeviceControls::Health::kSame:
      break;
  }
}

int CaptureSession::Step() {
  int next = kInputsPeriodMs;
  if (source_ != nullptr) {
    // At least a millisecond between reads, so that a fast stream is read in blocks rather
    // than one small read after another.
    next = std::clamp(source_->Poll(), 1, kInputsPeriodMs);
    if (source_->finished()) {
      CaptureEnded();
      if (source_ != nullptr) next = 1;  // the capture that waited for this one's end
    } else {
      delivered_ = source_->delivered();
      overruns_ = source_->overruns();
      const Clock::time_point now = Clock::now();
      if (Seconds(now - rate_window_.back().first) >= 0.25) {
        rate_window_.emplace_back(now, delivered_);
        // Drops the oldest entry while the next one is already a second old. With entries every
        // 0.25 s from 0, the one at 0 goes at 1.25 s, which leaves a window of one second.
        while (rate_window_.size() > 2 && Seconds(now - rate_window_[1].first) >= 1.0) {
          rate_window_.pop_front();
        }
      }
    }
  }
  NoticeGaps();
  return next;
}

void CaptureSession::WatchDevice() {
  if (Seconds(Clock::now() - last_inputs_at_) * 1000 >= kInputsPeriodMs) CheckInputs();
}

// Average over the window: 250000 samples at 0.25 s and 1250000 at 1.25 s give 1 MHz. The window
// outlives its capture, so the last figure stands until the next start.
double CaptureSession::effective_hz() const {
  if (rate_window_.size() < 2) return 0;
  const auto &[t0, n0] = rate_window_.front();
  const auto &[t1, n1] = rate_window_.back();
  return t1 > t0 ? static_cast<double>(n1 - n0) / Seconds(t1 - t0) : 0;
}

double CaptureSession::seconds() const {
  return source_ != nullptr ? Seconds(Clock::now() - started_at_) : 0.0;
}

}  // namespace vaxto::panel
