// The tool's rules that need no device: choosing a pacing for a rate, reading typed numbers,
// files that appear only when complete, and the plot's content.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "host/output_file.h"
#include "host/pacing.h"
#include "host/report.h"
#include "host/signal_names.h"
#include "formats/svg_plot.h"
#include "formats/writers.h"

namespace vaxto::tool {
namespace {

// A pacing divides the 40 MHz clock, so 1e6 Hz asks for pacing 40. A rate that falls between two
// whole pacings goes to the neighbour whose real rate is closer, and a rate outside the range
// gives no pacing instead of being clamped to an end.
TEST(PacingForRate, PicksThePacingWhoseRateIsNearest) {
  struct Case {
    double hz;
    std::optional<int> pacing;
    const char *why;
  };
  // The slowest accepted row sits a hair outside the exact range: 40e6 / 65535 is about 610.3609
  // Hz, so 610.36 Hz needs about 65535.09 ticks and still rounds to 65535. NAN has its own row
  // because it fails every ordered comparison, so a check that merely rejects values too low or
  // too high would let it through.
  const Case cases[] = {
      {100000, 400, "an exact divisor"},
      {1e6, 40, "an exact divisor"},
      {3333333, 12, "the fastest rate"},
      {3e6, 13, "13.33 ticks: 13 gives 3.077 MHz, nearer than 14's 2.857 MHz"},
      {2.9e6, 14, "13.79 ticks: 14 gives 2.857 MHz, nearer than 13's 3.077 MHz"},
      {610.36, 65535, "the slowest rate"},
      {4e6, std::nullopt, "faster than pacing 12 allows"},
      {600, std::nullopt, "slower than pacing 65535 allows"},
      {0, std::nullopt, "not a rate"},
      {-5, std::nullopt, "not a rate"},
      {NAN, std::nullopt, "not a rate"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(PacingForRate(c.hz), c.pacing) << c.hz;
  }
}

TEST(Pacing, ValuesBelowTwelveRunAtTwelve) {
  EXPECT_EQ(EffectivePacing(1), 12);
  EXPECT_EQ(EffectivePacing(13), 13);
  // The rate is computed from the raised pacing: 5 gives 40e6 / 12, about 3.33 MHz, and not the 8
  // MHz that a plain division by 5 would give.
  EXPECT_DOUBLE_EQ(SampleRateHz(5), 40e6 / 12);
  EXPECT_EQ(WholeHz(40e6 / 12), 3333333u);
  EXPECT_EQ(WholeHz(40e6 / 65535), 610u);
}

// The reach a refused rate is told is built from the header's clock and pacing range; its two
// ends must be rates the rule accepts, and the whole hertz just beyond the slow end must not be.
TEST(Pacing, TheToldReachIsTheReachOfTheRule) {
  // The slow end is rounded up to 611, since 610 Hz would need about 65574 ticks, more than 65535.
  // WholeHz shows that same slowest rate as 610, so its result can't stand in for the limit here.
  EXPECT_EQ(DeviceReach(),
            "the device samples at 40 MHz / pacing 12-65535, from 611 Hz to 3333333 Hz");
  EXPECT_NE(PacingForRate(611), std::nullopt);
  EXPECT_EQ(PacingForRate(610), std::nullopt);
  EXPECT_EQ(PacingForRate(3333333), 12);
}

TEST(ChoosePacing, TakesAPacingAsAskedOrTheRatesNearestAndNeverBoth) {
  struct Case {
    std::optional<int> pacing;
    std::optional<double> rate_hz;
    PacingChoice choice;
    int result;
    const char *why;
  };
  // A pacing given directly is passed through unraised, so 5 stays 5 here although EffectivePacing
  // would turn it into 12. The last row's values agree exactly (40e6 / 40 is 1e6) and the pair is
  // still refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, PacingChoice::kChosen, -1, "neither keeps what was there"},
      {5, std::nullopt, PacingChoice::kChosen, 5, "kept as asked: the library raises it"},
      {65535, std::nullopt, PacingChoice::kChosen, 65535, "the slowest"},
      {std::nullopt, 1e6, PacingChoice::kChosen, 40, "the rate's pacing"},
      {std::nullopt, 100, PacingChoice::kRateOutOfReach, -1, "too slow: nothing changed"},
      {std::nullopt, 4e6, PacingChoice::kRateOutOfReach, -1, "too fast: nothing changed"},
      {40, 1e6, PacingChoice::kBothGiven, -1, "both, even when they agree"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // No row expects -1 as a chosen pacing, so finding it afterwards proves the output was left
    // alone, both on a refusal and when neither option was given.
    int result = -1;
    EXPECT_EQ(ChoosePacing(c.pacing, c.rate_hz, &result), c.choice);
    EXPECT_EQ(result, c.result);
  }
}

TEST(Signals, OneTableGivesNamesCodesAndTheList) {
  EXPECT_EQ(SignalList(), "counter, sine, triangle or noise");
  EXPECT_EQ(SignalNames(), (std::vector<std::string>{"counter", "sine", "triangle", "noise"}));
  // Going from code to name and back catches two signals sharing a name or a table out of step
  // with the codes. VAXTO_SIGNAL_COUNT is one past the last code, which is why it serves below as
  // an unknown one.
  for (int code = 0; code < VAXTO_SIGNAL_COUNT; ++code) {
    EXPECT_EQ(SignalCode(SignalName(code)), code) << code;
  }
  EXPECT_EQ(SignalCode("triangle"), VAXTO_SIGNAL_TRIANGLE);
  EXPECT_EQ(SignalCode("square"), std::nullopt);
  EXPECT_EQ(SignalCode("Sine"), std::nullopt);
  EXPECT_STREQ(SignalName(VAXTO_SIGNAL_COUNT), "counter") << "unknown codes make the counter";
  EXPECT_STREQ(SignalName(-1), "counter");
}

// The cap follows from the 32-bit RIFF length, which holds 36 header bytes plus 2 per sample. With
// 2147483629 samples it is 4294967294 and fits; one sample more makes 4294967296, which would wrap
// to 0.
TEST(CapacityProblem, OnlyAWavFileHasACapAndItIsTheWritersOwn) {
  EXPECT_EQ(CapacityProblem(Format::kWav, WavWriter::kMaxSamples), "");
  EXPECT_EQ(CapacityProblem(Format::kWav, WavWriter::kMaxSamples + 1),
            "a WAV file holds at most 2147483629 samples");
  for (Format format : {Format::kCsv, Format::kRaw, Format::kNpy, Format::kSr}) {
    EXPECT_EQ(CapacityProblem(format, 1ull << 40), "") << FormatName(format);
  }
}

TEST(Printf, KeepsTextLongerThanItsFirstBuffer) {
  // The full message is 316 characters long, and comparing the whole string shows that neither the
  // long argument nor the text after it is cut.
  const std::string path(300, 'p');
  EXPECT_EQ(Printf("cannot write %s: %d", path.c_str(), 7), "cannot write " + path + ": 7");
  EXPECT_EQ(Printf("%.1f s", 2.5), "2.5 s");
}

TEST(ParseWhole, AcceptsDecimalAndHexWithinRangeAndNamesTheValueOtherwise) {
  struct Case {
    const char *text;
    uint64_t max;
    bool ok;
    uint64_t value;
    const char *reason_part;
  };
  // The refusals cover both sides of the conversion: 0x10000 is 65536, one past its limit, while
  // the last row overflows 64 bits, so comparing the converted value with the maximum can't catch
  // it. The value column matters just for accepted rows.
  const Case cases[] = {
      {"255", 255, true, 255, ""},
      {"0", 255, true, 0, ""},
      {"0x5aA5", 65535, true, 0x5AA5, ""},
      {"256", 255, false, 0, "out of range (allowed 0-255)"},
      {"0x10000", 65535, false, 0, "out of range"},
      {"-1", 255, false, 0, "must not be negative"},
      {"12abc", 255, false, 0, "whole number"},
      {"", 255, false, 0, "whole number"},
      {"0x", 255, false, 0, "whole number"},
      {"1.5", 255, false, 0, "whole number"},
      {"99999999999999999999999", UINT64_MAX, false, 0, "out of range"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted row yields 7, so a 7 left after a refusal means nothing was written to the
    // output.
    uint64_t value = 7;
    std::string error;
    EXPECT_EQ(ParseWhole(c.text, "port", 0, c.max, &value, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(value, 7u) << "a refused value leaves the output alone";
      EXPECT_NE(error.find("port"), std::string::npos) << error;
      EXPECT_NE(error.find(c.reason_part), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
  }
}

TEST(ParsePositive, RefusesZeroNegativeAndNonNumbers) {
  double value = 0;
  std::string error;
  EXPECT_TRUE(ParsePositive("0.25", "--seconds", &value, &error));
  EXPECT_DOUBLE_EQ(value, 0.25);
  EXPECT_TRUE(ParsePositive("1e6", "--rate", &value, &error));
  EXPECT_DOUBLE_EQ(value, 1e6);
  // "inf" and "nan" are spellings the C library's number parsing accepts, so they need a
  // finiteness check of their own. "2s" starts with a valid number and is refused for what follows
  // it.
  for (const char *bad : {"0", "-2", "abc", "", "inf", "nan", "2s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePositive(bad, "--seconds", &value, &error));
  }
}

bool Exists(const std::string &path) {
  // A stat that fails for whatever reason counts as absent.
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string TempPath(const char *name) {
  // The process id keeps test processes that run at the same time from sharing a file; within one
  // process the tests pass different names.
  return ::testing::TempDir() + "vaxto_tool_" + std::to_string(getpid()) + "_" + name;
}

TEST(OutputFile, AppearsUnderItsNameOnlyOnCommit) {
  const std::string path = TempPath("commit.csv");
  std::string error;
  {
    // The inner scope makes the destructor run before the last checks, so they see what it leaves
    // on disk after a commit.
    OutputFile file;
    ASSERT_TRUE(file.Open(path, true, &error)) << error;
    fputs("index,value\n", file.file());
    EXPECT_TRUE(Exists(path + ".part"));
    EXPECT_FALSE(Exists(path));
    ASSERT_TRUE(file.Commit(&error)) << error;
  }
  EXPECT_TRUE(Exists(path)) << "the destructor leaves a committed file alone";
  EXPECT_FALSE(Exists(path + ".part"));
  remove(path.c_str());
}

TEST(OutputFile, UncommittedPartIsRemovedAndAnOlderFileKept) {
  const std::string path = TempPath("keep.csv");
  FILE *old = fopen(path.c_str(), "w");
  ASSERT_NE(old, nullptr);
  fputs("old", old);
  fclose(old);
  std::string error;
  {
    OutputFile file;
    ASSERT_TRUE(file.Open(path, true, &error)) << error;
    // Leaving the scope without Commit stands for a capture that broke off: the destructor has to
    // drop the part file and leave the older one untouched.
    fputs("half a capture", file.file());
  }
  EXPECT_FALSE(Exists(path + ".part"));
  FILE *check = fopen(path.c_str(), "r");
  ASSERT_NE(check, nullptr);
  // Reading one byte less than the zeroed array holds keeps a terminator in place for the string
  // comparison.
  char text[16] = {0};
  EXPECT_EQ(fread(text, 1, sizeof(text) - 1, check), 3u);
  fclose(check);
  EXPECT_STREQ(text, "old");
  remove(path.c_str());
}

TEST(OutputFile, UnwritablePlaceIsOneLineNamingTheFile) {
  OutputFile file;
  std::string error;
  EXPECT_FALSE(file.Open("/nonexistent-dir/run.csv", true, &error));
  EXPECT_NE(error.find("/nonexistent-dir/run.csv"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST(SvgPlot, ShowsAtMostTheFirst2000SamplesWithUnitsOnBothAxes) {
  struct Case {
    size_t n;
    double rate;
    size_t points;
    const char *time_unit;
  };
  // The unit follows the time span shown, not the whole capture: 2000 of 5000 samples at 100 kHz
  // last 20 ms, 10 at 3333333 Hz last 3 µs, and 2000 at 610.36 Hz last about 3.3 s.
  const Case cases[] = {
      {5000, 100000, 2000, "time (ms)"},
      {10, 3333333, 10, "time (\xC2\xB5s)"},
      {2000, 610.36, 2000, "time (s)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.time_unit);
    std::vector<int> samples(c.n);
    for (size_t i = 0; i < c.n; ++i) samples[i] = static_cast<int>(i * 31 % 65536);
    const std::string svg = RenderSvgPlot(samples.data(), samples.size(), c.rate, "t<&>");
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find(c.time_unit), std::string::npos);
    EXPECT_NE(svg.find("value (ADC counts"), std::string::npos);
    EXPECT_NE(svg.find("t&lt;&amp;&gt;"), std::string::npos) << "the title is escaped";
    const size_t begin = svg.find("points=\"");
    ASSERT_NE(begin, std::string::npos);
    // The 8 skips the opening points=" itself. Each point is an x,y pair with one comma, so
    // counting commas counts points.
    const std::string points = svg.substr(begin + 8, svg.find('"', begin + 8) - begin - 8);
    EXPECT_EQ(static_cast<size_t>(std::count(points.begin(), points.end(), ',')), c.points);
  }
}

}  // namespace
}  // namespace vaxto::tool
