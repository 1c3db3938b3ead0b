// HDF5 recordings (libhdf5 1.10), readable while they are written:
//   /samples  uint16, one dimension, chunked and extensible: the samples in stream order;
//   /gaps     one entry per hole in the stream before or between them: position (the stream
//             position of the first sample after it), cause (an enum of the gap causes'
//             names), began_utc and ended_utc (27-character UTC text), missing, uncertainty,
//             exact (a FALSE/TRUE enum, which h5py reads as a bool);
//   attributes of the root: rate_hz, pacing, mode, signal, device, start_utc (the first
//             sample's host time), tool (the version that wrote it) and first (the stream
//             position of the file's first sample).
// The file is created when the first samples (or a gap, or the end) reach the writer, so the
// attributes hold what is known by then. Every object exists before SWMR writing starts, as
// HDF5 1.10 requires; after that the writer only appends and flushes at least twice a second,
// so a reader opening the file with SWMR (h5py: File(path, "r", swmr=True)) follows it, and a
// killed writer leaves every flushed sample readable the same way (h5clear -s then makes the
// file open without SWMR). The file keeps room on the disk ahead of what the library allocates
// (trimmed when it is closed), so a full disk or a size limit fails the writer while what it
// buffers and the close still fit: the file ends closed and readable (Cut). Built only where
// libhdf5 is (VAXTO_TOOL_HAVE_H5).
#ifndef VAXTO_TOOLS_FORMATS_H5_WRITER_H_
#define VAXTO_TOOLS_FORMATS_H5_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "formats/writers.h"

namespace vaxto::tool {

class H5Writer : public SampleWriter {
 public:
  // Samples per chunk of /samples: 256 KiB. Chosen with the writers benchmark (BENCHMARKS.md):
  // of 4096, 16384, 32768, 131072 and 524288 samples this was the fastest in two runs, and
  // chunks of 4096 took over twice as long.
  static constexpr size_t kChunkSamples = size_t{1} << 17;
  // The longest the file lags behind what it was handed.
  static constexpr std::chrono::milliseconds kFlushPeriod{500};

  // Writes `path` (created or truncated); `chunk_samples` is for the benchmark and tests.
  H5Writer(std::string path, const StreamInfo &info, size_t chunk_samples = kChunkSamples);
  ~H5Writer() override;
  H5Writer(const H5Writer &) = delete;
  H5Writer &operator=(const H5Writer &) = delete;

  bool Write(const int *samples, size_t n) override;
  bool WriteGap(const pipeline::Gap &gap) override;
  // Writes out what is buffered and closes the file.
  bool Finish() override;
  void Describe(const StreamInfo &info) override;

  // Writes out what is buffered and makes it visible to readers now.
  bool Flush() override;

  // After a failure: writes out what is buffered where the room kept for it allows, and
  // closes the file. False when it could not be closed; a reader then finds in it what the
  // last flush that went through wrote.
  bool Cut();
  // Samples a reader finds in the file: as of its last flush that went through, or all of
  // them once it is closed (by Finish or Cut).
  uint64_t flushed() const { return flushed_; }

 private:
  using Clock = std::chrono::steady_clock;
  bool Create();
  bool AppendBuffered();
  bool FlushIfDue();
  bool H5Failed(const std::string &what);
  bool Reserve();
  void Close();

  const std::string path_;
  StreamInfo info_;
  const size_t chunk_;
  std::vector<uint16_t> buffer_;
  size_t used_ = 0;
  uint64_t base_ = 0;     // position in /samples of the buffer's first sample: a chunk's
  uint64_t in_file_ = 0;  // samples in /samples
  uint64_t flushed_ = 0;  // ... as of the last flush
  // The room kept on the disk (see Reserve).
  static constexpr uint64_t kMetadataRoom = 64 * 1024;
  static constexpr uint64_t kReserveStep = 4 * 1024 * 1024;
  int fd_ = -1;
  uint64_t metadata_ = 0;  // the file's size once created, before any samples
  uint64_t reserved_ = 0;
  bool room_for_cut_ = false;
  uint64_t gaps_ = 0;  // entries in /gaps
  Clock::time_point last_flush_;
  // HDF5 identifiers, negative while not open.
  int64_t file_ = -1, samples_set_ = -1, gaps_set_ = -1, gap_type_ = -1;
};

// An HDF5 recording read back, opened with SWMR, so that a file whose writer was killed or
// failed reads as far as its last flush (vaxto verify; the recorder after a failed write).
class H5Reader {
 public:
  H5Reader() = default;
  ~H5Reader();
  H5Reader(const H5Reader &) = delete;
  H5Reader &operator=(const H5Reader &) = delete;

  // False, with a one-line reason, when `path` is not a recording this writer made.
  bool Open(const std::string &path, std::string *error);
  uint64_t samples() const { return samples_; }
  uint64_t first() const { return first_; }  // the "first" attribute
  // Samples [at, at + n) into `out`; false when they are not all there.
  bool Read(uint64_t at, size_t n, std::vector<int> *out);
  // The entries of /gaps, in order (their times are not read).
  bool Gaps(std::vector<pipeline::Gap> *out);

 private:
  int64_t file_ = -1, samples_set_ = -1, gaps_set_ = -1;
  uint64_t samples_ = 0, first_ = 0;
  std::vector<uint16_t> buffer_;
};

// The length of /samples in the HDF5 recording at `path`, read as H5Reader does.
bool H5SamplesIn(const std::string &path, uint64_t *samples);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_FORMATS_H5_WRITER_H_
