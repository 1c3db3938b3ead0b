// What a recording is asked for, as a command or the panel states it, and the recorder's
// settings it makes: the rate follows from the pacing, the ledger names the signal, the device
// and the tool that wrote it. Written once so that every host's recordings carry the same facts.
#ifndef VAXTO_TOOLS_SINKS_RECORDING_PLAN_H_
#define VAXTO_TOOLS_SINKS_RECORDING_PLAN_H_

#include <stdint.h>

#include <string>

#include "formats/writers.h"
#include "sinks/recorder.h"
#include "vaxto.h"

namespace vaxto::tool::pipeline {

struct RecordingPlan {
  std::string path;  // NAME.EXT: the files are NAME-000001.EXT, ...
  Format format = Format::kRaw;
  int pacing =
      kDefaultPacing;  // as asked, 1-65535: the rate is that of the pacing the device applies
  bool polled = false;
  int signal = VAXTO_SIGNAL_COUNTER;  // a VAXTO_SIGNAL_ code
  int amplitude = 0;
  int period = 0;
  bool triggered = false;  // each segment around an edge is a file
  std::string device;      // the device's identity text
  double buffer_seconds = 4;
  uint64_t rotate_samples = 0;  // 0 = no limit
  uint64_t rotate_bytes = 0;    // 0 = no limit
  int keep_last = 0;            // 0 keeps every file
};

RecorderSettings RecorderSettingsFor(const RecordingPlan &plan);

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_RECORDING_PLAN_H_
