// sigrok session files (.sr), as libsigrok 0.5 writes and reads them: a zip holding "version"
// (2), "metadata" (the sample rate in whole hertz and one analog channel) and the samples as
// little-endian float32 values in chunks "analog-1-1-1", "analog-1-1-2", ... The values are ADC
// counts, not volts: every count is exact in a float and in what sigrok prints.
// Built only where the zip library is (VAXTO_TOOL_HAVE_SR); see FormatAvailable.
#ifndef VAXTO_TOOLS_FORMATS_SR_WRITER_H_
#define VAXTO_TOOLS_FORMATS_SR_WRITER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "formats/writers.h"

namespace vaxto::tool {

// Entries are stored, not compressed, and streamed through the zip library: memory stays
// bounded whatever the length. Each chunk's local header is completed when the chunk ends, so
// the stream must be seekable. Archives past 4 GiB get ZIP64 records (each chunk stays below
// 4 GiB), which the readers sigrok uses handle.
//
// The zip library writes the ZIP64 end record only when the directory starts past 4 GiB, not
// when there are more than 65535 entries; without it a reader sees the entry count cut to 16
// bits and refuses the file. Chunks are therefore never smaller than kMinChunkSamples, which
// puts any archive of more than 65535 entries past 4 GiB.
class SrWriter : public SampleWriter {
 public:
  // Samples per chunk entry: 256 MiB of floats.
  static constexpr uint64_t kChunkSamples = uint64_t{1} << 26;
  // The smallest chunk: 128 KiB of floats.
  static constexpr uint64_t kMinChunkSamples = uint64_t{1} << 15;
  // 65536 entries are the version, the metadata and 65534 chunks, all but the last one full.
  static_assert(4 * kMinChunkSamples * (65536 - 3) > 0xFFFFFFFFu,
                "an archive of more than 65535 entries starts its directory past 4 GiB");
  static constexpr const char *kChannel = "ADC";

  // `stamp` dates the zip entries; `chunk_samples` is for tests, and is held within
  // kMinChunkSamples-kChunkSamples.
  SrWriter(FILE *out, uint32_t sample_rate_hz, time_t stamp,
           uint64_t chunk_samples = kChunkSamples);
  ~SrWriter() override;
  SrWriter(const SrWriter &) = delete;
  SrWriter &operator=(const SrWriter &) = delete;

  bool Write(const int *samples, size_t n) override;
  bool Finish() override;

  // The metadata entry's text for `sample_rate_hz`.
  static std::string Metadata(uint32_t sample_rate_hz);

 private:
  struct Io;                         // the zip library's stream callbacks, onto out_
  bool OpenEntry(const char *name);  // left open for writing
  bool AddEntry(const char *name, const void *data, size_t size);
  bool OpenChunk();
  bool CloseChunk();
  bool ZipFailed(int status, const char *what);

  void *zip_ = nullptr;    // the zip library's handle, null once closed
  bool detached_ = false;  // the callbacks no longer touch out_
  tm stamp_{};
  const uint64_t chunk_limit_;
  std::vector<float> buffer_;
  uint64_t chunk_samples_ = 0;  // in the open chunk
  unsigned chunks_ = 0;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_FORMATS_SR_WRITER_H_
