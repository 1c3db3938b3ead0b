#include "sinks/recording_formats.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "formats/h5_writer.h"
#include "formats/npy_writer.h"
#include "host/os.h"
#include "host/pacing.h"

namespace vaxto::tool::pipeline {

namespace {

constexpr uint64_t kCsvHeaderBytes = 12;  // "index,value\n"

uint64_t Digits(uint64_t v) {
  uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

uint64_t SizeOf(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void PutLe32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// CSV cut short: the number of whole lines, and where the last of them ends.
void CountLines(const std::string &path, uint64_t *lines, uint64_t *last_newline) {
  *lines = 0;
  *last_newline = 0;
  FILE *in = fopen(path.c_str(), "rb");
  if (in == nullptr) return;
  uint64_t at = 0;
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), in)) > 0) {
    for (size_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        ++*lines;
        *last_newline = at + i + 1;
      }
    }
    at += got;
  }
  fclose(in);
}

// WAV and NPY keep their lengths in the header: rewritten for `whole` samples, then flushed to
// the disk before the file is renamed.
bool CompleteHeader(Format format, const std::string &path, double rate_hz, uint64_t whole) {
  FILE *patch = fopen(path.c_str(), "r+b");
  if (patch == nullptr) return false;
  bool kept;
  if (format == Format::kNpy) {
    const std::string h = NpyWriter::Header(whole);
    kept = fwrite(h.data(), 1, h.size(), patch) == h.size();
  } else {
    WavWriter header_writer(patch, WholeHz(rate_hz));
    // The header a WAV writer starts with, then its lengths for `whole` samples.
    kept = header_writer.Finish();
    uint8_t sizes[4];
    PutLe32(sizes, static_cast<uint32_t>(36 + 2 * whole));
    kept = kept && fseek(patch, 4, SEEK_SET) == 0 && fwrite(sizes, 1, 4, patch) == 4;
    PutLe32(sizes, static_cast<uint32_t>(2 * whole));
    kept = kept && fseek(patch, 40, SEEK_SET) == 0 && fwrite(sizes, 1, 4, patch) == 4;
  }
  SyncFileToDisk(patch);
  return fclose(patch) == 0 && kept;
}

}  // namespace

uint64_t HeaderBytes(Format format) {
  switch (format) {
    case Format::kCsv:
      return kCsvHeaderBytes;
    case Format::kWav:
      return WavWriter::kHeaderBytes;
    case Format::kNpy:
      return NpyWriter::kHeaderBytes;
    default:
      return 0;
  }
}

uint64_t SampleCost(Format format, uint64_t index, int value) {
  switch (format) {
    case Format::kCsv:
      return Digits(index) + Digits(static_cast<uint64_t>(value)) + 2;
    case Format::kSr:
      return 4;
    default:
      return 2;
  }
}

bool FixedSampleCost(Format format) { return format != Format::kCsv; }

std::string RotationProblem(Format format, uint64_t rotate_bytes) {
  if (format == Format::kH5 && rotate_bytes != 0) {
    return "h5 files rotate by samples or seconds, not by bytes";
  }
  return std::string();
}

std::unique_ptr<SampleWriter> CreateFileWriter(Format format, const std::string &path,
                                               const std::string &write_path,
                                               const StreamInfo &info, FILE **file,
                                               std::string *error) {
  *file = nullptr;
  if (format != Format::kH5) {
    *file = fopen(write_path.c_str(), "wb");
    if (*file == nullptr) {
      *error = "cannot write " + path + ": " + strerror(errno);
      return nullptr;
    }
  }
  std::unique_ptr<SampleWriter> writer = MakeWriter(format, *file, write_path, info);
  if (writer == nullptr) {
    if (*file != nullptr) fclose(*file);
    *file = nullptr;
    remove(write_path.c_str());
    *error = std::string("the ") + FormatName(format) + " format is not available in this build";
    return nullptr;
  }
  writer->Describe(info);
  return writer;
}

std::string WriteCause(const std::string &error, Format format) {
  static const std::string kPrefix = "write failed: ", kWhat = "cannot write ";
  if (error.compare(0, kPrefix.size(), kPrefix) == 0) return error.substr(kPrefix.size());
  const size_t colon = error.find(": ");
  if (format == Format::kH5 && error.compare(0, kWhat.size(), kWhat) == 0 &&
      colon != std::string::npos) {
    return error.substr(colon + 2);
  }
  return error;
}

uint64_t CutWriter([[maybe_unused]] SampleWriter *writer) {
#if VAXTO_TOOL_HAVE_H5
  if (auto *h5 = dynamic_cast<H5Writer *>(writer)) {
    h5->Cut();
    return h5->flushed();
  }
#endif
  return 0;
}

Salvaged CutToWholeSamples(Format format, const std::string &write_path, double rate_hz,
                           uint64_t flushed) {
  const uint64_t size = SizeOf(write_path);
  const uint64_t header = HeaderBytes(format);
  Salvaged out;
  out.kept = true;
  switch (format) {
    case Format::kRaw:
    case Format::kWav:
    case Format::kNpy:
      out.whole = size > header ? (size - header) / 2 : 0;
      out.kept = TruncateFile(write_path, header + 2 * out.whole);
      break;
    case Format::kCsv: {
      // Up to the last whole line; the first line is the header.
      uint64_t lines, last_newline;
      CountLines(write_path, &lines, &last_newline);
      out.whole = lines > 0 ? lines - 1 : 0;
      out.kept = lines > 0 && TruncateFile(write_path, last_newline);
      break;
    }
    case Format::kSr:
      out.kept = false;  // a zip cut short has no directory: nothing in it can be read
      break;
    case Format::kH5:
      // Cut by CutWriter: closed with what it buffered, in the room it kept on the disk. Should
      // even the close fail, a reader opening it with SWMR finds what its last flush wrote.
      out.whole = flushed;
      out.kept = SizeOf(write_path) > 0;
      break;
  }
  if (out.kept && (format == Format::kWav || format == Format::kNpy)) {
    out.kept = CompleteHeader(format, write_path, rate_hz, out.whole);
  }
  return out;
}

}  // namespace vaxto::tool::pipeline
