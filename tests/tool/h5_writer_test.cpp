// The HDF5 writer read back through libhdf5's own API: samples across chunk and call
// boundaries, gaps where they were handed over, the attributes, and a write that fails.
#include "formats/h5_writer.h"

#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sinks/recorder.h"

namespace vaxto::tool {
namespace {

using pipeline::Gap;
using pipeline::GapCause;

// Reads finished HDF5 files back into plain values that the tests compare with what they wrote.
// H5File opens a file read-only and turns its two datasets and its attributes into vectors,
// strings and numbers. The writer tests keep H5Writer in an inner scope, so it is gone before the
// file is opened again. Info and MakeGap supply fixed metadata whose expected text is spelled out
// in the tests. The last test goes through pipeline::Recorder instead, and reads each rotated file
// separately.
class H5File {
 public:
  // A failed open leaves a negative id, which the tests assert against before they read anything.
  // The destructor skips closing such an id.
  explicit H5File(const std::string &path)
      : id_(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
  ~H5File() {
    if (id_ >= 0) H5Fclose(id_);
  }
  hid_t id() const { return id_; }

  std::vector<uint16_t> Samples() const {
    const hid_t set = H5Dopen2(id_, "samples", H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    hsize_t n = 0;
    // This writes one size per dimension, so the single n is enough just for a one-dimensional
    // dataset.
    H5Sget_simple_extent_dims(space, &n, nullptr);
    std::vector<uint16_t> out(n);
    if (n > 0) H5Dread(set, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
    H5Sclose(space);
    H5Dclose(set);
    return out;
  }

  std::string Text(const char *name) const {
    const hid_t a = H5Aopen(id_, name, H5P_DEFAULT);
    const hid_t type = H5Aget_type(a);
    char *value = nullptr;
    std::string text = "(unreadable)";
    // The type is checked before the read because a variable-length string yields a pointer, while
    // a fixed-length one would write its characters over the pointer itself. The library allocates
    // the text, so it goes back through H5free_memory.
    if (H5Tis_variable_str(type) > 0 && H5Aread(a, type, &value) >= 0 && value != nullptr) {
      text = value;
      H5free_memory(value);
    }
    H5Tclose(type);
    H5Aclose(a);
    return text;
  }

  // The memory type has to match T in size and kind, since HDF5 writes straight into value. If the
  // read fails, value stays zero.
  template <typename T>
  T Number(const char *name, hid_t memory_type) const {
    T value{};
    const hid_t a = H5Aopen(id_, name, H5P_DEFAULT);
    H5Aread(a, memory_type, &value);
    H5Aclose(a);
    return value;
  }

  // Each gap as "position cause began ended missing uncertainty exact", the cause by its
  // enum name in the file, read field by field as a reader that never saw our struct would.
  std::vector<std::string> Gaps() const {
    const hid_t set = H5Dopen2(id_, "gaps", H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    const hid_t file_type = H5Dget_type(set);
    // Taking the enum type from the file lets H5Tenum_nameof return the names stored there. The
    // type handle is a new one and has to be closed.
    const hid_t cause_type = H5Tget_member_type(file_type, H5Tget_member_index(file_type, "cause"));
    // HDF5 matches compound members by name, so the order here is free, but each offset and size
    // must agree with the inserts below. The enum fields are one byte wide and rely on the file's
    // enums being so too.
    struct Row {
      uint64_t position, missing, uncertainty;
      uint8_t cause;
      char began[28], ended[28];
      uint8_t exact;
    };
    const hid_t text = H5Tcopy(H5T_C_S1);
    // A time such as 2026-06-16T13:40:01.000005Z has 27 characters, and the terminating zero makes
    // 28.
    H5Tset_size(text, 28);
    const hid_t row = H5Tcreate(H5T_COMPOUND, sizeof(Row));
    H5Tinsert(row, "position", HOFFSET(Row, position), H5T_NATIVE_UINT64);
    H5Tinsert(row, "missing", HOFFSET(Row, missing), H5T_NATIVE_UINT64);
    H5Tinsert(row, "uncertainty", HOFFSET(Row, uncertainty), H5T_NATIVE_UINT64);
    H5Tinsert(row, "cause", HOFFSET(Row, cause), cause_type);
    H5Tinsert(row, "began_utc", HOFFSET(Row, began), text);
    H5Tinsert(row, "ended_utc", HOFFSET(Row, ended), text);
    const hid_t flag = H5Tget_member_type(file_type, H5Tget_member_index(file_type, "exact"));
    H5Tinsert(row, "exact", HOFFSET(Row, exact), flag);
    std::vector<Row> rows(n);
    if (n > 0) {
      EXPECT_GE(H5Dread(set, row, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()), 0);
    }
    std::vector<std::string> out;
    for (const Row &r : rows) {
      char cause[32] = "?", exact[8] = "?";
      H5Tenum_nameof(cause_type, &r.cause, cause, sizeof(cause));
      H5Tenum_nameof(flag, &r.exact, exact, sizeof(exact));
      out.push_back(std::to_string(r.position) + " " + cause + " " + r.began + " " + r.ended + " " +
                    std::to_string(r.missing) + " " + std::to_string(r.uncertainty) + " " + exact);
    }
    for (hid_t t : {row, text, flag, cause_type, file_type}) H5Tclose(t);
    H5Sclose(space);
    H5Dclose(set);
    return out;
  }

 private:
  hid_t id_;
};

std::string TempPath(const char *name) {
  // The process id keeps test runs going on at the same time out of each other's files.
  return testing::TempDir() + "/vaxto-h5-" + std::to_string(getpid()) + "-" + name;
}

StreamInfo Info() {
  StreamInfo info;
  // The quotient has no short decimal form, so a rate stored with less than double precision would
  // show in the comparison.
  info.rate_hz = 40e6 / 13;
  info.pacing = 13;
  info.mode = "polled";
  info.signal = "counter";
  info.device = "simulated device 0";
  info.tool = "9.8.7";
  info.first = 5000;
  info.start_utc_ns = 1781617200123456789;  // 2026-06-16T13:40:00.123456Z
  return info;
}

Gap MakeGap(uint64_t position, GapCause cause, uint64_t missing, bool exact) {
  Gap gap;
  gap.position = position;
  gap.cause = cause;
  // The position is added as nanoseconds. 5058 and 5543 both read back as .000005, which shows
  // that the time is cut to microseconds; rounding would turn the second into .000006.
  gap.began_utc_ns = 1781617201000000000 + static_cast<int64_t>(position);
  gap.ended_utc_ns = 1781617201500000000;
  gap.missing = missing;
  gap.uncertainty = exact ? 0 : 40;
  gap.exact = exact;
  return gap;
}

TEST(H5Writer, SamplesAndGapsReadBackInOrderAcrossChunksAndCalls) {
  const std::string path = TempPath("order.h5");
  std::vector<int> samples;
  // The multiplier is odd, so the 1000 values all differ and a chunk that is lost, repeated or
  // swapped changes the result.
  for (int i = 0; i < 1000; ++i) samples.push_back((i * 7919 + 65530) % 65536);
  std::vector<std::string> want_gaps;
  {
    H5Writer writer(path, Info(), 7);  // a chunk boundary inside most calls
    size_t at = 0;
    // The pieces are 1, 4, 13, 40, 121, 364 and a last one cut to 457, so the running total passes
    // 58 and 543, where the gaps are handed over. Changing the step or the start would miss those
    // points.
    for (size_t piece = 1; at < samples.size(); piece = piece * 3 + 1) {
      const size_t n = std::min(piece, samples.size() - at);
      ASSERT_TRUE(writer.Write(samples.data() + at, n)) << writer.error();
      at += n;
      if (at == 58) {
        // Positions count from the stream's first sample, 5000, so 58 samples written put this gap
        // at 5058.
        ASSERT_TRUE(writer.WriteGap(MakeGap(5058, GapCause::kOverrun, 1234, false)));
        want_gaps.push_back(
            "5058 overrun 2026-06-16T13:40:01.000005Z 2026-06-16T13:40:01.500000Z 1234 40 FALSE");
      }
      if (at == 543) {
        ASSERT_TRUE(writer.WriteGap(MakeGap(5543, GapCause::kWriterBehind, 65536, true)));
        want_gaps.push_back(
            "5543 writer-behind 2026-06-16T13:40:01.000005Z 2026-06-16T13:40:01.500000Z 65536 0 "
            "TRUE");
      }
    }
    ASSERT_EQ(want_gaps.size(), 2u) << "the pieces must reach both gap points";
    ASSERT_TRUE(writer.Finish()) << writer.error();
    EXPECT_EQ(writer.samples_written(), samples.size());
  }
  H5File file(path);
  ASSERT_GE(file.id(), 0);
  const std::vector<uint16_t> got = file.Samples();
  ASSERT_EQ(got.size(), samples.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], samples[i]) << i;
  EXPECT_EQ(file.Gaps(), want_gaps);
  remove(path.c_str());
}

TEST(H5Writer, AttributesSayWhatTheStreamWasAndDescribeLastsUntilTheFirstSamples) {
  const std::string path = TempPath("attrs.h5");
  {
    StreamInfo early = Info();
    early.device = "not yet known";
    H5Writer writer(path, early);
    writer.Describe(Info());  // before the first samples: taken
    const int some[3] = {1, 2, 3};
    ASSERT_TRUE(writer.Write(some, 3));
    StreamInfo late = Info();
    // Only the pacing differs from Info(), so reading 13 back proves that this late description
    // was ignored.
    late.pacing = 99;
    writer.Describe(late);  // the file exists: its attributes stay
    ASSERT_TRUE(writer.Finish()) << writer.error();
  }
  H5File file(path);
  ASSERT_GE(file.id(), 0);
  EXPECT_DOUBLE_EQ(file.Number<double>("rate_hz", H5T_NATIVE_DOUBLE), 40e6 / 13);
  EXPECT_EQ(file.Number<int32_t>("pacing", H5T_NATIVE_INT32), 13);
  EXPECT_EQ(file.Number<uint64_t>("first", H5T_NATIVE_UINT64), 5000u);
  EXPECT_EQ(file.Text("mode"), "polled");
  EXPECT_EQ(file.Text("signal"), "counter");
  EXPECT_EQ(file.Text("device"), "simulated device 0");
  EXPECT_EQ(file.Text("tool"), "9.8.7");
  EXPECT_EQ(file.Text("start_utc"), "2026-06-16T13:40:00.123456Z");
  EXPECT_EQ(file.Samples(), (std::vector<uint16_t>{1, 2, 3}));
  remove(path.c_str());
}

TEST(H5Writer, AnEmptyStreamStillMakesAFileWithEmptyDatasets) {
  const std::string path = TempPath("empty.h5");
  {
    H5Writer writer(path, Info());
    // Finishing without a single Write still has to create the file, both datasets and the
    // attributes.
    ASSERT_TRUE(writer.Finish()) << writer.error();
  }
  H5File file(path);
  ASSERT_GE(file.id(), 0);
  EXPECT_TRUE(file.Samples().empty());
  EXPECT_TRUE(file.Gaps().empty());
  EXPECT_EQ(file.Text("signal"), "counter");
  remove(path.c_str());
}

// A file size limit stands in for a full disk: the writer must say why in one line and refuse
// everything after, not report success.
TEST(H5Writer, AFailedWriteIsReportedInOneLineAndLaterWritesRefused) {
  const std::string path = TempPath("full.h5");
  // The size limit holds for the whole process, and a lowered hard limit cannot normally be raised
  // again, so it is set in a child and the test runner keeps its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action of SIGXFSZ would kill the child. When it is ignored, the write fails with
    // an error the writer can report.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<int> samples(1 << 16, 7);
    H5Writer writer(path, Info());
    bool ok = true;
    // At two bytes a sample a call carries 128 KiB, so 64 calls offer 8 MiB against a limit of 1
    // MiB.
    for (int i = 0; i < 64 && ok; ++i) ok = writer.Write(samples.data(), samples.size());
    // Finish counts as well, because buffered data may reach the file, and fail, just at the end.
    ok = ok && writer.Finish();
    // Copied before the extra write below, so that the text checked is the reason for the first
    // failure.
    const std::string error = writer.error();
    const bool refused_after = !writer.Write(samples.data(), 1);
    const bool one_line = error.find('\n') == std::string::npos;
    const bool says_why = error.find("File too large") != std::string::npos;
    // The result travels in the exit code, as assertions made in the child would not reach the
    // parent. _exit skips the exit handlers and buffered output inherited from the parent.
    if (!ok && refused_after && one_line && says_why) _exit(0);
    fprintf(stderr, "ok=%d refused_after=%d error=%s\n", ok, refused_after, error.c_str());
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  remove(path.c_str());
}

TEST(H5Writer, TheFormatIsChosenByNameAndExtension) {
  // The option takes exact names, while the extension is matched without regard to case and also
  // has the longer spelling.
  EXPECT_EQ(ParseFormat("h5"), Format::kH5);
  EXPECT_EQ(FormatFromPath("run.H5"), Format::kH5);
  EXPECT_EQ(FormatFromPath("run.hdf5"), Format::kH5);
  EXPECT_EQ(ParseFormat("hdf5"), std::nullopt) << "--format takes h5 only";
  EXPECT_TRUE(FormatAvailable(Format::kH5));
}

// The recorder's HDF5 files, rotated every 1000 samples: each closes complete on its own, and
// holds the gaps that fall in it: before one of its samples (a gap at a rotation goes to the
// file after it), or at its end when the stream ends there.
TEST(RecorderH5, EachRotatedFileHoldsTheGapsThatFallInIt) {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char pattern[] = "/tmp/vaxto_recorder_h5_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  pipeline::RecorderSettings settings;
  settings.path = dir + "/rec.h5";
  settings.format = Format::kH5;
  settings.rate_hz = 10000;
  settings.rotate_samples = 1000;
  pipeline::Recorder recorder(settings);
  std::string error;
  ASSERT_TRUE(recorder.Open(1, &error)) << error;
  std::vector<int> samples(2500);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int>(i);
  const auto take = [&](uint64_t from, uint64_t to) {
    // Sample values equal their positions, and from and to form a half-open range. A failed
    // assertion leaves just the lambda, and the test goes on.
    ASSERT_TRUE(recorder.Take(pipeline::Block{samples.data() + from, to - from, from}));
  };
  const auto gap = [&](uint64_t position) {
    Gap g;
    g.position = position;
    g.cause = GapCause::kOverrun;
    g.missing = position / 100;
    ASSERT_TRUE(recorder.TakeGap(g));
  };
  pipeline::Segment whole;
  ASSERT_TRUE(recorder.Begin(whole));
  take(0, 600);
  gap(600);
  take(600, 1000);  // the first file is full
  gap(1000);
  take(1000, 1500);
  gap(1500);
  gap(1500);
  // Position 2000 falls inside this block, so the recorder has to split it: 500 samples fill the
  // second file and 300 start the third.
  take(1500, 2300);  // across the second rotation
  gap(2300);         // the stream ends here
  ASSERT_TRUE(recorder.End(whole));
  recorder.Close("completed", "");
  ASSERT_FALSE(recorder.failed()) << recorder.error();

  // The gap at 1000 comes after the first file is full but belongs to the second. Positions stay
  // those of the whole stream and do not restart in each file.
  const std::vector<std::vector<std::string>> want = {{"600"}, {"1000", "1500", "1500"}, {"2300"}};
  ASSERT_EQ(recorder.files().size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const std::string path = dir + "/" + recorder.files()[k];
    H5File file(path);
    ASSERT_GE(file.id(), 0) << path << " opens without SWMR: it was closed";
    std::vector<std::string> positions;
    for (const std::string &g : file.Gaps()) positions.push_back(g.substr(0, g.find(' ')));
    EXPECT_EQ(positions, want[k]) << path;
    const std::vector<uint16_t> held = file.Samples();
    const uint64_t first = 1000 * k;
    // The third file holds what is left, 2300 - 2000 = 300 samples.
    ASSERT_EQ(held.size(), std::min<uint64_t>(1000, 2300 - first)) << path;
    for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(uint64_t{held[i]}, first + i) << path;
    remove(path.c_str());
  }
  remove(recorder.ledger_path().c_str());
  // rmdir removes just an empty directory, so the data files and the ledger have to go first.
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace vaxto::tool
