/*
 * Cuts one span out of a running stream and passes it to a file writer, opening the writer's
 * segment at the first block that arrives, even one before the span. Writer failures are kept in
 * failed_ and error_ while Take and End still return true. Finish or Discard, whichever comes
 * first, sets finished_, and later blocks are then ignored.
 */
#include "pipeline/recording_stage.h"

#include <algorithm>

namespace vaxto::tool::pipeline {

RecordingStage::RecordingStage(const std::string &path, Format format, uint32_t rate_hz,
                               uint64_t start, uint64_t length)
    : path_(path), format_(format), writer_(path, format, rate_hz, false) {
  segment_.start = start;
  segment_.length = length;
}

bool RecordingStage::Prepare(std::string *error) {
  if (writer_.Prepare(error)) return true;
  failed_ = true;
  finished_ = true;
  error_ = *error;
  return false;
}

bool RecordingStage::Take(const Block &block) {
  if (finished_ || failed_) return true;
  if (!begun_) {
    if (!writer_.Begin(segment_)) {
      failed_ = true;
      error_ = writer_.error();
      return true;
    }
    begun_ = true;
  }
  // The recording's part of the block: from its start, up to its length.
  const uint64_t begin = std::max(block.position, segment_.start);
  uint64_t end = block.position + block.count;
  if (segment_.length != 0) end = std::min(end, segment_.start + segment_.length);
  if (end <= begin) return true;
  // With start 100 and length 50, a block of 30 at position 90 gives begin 100 and end 120: 20
  // samples, read from offset 10.
  const Block part{block.samples + (begin - block.position), static_cast<size_t>(end - begin),
                   begin};
  if (writer_.Take(part)) {
    recorded_ += part.count;
  } else {
    failed_ = true;
    error_ = writer_.error();
  }
  return true;
}

bool RecordingStage::End(const Segment &segment) {
  (void)segment;
  Finish();
  return true;  // the stream's end is not held up by the recording's file
}

void RecordingStage::Abandon(const Segment &segment) {
  (void)segment;
  if (!finished_) Discard("the capture failed");
}

bool RecordingStage::Finish() {
  // A repeated call only reports the earlier outcome, so End after an early Finish does not close
  // the writer twice.
  if (finished_) return committed();
  finished_ = true;
  if (failed_) {
    writer_.Abandon(segment_);
    return false;
  }
  if (!begun_ && !writer_.Begin(segment_)) {  // an empty recording is still a file
    failed_ = true;
    error_ = writer_.error();
    return false;
  }
  if (!writer_.End(segment_)) {
    failed_ = true;
    error_ = writer_.error();
    return false;
  }
  return true;
}

void RecordingStage::Discard(const std::string &why) {
  if (finished_) return;
  finished_ = true;
  writer_.Abandon(segment_);
  // Discard leaves failed_ as it was; this message is what makes committed() false.
  error_ = "recording " + path_ + " discarded: " + why;
}

}  // namespace vaxto::tool::pipeline
