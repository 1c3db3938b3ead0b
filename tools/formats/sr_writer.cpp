#include "formats/sr_writer.h"

#include <errno.h>
#include <minizip/zip.h>
#include <string.h>

#include <algorithm>
#include <bit>

#include "host/os.h"

namespace vaxto::tool {

static_assert(std::endian::native == std::endian::little, "floats are stored as the host has them");

namespace {

constexpr size_t kBlockSamples = 1 << 16;  // converted per call into the zip library
constexpr char kVersion[] = "2";           // the layout libsigrok 0.5 writes and reads

zipFile Zip(void *handle) { return static_cast<zipFile>(handle); }

// Why a position could not be had or set: a pipe or terminal, or the stream's own failure.
std::string PositionError() {
  if (errno == ESPIPE) return "cannot complete the session file: the output is not seekable";
  return std::string("write failed: ") + strerror(errno);
}

}  // namespace

// The zip library writes through these onto the writer's stream, which it neither opens nor
// closes. A failure is kept as the writer's error and every later call does nothing, but each
// reports success to the library: its own failure paths leak what it allocated for the open
// entry, and the writer checks its error after every call anyway. Once the writer is destroyed
// nothing reaches the stream (it may be closed by then).
struct SrWriter::Io {
  static voidpf Open(voidpf opaque, const void *, int) {
    auto *w = static_cast<SrWriter *>(opaque);
    return w->out_;
  }
  static bool Idle(SrWriter *w) { return w->detached_ || !w->error_.empty(); }
  static uLong Read(voidpf, voidpf, void *, uLong) { return 0; }
  static uLong Write(voidpf opaque, voidpf stream, const void *data, uLong size) {
    auto *w = static_cast<SrWriter *>(opaque);
    if (!Idle(w) && fwrite(data, 1, size, static_cast<FILE *>(stream)) != size) {
      w->Fail(std::string("write failed: ") + strerror(errno));
    }
    return size;
  }
  static ZPOS64_T Tell(voidpf opaque, voidpf stream) {
    auto *w = static_cast<SrWriter *>(opaque);
    if (Idle(w)) return 0;
    const off_t at = ftello(static_cast<FILE *>(stream));
    if (at >= 0) return static_cast<ZPOS64_T>(at);
    w->Fail(PositionError());
    return 0;
  }
  static long Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    auto *w = static_cast<SrWriter *>(opaque);
    const int whence = origin == ZLIB_FILEFUNC_SEEK_SET   ? SEEK_SET
                       : origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR
                                                          : SEEK_END;
    if (!Idle(w) && fseeko(static_cast<FILE *>(stream), static_cast<off_t>(offset), whence) != 0) {
      w->Fail(PositionError());
    }
    return 0;
  }
  static int Close(voidpf opaque, voidpf stream) {
    auto *w = static_cast<SrWriter *>(opaque);
    if (!Idle(w) && fflush(static_cast<FILE *>(stream)) != 0) w->Fail("flush failed");
    return 0;
  }
  static int Error(voidpf, voidpf) { return 0; }
};

// "sigrok version" names the library release whose layout this is, as sigrok's own files do.
std::string SrWriter::Metadata(uint32_t sample_rate_hz) {
  return "[global]\nsigrok version=0.5.2\n\n[device 1]\nsamplerate=" +
         std::to_string(sample_rate_hz) + " Hz\ntotal analog=1\nanalog1=" + kChannel + "\n";
}

SrWriter::SrWriter(FILE *out, uint32_t sample_rate_hz, time_t stamp, uint64_t chunk_samples)
    : SampleWriter(out),
      chunk_limit_(std::clamp<uint64_t>(chunk_samples, kMinChunkSamples, kChunkSamples)),
      buffer_(kBlockSamples) {
  LocalTime(stamp, &stamp_);
  zlib_filefunc64_def io{};
  io.zopen64_file = Io::Open;
  io.zread_file = Io::Read;
  io.zwrite_file = Io::Write;
  io.ztell64_file = Io::Tell;
  io.zseek64_file = Io::Seek;
  io.zclose_file = Io::Close;
  io.zerror_file = Io::Error;
  io.opaque = this;
  zip_ = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &io);
  if (zip_ == nullptr) {
    Fail("cannot start the session file");
    return;
  }
  const std::string metadata = Metadata(sample_rate_hz);
  if (AddEntry("version", kVersion, sizeof(kVersion) - 1) &&
      AddEntry("metadata", metadata.data(), metadata.size())) {
    OpenChunk();  // an empty capture still has its (empty) first chunk
  }
}

SrWriter::~SrWriter() {
  detached_ = true;
  if (zip_ != nullptr) zipClose(Zip(zip_), nullptr);  // frees the handle; nothing is written
}

// True when the stream failed (the error already says why) or the zip library refused a call.
bool SrWriter::ZipFailed(int status, const char *what) {
  if (!error_.empty()) return true;
  if (status == ZIP_OK) return false;
  Fail(std::string("cannot write the session file's ") + what + " (zip error " +
       std::to_string(status) + ")");
  return true;
}

bool SrWriter::OpenEntry(const char *name) {
  zip_fileinfo info{};
  info.tmz_date.tm_sec = static_cast<uInt>(stamp_.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(stamp_.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(stamp_.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(stamp_.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(stamp_.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(stamp_.tm_year + 1900);
  // Stored (method 0); no ZIP64 field per entry, since no entry reaches 4 GiB.
  return !ZipFailed(
      zipOpenNewFileInZip64(Zip(zip_), name, &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0),
      name);
}

bool SrWriter::AddEntry(const char *name, const void *data, size_t size) {
  return OpenEntry(name) &&
         !ZipFailed(zipWriteInFileInZip(Zip(zip_), data, static_cast<unsigned>(size)), name) &&
         !ZipFailed(zipCloseFileInZip(Zip(zip_)), name);
}

bool SrWriter::OpenChunk() {
  const std::string name = "analog-1-1-" + std::to_string(++chunks_);
  chunk_samples_ = 0;
  return OpenEntry(name.c_str());
}

bool SrWriter::CloseChunk() { return !ZipFailed(zipCloseFileInZip(Zip(zip_)), "samples"); }

bool SrWriter::Write(const int *samples, size_t n) {
  if (!error_.empty()) return false;
  float *const block = buffer_.data();
  while (n > 0) {
    if (chunk_samples_ == chunk_limit_ && !(CloseChunk() && OpenChunk())) return false;
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>({n, kBlockSamples, chunk_limit_ - chunk_samples_}));
    for (size_t i = 0; i < take; ++i) block[i] = static_cast<float>(samples[i] & 0xFFFF);
    if (ZipFailed(zipWriteInFileInZip(Zip(zip_), block, static_cast<unsigned>(take * 4)),
                  "samples")) {
      return false;
    }
    samples += take;
    n -= take;
    samples_ += take;
    chunk_samples_ += take;
  }
  return true;
}

bool SrWriter::Finish() {
  if (!error_.empty()) return false;
  const bool closed = CloseChunk();
  const int status = zipClose(Zip(zip_), nullptr);
  zip_ = nullptr;
  if (!closed || ZipFailed(status, "directory")) return false;
  return error_.empty();
}

}  // namespace vaxto::tool
