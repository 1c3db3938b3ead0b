#include "sinks/recorder.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "host/output_file.h"
#include "sinks/ledger_entries.h"
#include "sinks/recording_formats.h"
#include "sinks/recording_names.h"

namespace vaxto::tool::pipeline {

namespace {

// The writer takes what is queued at least this often without being woken (blocks wake it
// only once a quarter of the queue's room is held; see BlockQueue::Push).
constexpr int kDrainMs = 100;

}  // namespace

Recorder::Recorder(RecorderSettings settings)
    : s_(std::move(settings)),
      ledger_path_(LedgerPath(s_.path)),
      intake_(&queue_, s_.triggered),
      files_(s_, &ledger_, &failure_) {}

Recorder::~Recorder() {
  if (thread_.joinable() && !closed_) Close("interrupted", "");
}

std::string Recorder::LedgerPath(const std::string &path) { return LedgerPathFor(path); }

std::string Recorder::DeviceLedgerPath(const std::string &path) {
  return LedgerPathFor(FileNameOf(path));
}

std::string Recorder::TakenBy(const std::string &path, const std::string &ledger) {
  return RecordingThere(path, ledger);
}

bool Recorder::Open(int64_t started_utc_ns, std::string *error) {
  // The tool's output rule: a named pipe or character device is written in place, in the
  // formats that stream.
  OutputTarget target;
  if (!ResolveOutput(s_.path, FormatStreams(s_.format), &target, error)) return false;
  if (target.device) ledger_path_ = DeviceLedgerPath(s_.path);
  if (target.direct) {
    files_.WriteDirectly(target.target);
    if (s_.triggered || s_.rotate_samples != 0 || s_.rotate_bytes != 0 || s_.keep_last != 0) {
      *error = "cannot write " + s_.path +
               ": a named pipe takes one stream (no rotation, --keep-last or trigger)";
      return false;
    }
  }
  const std::string rotation = RotationProblem(s_.format, s_.rotate_bytes);
  if (!rotation.empty()) {
    *error = rotation;
    return false;
  }
  // Never over an earlier recording: its ledger and its files stay as they are.
  const std::string taken = TakenBy(s_.path, ledger_path_);
  if (!taken.empty()) {
    *error = "cannot record to " + s_.path + ": " + taken +
             " is there already, from an earlier recording (move it, or choose another name)";
    return false;
  }
  queue_.SetRoom(
      std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(s_.buffer_seconds * s_.rate_hz))));
  if (!ledger_.Open(ledger_path_, error)) return false;
  if (!ledger_.Append(RecordingEntry(s_, started_utc_ns).Text())) {
    *error = "cannot write " + ledger_path_ + ": " + strerror(errno);
    return false;
  }
  thread_.Start([this] { WriterLoop(); });
  return true;
}

bool Recorder::Begin(const Segment &segment) {
  if (failed()) return false;
  if (!s_.triggered) return true;  // files open with their first sample
  intake_.Begin(segment);
  return true;
}

bool Recorder::Take(const Block &block) {
  if (failed()) return false;
  intake_.Take(block, UtcNowNs());
  return true;
}

bool Recorder::End(const Segment &segment) {
  if (failed()) return false;
  intake_.End(segment);
  return true;
}

void Recorder::Abandon(const Segment &segment) { intake_.Abandon(segment); }

bool Recorder::TakeGap(const Gap &gap) {
  intake_.TakeGap(gap, UtcNowNs());
  return !failed();
}

void Recorder::BeginClose(const std::string &reason, const std::string &message) {
  if (close_begun_) return;
  close_begun_ = true;
  if (!thread_.joinable()) return;
  intake_.Close(reason, message, UtcNowNs());
}

void Recorder::Close(const std::string &reason, const std::string &message) {
  if (closed_) return;
  BeginClose(reason, message);
  closed_ = true;
  if (!thread_.joinable()) return;
  thread_.Join();
  ledger_.Close();
}

// The writer thread: the queue's work in order; what is queued reaches the operating system at
// least every flush_ms, so a killed process loses at most about that much of the open file.
void Recorder::WriterLoop() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(s_.flush_ms);
  Clock::time_point last_flush = Clock::now();
  for (;;) {
    Work work;
    if (queue_.Pop(std::min(s_.flush_ms, kDrainMs), &work)) {
      Handle(work);
      const bool close = work.kind == Work::Kind::kClose;
      queue_.Done(&work);
      if (close) break;
    }
    if (files_.is_open() && !failed() && Clock::now() - last_flush >= period) {
      files_.Flush();
      last_flush = Clock::now();
    }
  }
}

void Recorder::Handle(const Work &work) {
  switch (work.kind) {
    case Work::Kind::kBegin:
      if (failed()) return;
      if (files_.is_open()) files_.Close();
      files_.set_segment(work.segment.number);
      return;
    case Work::Kind::kBlock:
      if (!failed()) files_.Write(work.position, work.utc_ns, work.samples);
      return;
    case Work::Kind::kEnd:
      if (!failed() && files_.is_open()) files_.CloseWithGaps();
      files_.set_segment(0);
      return;
    case Work::Kind::kAbandon:
      if (!failed() && files_.is_open()) files_.Discard();
      files_.set_segment(0);
      return;
    case Work::Kind::kGap:
      ledger_.Append(GapEntry(work.gap).Text());
      ++gaps_;
      files_.AddGap(work.gap);
      return;
    case Work::Kind::kClose: {
      if (!failed() && files_.is_open()) files_.CloseWithGaps();
      // An output that failed, even while the queue was written out, is why it ended.
      const bool output_failed = failed();
      ledger_.Append(EndEntry(output_failed ? std::string("output-failed") : work.reason,
                              output_failed ? error() : work.message, files_.filed(), gaps_.load(),
                              UtcNowNs())
                         .Text());
      ledger_.Close();
      written_out_ = true;
      return;
    }
  }
}

}  // namespace vaxto::tool::pipeline
