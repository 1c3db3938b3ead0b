// Sample file readers, one per format, as `vaxto verify` reads a recording back: whether a
// closed file's framing agrees with what the ledger says it holds, its samples in order, and
// how far the file a killed writer left goes.
#ifndef VAXTO_TOOLS_FORMATS_READERS_H_
#define VAXTO_TOOLS_FORMATS_READERS_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace vaxto::tool {

// A gap as the ledger gives it.
struct LedgerGap {
  uint64_t position = 0;
  std::string cause;
  std::string began, ended;
  uint64_t missing = 0;
  uint64_t uncertainty = 0;
  bool exact = false;
};

// What the ledger says one closed file holds.
struct FileClaim {
  uint64_t first = 0;
  uint64_t samples = 0;
  uint64_t bytes = 0;  // the file's size, already checked against the disk
  const std::vector<LedgerGap> *gaps = nullptr;  // the recording's, all of them
};

// How far the file a killed writer left (NAME.part) goes.
enum class PartRead {
  kCounted,     // its whole samples are counted
  kUnreadable,  // it should be read, but cannot be
  kNotRead,     // this format's unfinished files are not read
};

class SampleReader {
 public:
  virtual ~SampleReader() = default;
  // Empty when the closed file's header and length agree with `claim`; else what disagrees.
  virtual std::string Check(const FileClaim &claim) = 0;
  // Up to `max` of the next samples into `out`; false at the end.
  virtual bool Next(std::vector<int> *out, size_t max) = 0;
  // False for a format whose samples this tool does not read back (they are checked by the
  // reader the format was made for).
  virtual bool ReadsSamples() const { return true; }
  // The whole samples in the unfinished file, into `samples`.
  virtual PartRead CountPart(uint64_t *samples) {
    *samples = 0;
    return PartRead::kNotRead;
  }
};

std::unique_ptr<SampleReader> MakeRawReader(const std::string &path);
std::unique_ptr<SampleReader> MakeWavReader(const std::string &path);
std::unique_ptr<SampleReader> MakeNpyReader(const std::string &path);
std::unique_ptr<SampleReader> MakeCsvReader(const std::string &path);
std::unique_ptr<SampleReader> MakeSrReader(const std::string &path);
std::unique_ptr<SampleReader> MakeH5Reader(const std::string &path);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_FORMATS_READERS_H_
