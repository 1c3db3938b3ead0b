// `vaxto capture`: one timer-driven or polled capture from an opened device to a file, with
// progress, an optional check of the counter pattern, a plot and a summary.
#ifndef VAXTO_TOOLS_CLI_CAPTURE_H_
#define VAXTO_TOOLS_CLI_CAPTURE_H_

#include <stdint.h>

#include <string>

#include "host/pacing.h"
#include "pipeline/trigger.h"
#include "formats/writers.h"
#include "vaxto.h"

namespace vaxto::tool {

struct CaptureSettings {
  int instance = 0;
  bool polled = false;
  int pacing = kDefaultPacing;  // as requested, 1-65535; the library raises it to at least 12
  // A VAXTO_SIGNAL_ code; signals.h names them.
  int signal = VAXTO_SIGNAL_COUNTER;
  uint64_t samples = 0;  // exactly this many; 0 = until interrupted (or the trigger is done)
  // Triggered: segments around edges of the signal instead of one stretch of stream; with
  // more than one segment, segment k goes to NAME-k.EXT.
  bool triggered = false;
  pipeline::TriggerSettings trigger;  // its time-out in samples
  double trigger_timeout_s = 0;       // as typed, for messages; 0 = none
  std::string output;                 // empty: no data file
  Format format = Format::kCsv;
  std::string plot;  // empty: no plot
  bool verify_counter = false;
  bool progress = false;         // report progress on stderr while running
  bool progress_inline = false;  // ... by rewriting one line (a terminal)
};

// Runs the capture and returns the exit status: 0 when it ended as asked (length reached,
// every segment taken, or an open-ended capture interrupted) with nothing lost; 1 on an
// overrun, a device that stopped responding, a broken counter pattern, a trigger that timed out
// or a file that failed while being written; 2 when an output is refused or the device does not
// open, before anything is captured; 130 when interrupted before the length or segment count
// asked for. Files appear under their names only when complete: an untriggered capture's when
// it ended as asked (interrupted too: it holds what was captured), a segment's when it ends.
int RunCapture(const CaptureSettings &settings);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_CAPTURE_H_
