// What flows through the capture's pipeline, and what encoders and readers see of it: a block
// is a run of consecutive samples and where the first of them sits in the device stream; its
// memory belongs to whoever produced it and is valid only during the call that hands it over,
// so whoever needs samples later keeps its own copy of just those. A gap is where the stream
// has a hole; a segment is a stretch that belongs together and goes to one file.
#ifndef VAXTO_TOOLS_PIPELINE_BLOCK_H_
#define VAXTO_TOOLS_PIPELINE_BLOCK_H_

#include <stddef.h>
#include <stdint.h>

namespace vaxto::tool::pipeline {

// The greatest sample value: the device's samples are 16-bit, 0 to full scale.
inline constexpr int kFullScale = 65535;

struct Block {
  const int *samples = nullptr;  // each 0-kFullScale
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

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_BLOCK_H_
