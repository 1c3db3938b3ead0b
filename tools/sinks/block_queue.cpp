/*
 * Carries work from the device thread to the writer thread without making the first wait for room.
 * BlockIntake asks Reserve before copying a block, then pushes it; the writer pops it, writes it
 * and calls Done, which frees the room and may return the buffer for reuse. When Reserve refuses,
 * the intake counts the loss and later queues it as one gap, ahead of whatever block, gap or close
 * comes next.
 */
#include "sinks/block_queue.h"

#include <utility>

namespace vaxto::tool::pipeline {

bool BlockQueue::Reserve(size_t count, std::vector<uint16_t> *buffer) {
  Locked lock(&mutex_);
  // With room 1000 and 900 held, a block of 200 is refused. Nothing is set aside here: the answer
  // still holds at Push because only one thread pushes and the other side only lowers the count.
  const bool fits = queued_samples_ == 0 || queued_samples_ + count <= room_;
  if (fits && !spare_.empty()) {
    *buffer = std::move(spare_.back());
    spare_.pop_back();
    spare_samples_ -= buffer->capacity();
  }
  return fits;
}

void BlockQueue::Push(Work work) {
  bool wake = work.kind != Work::Kind::kBlock;  // gaps, files' ends and the close go at once
  {
    Locked lock(&mutex_);
    // The size must be read before the move below empties the work.
    queued_samples_ += work.samples.size();
    queue_.push_back(std::move(work));
    wake = wake || queued_samples_ >= room_ / 4;
  }
  if (wake) wake_.Wake();
}

bool BlockQueue::Pop(int wait_ms, Work *work) {
  Locked lock(&mutex_);
  if (queue_.empty()) wake_.Wait(&mutex_, wait_ms);
  if (queue_.empty()) return false;
  *work = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void BlockQueue::Done(Work *work) {
  Locked lock(&mutex_);
  // Takes off what Push added, so the writer must leave the size of samples unchanged or the count
  // drifts.
  queued_samples_ -= work->samples.size();
  if (work->kind == Work::Kind::kBlock && spare_samples_ + work->samples.capacity() <= room_ / 4) {
    spare_samples_ += work->samples.capacity();
    spare_.push_back(std::move(work->samples));
  }
}

uint64_t BlockQueue::queued() const {
  Locked lock(&mutex_);
  return queued_samples_;
}

// The blocks dropped since the last one kept become one gap, exact in size; it ends with the
// block kept now.
void BlockIntake::FlushDrop(int64_t now_utc) {
  if (!dropping_) return;
  dropping_ = false;
  Work work;
  work.kind = Work::Kind::kGap;
  work.gap.position = drop_position_;
  work.gap.cause = GapCause::kWriterBehind;
  work.gap.began_utc_ns = drop_began_utc_;
  work.gap.ended_utc_ns = now_utc;
  work.gap.missing = drop_count_;
  work.gap.exact = true;
  queue_->Push(std::move(work));
}

void BlockIntake::Begin(const Segment &segment) {
  segment_open_ = true;
  segment_broken_ = false;
  Work work;
  work.kind = Work::Kind::kBegin;
  work.segment = segment;
  queue_->Push(std::move(work));
}

void BlockIntake::Take(const Block &block, int64_t now_utc) {
  std::vector<uint16_t> buffer;
  if (!queue_->Reserve(block.count, &buffer)) {
    // Never wait for the writer: the device would overrun. The whole block goes.
    if (!dropping_) {
      dropping_ = true;
      // Taken before dropped_ grows. At stream position 10000 with 2000 dropped earlier the gap is
      // at 8000; if 500 are now lost, the next block at 10500 less 2500 also lands at 8000.
      drop_position_ = block.position - dropped_;
      drop_count_ = 0;
      drop_began_utc_ = last_kept_utc_ != 0 ? last_kept_utc_ : now_utc;
    }
    drop_count_ += block.count;
    dropped_ += block.count;
    // Queued once per segment, however many blocks it loses. It carries no samples, so it needs no
    // room.
    if (segment_open_ && !segment_broken_) {
      segment_broken_ = true;
      Work work;
      work.kind = Work::Kind::kAbandon;
      queue_->Push(std::move(work));
    }
    return;
  }
  FlushDrop(now_utc);
  last_kept_utc_ = now_utc;
  if (segment_broken_) return;
  Work work;
  work.kind = Work::Kind::kBlock;
  work.position = block.position - dropped_;
  work.utc_ns = now_utc;
  work.samples = std::move(buffer);
  work.samples.resize(block.count);
  for (size_t i = 0; i < block.count; ++i) {
    work.samples[i] = static_cast<uint16_t>(block.samples[i]);
  }
  kept_ += block.count;
  queue_->Push(std::move(work));
}

void BlockIntake::End(const Segment &segment) {
  const bool broken = segment_broken_;
  segment_open_ = false;
  segment_broken_ = false;
  if (triggered_ && broken) return;
  Work work;
  work.kind = Work::Kind::kEnd;
  work.segment = segment;
  queue_->Push(std::move(work));
}

void BlockIntake::Abandon(const Segment &segment) {
  const bool broken = segment_broken_;
  segment_open_ = false;
  segment_broken_ = false;
  if (broken) return;
  Work work;
  work.kind = triggered_ ? Work::Kind::kAbandon : Work::Kind::kEnd;
  work.segment = segment;
  queue_->Push(std::move(work));
}

void BlockIntake::TakeGap(const Gap &gap, int64_t now_utc) {
  // The dropped blocks came before this gap, so theirs is queued first.
  FlushDrop(now_utc);
  Work work;
  work.kind = Work::Kind::kGap;
  work.gap = gap;
  work.gap.position = gap.position - dropped_;
  queue_->Push(std::move(work));
}

void BlockIntake::Close(const std::string &reason, const std::string &message, int64_t now_utc) {
  // No later block will close an open run of drops, so it is queued here or its loss would go
  // unrecorded.
  FlushDrop(now_utc);
  Work work;
  work.kind = Work::Kind::kClose;
  work.reason = reason;
  work.message = message;
  queue_->Push(std::move(work));
}

}  // namespace vaxto::tool::pipeline
