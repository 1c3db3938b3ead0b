// When a recording starts a new file: after `rotate_samples` samples, or before a file would
// pass `rotate_bytes` bytes (its header included; byte-exact for CSV, whose lines differ in
// length). A file takes at least one sample whatever the limits, so a recording always moves
// on. A file that may not be split (a triggered segment, a named pipe) has no limit.
#ifndef VAXTO_TOOLS_SINKS_ROTATION_H_
#define VAXTO_TOOLS_SINKS_ROTATION_H_

#include <stddef.h>
#include <stdint.h>

#include "formats/writers.h"

namespace vaxto::tool::pipeline {

class Rotation {
 public:
  // 0 for either limit: none of that kind.
  Rotation(Format format, uint64_t rotate_samples, uint64_t rotate_bytes)
      : format_(format), rotate_samples_(rotate_samples), rotate_bytes_(rotate_bytes) {}

  // How many of the next `n` samples a file that holds `file_samples` samples, whose data take
  // `file_bytes` bytes, takes before a limit. 0 only when the file already holds a sample.
  size_t Room(bool whole, uint64_t file_samples, uint64_t file_bytes, const uint16_t *samples,
              size_t n) const;
  // True when a file of `file_samples` has reached the limit in samples: it closes now, before
  // the next sample arrives.
  bool Full(bool whole, uint64_t file_samples) const {
    return rotate_samples_ != 0 && !whole && file_samples >= rotate_samples_;
  }
  // What `n` samples take in a file, the first of them its sample `index`.
  uint64_t BytesOf(uint64_t index, const uint16_t *samples, size_t n) const;

 private:
  Format format_;
  uint64_t rotate_samples_;
  uint64_t rotate_bytes_;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_ROTATION_H_
