// The capture's block pipeline: a source hands blocks of samples to a chain of stages
// (optional trigger, counter check, statistics, writers, a live view). A block is a run of
// consecutive samples and where the first of them sits in the device stream; its memory
// belongs to whoever produced it and is valid only during the call that hands it over, so a
// stage that needs samples later keeps its own copy of just those.
#ifndef VAXTO_TOOLS_PIPELINE_STAGE_H_
#define VAXTO_TOOLS_PIPELINE_STAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vaxto::tool::pipeline {

struct Block {
  const int *samples = nullptr;  // each 0-65535
  size_t count = 0;
  uint64_t position = 0;  // stream index of samples[0]: 0 is the capture's first sample
};

// Why samples are missing from the stream at a gap. The names are what ledgers, files and the
// panel carry (GapCauseName); keep them stable.
enum class GapCause {
  kOverrun,       // "overrun": the device's buffer filled; the capture was restarted
  kSilent,        // "device-silent": the device stopped answering or failed
  kReopened,      // "device-reopened": the device was removed and opened again
  kWriterBehind,  // "writer-behind": a writer's queue was full, whole blocks were dropped
  kStopped        // "stopped": the user paused the stream and started it again
};
const char *GapCauseName(GapCause cause);

// Samples missing from the stream between two delivered samples. Stream positions count
// delivered samples only, so `position` is exact (the first sample after the gap, i.e. how
// many were delivered before it) and maps to a place in the files; what is missing travels
// with the gap. The host times cover the whole gap: from the last sample delivered before it
// to the first one after.
struct Gap {
  uint64_t position = 0;
  GapCause cause = GapCause::kOverrun;
  int64_t began_utc_ns = 0;  // host time, nanoseconds since 1970-01-01 UTC
  int64_t ended_utc_ns = 0;
  uint64_t missing = 0;      // samples missing: the best estimate (exact when `exact`)
  uint64_t uncertainty = 0;  // the estimate is missing +- uncertainty samples
  bool exact = false;
};

// A stretch of the stream that belongs together and goes to one file: the whole capture, or
// one triggered segment (its blocks cover [start, start + length) without a gap).
struct Segment {
  int number = 1;         // 1, 2, ... in the order they begin
  uint64_t start = 0;     // stream index of its first sample
  uint64_t length = 0;    // samples it will hold; 0 when open-ended (an untriggered capture)
  uint64_t crossing = 0;  // triggered: stream index of the crossing (start + pre)
  bool triggered = false;
};

// What a stage is handed, in this order per segment: Begin, the segment's blocks, End. A
// segment that never ends (the capture failed or was cut short inside it) gets Abandon
// instead of End. TakeGap comes between blocks, wherever the stream has a hole; each stage
// decides what a gap means for it (the default: nothing). Every call returns false when this
// stage cannot go on (a file cannot be written); error() then says why, and the capture ends.
class Stage {
 public:
  virtual ~Stage() = default;
  virtual bool Begin(const Segment &segment) {
    (void)segment;
    return true;
  }
  virtual bool Take(const Block &block) = 0;
  virtual bool End(const Segment &segment) {
    (void)segment;
    return true;
  }
  virtual void Abandon(const Segment &segment) { (void)segment; }
  virtual bool TakeGap(const Gap &gap) {
    (void)gap;
    return true;
  }
  virtual std::string error() const { return std::string(); }
};

// Hands everything to each attached stage in the order they were attached; stops at the first
// that fails (its error is this one's; when a segment's End fails, the stages after it get
// Abandon). Attached stages are not owned; attach and detach between calls, not inside one.
class Fanout : public Stage {
 public:
  void Attach(Stage *stage) { stages_.push_back(stage); }
  void Detach(Stage *stage);

  bool Begin(const Segment &segment) override;
  bool Take(const Block &block) override;
  bool End(const Segment &segment) override;
  void Abandon(const Segment &segment) override;
  bool TakeGap(const Gap &gap) override;
  std::string error() const override { return error_; }

 private:
  bool Failed(const Stage *stage);
  std::vector<Stage *> stages_;
  std::string error_;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_STAGE_H_
