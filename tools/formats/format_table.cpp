/*
 * Keeps one row of facts and function pointers per sample format and answers questions about a
 * format by finding its row. The table is built once, on first use, and only read afterwards.
 * Names and path extensions reach a row by a linear search that ignores case; a Format value
 * reaches it through RowOf. A format this build cannot write keeps its row, with available false
 * and a null make_writer, so it can still be named and explained.
 */
#include "formats/format_table.h"

#include <time.h>

#include "formats/npy_writer.h"
#include "host/pacing.h"
#if VAXTO_TOOL_HAVE_SR
#include "formats/sr_writer.h"
#endif
#if VAXTO_TOOL_HAVE_H5
#include "formats/h5_writer.h"
#endif

namespace vaxto::tool {

namespace {

#if VAXTO_TOOL_HAVE_SR
// Becomes the row's available field. It hangs on the same macro as the row's writer pointer, so
// the two agree.
constexpr bool kHaveSr = true;
#else
constexpr bool kHaveSr = false;
#endif
#if VAXTO_TOOL_HAVE_H5
constexpr bool kHaveH5 = true;
#else
constexpr bool kHaveH5 = false;
#endif

// ASCII letters only, so unlike tolower the result does not depend on the locale.
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes first, because the loop indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// The writers' constructors differ, so each gets a small function with the one signature
// make_writer can point to; arguments a format does not use stay unnamed.
std::unique_ptr<SampleWriter> WriteCsv(FILE *out, const std::string &, const StreamInfo &) {
  return std::make_unique<CsvWriter>(out);
}

std::unique_ptr<SampleWriter> WriteRaw(FILE *out, const std::string &, const StreamInfo &) {
  return std::make_unique<RawWriter>(out);
}

std::unique_ptr<SampleWriter> WriteWav(FILE *out, const std::string &, const StreamInfo &info) {
  return std::make_unique<WavWriter>(out, WholeHz(info.rate_hz));
}

std::unique_ptr<SampleWriter> WriteNpy(FILE *out, const std::string &, const StreamInfo &) {
  return std::make_unique<NpyWriter>(out);
}

#if VAXTO_TOOL_HAVE_SR
std::unique_ptr<SampleWriter> WriteSr(FILE *out, const std::string &, const StreamInfo &info) {
  return std::make_unique<SrWriter>(out, WholeHz(info.rate_hz), time(nullptr));
}
#endif

#if VAXTO_TOOL_HAVE_H5
// The stream is ignored: H5Writer creates the file itself from the path, which is why its row sets
// writes_by_name.
std::unique_ptr<SampleWriter> WriteH5(FILE *, const std::string &path, const StreamInfo &info) {
  return std::make_unique<H5Writer>(path, info);
}
#endif

// The header a WAV writer starts with, then its lengths for `samples` samples.
bool CompleteWavHeader(FILE *out, uint64_t samples, uint32_t rate_hz) {
  WavWriter header_writer(out, rate_hz);
  std::string error;
  // The order matters: the lengths are patched into a header that must already have been written.
  // The error text is dropped, so the caller learns only true or false.
  return header_writer.Finish() && PatchWavLengths(out, samples, &error);
}

bool CompleteNpyHeader(FILE *out, uint64_t samples, uint32_t rate_hz) {
  (void)rate_hz;
  // The count is part of the header as it is built, so one write is enough and no patching
  // follows. A short write counts as failure.
  const std::string h = NpyWriter::Header(samples);
  return fwrite(h.data(), 1, h.size(), out) == h.size();
}

// Rows are filled by position: values must stay in FormatRow's field order, and a field added in
// the middle needs its value at the same place in each row. The order of the rows is also the
// order in which names are listed and searched.
std::vector<FormatRow> MakeRows() {
  std::vector<FormatRow> rows;
  rows.push_back({Format::kCsv,
                  "csv",
                  "CSV",
                  nullptr,
                  {"csv"},
                  /*header_bytes=*/CsvWriter::kHeader.size(),
                  /*bytes_per_sample=*/0,
                  /*streams=*/true,
                  /*capacity=*/0,
                  /*rotates_by_bytes=*/true,
                  Salvage::kWholeLines,
                  true,
                  "every platform",
                  WriteCsv,
                  MakeCsvReader,
                  /*writes_by_name=*/false,
                  /*complete_header=*/nullptr});
  // There is no header, so a file cut back to whole samples needs nothing rewritten and
  // complete_header is null.
  rows.push_back({Format::kRaw,
                  "raw",
                  "raw",
                  nullptr,
                  {"raw"},
                  0,
                  2,
                  true,
                  0,
                  true,
                  Salvage::kWholeSamples,
                  true,
                  "every platform",
                  WriteRaw,
                  MakeRawReader,
                  false,
                  nullptr});
  // The only row with a capacity, which CapacityProblem tests. Its header states lengths, so it
  // cannot stream, and a file cut short needs complete_header.
  rows.push_back({Format::kWav,
                  "wav",
                  "WAV",
                  nullptr,
                  {"wav"},
                  WavLayout::kHeaderBytes,
                  2,
                  false,
                  WavWriter::kMaxSamples,
                  true,
                  Salvage::kWholeSamples,
                  true,
                  "every platform",
                  WriteWav,
                  MakeWavReader,
                  false,
                  CompleteWavHeader});
  rows.push_back({Format::kNpy,
                  "npy",
                  ".npy",
                  nullptr,
                  {"npy"},
                  NpyWriter::kHeaderBytes,
                  2,
                  false,
                  0,
                  true,
                  Salvage::kWholeSamples,
                  true,
                  "every platform",
                  WriteNpy,
                  MakeNpyReader,
                  false,
                  CompleteNpyHeader});
  // A zip cut short has lost its directory at the end, and with it every entry.
  rows.push_back({
    Format::kSr, "sr", "sigrok session", "sigrok session", {"sr"}, 0,
        4,  // a 32-bit float per sample
        false, 0, true, Salvage::kDelete, kHaveSr,
        "Linux only: written with minizip, which has no build for the Windows tools",
#if VAXTO_TOOL_HAVE_SR
        WriteSr,
#else
        nullptr,
#endif
        MakeSrReader, false, nullptr
  });
  // Its chunks are allocated whole and its metadata grows with them: the size of a file is
  // known only once it is closed. A failed write leaves what the writer's last flush made
  // readable, and the writer closes it with what it still buffers in the room it kept.
  rows.push_back({
    Format::kH5, "h5", "HDF5", "HDF5", {"h5", "hdf5"}, 0, 2, false, 0, false, Salvage::kLastFlush,
        kHaveH5, "Linux only: needs libhdf5, which has no build for the Windows tools",
#if VAXTO_TOOL_HAVE_H5
        WriteH5,
#else
        nullptr,
#endif
        MakeH5Reader, /*writes_by_name=*/true, nullptr
  });
  return rows;
}

}  // namespace

const char *SalvageName(Salvage salvage) {
  switch (salvage) {
    case Salvage::kWholeSamples:
      return "whole-samples";
    case Salvage::kWholeLines:
      return "whole-lines";
    case Salvage::kLastFlush:
      return "last-flush";
    case Salvage::kDelete:
      return "delete";
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new enumerator is not handled above.
  return "?";
}

// The local static is initialised exactly once, even when threads race to the first call, and
// never changes afterwards, so pointers and references to its rows stay valid while the program
// runs.
const std::vector<FormatRow> &FormatRows() {
  static const std::vector<FormatRow> rows = MakeRows();
  return rows;
}

const FormatRow &RowOf(Format format) {
  for (const FormatRow &row : FormatRows()) {
    if (row.format == format) return row;
  }
  return FormatRows().front();  // every Format has its row
}

const FormatRow *FindFormatNamed(std::string_view name) {
  for (const FormatRow &row : FormatRows()) {
    // A match is returned even when this build cannot write the format; available has to be
    // checked separately.
    if (EqualsIgnoringCase(name, row.name)) return &row;
  }
  return nullptr;
}

const FormatRow *FindFormatOfPath(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: in "out.d/run" the dot is at 3 and the
  // slash at 5, so there is no extension. Both kinds of slash count on each platform.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return nullptr;
  }
  // Only the part after the last dot counts: "a.b.HDF5" gives "HDF5" and finds the h5 row. "run."
  // gives an empty extension, which matches no row.
  const std::string_view extension = path.substr(dot + 1);
  for (const FormatRow &row : FormatRows()) {
    for (const char *e : row.extensions) {
      if (EqualsIgnoringCase(extension, e)) return &row;
    }
  }
  return nullptr;
}

std::string FormatNameList(bool described) {
  const std::vector<FormatRow> &rows = FormatRows();
  std::string list;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The last name is joined by "or", the others by commas: "csv, raw, wav, npy, sr or h5".
    if (i > 0) list += i + 1 == rows.size() ? " or " : ", ";
    list += rows[i].name;
    if (described && rows[i].described != nullptr) {
      list += std::string(" (") + rows[i].described + ")";
    }
  }
  return list;
}

std::vector<std::string> FormatNames() {
  std::vector<std::string> names;
  for (const FormatRow &row : FormatRows()) names.push_back(row.name);
  return names;
}

// The format questions the recorder and the commands ask, answered from the rows.

std::optional<Format> ParseFormat(std::string_view name) {
  const FormatRow *row = FindFormatNamed(name);
  return row != nullptr ? std::optional<Format>(row->format) : std::nullopt;
}

std::optional<Format> FormatFromPath(std::string_view path) {
  const FormatRow *row = FindFormatOfPath(path);
  return row != nullptr ? std::optional<Format>(row->format) : std::nullopt;
}

const char *FormatName(Format format) { return RowOf(format).name; }

bool FormatStreams(Format format) { return RowOf(format).streams; }

bool FormatAvailable(Format format) { return RowOf(format).available; }

// Meant for a row whose capacity is not 0; for the others, 0 means no limit and the sentence would
// be wrong.
std::string CapacityText(const FormatRow &row) {
  return std::string("a ") + row.title + " file holds at most " + std::to_string(row.capacity) +
         " samples";
}

std::string CapacityProblem(Format format, uint64_t samples) {
  const FormatRow &row = RowOf(format);
  // An empty string means the samples fit. Exactly the capacity still fits; one more does not.
  return row.capacity != 0 && samples > row.capacity ? CapacityText(row) : std::string();
}

std::unique_ptr<SampleWriter> MakeWriter(Format format, FILE *out, uint32_t sample_rate_hz) {
  const FormatRow &row = RowOf(format);
  // Without a path, a format that opens its file by name cannot be served, so it gets null just
  // like one this build cannot write.
  if (row.writes_by_name || row.make_writer == nullptr) return nullptr;
  StreamInfo info;
  info.rate_hz = sample_rate_hz;
  return row.make_writer(out, std::string(), info);
}

std::unique_ptr<SampleWriter> MakeWriter(Format format, FILE *out, const std::string &path,
                                         const StreamInfo &info) {
  const FormatRow &row = RowOf(format);
  // Takes formats of both kinds, since it passes the stream and the path; null means this build
  // has no writer for the format.
  return row.make_writer != nullptr ? row.make_writer(out, path, info) : nullptr;
}

}  // namespace vaxto::tool
