// Every sample file format the tool writes, one row each: what it is called, what its files
// look like, what one file can hold, what becomes of a file cut short, where it is built, and
// how to write and read it. Everything that differs between formats is a field here, so a new
// format is its row, its writer and its reader; the commands, the recorder and verify look the
// row up instead of asking which format they have.
#ifndef VAXTO_TOOLS_FORMATS_FORMAT_TABLE_H_
#define VAXTO_TOOLS_FORMATS_FORMAT_TABLE_H_

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/readers.h"
#include "formats/writers.h"

namespace vaxto::tool {

// What is kept of a file whose writing failed part way (a full disk, a size limit, an I/O
// error): always whole samples, never a half-written one that a reader would take as data.
enum class Salvage {
  kWholeSamples,  // cut after the last whole fixed-size sample, the header's lengths rewritten
  kWholeLines,    // cut after the last whole line
  kLastFlush,     // closed by its writer with what it buffered; its last flush is what counts
  kDelete,        // a file cut short cannot be read at all: it is deleted
};
const char *SalvageName(Salvage salvage);

struct FormatRow {
  Format format;
  const char *name;       // as --format takes it and the ledger records it
  const char *title;      // as messages call it ("a WAV file holds ...")
  const char *described;  // in capture's help, after the name; null: the name says it
  // The file name extensions that select it (any case), the one files are given first.
  std::vector<const char *> extensions;
  uint64_t header_bytes;      // before the first sample; a header that grows is not counted
  uint64_t bytes_per_sample;  // 0: it varies (a text line per sample)
  // True for a format written front to back, which can go to a pipe; false for one that seeks
  // back to complete its header once the data is in.
  bool streams;
  // The most samples one file can hold (WAV's 32-bit lengths); 0: more than a recording
  // reaches.
  uint64_t capacity;
  // False when a file's size is known only once it is closed (HDF5 allocates whole chunks):
  // --rotate-bytes is refused.
  bool rotates_by_bytes;
  Salvage salvage;
  bool available;         // false when this build cannot write it
  const char *platforms;  // where it is built, and why not elsewhere
  // The writer of a file created and open as `out` at `path` (HDF5 opens `path` itself and is
  // handed no stream); null when unavailable.
  std::unique_ptr<SampleWriter> (*make_writer)(FILE *out, const std::string &path,
                                               const StreamInfo &info);
  // The reader of the file at `path`; null when unavailable.
  std::unique_ptr<SampleReader> (*make_reader)(const std::string &path);
  // True when the writer opens the file by its name rather than writing a stream it is given.
  bool writes_by_name;
  // Rewrites the header of the file open as `out` (at its start) to say it holds `samples`
  // samples at `rate_hz`, for a file cut back after a failed write; null when the format has
  // no lengths in a header.
  bool (*complete_header)(FILE *out, uint64_t samples, uint32_t rate_hz);
};

// Every row, in the order help texts list them.
const std::vector<FormatRow> &FormatRows();
const FormatRow &RowOf(Format format);
// The row named `name` (any case); null when there is none.
const FormatRow *FindFormatNamed(std::string_view name);
// The row whose extension ends `path`'s own name (any case); null when there is none.
const FormatRow *FindFormatOfPath(std::string_view path);
// The names as help lists them: "csv, raw, ... or h5", with each row's description in
// parentheses when `described`.
std::string FormatNameList(bool described);
std::vector<std::string> FormatNames();
// "a WAV file holds at most N samples": the row's capacity in words (a row with one).
std::string CapacityText(const FormatRow &row);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_FORMATS_FORMAT_TABLE_H_
