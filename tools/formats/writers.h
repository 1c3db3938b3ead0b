// Sample file writers, one class per format. Each appends to a FILE* it does not own, keeps
// its own large buffer and hands the stream whole buffers, so a capture at full rate spends
// its time in the device, not in formatting. Benchmarks drive them on in-memory samples.
#ifndef VAXTO_TOOLS_FORMATS_WRITERS_H_
#define VAXTO_TOOLS_FORMATS_WRITERS_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/block.h"

namespace vaxto::tool {

enum class Format { kCsv, kRaw, kWav, kNpy, kSr, kH5 };

std::optional<Format> ParseFormat(std::string_view name);
// The format a file name's extension names (.csv, .raw, .wav, .npy, .sr, .h5 or .hdf5; any
// case), if any.
std::optional<Format> FormatFromPath(std::string_view path);
const char *FormatName(Format format);
// True for a format written front to back, which can go to a pipe; false for one that seeks
// back to complete its header once the data is in.
bool FormatStreams(Format format);
// False for a format this build cannot write (sigrok sessions and HDF5 need libraries the
// Windows builds do not have); MakeWriter returns no writer for it.
bool FormatAvailable(Format format);

// What a file can say about its stream beyond the samples. Formats with room for it (HDF5)
// keep it; the others ignore it.
struct StreamInfo {
  double rate_hz = 0;
  int pacing = 0;
  std::string mode;    // "timer" or "polled"
  std::string signal;  // "counter", "sine", "triangle" or "noise"
  std::string device;  // the device's identity text
  std::string tool;    // the tool's version
  uint64_t first = 0;  // stream position of the file's first sample
  // Host time of the first sample, nanoseconds since 1970-01-01 UTC; 0: the writer estimates
  // it from when the first samples reach it.
  int64_t start_utc_ns = 0;
};

class SampleWriter {
 public:
  virtual ~SampleWriter() = default;
  // Appends `n` samples, each 0-65535. False once the stream refuses data; error() says why,
  // and every later call fails too.
  virtual bool Write(const int *samples, size_t n) = 0;
  // The same for samples already narrowed to 16 bits, as a recording's queue holds them. The
  // raw formats take them as they are; the others widen them first.
  virtual bool Write16(const uint16_t *samples, size_t n);
  // Writes out what is buffered and completes the framing (the WAV header's lengths). The
  // stream stays open; the caller closes it.
  virtual bool Finish() = 0;
  // Samples are missing from the stream before the next ones written. Formats that cannot hold
  // a gap ignore it (the recording's ledger has it).
  virtual bool WriteGap(const pipeline::Gap &gap) {
    (void)gap;
    return true;
  }
  // Replaces what the file says about its stream, where the format still can (the HDF5 writer
  // until its first samples). Others ignore it.
  virtual void Describe(const StreamInfo &info) { (void)info; }
  // Hands what is buffered to the operating system (the stream's write) without completing the
  // framing, so a file read while it is written holds every sample flushed so far.
  virtual bool Flush();

  uint64_t samples_written() const { return samples_; }
  const std::string &error() const { return error_; }

 protected:
  explicit SampleWriter(FILE *out) : out_(out) {}
  bool Emit(const void *data, size_t size);  // one fwrite, error kept on failure
  bool Fail(const std::string &why);

  FILE *out_;
  uint64_t samples_ = 0;
  std::string error_;
};

// Text: the line "index,value", then "i,v" per sample, i counting from 0.
class CsvWriter : public SampleWriter {
 public:
  static constexpr std::string_view kHeader = "index,value\n";

  explicit CsvWriter(FILE *out);
  bool Write(const int *samples, size_t n) override;
  bool Finish() override;
  bool Flush() override;

 private:
  bool Spill();
  std::vector<char> buffer_;
  size_t used_ = 0;
};

// Raw: each sample as unsigned 16-bit little-endian, nothing else.
class RawWriter : public SampleWriter {
 public:
  explicit RawWriter(FILE *out) : RawWriter(out, 0) {}
  bool Write(const int *samples, size_t n) override;
  bool Write16(const uint16_t *samples, size_t n) override;
  bool Finish() override;
  bool Flush() override;

 protected:
  // Each 16-bit value is the sample XOR `flip`.
  RawWriter(FILE *out, uint16_t flip);
  // Writes out the buffered bytes.
  bool Drain();
  template <typename Sample>
  bool Append(const Sample *samples, size_t n);

  std::vector<uint8_t> buffer_;
  size_t used_ = 0;

 private:
  uint16_t flip_;
};

// Where a WAV header keeps its two lengths, each little-endian 32-bit: the RIFF chunk's at byte
// 4, which counts the rest of the header too (36 bytes) besides the data, and the data chunk's
// at byte 40. The writer, verify's reader and the salvage of a cut file all use these.
struct WavLayout {
  static constexpr size_t kHeaderBytes = 44;
  static constexpr long kRiffSizeAt = 4;
  static constexpr long kDataSizeAt = 40;
  static constexpr uint32_t kRiffOverhead = 36;
  static constexpr uint64_t RiffSize(uint64_t samples) { return kRiffOverhead + 2 * samples; }
  static constexpr uint64_t DataSize(uint64_t samples) { return 2 * samples; }
};

// Rewrites the lengths in the header of the WAV file open as `out` for `samples` samples and
// leaves the stream at its end. False, with why, when the stream cannot seek or take the bytes.
bool PatchWavLengths(FILE *out, uint64_t samples, std::string *error);

// WAV: RIFF/WAVE, 16-bit signed PCM, one channel, each sample stored as value - 32768. The
// 44-byte header goes out first with zero lengths; Finish patches the RIFF and data sizes, so
// the stream must be seekable.
// The sample bytes are those of a raw file with each value's top bit flipped.
class WavWriter : public RawWriter {
 public:
  // The largest sample count whose data size fits the format's 32-bit lengths.
  static constexpr uint64_t kMaxSamples = (0xFFFFFFFFull - WavLayout::kRiffOverhead) / 2;
  static constexpr size_t kHeaderBytes = WavLayout::kHeaderBytes;

  WavWriter(FILE *out, uint32_t sample_rate_hz);
  bool Write(const int *samples, size_t n) override;
  bool Write16(const uint16_t *samples, size_t n) override;
  bool Finish() override;
};

// Empty when one file of `format` holds `samples` samples; else why not ("a WAV file holds at
// most N samples"). Checked before capturing, and again by the writer as it writes.
std::string CapacityProblem(Format format, uint64_t samples);

// The writer of `format` onto `out`, positioned at its start; null for an unavailable format
// and for HDF5, which writes a file by its name (below).
std::unique_ptr<SampleWriter> MakeWriter(Format format, FILE *out, uint32_t sample_rate_hz);
// The writer of `format` for the file at `path`, created and open as `out` (HDF5 writes
// `path` itself and leaves `out` alone).
std::unique_ptr<SampleWriter> MakeWriter(Format format, FILE *out, const std::string &path,
                                         const StreamInfo &info);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_FORMATS_WRITERS_H_
