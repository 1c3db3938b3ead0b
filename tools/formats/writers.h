// Sample file writers, one class per format. Each appends to a FILE* it does not own, keeps
// its own large buffer and hands the stream whole buffers, so a capture at full rate spends
// its time in the device, not in formatting. Benchmarks drive them on in-memory samples.
#ifndef VAXTO_TOOLS_WRITERS_H_
#define VAXTO_TOOLS_WRITERS_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxto::tool {

enum class Format { kCsv, kRaw, kWav, kNpy, kSr };

std::optional<Format> ParseFormat(std::string_view name);
// The format a file name's extension names (.csv, .raw, .wav, .npy, .sr; any case), if any.
std::optional<Format> FormatFromPath(std::string_view path);
const char *FormatName(Format format);
// True for a format written front to back, which can go to a pipe; false for one that seeks
// back to complete its header once the data is in.
bool FormatStreams(Format format);
// False for a format this build cannot write (sigrok sessions need a zip library the Windows
// builds do not have); MakeWriter returns no writer for it.
bool FormatAvailable(Format format);

class SampleWriter {
 public:
  virtual ~SampleWriter() = default;
  // Appends `n` samples, each 0-65535. False once the stream refuses data; error() says why,
  // and every later call fails too.
  virtual bool Write(const int *samples, size_t n) = 0;
  // Writes out what is buffered and completes the framing (the WAV header's lengths). The
  // stream stays open; the caller closes it.
  virtual bool Finish() = 0;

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
  explicit CsvWriter(FILE *out);
  bool Write(const int *samples, size_t n) override;
  bool Finish() override;

 private:
  bool Flush();
  std::vector<char> buffer_;
  size_t used_ = 0;
};

// Raw: each sample as unsigned 16-bit little-endian, nothing else.
class RawWriter : public SampleWriter {
 public:
  explicit RawWriter(FILE *out) : RawWriter(out, 0) {}
  bool Write(const int *samples, size_t n) override;
  bool Finish() override;

 protected:
  // Each 16-bit value is the sample XOR `flip`.
  RawWriter(FILE *out, uint16_t flip);
  // Writes out the buffered bytes.
  bool Drain();

  std::vector<uint8_t> buffer_;
  size_t used_ = 0;

 private:
  uint16_t flip_;
};

// WAV: RIFF/WAVE, 16-bit signed PCM, one channel, each sample stored as value - 32768. The
// 44-byte header goes out first with zero lengths; Finish patches the RIFF and data sizes, so
// the stream must be seekable.
// The sample bytes are those of a raw file with each value's top bit flipped.
class WavWriter : public RawWriter {
 public:
  // The largest sample count whose data size fits the format's 32-bit lengths.
  static constexpr uint64_t kMaxSamples = (0xFFFFFFFFull - 36) / 2;
  static constexpr size_t kHeaderBytes = 44;

  WavWriter(FILE *out, uint32_t sample_rate_hz);
  bool Write(const int *samples, size_t n) override;
  bool Finish() override;
};

// Empty when one file of `format` holds `samples` samples; else why not ("a WAV file holds at
// most N samples"). Checked before capturing, and again by the writer as it writes.
std::string CapacityProblem(Format format, uint64_t samples);

// The writer of `format` onto `out`, positioned at its start; null for an unavailable format.
std::unique_ptr<SampleWriter> MakeWriter(Format format, FILE *out, uint32_t sample_rate_hz);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_WRITERS_H_
