#include "sinks/recording_tap.h"

#include <stdio.h>

#include <algorithm>
#include <utility>

#include "host/clock.h"
#include "host/os.h"

namespace vaxto::tool::pipeline {

RecordingTap::RecordingTap(RecorderSettings settings, uint64_t start, uint64_t length)
    : settings_(settings), recorder_(std::move(settings)), start_(start), length_(length) {}

bool RecordingTap::Open(std::string *error) {
  const std::string ledger = Recorder::LedgerPath(settings_.path);
  const bool existed = PathExists(ledger);
  if (recorder_.Open(UtcNowNs(), error)) return true;
  if (!existed) remove(ledger.c_str());  // a ledger it began and could not write
  return false;
}

bool RecordingTap::Take(const Block &block) {
  if (recorder_.failed()) return true;
  // The recording's part of the block: from its start, up to its length.
  const uint64_t begin = std::max(block.position, start_);
  uint64_t end = block.position + block.count;
  if (length_ != 0) end = std::min(end, start_ + length_);
  if (end <= begin) return true;
  const Block part{block.samples + (begin - block.position), static_cast<size_t>(end - begin),
                   begin - start_};
  recorder_.Take(part);
  recorded_ += part.count;
  // A block the recorder dropped opens a writer-behind gap, or adds to the one still open.
  const bool dropped = recorder_.dropped() != dropped_seen_;
  if (dropped && !dropping_) ++writer_gaps_;
  dropping_ = dropped;
  dropped_seen_ = recorder_.dropped();
  return true;
}

// A gap before the recording's first sample or after its last is none of its business.
bool RecordingTap::TakeGap(const Gap &gap) {
  if (recorder_.failed() || recorded_ == 0 || gap.position <= start_) return true;
  if (length_ != 0 && gap.position >= start_ + length_) return true;
  Gap own = gap;
  own.position = gap.position - start_;
  recorder_.TakeGap(own);  // which also ends a writer-behind gap
  dropping_ = false;
  ++stream_gaps_;
  missing_ += gap.missing;
  return true;
}

bool RecordingTap::End(const Segment &segment) {
  recorder_.End(segment);
  return true;
}

void RecordingTap::Abandon(const Segment &segment) { recorder_.Abandon(segment); }

void RecordingTap::BeginClose(const std::string &reason, const std::string &message) {
  recorder_.BeginClose(reason, message);
}

}  // namespace vaxto::tool::pipeline
