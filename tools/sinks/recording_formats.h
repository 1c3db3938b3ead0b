// Everything the recorder does differently by format, in one place: how a file of each format
// is opened and written, what its header and its samples cost (for rotation by bytes), what a
// writer's error says, and how a file the output refused is cut to what can still be read.
// The answers come from the format's row (formats/format_table.h); the rest of the recorder
// asks these functions and never switches on the format itself.
#ifndef VAXTO_TOOLS_SINKS_RECORDING_FORMATS_H_
#define VAXTO_TOOLS_SINKS_RECORDING_FORMATS_H_

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "formats/writers.h"

namespace vaxto::tool::pipeline {

// The bytes before a file's first sample (the row's header_bytes).
uint64_t HeaderBytes(Format format);
// What sample number `index` (of its file, from 0) with `value` takes in a file: the row's
// bytes per sample, or for a text format (0 there) the length of its line.
uint64_t SampleCost(Format format, uint64_t index, int value);
// True when every sample takes the same (SampleCost(format, 0, 0)): all but CSV.
bool FixedSampleCost(Format format);
// Why files of `format` cannot rotate at `rotate_bytes` (0: no limit by bytes); "" when they
// can: a row that does not rotate by bytes. HDF5's chunks are allocated whole and its metadata
// grows with them: its size is known only once closed, so it rotates by samples only.
std::string RotationProblem(Format format, uint64_t rotate_bytes);

// A new file of `format` at `write_path` (the file is `path` once renamed), opened for the
// writer unless the format writes the file by its name (HDF5: then `*file` stays null). The
// writer has been told `info`. Null with `*error` set when the file cannot be created (nothing
// is left behind) or the format is not in this build.
std::unique_ptr<SampleWriter> CreateFileWriter(Format format, const std::string &path,
                                               const std::string &write_path,
                                               const StreamInfo &info, FILE **file,
                                               std::string *error);

// The cause in a writer's error, without its "write failed: " prefix (the HDF5 writer's:
// without its "cannot write WHAT: ").
std::string WriteCause(const std::string &error, Format format);

// Salvage, step one, before the writer is dropped: an HDF5 writer closes its file with what it
// buffered and says how many samples a reader finds in it. 0 for the other formats. Step two,
// once the writer is gone and its file closed, is SalvageFile (formats/salvage.h), told that
// count: the file is cut as its format's row says.
uint64_t CutWriter(SampleWriter *writer);

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_RECORDING_FORMATS_H_
