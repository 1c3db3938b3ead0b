// What a recording is asked for: where, in which format, with which set-up (for the ledger), and
// the limits of its queue and its files.
#ifndef VAXTO_TOOLS_SINKS_RECORDER_SETTINGS_H_
#define VAXTO_TOOLS_SINKS_RECORDER_SETTINGS_H_

#include <stdint.h>

#include <functional>
#include <string>

#include "formats/writers.h"
#include "host/pacing.h"

namespace vaxto::tool::pipeline {

struct RecorderSettings {
  std::string path;  // NAME.EXT as given: the files are NAME-000001.EXT, ...
  Format format = Format::kRaw;
  double rate_hz = kSampleClockHz / kDefaultPacing;
  // The set-up each file is recorded with, for the ledger.
  int pacing = kDefaultPacing;
  bool polled = false;
  std::string signal = "counter";
  int amplitude = 0;
  int period = 0;
  bool triggered = false;
  std::string device;        // the device's identity text
  std::string tool_version;  // the tool's version

  double buffer_seconds = 4;    // the queue's room, in seconds of signal
  uint64_t rotate_samples = 0;  // a new file after this many samples; 0 = no limit
  uint64_t rotate_bytes = 0;    // ... or before a file would pass this size (not for h5)
  int keep_last = 0;            // closed files beyond the newest K are deleted; 0 keeps all
  int flush_ms = 500;           // what is queued reaches write() at least this often
  // Test seam: called on the writer thread before each block is written.
  std::function<void()> before_write;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_RECORDER_SETTINGS_H_
