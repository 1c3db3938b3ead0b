/*
 * Formats samples into a buffer owned by each writer and hands it to the stream in large pieces.
 * CSV and the binary formats fill their buffers differently, but both send them through Emit, and
 * the first failure is kept in error_, after which writes are refused. WAV reuses the raw path
 * with the sign bit flipped and a header placed at the front of the buffer. Its two lengths are
 * known only at the end, so Finish empties the buffer, seeks back to patch them and flushes.
 */
#include "formats/writers.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vaxto::tool {

namespace {

constexpr size_t kCsvBufferBytes = 1 << 20;
// Room for the longest line: a 20-digit index, a comma, an 11-character int and a newline.
constexpr size_t kCsvLineMax = 40;
constexpr size_t kBinaryBufferBytes = 1 << 18;

// Storing byte by byte gives the same file whatever the host's byte order.
void PutLe16(uint8_t *at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the low 16 bits of each sample, XOR `flip`, as little-endian 16-bit values.
void PackLe16(const int *samples, uint8_t *at, size_t n, uint16_t flip) {
  size_t i = 0;
#if defined(__SSE2__)
  // Eight samples per step. Shifting left then arithmetically right by 16 keeps the low 16 bits
  // as a value the signed pack takes without saturating, so the result is exact truncation;
  // x86 stores the lanes little-endian.
  const __m128i flips = _mm_set1_epi16(static_cast<short>(flip));
  for (; i + 8 <= n; i += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(samples + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(samples + i + 4));
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    // The pack puts a's four lanes before b's, which keeps the samples in order.
    const __m128i packed = _mm_xor_si128(_mm_packs_epi32(a, b), flips);
    // The store must be an unaligned one: after a 44-byte header the target is not on a 16-byte
    // boundary.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at + 2 * i), packed);
  }
#endif
  // Carries on from where the vector loop stopped: of 19 samples that loop takes 16 and this one
  // 3. Without SSE2 it does them all.
  for (; i < n; ++i) PutLe16(at + 2 * i, static_cast<uint16_t>(samples[i] ^ flip));
}

// The same for 16-bit samples: on a little-endian host, a copy with the flip applied.
void PackLe16(const uint16_t *samples, uint8_t *at, size_t n, uint16_t flip) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (flip == 0) {
    memcpy(at, samples, 2 * n);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) PutLe16(at + 2 * i, static_cast<uint16_t>(samples[i] ^ flip));
}

}  // namespace

bool SampleWriter::Write16(const uint16_t *samples, size_t n) {
  constexpr size_t kStep = 4096;
  // 16 KiB of stack per call, however many samples come in. Each piece goes through the virtual
  // Write, which does the counting and the error handling.
  int wide[kStep];
  while (n > 0) {
    const size_t take = std::min(n, kStep);
    for (size_t i = 0; i < take; ++i) wide[i] = samples[i];
    if (!Write(wide, take)) return false;
    samples += take;
    n -= take;
  }
  return true;
}

bool SampleWriter::Emit(const void *data, size_t size) {
  if (!error_.empty()) return false;
  if (size == 0) return true;
  if (fwrite(data, 1, size, out_) != size) {
    return Fail(std::string("write failed: ") + strerror(errno));
  }
  return true;
}

// Keeps the first reason, since later failures usually follow from it. It returns false so that
// callers can fail and return in one statement.
bool SampleWriter::Fail(const std::string &why) {
  if (error_.empty()) error_ = why;
  return false;
}

CsvWriter::CsvWriter(FILE *out) : SampleWriter(out), buffer_(kCsvBufferBytes) {
  // The header line waits in the buffer, so a capture without samples still gets it from Finish.
  memcpy(buffer_.data(), kHeader.data(), kHeader.size());
  used_ = kHeader.size();
}

// Empties only the stream's own buffer; writers with a buffer of their own drain that first.
bool SampleWriter::Flush() {
  if (!error_.empty()) return false;
  return fflush(out_) == 0 ? true : Fail(std::string("write failed: ") + strerror(errno));
}

bool CsvWriter::Spill() {
  const bool ok = Emit(buffer_.data(), used_);
  used_ = 0;
  return ok;
}

bool CsvWriter::Write(const int *samples, size_t n) {
  if (!error_.empty()) return false;
  char *const base = buffer_.data();
  // A line is begun only with at least 40 bytes free, and the longest takes 20 + 1 + 11 + 1 = 33,
  // so to_chars cannot run out of room and its error code needs no check.
  const size_t limit = buffer_.size() - kCsvLineMax;
  // Numbering goes on from the previous call. The count is stored back only at the end, so a
  // failed spill leaves it as it was before this call.
  uint64_t index = samples_;
  for (size_t i = 0; i < n; ++i) {
    if (used_ > limit && !Spill()) return false;
    char *at = base + used_;
    at = std::to_chars(at, base + buffer_.size(), index++).ptr;
    *at++ = ',';
    at = std::to_chars(at, base + buffer_.size(), samples[i]).ptr;
    *at++ = '\n';
    used_ = static_cast<size_t>(at - base);
  }
  samples_ = index;
  return true;
}

// When Spill has already failed, Fail keeps that more exact reason and "flush failed" is dropped.
bool CsvWriter::Finish() { return Spill() && fflush(out_) == 0 ? true : Fail("flush failed"); }

bool CsvWriter::Flush() { return Spill() && SampleWriter::Flush(); }

RawWriter::RawWriter(FILE *out, uint16_t flip)
    : SampleWriter(out), buffer_(kBinaryBufferBytes), flip_(flip) {}

bool RawWriter::Write(const int *samples, size_t n) { return Append(samples, n); }

bool RawWriter::Write16(const uint16_t *samples, size_t n) { return Append(samples, n); }

template <typename Sample>
bool RawWriter::Append(const Sample *samples, size_t n) {
  if (!error_.empty()) return false;
  uint8_t *const base = buffer_.data();
  while (n > 0) {
    // In samples. The used byte count stays even, as the 44-byte WAV header is even too, so no
    // sample is split between two buffers.
    const size_t room = (buffer_.size() - used_) / 2;
    const size_t take = std::min(room, n);
    PackLe16(samples, base + used_, take, flip_);
    used_ += 2 * take;
    samples += take;
    n -= take;
    // Counts samples as they enter the buffer, before they reach the stream.
    samples_ += take;
    // Draining as soon as no further sample fits means each pass starts with room for at least
    // one. With a full buffer, take would be 0 and the loop would not end.
    if (used_ + 2 > buffer_.size() && !Drain()) return false;
  }
  return true;
}

bool RawWriter::Drain() {
  const bool ok = Emit(buffer_.data(), used_);
  used_ = 0;
  return ok;
}

bool RawWriter::Finish() { return Drain() && fflush(out_) == 0 ? true : Fail("flush failed"); }

bool RawWriter::Flush() { return Drain() && SampleWriter::Flush(); }

// value - 32768 in 16-bit two's complement is the value with its top bit flipped.
WavWriter::WavWriter(FILE *out, uint32_t sample_rate_hz) : RawWriter(out, 0x8000) {
  uint8_t *h = buffer_.data();
  memcpy(h + 0, "RIFF", 4);
  // Until Finish the header describes an empty file: 36 here and 0 for the data.
  PutLe32(h + WavLayout::kRiffSizeAt, static_cast<uint32_t>(WavLayout::RiffSize(0)));
  memcpy(h + 8, "WAVE", 4);
  memcpy(h + 12, "fmt ", 4);
  PutLe32(h + 16, 16);  // fmt chunk size
  PutLe16(h + 20, 1);   // PCM
  PutLe16(h + 22, 1);   // channels
  PutLe32(h + 24, sample_rate_hz);
  PutLe32(h + 28, sample_rate_hz * 2);  // byte rate
  PutLe16(h + 32, 2);                   // block align
  PutLe16(h + 34, 16);                  // bits per sample
  memcpy(h + 36, "data", 4);
  PutLe32(h + WavLayout::kDataSizeAt, 0);  // both lengths patched by Finish
  // Samples are appended right behind the header, which takes up buffer space but is not part of
  // samples_.
  used_ = kHeaderBytes;                    // the header goes out with the first buffer of samples
}

bool WavWriter::Write(const int *samples, size_t n) {
  if (!error_.empty()) return false;
  // Compared by subtraction because samples_ never passes kMaxSamples, while samples_ + n could
  // wrap. The limit is 2147483629 samples, for a RIFF size of 4294967294. A block that would cross
  // it is refused whole.
  if (n > kMaxSamples - samples_) return Fail(CapacityProblem(Format::kWav, samples_ + n));
  return RawWriter::Write(samples, n);
}

bool WavWriter::Write16(const uint16_t *samples, size_t n) {
  if (!error_.empty()) return false;
  // Repeated here because the raw Write16 appends directly and does not pass through Write.
  if (n > kMaxSamples - samples_) return Fail(CapacityProblem(Format::kWav, samples_ + n));
  return RawWriter::Write16(samples, n);
}

bool PatchWavLengths(FILE *out, uint64_t samples, std::string *error) {
  const std::pair<long, uint64_t> lengths[] = {
      {WavLayout::kRiffSizeAt, WavLayout::RiffSize(samples)},
      {WavLayout::kDataSizeAt, WavLayout::DataSize(samples)}};
  // For 1000 samples this puts 2036 at byte 4 and 2000 at byte 40.
  for (const auto &[at, value] : lengths) {
    uint8_t size[4];
    PutLe32(size, static_cast<uint32_t>(value));
    if (fseek(out, at, SEEK_SET) != 0) {
      *error = "cannot complete the WAV header: the output is not seekable";
      return false;
    }
    if (fwrite(size, 1, 4, out) != 4) {
      *error = std::string("write failed: ") + strerror(errno);
      return false;
    }
  }
  // Back to the end, so that anything written later does not land on the samples.
  if (fseek(out, 0, SEEK_END) != 0) {
    *error = "flush failed";
    return false;
  }
  return true;
}

bool WavWriter::Finish() {
  // The buffer goes out before the patch because it may still hold the header itself, as in a
  // short or empty capture.
  if (!Drain()) return false;
  std::string why;
  if (!PatchWavLengths(out_, samples_, &why)) return Fail(why);
  if (fflush(out_) != 0) return Fail("flush failed");
  return true;
}

}  // namespace vaxto::tool
