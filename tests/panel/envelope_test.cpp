// The chart's min/max reduction: every sample lands in exactly one column whatever the block
// boundaries, a one-sample glitch survives any amount of reduction, and the window scrolls.
#include "panel/envelope.h"

#include <gtest/gtest.h>

#include <vector>

namespace vaxto::panel {
namespace {

struct Columns {
  std::vector<int> min, max;
  int64_t first = 0;
};

Columns WindowOf(const Envelope &e) {
  Columns c;
  e.Window(&c.min, &c.max, &c.first);
  return c;
}

TEST(Envelope, OneSampleGlitchStaysVisibleAtAnyReduction) {
  // 10 s at 3.33 MS/s into 500 columns: 66666.67 samples per column.
  Envelope e;
  e.Configure(40e6 / 12, 10, 500, 0);
  std::vector<int> flat(1 << 16, 30000);
  const uint64_t glitch_at = 17 * 65536 + 12345;
  for (uint64_t pos = 0; pos < 30 * 65536; pos += flat.size()) {
    std::vector<int> block = flat;
    if (glitch_at >= pos && glitch_at < pos + block.size()) block[glitch_at - pos] = 65535;
    e.Feed(block.data(), block.size(), pos);
  }
  const Columns c = WindowOf(e);
  const int64_t glitch_column = static_cast<int64_t>(glitch_at / e.samples_per_column());
  int raised = 0;
  for (size_t i = 0; i < c.max.size(); ++i) {
    const int64_t column = c.first + static_cast<int64_t>(i);
    if (c.max[i] == 65535) {
      ++raised;
      EXPECT_EQ(column, glitch_column);
    }
    if (c.min[i] != Envelope::kEmpty) {
      EXPECT_EQ(c.min[i], 30000);
    }
  }
  EXPECT_EQ(raised, 1);
}

TEST(Envelope, BlockBoundariesDoNotChangeTheColumns) {
  // 2.5 samples per column: boundaries fall between and on samples.
  std::vector<int> ramp(1000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int>(i);
  Envelope whole, pieces;
  whole.Configure(1000, 1, 400, 0);
  pieces.Configure(1000, 1, 400, 0);
  whole.Feed(ramp.data(), ramp.size(), 0);
  size_t at = 0;
  for (size_t piece = 1; at < ramp.size(); piece = piece * 2 + 1) {
    const size_t n = std::min(piece, ramp.size() - at);
    pieces.Feed(ramp.data() + at, n, at);
    at += n;
  }
  const Columns a = WindowOf(whole), b = WindowOf(pieces);
  EXPECT_EQ(a.min, b.min);
  EXPECT_EQ(a.max, b.max);
  // Column k holds positions ceil(2.5k) to ceil(2.5(k+1)) - 1: each sample exactly once.
  for (int k = 0; k < 400; ++k) {
    const int lo = (5 * k + 1) / 2, hi = (5 * (k + 1) + 1) / 2 - 1;
    ASSERT_EQ(a.min[k], lo) << "column " << k;
    ASSERT_EQ(a.max[k], hi) << "column " << k;
  }
}

TEST(Envelope, SparseSamplesLeaveEmptyColumnsAsGaps) {
  // 1 ms across 100 columns at 10 kHz: ten samples, one every tenth column.
  Envelope e;
  e.Configure(10000, 0.001, 100, 0);
  const std::vector<int> samples = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  e.Feed(samples.data(), samples.size(), 0);
  const Columns c = WindowOf(e);
  int filled = 0;
  for (size_t i = 0; i < c.min.size(); ++i) filled += c.min[i] != Envelope::kEmpty;
  EXPECT_EQ(filled, 10);
  EXPECT_NE(c.min[0], Envelope::kEmpty);
  EXPECT_EQ(c.min[1], Envelope::kEmpty);
  EXPECT_DOUBLE_EQ(e.samples_per_column() / e.rate_hz(), 0.001 / 100);
}

TEST(Envelope, WindowScrollsToTheNewestColumnsAndClearsSkippedOnes) {
  Envelope e;
  e.Configure(100, 1, 10, 0);  // ten samples per column, ten columns
  std::vector<int> block(250);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int>(i);
  e.Feed(block.data(), block.size(), 0);
  Columns c = WindowOf(e);
  EXPECT_EQ(e.newest(), 24);
  EXPECT_EQ(c.first, 15);
  EXPECT_EQ(c.min.front(), 150);
  EXPECT_EQ(c.max.back(), 249);
  EXPECT_DOUBLE_EQ(e.ColumnStartSeconds(c.first), 1.5);
  // A jump ahead (positions only grow) leaves the columns in between empty, not stale.
  const int late = 7;
  e.Feed(&late, 1, 295);
  c = WindowOf(e);
  EXPECT_EQ(c.first, 20);
  EXPECT_EQ(c.min[0], 200);  // column 20 was filled before
  for (int i = 5; i < 9; ++i) EXPECT_EQ(c.min[i], Envelope::kEmpty) << i;
  EXPECT_EQ(c.min[9], 7);
}

TEST(Envelope, SamplesBeforeTheOriginAreIgnored) {
  Envelope e;
  e.Configure(100, 1, 10, 1000);
  std::vector<int> block(20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int>(i);
  e.Feed(block.data(), block.size(), 990);  // positions 990-1009
  const Columns c = WindowOf(e);
  EXPECT_EQ(e.newest(), 0);
  EXPECT_EQ(c.first, 0);    // the window fills from the left until it is full
  EXPECT_EQ(c.min[0], 10);  // position 1000
  EXPECT_EQ(c.max[0], 19);
  EXPECT_EQ(c.min[1], Envelope::kEmpty);
  EXPECT_DOUBLE_EQ(e.ColumnStartSeconds(0), 10.0);
}

}  // namespace
}  // namespace vaxto::panel
