// The sample writers read back: what each format promises about its bytes, across buffer
// boundaries, and what happens when the stream refuses data.
#include "formats/writers.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "formats/npy_writer.h"

namespace vaxto::tool {
namespace {

// Every value a sample can take at its edges, then a ramp long enough to cross the writers'
// buffers several times.
std::vector<int> TestSamples(size_t ramp) {
  // These 9 values come first in every test that uses the helper, so a ramp of 300000 gives 300009
  // samples.
  std::vector<int> samples = {0, 1, 255, 256, 32767, 32768, 32769, 65534, 65535};
  // The step 7919 is odd and so shares no factor with 65536: the ramp visits every 16-bit value
  // once before repeating. Neighbours differ in both bytes as a rule, as in 63352 followed by 5735
  // where it first wraps, which shows up swapped or shifted bytes.
  for (size_t i = 0; i < ramp; ++i) samples.push_back(static_cast<int>((i * 7919) % 65536));
  return samples;
}

// Feeds `samples` in uneven pieces (so each call boundary falls somewhere new) and returns the
// whole file. Samples already narrowed to 16 bits go through Write16.
template <typename Sample>
std::string WriteAll(SampleWriter &writer, FILE *file, const std::vector<Sample> &samples) {
  size_t at = 0;
  // The piece sizes run 1, 4, 13, 40 and so on, and the last is cut to what remains. An empty
  // vector skips the loop, so Finish alone has to produce a complete file.
  for (size_t piece = 1; at < samples.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, samples.size() - at);
    // The choice is made at compile time, so the Write16 call is not compiled for a vector of
    // ints.
    if constexpr (std::is_same_v<Sample, uint16_t>) {
      EXPECT_TRUE(writer.Write16(samples.data() + at, n)) << writer.error();
    } else {
      EXPECT_TRUE(writer.Write(samples.data() + at, n)) << writer.error();
    }
    at += n;
  }
  // The file is read back only after Finish, which flushes what the writer still holds and patches
  // lengths into headers that need them.
  EXPECT_TRUE(writer.Finish()) << writer.error();
  EXPECT_EQ(writer.samples_written(), samples.size());
  std::string bytes;
  // Besides returning to the start, the rewind is what the C library requires between writing and
  // reading on one stream. The file stays open, and closing it is left to the caller.
  rewind(file);
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) bytes.append(chunk, got);
  return bytes;
}

uint32_t Le32(const std::string &b, size_t at) {
  // Each char passes through uint8_t first, because where char is signed a byte such as 0xFF would
  // become -1 and fill the upper bits. The top byte is widened to 32 unsigned bits before its
  // shift, as 0x80 << 24 does not fit in an int.
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
         (static_cast<uint8_t>(b[at + 2]) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}
uint16_t Le16(const std::string &b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

TEST(CsvWriter, ReadsBackAsHeaderThenIndexValueLines) {
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  const std::vector<int> samples = TestSamples(150000);  // > 1 MiB of text
  CsvWriter writer(file);
  const std::string text = WriteAll(writer, file, samples);
  fclose(file);

  // The lines are walked by position instead of being split, so a missing newline, a blank line or
  // a stray character fails at the exact sample where it occurs.
  size_t line_start = text.find('\n');
  ASSERT_EQ(text.substr(0, line_start), "index,value");
  ++line_start;
  for (size_t i = 0; i < samples.size(); ++i) {
    const size_t end = text.find('\n', line_start);
    ASSERT_NE(end, std::string::npos) << "line " << i << " missing";
    const std::string expected = std::to_string(i) + "," + std::to_string(samples[i]);
    ASSERT_EQ(text.substr(line_start, end - line_start), expected);
    line_start = end + 1;
  }
  // Holds only if the last sample's line ends in a newline and nothing comes after it.
  EXPECT_EQ(line_start, text.size()) << "text after the last sample";
}

TEST(RawWriter, HoldsEachSampleAsUnsigned16BitLittleEndian) {
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  const std::vector<int> samples = TestSamples(300000);  // > 2 buffers
  RawWriter writer(file);
  const std::string bytes = WriteAll(writer, file, samples);
  fclose(file);

  // The size is asserted first, since the loop below would read past the end of a short file.
  ASSERT_EQ(bytes.size(), 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(Le16(bytes, 2 * i), samples[i]) << i;
}

TEST(WavWriter, HeaderDescribesMono16BitPcmWithPatchedLengths) {
  struct Case {
    uint32_t rate;
    size_t ramp;
    const char *why;
  };
  const Case cases[] = {
      {100000, 300000, "lengths patched after several buffers"},
      {3333333, 0, "the fastest rate, just the edge values"},
      {611, 1, "the slowest rate, an odd count"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    const std::vector<int> samples = TestSamples(c.ramp);
    WavWriter writer(file, c.rate);
    const std::string b = WriteAll(writer, file, samples);
    fclose(file);

    // Two bytes per sample. With a ramp of 0 the 9 edge values give 18 data bytes, a RIFF length
    // of 54 and a file of 62 bytes.
    const uint32_t data_bytes = static_cast<uint32_t>(2 * samples.size());
    ASSERT_EQ(b.size(), 44 + data_bytes);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF length leaves out its own 8-byte chunk header, so of the 44 header bytes 36 are
    // counted.
    EXPECT_EQ(Le32(b, 4), 36 + data_bytes);
    EXPECT_EQ(b.substr(8, 4), "WAVE");
    EXPECT_EQ(b.substr(12, 4), "fmt ");
    EXPECT_EQ(Le32(b, 16), 16u);
    EXPECT_EQ(Le16(b, 20), 1) << "PCM";
    EXPECT_EQ(Le16(b, 22), 1) << "channels";
    EXPECT_EQ(Le32(b, 24), c.rate);
    EXPECT_EQ(Le32(b, 28), 2 * c.rate) << "byte rate";
    EXPECT_EQ(Le16(b, 32), 2) << "block align";
    EXPECT_EQ(Le16(b, 34), 16) << "bits per sample";
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(Le32(b, 40), data_bytes);
    for (size_t i = 0; i < samples.size(); ++i) {
      // 16-bit WAV samples are signed, so the writer moves the middle of the range to zero: 0 is
      // stored as -32768, 32768 as 0 and 65535 as 32767.
      ASSERT_EQ(static_cast<int16_t>(Le16(b, 44 + 2 * i)), samples[i] - 32768) << i;
    }
  }
}

TEST(WavWriter, EmptyCaptureIsAValidFileWithNoData) {
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  WavWriter writer(file, 8000);
  // The vector's type is spelled out because the template deduces its sample type from it.
  const std::string b = WriteAll(writer, file, std::vector<int>());
  fclose(file);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(Le32(b, 4), 36u);
  EXPECT_EQ(Le32(b, 40), 0u);
}

TEST(WavWriter, UnseekableOutputFailsAtFinishInsteadOfLeavingZeroLengths) {
  int fds[2];
  // A pipe accepts bytes but can't seek, so the samples go through and the failure appears when
  // Finish has to go back to the header. Header and samples come to 50 bytes, which the pipe holds
  // without anyone reading.
  ASSERT_EQ(pipe(fds), 0);
  FILE *out = fdopen(fds[1], "wb");
  ASSERT_NE(out, nullptr);
  WavWriter writer(out, 1000);
  const int samples[3] = {1, 2, 3};
  EXPECT_TRUE(writer.Write(samples, 3));
  EXPECT_FALSE(writer.Finish());
  EXPECT_NE(writer.error().find("WAV header"), std::string::npos) << writer.error();
  // The writing end is closed before the reading end: bytes flushed into a pipe with no reader
  // raise SIGPIPE, which would end the whole test process. fclose also closes fds[1], so just
  // fds[0] is left to close.
  fclose(out);
  close(fds[0]);
}

// numpy.load itself reads these files in the end-to-end tests; here, what keeps them readable
// whatever the count: the header's length never changes, so patching it moves no data.
TEST(NpyWriter, HeaderIsPaddedTo64AndPatchedInPlaceWithTheCount) {
  // The largest 64-bit count has 20 digits and 0 has one, so equal lengths for both show that the
  // padding absorbs any count.
  for (uint64_t count : {uint64_t{0}, uint64_t{7}, uint64_t{300009}, ~uint64_t{0}}) {
    SCOPED_TRACE(count);
    const std::string h = NpyWriter::Header(count);
    ASSERT_EQ(h.size(), NpyWriter::kHeaderBytes);
    EXPECT_EQ(h.size() % 64, 0u);
    // The explicit length of 8 is needed because the text ends in a zero byte, which would
    // otherwise cut the string short.
    EXPECT_EQ(h.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The length field counts what follows the first 10 bytes (6 of magic, 2 of version, 2 for the
    // field itself), so a 128-byte header would store 118.
    EXPECT_EQ(Le16(h, 8), h.size() - 10) << "dictionary length";
    EXPECT_EQ(h.back(), '\n');
    EXPECT_NE(h.find("'shape': (" + std::to_string(count) + ",)"), std::string::npos) << h;
  }
  const std::vector<int> samples = TestSamples(300000);  // > 2 buffers
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  NpyWriter writer(file);
  const std::string b = WriteAll(writer, file, samples);
  fclose(file);
  ASSERT_EQ(b.size(), NpyWriter::kHeaderBytes + 2 * samples.size());
  // Matching the header for the final count proves that Finish replaced whatever was written
  // before the count was known, and the samples starting right behind it prove that nothing moved.
  EXPECT_EQ(b.substr(0, NpyWriter::kHeaderBytes), NpyWriter::Header(samples.size()));
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(Le16(b, NpyWriter::kHeaderBytes + 2 * i), samples[i]) << i;
  }
}

TEST(SampleWriters, UnseekableOutputFailsInsteadOfLeavingAHeaderUnfinished) {
  for (Format format : {Format::kNpy, Format::kSr}) {  // WAV: its own test above
    // A format may be absent from a build, and MakeWriter then returns null, so it is skipped
    // before the writer is used.
    if (!FormatAvailable(format)) continue;
    SCOPED_TRACE(FormatName(format));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *out = fdopen(fds[1], "wb");
    ASSERT_NE(out, nullptr);
    auto writer = MakeWriter(format, out, 1000);
    const int samples[3] = {1, 2, 3};
    // The result is ignored because either outcome is allowed here; what counts is that Finish
    // reports failure whether or not an earlier write already did.
    writer->Write(samples, 3);  // may already fail: a zip needs positions from the start
    EXPECT_FALSE(writer->Finish());
    EXPECT_NE(writer->error().find("not seekable"), std::string::npos) << writer->error();
    fclose(out);
    close(fds[0]);
  }
}

TEST(SampleWriters, FullDeviceIsReportedAndLaterWritesRefused) {
  for (Format format : {Format::kCsv, Format::kRaw, Format::kWav, Format::kNpy, Format::kSr}) {
    if (!FormatAvailable(format)) continue;
    SCOPED_TRACE(FormatName(format));
    // On Linux this device refuses every write as if the disk were full.
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);  // so fwrite itself meets the error
    auto writer = MakeWriter(format, full, 1000);
    // Large enough to overflow the writers' own buffers, so data reaches the device during the
    // capture.
    const std::vector<int> samples = TestSamples(400000);
    bool ok = writer->Write(samples.data(), samples.size());
    // Finish runs only if Write succeeded, so the check covers a writer that notices the error at
    // once and one that notices it at the end.
    ok = ok && writer->Finish();
    EXPECT_FALSE(ok);
    EXPECT_NE(writer->error().find("write failed"), std::string::npos) << writer->error();
    EXPECT_FALSE(writer->Write(samples.data(), 1)) << "a writer that failed accepts nothing";
    fclose(full);
  }
}

// A recording's queue holds samples narrowed to 16 bits: written so, each format's file is byte
// for byte the one written from the same samples as ints (the WAV's flipped top bit included).
TEST(SampleWriters, SixteenBitSamplesMakeTheSameFileAsWideOnes) {
  const std::vector<int> wide = TestSamples(300000);  // > 2 buffers
  // Every test value lies in 0-65535, so the narrowing loses nothing and the two files can be
  // compared byte for byte.
  const std::vector<uint16_t> narrow(wide.begin(), wide.end());
  for (Format format : {Format::kCsv, Format::kRaw, Format::kWav, Format::kNpy}) {
    SCOPED_TRACE(FormatName(format));
    FILE *a = tmpfile();
    FILE *b = tmpfile();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto from_wide = MakeWriter(format, a, 1000);
    auto from_narrow = MakeWriter(format, b, 1000);
    const std::string expected = WriteAll(*from_wide, a, wide);
    const std::string got = WriteAll(*from_narrow, b, narrow);
    fclose(a);
    fclose(b);
    // Guards against two files that match because both are empty or cut short: even the most
    // compact format here needs 2 bytes per sample.
    EXPECT_GE(expected.size(), 2 * wide.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not hundreds of
    // thousands of raw bytes.
    EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
  }
}

TEST(Formats, NamesAndExtensionsSelectTheFormat) {
  EXPECT_EQ(ParseFormat("csv"), Format::kCsv);
  EXPECT_EQ(ParseFormat("WAV"), Format::kWav);
  EXPECT_EQ(ParseFormat("txt"), std::nullopt);
  EXPECT_EQ(FormatFromPath("out/run.raw"), Format::kRaw);
  EXPECT_EQ(FormatFromPath("RUN.Wav"), Format::kWav);
  // The extension is looked for in the last part of the path alone, so "run" has none here,
  // whatever its directory is called.
  EXPECT_EQ(FormatFromPath("dir.wav/run"), std::nullopt) << "a dot in a directory name";
  EXPECT_EQ(FormatFromPath("run"), std::nullopt);
  EXPECT_EQ(FormatFromPath("a.NPY"), Format::kNpy);
  EXPECT_EQ(FormatFromPath("session.sr"), Format::kSr);
  EXPECT_EQ(ParseFormat("npy"), Format::kNpy);
  EXPECT_EQ(ParseFormat("sr"), Format::kSr);
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  for (Format format : {Format::kCsv, Format::kRaw, Format::kWav, Format::kNpy, Format::kSr}) {
    EXPECT_EQ(ParseFormat(FormatName(format)), format);
    // A null writer is how an unavailable format is reported, so the two functions must agree for
    // each format.
    EXPECT_EQ(MakeWriter(format, file, 1000) != nullptr, FormatAvailable(format));
  }
  fclose(file);
}

}  // namespace
}  // namespace vaxto::tool
