// The lines a recording writes to its ledger (see formats/ledger.h), composed in one place so
// that every entry keeps its fields, their order and their spelling: readers of old ledgers
// (vaxto verify, vaxto.Recording) depend on every byte.
//
//   recording  the first line: name, format, tool, device, start
//   file       a file's state (open, closed, deleted) with its positions and the set-up
//   gap        samples the stream lost, where and why
//   end        the last line: why the recording ended, and what the files hold
#ifndef VAXTO_TOOLS_SINKS_LEDGER_ENTRIES_H_
#define VAXTO_TOOLS_SINKS_LEDGER_ENTRIES_H_

#include <stdint.h>

#include <string>

#include "formats/ledger.h"
#include "pipeline/block.h"
#include "sinks/recorder_settings.h"

namespace vaxto::tool::pipeline {

// What the ledger says of one file.
struct FileFacts {
  std::string name;  // the file's own name
  uint64_t first = 0;
  uint64_t samples = 0;
  uint64_t bytes = 0;  // the file's size once closed; while open, what its data costs
  int64_t start_utc = 0;
  int segment = 0;  // 0: untriggered (the entry says null)
};

JsonLine RecordingEntry(const RecorderSettings &settings, int64_t started_utc_ns);
// `state` is "open", "closed" or "deleted".
JsonLine FileEntry(const RecorderSettings &settings, const FileFacts &file, const char *state);
JsonLine GapEntry(const Gap &gap);
// `samples`: what the files' last entries hold together; `gaps`: the gap lines written.
JsonLine EndEntry(const std::string &reason, const std::string &message, uint64_t samples,
                  uint64_t gaps, int64_t ended_utc_ns);

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_LEDGER_ENTRIES_H_
