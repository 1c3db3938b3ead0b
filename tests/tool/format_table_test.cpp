// Every row of the format table, in-process: its writer's file is what its reader reads back
// and accepts, and a file its writer left with a torn last sample is cut back by the row's
// salvage to what the reader accepts as whole. A new row is covered without a change here.
#include "formats/format_table.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "formats/salvage.h"

namespace vaxto::tool {
namespace {

// Enough to cross every writer's buffer more than once.
constexpr size_t kSamples = 300000;
constexpr uint32_t kRateHz = 1000;

uint64_t SizeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string PathFor(const FormatRow &row, const char *what) {
  return testing::TempDir() + "format_table_" + what + "_" + std::to_string(getpid()) + "." +
         row.extensions.front();
}

// Writes the counter's first `n` values to `path` in `row`'s format; finished, or only flushed
// (as a writer whose output failed leaves it).
void WriteCounter(const FormatRow &row, const std::string &path, size_t n, bool finish) {
  FILE *out = row.writes_by_name ? nullptr : fopen(path.c_str(), "w+b");
  ASSERT_TRUE(row.writes_by_name || out != nullptr);
  StreamInfo info;
  info.rate_hz = kRateHz;
  std::unique_ptr<SampleWriter> writer = row.make_writer(out, path, info);
  ASSERT_NE(writer, nullptr);
  std::vector<int> samples(n);
  for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int>(i % 65536);
  ASSERT_TRUE(writer->Write(samples.data(), n)) << writer->error();
  ASSERT_TRUE(finish ? writer->Finish() : writer->Flush()) << writer->error();
  writer.reset();
  if (out != nullptr) fclose(out);
}

// What the row's reader says of the file at `path` claimed to hold the counter's first `n`
// values: empty when it agrees and, where it reads samples, they are those values.
std::string ReadBack(const FormatRow &row, const std::string &path, uint64_t n) {
  std::unique_ptr<SampleReader> reader = row.make_reader(path);
  if (reader == nullptr) return "no reader";
  const std::vector<LedgerGap> no_gaps;
  FileClaim claim;
  claim.samples = n;
  claim.bytes = SizeOf(path);
  claim.gaps = &no_gaps;
  const std::string problem = reader->Check(claim);
  if (!problem.empty() || !reader->ReadsSamples()) return problem;
  std::vector<int> chunk;
  uint64_t at = 0;
  while (reader->Next(&chunk, 65536)) {
    for (const int value : chunk) {
      if (value != static_cast<int>(at % 65536)) {
        return "sample " + std::to_string(at) + " reads " + std::to_string(value);
      }
      ++at;
    }
  }
  return at == n ? "" : std::to_string(at) + " samples read, " + std::to_string(n) + " written";
}

TEST(FormatTable, EveryRowsWriterMakesAFileItsReaderAcceptsAndReadsBack) {
  for (const FormatRow &row : FormatRows()) {
    if (!row.available) continue;
    SCOPED_TRACE(row.name);
    const std::string path = PathFor(row, "whole");
    WriteCounter(row, path, kSamples, true);
    EXPECT_EQ(ReadBack(row, path, kSamples), "");
    // A reader that reads samples notices a ledger that claims one sample fewer.
    if (row.make_reader(path)->ReadsSamples()) {
      EXPECT_NE(ReadBack(row, path, kSamples - 1), "");
    }
    if (row.bytes_per_sample != 0 && row.salvage == Salvage::kWholeSamples) {
      EXPECT_EQ(SizeOf(path), row.header_bytes + row.bytes_per_sample * kSamples);
    }
    remove(path.c_str());
  }
}

TEST(FormatTable, SalvageCutsATornFileBackToWholeSamplesItsReaderAccepts) {
  for (const FormatRow &row : FormatRows()) {
    if (!row.available) continue;
    SCOPED_TRACE(row.name);
    const std::string path = PathFor(row, "torn");
    WriteCounter(row, path, kSamples, false);
    if (!row.writes_by_name) {
      // Half a sample, or the start of a line, that the failed write left after the last
      // whole one.
      FILE *torn = fopen(path.c_str(), "ab");
      ASSERT_NE(torn, nullptr);
      fputc('7', torn);
      fclose(torn);
    }
    uint64_t whole = 0;
    const bool kept = SalvageFile(row, path, kRateHz, kSamples, &whole);
    if (row.salvage == Salvage::kDelete) {
      EXPECT_FALSE(kept) << "a format whose cut files cannot be read keeps nothing";
    } else {
      EXPECT_TRUE(kept);
      EXPECT_EQ(whole, kSamples);
      EXPECT_EQ(ReadBack(row, path, whole), "");
    }
    remove(path.c_str());
  }
}

}  // namespace
}  // namespace vaxto::tool
