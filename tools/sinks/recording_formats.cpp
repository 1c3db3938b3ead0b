/*
 * Turns the fields of a format's row into byte costs, a reason not to rotate, or a ready writer.
 * The costs are what Rotation adds up to decide where a file ends. CreateFileWriter either hands
 * back a writer that already knows its stream or undoes what it opened.
 */
#include "sinks/recording_formats.h"

#include <errno.h>
#include <string.h>

#include "formats/format_table.h"
#include "formats/h5_writer.h"

namespace vaxto::tool::pipeline {

namespace {

// Starts at 1 so that 0 costs the one digit it prints as; 1000 is divided three times and gives 4.
uint64_t Digits(uint64_t v) {
  uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

uint64_t HeaderBytes(Format format) { return RowOf(format).header_bytes; }

uint64_t SampleCost(Format format, uint64_t index, int value) {
  const uint64_t fixed = RowOf(format).bytes_per_sample;
  // Zero marks a text row, whose cost grows with the index: sample 10 with value 512 takes 2 + 3 +
  // 2 = 7 bytes.
  if (fixed != 0) return fixed;
  // A text line: "INDEX,VALUE\n".
  return Digits(index) + Digits(static_cast<uint64_t>(value)) + 2;
}

bool FixedSampleCost(Format format) { return RowOf(format).bytes_per_sample != 0; }

std::string RotationProblem(Format format, uint64_t rotate_bytes) {
  const FormatRow &row = RowOf(format);
  if (!row.rotates_by_bytes && rotate_bytes != 0) {
    return std::string(row.name) + " files rotate by samples or seconds, not by bytes";
  }
  return std::string();
}

std::unique_ptr<SampleWriter> CreateFileWriter(Format format, const std::string &path,
                                               const std::string &write_path,
                                               const StreamInfo &info, FILE **file,
                                               std::string *error) {
  const FormatRow &row = RowOf(format);
  *file = nullptr;
  if (!row.writes_by_name) {
    *file = fopen(write_path.c_str(), "wb");
    if (*file == nullptr) {
      *error = "cannot write " + path + ": " + strerror(errno);
      return nullptr;
    }
  }
  std::unique_ptr<SampleWriter> writer;
  if (row.make_writer != nullptr) writer = row.make_writer(*file, write_path, info);
  // Reached by a row without a maker and by a maker that returned null. The file is closed before
  // it is removed, since Windows refuses to delete an open one, and `*file` is cleared so that the
  // caller cannot close it twice.
  if (writer == nullptr) {
    if (*file != nullptr) fclose(*file);
    *file = nullptr;
    remove(write_path.c_str());
    *error = std::string("the ") + row.name + " format is not available in this build";
    return nullptr;
  }
  writer->Describe(info);
  return writer;
}

std::string WriteCause(const std::string &error, Format format) {
  static const std::string kPrefix = "write failed: ", kWhat = "cannot write ";
  if (error.compare(0, kPrefix.size(), kPrefix) == 0) return error.substr(kPrefix.size());
  // Cuts after the first colon and space: "cannot write a.h5: disk full" becomes "disk full".
  const size_t colon = error.find(": ");
  if (format == Format::kH5 && error.compare(0, kWhat.size(), kWhat) == 0 &&
      colon != std::string::npos) {
    return error.substr(colon + 2);
  }
  return error;
}

uint64_t CutWriter([[maybe_unused]] SampleWriter *writer) {
#if VAXTO_TOOL_HAVE_H5
  // The cast gives null for a null pointer or another writer, which falls through to 0. The count
  // is read after Cut.
  if (auto *h5 = dynamic_cast<H5Writer *>(writer)) {
    h5->Cut();
    return h5->flushed();
  }
#endif
  return 0;
}

}  // namespace vaxto::tool::pipeline
