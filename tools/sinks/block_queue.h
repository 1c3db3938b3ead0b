// The queue between the thread that reads the device and the recorder's writer thread, and
// what the device thread does when it is full.
//
// The queue is bounded in samples (the recording's --buffer seconds of signal). The device
// thread never waits for the writer: a block that does not fit is dropped whole, and the
// blocks dropped in a row become one "writer-behind" gap, exact in size, queued just before
// the next block kept. Positions handed on count the samples kept, so the files hold an
// unbroken run of positions. A triggered segment that loses a block is abandoned whole.
//
// Room comes back only once the writer has written a block (Done): the bound is what is held
// in memory. Written blocks' buffers are reused by the blocks that follow, up to a quarter of
// the room.
#ifndef VAXTO_TOOLS_SINKS_BLOCK_QUEUE_H_
#define VAXTO_TOOLS_SINKS_BLOCK_QUEUE_H_

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "host/worker_thread.h"
#include "pipeline/block.h"

namespace vaxto::tool::pipeline {

// One piece of work for the writer.
struct Work {
  enum class Kind { kBegin, kBlock, kEnd, kAbandon, kGap, kClose };
  Kind kind = Kind::kBlock;
  Segment segment;                // kBegin, kEnd, kAbandon
  Gap gap;                        // kGap, its position in kept samples
  uint64_t position = 0;          // kBlock: of its first sample, in kept samples
  std::vector<uint16_t> samples;  // kBlock
  int64_t utc_ns = 0;             // kBlock: when it arrived
  std::string reason, message;    // kClose
};

// Thread-safe: one thread pushes, one pops.
class BlockQueue {
 public:
  // The room, in samples (at least 1); set before the writer starts.
  void SetRoom(uint64_t samples) { room_ = samples; }

  // The device thread's side. Reserve: true when `count` samples fit (an empty queue takes any
  // block), with a written block's buffer to reuse in `*buffer` if there is one.
  bool Reserve(size_t count, std::vector<uint16_t> *buffer);
  // Blocks wake the writer only once a quarter of the room is held (a wake per block would cost
  // a system call thousands of times a second); all other work wakes it at once.
  void Push(Work work);

  // The writer's side. Pop waits up to `wait_ms` for work when there is none; false if none
  // came. Done, once `work` is written, gives its room back and keeps its buffer for reuse.
  bool Pop(int wait_ms, Work *work);
  void Done(Work *work);

  uint64_t queued() const;  // samples pushed and not yet Done

 private:
  mutable Mutex mutex_;
  WakeSignal wake_;
  uint64_t room_ = 1;
  std::deque<Work> queue_;
  uint64_t queued_samples_ = 0;
  std::vector<std::vector<uint16_t>> spare_;
  uint64_t spare_samples_ = 0;
};

// The device thread's side of a recording: the stage's calls made work for the writer, with
// blocks that do not fit dropped as above. Not thread-safe: the device thread's alone.
class BlockIntake {
 public:
  BlockIntake(BlockQueue *queue, bool triggered) : queue_(queue), triggered_(triggered) {}

  void Begin(const Segment &segment);  // a triggered recording's segment starts
  void Take(const Block &block, int64_t now_utc);
  void End(const Segment &segment);
  // A triggered segment cut short is not kept; an untriggered stream keeps what it has.
  void Abandon(const Segment &segment);
  void TakeGap(const Gap &gap, int64_t now_utc);
  void Close(const std::string &reason, const std::string &message, int64_t now_utc);

  uint64_t kept() const { return kept_; }        // samples queued for the files
  uint64_t dropped() const { return dropped_; }  // samples dropped with the writer behind

 private:
  void FlushDrop(int64_t now_utc);

  BlockQueue *const queue_;
  const bool triggered_;
  uint64_t kept_ = 0;
  uint64_t dropped_ = 0;        // positions are the stream's minus this
  bool dropping_ = false;       // blocks are being dropped: a writer-behind gap is open
  uint64_t drop_position_ = 0;  // its position
  uint64_t drop_count_ = 0;     // samples it has dropped
  int64_t drop_began_utc_ = 0;  // the arrival of the last block kept before it
  int64_t last_kept_utc_ = 0;
  bool segment_open_ = false;    // a triggered segment's blocks are being kept
  bool segment_broken_ = false;  // ... one of them was dropped: the segment is abandoned
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_BLOCK_QUEUE_H_
