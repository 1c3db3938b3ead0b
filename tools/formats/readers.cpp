/*
 * Reads recordings back and compares them with what the ledger claims of them. A reader's Check
 * returns an empty string when file and claim agree, otherwise a one-line reason; Next hands out
 * samples in batches until it returns false. Check opens the file on its own and leaves Next's
 * position alone, so the two can be called in either order. Raw, WAV and npy share PackedReader
 * and differ in header length, bit flip and Check. The classes are local to this file and are
 * reached through the Make functions at its end.
 */
#include "formats/readers.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "formats/npy_writer.h"
#include "formats/writers.h"
#include "host/report.h"
#if VAXTO_TOOL_HAVE_H5
#include "formats/h5_writer.h"
#endif

namespace vaxto::tool {

namespace {

// A file that can't be examined counts as 0 bytes, the same as an empty one.
uint64_t SizeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint32_t Le32(const unsigned char *at) {
  // The top byte is widened before its shift, as 0x80 or more would otherwise reach the sign bit
  // of an int. Bytes 01 02 00 00 give 513.
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// The first bytes of a file, zeros past its end.
struct Head {
  // A file that can't be opened leaves the bytes zero as well, so it fails the signature
  // comparisons and needs no error path of its own.
  explicit Head(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(bytes), sizeof(bytes));
  }
  // NpyReader compares a whole header of NpyWriter::kHeaderBytes against this array, so it must be
  // at least that long.
  unsigned char bytes[128] = {0};
};

// Fixed-size 16-bit little-endian samples after a fixed header, each XOR `flip`: raw, WAV and
// npy.
class PackedReader : public SampleReader {
 public:
  PackedReader(const std::string &path, uint64_t header, int flip)
      : path_(path), header_(header), flip_(flip) {}

  // The file is opened at the first call, and later calls go on from where the stream stands. A
  // short read marks the stream as failed, so the call after the last batch returns false.
  bool Next(std::vector<int> *out, size_t max) override {
    out->clear();
    if (!opened_) {
      in_.open(path_, std::ios::binary);
      in_.seekg(static_cast<std::streamoff>(header_));
      opened_ = true;
    }
    if (!in_) return false;
    bytes_.resize(2 * max);
    in_.read(reinterpret_cast<char *>(bytes_.data()), static_cast<std::streamsize>(2 * max));
    // An odd byte at the end is dropped: 7 bytes give 3 samples.
    const size_t got = static_cast<size_t>(in_.gcount()) / 2;
    for (size_t i = 0; i < got; ++i) {
      // The low byte comes first. In a WAV file the bytes 00 80 make 0x8000, which the flip turns
      // into sample 0.
      out->push_back((bytes_[2 * i] | (bytes_[2 * i + 1] << 8)) ^ flip_);
    }
    return got > 0;
  }

  // Counts by file size and ignores any count in the header, which suits a file whose header was
  // not completed. An npy file of 1129 bytes holds (1129 - 128) / 2 = 500 whole samples. A file no
  // longer than its header gives 0, where the subtraction would wrap.
  PartRead CountPart(uint64_t *samples) override {
    const uint64_t size = SizeOf(path_);
    *samples = size > header_ ? (size - header_) / 2 : 0;
    return PartRead::kCounted;
  }

 protected:
  std::string path_;

 private:
  uint64_t header_;
  int flip_;
  bool opened_ = false;
  std::ifstream in_;
  std::vector<unsigned char> bytes_;
};

class RawReader : public PackedReader {
 public:
  explicit RawReader(const std::string &path) : PackedReader(path, 0, 0) {}
  // With no header to compare, this tests the claim's two numbers against each other and doesn't
  // open the file.
  std::string Check(const FileClaim &claim) override {
    if (claim.bytes != 2 * claim.samples) return "its length is not 2 bytes per sample";
    return std::string();
  }
};

// Each stored value is the sample - 32768: the sample with its top bit flipped.
class WavReader : public PackedReader {
 public:
  explicit WavReader(const std::string &path)
      : PackedReader(path, WavLayout::kHeaderBytes, 0x8000) {}
  // Both sizes in the header and the claimed length must be what WavLayout gives for the claimed
  // samples. The reason quotes the data size, halved to samples, whichever of the three differs.
  std::string Check(const FileClaim &claim) override {
    const Head head(path_);
    const unsigned char *h = head.bytes;
    if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) return "no WAV header";
    const uint32_t data = Le32(h + WavLayout::kDataSizeAt);
    if (data != WavLayout::DataSize(claim.samples) ||
        Le32(h + WavLayout::kRiffSizeAt) != WavLayout::RiffSize(claim.samples) ||
        claim.bytes != WavLayout::kHeaderBytes + WavLayout::DataSize(claim.samples)) {
      return Printf("its WAV header says %u samples, the ledger %" PRIu64, data / 2, claim.samples);
    }
    return std::string();
  }
};

class NpyReader : public PackedReader {
 public:
  explicit NpyReader(const std::string &path) : PackedReader(path, NpyWriter::kHeaderBytes, 0) {}
  // Builds the header that the claimed count would have and compares it byte for byte, padding
  // included. A header still holding its first count of 0 thus fails for a recording with samples.
  std::string Check(const FileClaim &claim) override {
    const Head head(path_);
    const std::string expected = NpyWriter::Header(claim.samples);
    if (claim.bytes != expected.size() + 2 * claim.samples ||
        memcmp(head.bytes, expected.data(), expected.size()) != 0) {
      return "its .npy header or length disagrees with the ledger's samples";
    }
    return std::string();
  }
};

// Its header line, then "i,v" per sample.
class CsvReader : public SampleReader {
 public:
  explicit CsvReader(const std::string &path) : path_(path) {}

  std::string Check(const FileClaim &claim) override {
    std::ifstream text(path_);
    std::string line;
    std::getline(text, line);
    // getline drops the newline that kHeader includes.
    if (line + '\n' != CsvWriter::kHeader) return "no csv header";
    uint64_t lines = 0;
    while (std::getline(text, line)) {
      // strtoull stops at the comma. The indices must run 0, 1, 2 and so on, which finds lost and
      // repeated lines; the values are not looked at.
      const uint64_t index = strtoull(line.c_str(), nullptr, 10);
      if (index != lines) return Printf("line %" PRIu64 " has index %" PRIu64, lines + 2, index);
      ++lines;
    }
    if (lines != claim.samples) {
      return Printf("%" PRIu64 " samples, the ledger says %" PRIu64, lines, claim.samples);
    }
    return std::string();
  }

  bool Next(std::vector<int> *out, size_t max) override {
    out->clear();
    if (!opened_) {
      in_.open(path_, std::ios::binary);
      std::string header;
      std::getline(in_, header);
      opened_ = true;
    }
    if (!in_) return false;
    std::string line;
    while (out->size() < max && std::getline(in_, line)) {
      const size_t comma = line.find(',');
      // A line without a comma ends the batch, and the samples before it are still handed out.
      if (comma == std::string::npos) return !out->empty();
      out->push_back(atoi(line.c_str() + comma + 1));
    }
    return !out->empty();
  }

 private:
  std::string path_;
  bool opened_ = false;
  std::ifstream in_;
};

// A sigrok session is a zip: only its signature is checked here.
class SrReader : public SampleReader {
 public:
  explicit SrReader(const std::string &path) : path_(path) {}
  std::string Check(const FileClaim &claim) override {
    (void)claim;
    const Head head(path_);
    if (memcmp(head.bytes, "PK", 2) != 0) return "not a zip";
    return std::string();
  }
  bool Next(std::vector<int> *out, size_t max) override {
    (void)max;
    out->clear();
    return false;
  }
  // Next yields nothing for this format, so its empty result says nothing about the samples in the
  // file.
  bool ReadsSamples() const override { return false; }

 private:
  std::string path_;
};

// Opened with SWMR, so that the file a killed writer left reads as far as its last flush. A
// build without HDF5 checks the signature alone.
class HdfReader : public SampleReader {
 public:
  explicit HdfReader(const std::string &path) : path_(path) {}

  // What the file holds against the ledger: its samples, its first position, and in /gaps the
  // ledger's gaps that fall in it (those just before one of its samples; one at its end may be
  // there too).
  std::string Check(const FileClaim &claim) override {
    const Head head(path_);
    if (memcmp(head.bytes, "\x89HDF\r\n\x1a\n", 8) != 0) return "no HDF5 signature";
#if VAXTO_TOOL_HAVE_H5
    H5Reader reader;
    std::string error;
    if (!reader.Open(path_, &error)) return error;
    const uint64_t first = claim.first, samples = claim.samples;
    // The count and first position are settled before the gaps, whose range tests below rely on
    // both.
    if (reader.samples() != samples) {
      return Printf("its /samples holds %" PRIu64 ", the ledger says %" PRIu64, reader.samples(),
                    samples);
    }
    if (reader.first() != first) {
      return Printf("its first position is %" PRIu64 ", the ledger says %" PRIu64, reader.first(),
                    first);
    }
    std::vector<pipeline::Gap> held;
    if (!reader.Gaps(&held)) return "its /gaps cannot be read";
    // A claim without a gap list is treated as one with no gaps, so an entry in /gaps is then
    // refused. The empty list is static because a reference to it is kept.
    static const std::vector<LedgerGap> kNone;
    const std::vector<LedgerGap> &gaps = claim.gaps != nullptr ? *claim.gaps : kNone;
    size_t expected = 0;
    for (const LedgerGap &g : gaps) {
      // A gap belongs to the file when its position is that of one of the file's samples. With
      // first 1000 and 500 samples, 1000 to 1499 must be in /gaps, while 1500 may be.
      if (g.position >= first && g.position < first + samples) ++expected;
    }
    size_t matched = 0;
    for (const pipeline::Gap &h : held) {
      // A gap matches when position, cause, sizes and exactness all agree. The times stay out of
      // it because H5Reader::Gaps doesn't read them.
      const bool in_ledger = std::any_of(gaps.begin(), gaps.end(), [&](const LedgerGap &g) {
        return g.position == h.position && g.cause == pipeline::GapCauseName(h.cause) &&
               g.missing == h.missing && g.uncertainty == h.uncertainty && g.exact == h.exact;
      });
      if (!in_ledger || h.position < first || h.position > first + samples) {
        return Printf("its /gaps has a gap at %" PRIu64 " that the ledger does not give it",
                      h.position);
      }
      // A gap right at the end passes the test above but isn't counted, since expected leaves it
      // out too.
      if (h.position < first + samples) ++matched;
    }
    // The loop refused gaps that the ledger lacks; this comparison finds the ledger's gaps that
    // are missing from the file.
    if (matched != expected) {
      return Printf("its /gaps holds %" PRIu64 " of the ledger's %" PRIu64 " gaps within it",
                    static_cast<uint64_t>(matched), static_cast<uint64_t>(expected));
    }
#else
    (void)claim;
#endif
    return std::string();
  }

#if VAXTO_TOOL_HAVE_H5

  bool Next(std::vector<int> *out, size_t max) override {
    out->clear();
    if (!opened_) {
      std::string error;
      // The outcome is kept, so a file that failed to open is not tried again by later calls.
      ok_ = reader_.Open(path_, &error);
      opened_ = true;
    }
    if (!ok_) return false;
    // at_ never passes samples(), so the subtraction can't wrap. The minimum is taken in 64 bits
    // before it is narrowed to size_t.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(max, reader_.samples() - at_));
    if (n == 0 || !reader_.Read(at_, n, out)) return false;
    // Moves on after a successful read alone, so a failed one leaves the position where it was.
    at_ += n;
    return true;
  }

  // Unlike the packed formats, where the file size gives a count, this one has to open the file
  // and can report it unreadable.
  PartRead CountPart(uint64_t *samples) override {
    *samples = 0;
    return H5SamplesIn(path_, samples) ? PartRead::kCounted : PartRead::kUnreadable;
  }

 private:
  std::string path_;
  H5Reader reader_;
  bool opened_ = false, ok_ = false;
  uint64_t at_ = 0;
#else
  bool Next(std::vector<int> *out, size_t max) override {
    (void)max;
    out->clear();
    return false;
  }
  // Without the library no samples can be read, so Check's signature test is all this build does
  // with the file.
  bool ReadsSamples() const override { return false; }

 private:
  std::string path_;
#endif
};

}  // namespace

// Making a reader doesn't touch the file: a missing one shows up later, in Check, Next or
// CountPart.
std::unique_ptr<SampleReader> MakeRawReader(const std::string &path) {
  return std::make_unique<RawReader>(path);
}

std::unique_ptr<SampleReader> MakeWavReader(const std::string &path) {
  return std::make_unique<WavReader>(path);
}

std::unique_ptr<SampleReader> MakeNpyReader(const std::string &path) {
  return std::make_unique<NpyReader>(path);
}

std::unique_ptr<SampleReader> MakeCsvReader(const std::string &path) {
  return std::make_unique<CsvReader>(path);
}

std::unique_ptr<SampleReader> MakeSrReader(const std::string &path) {
  return std::make_unique<SrReader>(path);
}

// Available in builds with and without HDF5; the caller learns from ReadsSamples whether samples
// can be had.
std::unique_ptr<SampleReader> MakeH5Reader(const std::string &path) {
  return std::make_unique<HdfReader>(path);
}

}  // namespace vaxto::tool
