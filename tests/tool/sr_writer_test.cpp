// sigrok session files read back by real readers: the zip library's own reader (entries, CRCs,
// values), Python's zipfile and, when it is installed, sigrok-cli (what sigrok makes of them),
// across chunks.
#include "formats/sr_writer.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace vaxto::tool {
namespace {

// A clean ramp over every 16-bit value, starting at `first`.
std::vector<int> Ramp(size_t n, int first = 0) {
  std::vector<int> s(n);
  // The mask wraps the ramp after 65535: starting from 65000, index 535 gives 65535 and index 536
  // gives 0.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int>((first + i) & 0xFFFF);
  return s;
}

// Owns a unique path for one test and removes the file when it goes out of scope, which also
// happens when a failed assertion returns early.
class TempFile {
 public:
  TempFile() {
    // A writable array is needed because mkstemp replaces the X's in place.
    char name[] = "/tmp/vaxto-sr-test-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // Only the name is kept: WriteSession opens the path again for writing and the readers open it
    // by name.
    close(fd);
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Writes `samples` in uneven pieces into a session at `path`.
void WriteSession(const std::string &path, const std::vector<int> &samples, uint32_t rate,
                  uint64_t chunk) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  SrWriter writer(f, rate, 1700000000, chunk);
  size_t at = 0;
  // The pieces grow as 1, 4, 13, 40, 121 and so on, so calls end at uneven places inside and
  // across chunks.
  for (size_t piece = 1; at < samples.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, samples.size() - at);
    ASSERT_TRUE(writer.Write(samples.data() + at, n)) << writer.error();
    at += n;
  }
  // Finish comes before fclose because it still writes through the stream. Closing is checked too,
  // since buffered bytes can fail as late as that.
  ASSERT_TRUE(writer.Finish()) << writer.error();
  EXPECT_EQ(writer.samples_written(), samples.size());
  ASSERT_EQ(fclose(f), 0);
}

struct Entry {
  std::string name;
  int method;
  std::string bytes;
};

// Every entry in order, read through the zip library, which checks each CRC.
std::vector<Entry> ReadZip(const std::string &path) {
  // EXPECT is used throughout because ASSERT needs a function returning void; that is why a null
  // archive is returned from by hand.
  std::vector<Entry> entries;
  unzFile zip = unzOpen64(path.c_str());
  EXPECT_NE(zip, nullptr) << "not a zip";
  if (zip == nullptr) return entries;
  // Any status other than UNZ_OK ends the walk, the normal end of the list included, so callers
  // compare the number of entries with what they expect.
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    char name[256];
    unz_file_info64 info;
    EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0),
              UNZ_OK);
    Entry e{name, static_cast<int>(info.compression_method), {}};
    EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    char chunk[65536];
    int got;
    while ((got = unzReadCurrentFile(zip, chunk, sizeof(chunk))) > 0) e.bytes.append(chunk, got);
    EXPECT_EQ(got, 0) << name;
    // The library compares the CRC at close, and only once the entry has been read to its end, so
    // the read loop above must run until it returns 0.
    EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << name << ": CRC";
    EXPECT_EQ(e.bytes.size(), info.uncompressed_size) << name;
    entries.push_back(std::move(e));
  }
  unzClose(zip);
  return entries;
}

TEST(SrWriter, ZipHoldsVersionMetadataAndFloatChunks) {
  constexpr uint64_t kMin = SrWriter::kMinChunkSamples;
  struct Case {
    size_t samples;
    uint64_t asked;  // the chunk size asked for
    uint64_t chunk;  // the one written
    const char *why;
  };
  // The asked size and the written size differ where the request lies under the floor. The
  // expected entries are computed from the written size, so a writer that honoured the small
  // request would produce too many.
  const Case cases[] = {
      {0, kMin, kMin, "an empty capture still has its first, empty chunk"},
      {kMin - 1, kMin, kMin, "one short chunk"},
      {kMin, kMin, kMin, "exactly one chunk: no empty second one"},
      {3 * kMin + 7, kMin, kMin, "several chunks, the last one partly full"},
      {2 * kMin + 1, 1, kMin,
       "a smaller chunk is raised to the floor, so that more than 65535 entries lie past 4 GiB"},
      {kMin + 1, kMin - 1, kMin, "one sample under the floor is raised too"},
      {200000, SrWriter::kChunkSamples, SrWriter::kChunkSamples,
       "the real chunk size, several blocks"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TempFile file;
    const std::vector<int> samples = Ramp(c.samples, 65000);  // wraps through 65535 to 0
    WriteSession(file.path(), samples, 100000, c.asked);
    const std::vector<Entry> entries = ReadZip(file.path());
    // Rounds up: 3 * kMin + 7 samples need 4 chunks. Zero samples would round to 0, hence the
    // special case for the one empty chunk.
    const size_t chunks = c.samples == 0 ? 1 : (c.samples + c.chunk - 1) / c.chunk;
    ASSERT_EQ(entries.size(), 2 + chunks);
    EXPECT_EQ(entries[0].name, "version");
    EXPECT_EQ(entries[0].bytes, "2");
    EXPECT_EQ(entries[1].name, "metadata");
    EXPECT_EQ(entries[1].bytes, SrWriter::Metadata(100000));
    std::vector<float> values;
    for (size_t k = 0; k < chunks; ++k) {
      const Entry &e = entries[2 + k];
      EXPECT_EQ(e.name, "analog-1-1-" + std::to_string(k + 1));
      EXPECT_EQ(e.method, 0) << "stored";
      // The last chunk holds what remains: for 3 * kMin + 7 samples, k = 3 leaves 7 samples, or 28
      // bytes. The subtraction can't go below zero because k stays under the chunk count.
      const size_t expected = std::min<uint64_t>(c.chunk, c.samples - k * c.chunk);
      ASSERT_EQ(e.bytes.size(), 4 * expected) << e.name;
      const size_t at = values.size();
      values.resize(at + expected);
      // The bytes are copied into floats since a string's storage has no float alignment. With no
      // samples the vector's pointer may be null, so the copy is skipped.
      if (expected > 0) memcpy(values.data() + at, e.bytes.data(), e.bytes.size());
    }
    // Exact comparison is right for these floats: a 32-bit float represents every whole number up
    // to 65535 without rounding.
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(values[i], samples[i]) << i;
  }
}

// What Python's zipfile makes of a session: each entry as "name method size", then the first
// entry whose CRC is wrong ("None" when all are right).
std::string PythonZipListing(const std::string &path) {
  // The script and the path are each wrapped in single quotes for the shell, so neither may
  // contain one. Errors are sent to the same stream, so a Python traceback shows up in the
  // returned text.
  const std::string command =
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "    for i in z.infolist(): print(i.filename, i.compress_type, i.file_size)\n"
      "    print(z.testzip())' '" +
      path + "' 2>&1";
  std::string text;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return text;
  char line[256];
  while (fgets(line, sizeof(line), p) != nullptr) text += line;
  EXPECT_EQ(pclose(p), 0) << text;
  return text;
}

TEST(SrWriter, PythonReadsEveryChunkOfAManyChunkSession) {
  if (system("test -x /usr/bin/python3") != 0) GTEST_SKIP() << "no /usr/bin/python3";
  constexpr uint64_t kMin = SrWriter::kMinChunkSamples;
  TempFile file;
  WriteSession(file.path(), Ramp(4 * kMin + 3), 100000, 1);
  // This is a size in bytes, 4 per float for kMin samples, although it looks like the sample count
  // above. The 3 samples left over make the fifth entry's 12 bytes.
  const std::string chunk = std::to_string(4 * kMin);
  EXPECT_EQ(PythonZipListing(file.path()),
            "version 0 1\nmetadata 0 " + std::to_string(SrWriter::Metadata(100000).size()) +
                "\nanalog-1-1-1 0 " + chunk + "\nanalog-1-1-2 0 " + chunk + "\nanalog-1-1-3 0 " +
                chunk + "\nanalog-1-1-4 0 " + chunk + "\nanalog-1-1-5 0 12\nNone\n");
}

TEST(SrWriter, MetadataNamesTheRateInWholeHertzAndOneAnalogChannel) {
  // The text is compared whole because sigrok parses it: the channel count and the analog1 key go
  // with the analog-1-1 names of the data entries.
  EXPECT_EQ(SrWriter::Metadata(3333333),
            "[global]\nsigrok version=0.5.2\n\n[device 1]\nsamplerate=3333333 Hz\n"
            "total analog=1\nanalog1=ADC\n");
}

// sigrok-cli's CSV: comment lines, a unit line, then one value per line.
std::vector<std::string> SigrokCsv(const std::string &path, std::string *comments) {
  std::vector<std::string> values;
  const std::string command = "sigrok-cli -i '" + path + "' -O csv 2>&1";
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return values;
  char line[256];
  // Only the first line that is not a comment is the unit; without this flag it would be counted
  // as a sample and shift every later value by one.
  bool unit_seen = false;
  while (fgets(line, sizeof(line), p) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind(";", 0) == 0) {
      *comments += text + "\n";
    } else if (!unit_seen) {
      unit_seen = true;  // "V DC": the session loader calls every analog value a voltage
    } else {
      values.push_back(text);
    }
  }
  EXPECT_EQ(pclose(p), 0) << *comments;
  return values;
}

TEST(SrWriter, SigrokReadsEveryChunkBackAsTheExactCounts) {
  if (system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sigrok-cli";
  TempFile file;
  // Asked for one-sample chunks: written at the floor, several of them.
  const std::vector<int> samples = Ramp(3 * SrWriter::kMinChunkSamples + 17);
  WriteSession(file.path(), samples, 3333333, 1);
  std::string comments;
  const std::vector<std::string> values = SigrokCsv(file.path(), &comments);
  EXPECT_NE(comments.find("Samplerate: 3.333333 MHz"), std::string::npos) << comments;
  ASSERT_EQ(values.size(), samples.size()) << comments;
  for (size_t i = 0; i < samples.size(); ++i) {
    // The comparison is made on text, so a value printed with a fraction or in exponent form fails
    // even if it is numerically equal.
    ASSERT_EQ(values[i], std::to_string(samples[i])) << "sample " << i;
  }
}

}  // namespace
}  // namespace vaxto::tool
