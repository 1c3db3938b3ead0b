// The counter-pattern check: what counts as a break, how lost samples are counted, and that
// the pieces a capture delivers are checked as one stream.
#include "host/counter_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vaxto::tool {
namespace {

// Builds 16-bit counter streams with chosen faults and checks what CounterCheck reports after they
// are fed to it. Counting makes an unbroken run and Join puts two runs end to end, so a fault sits
// exactly at the seam. The checker carries its expected value and its totals from one Feed to the
// next, which is why a stream may arrive whole, in pieces or sample by sample. ExpectNext has to
// come before the first sample, and LossReported just before the sample it excuses.
std::vector<int> Counting(int first, int count) {
  std::vector<int> v;
  // The mask wraps the count: Counting(65530, 20) runs from 65530 to 65535 and then from 0 to 13.
  for (int i = 0; i < count; ++i) v.push_back((first + i) & 0xFFFF);
  return v;
}

std::vector<int> Join(std::vector<int> a, const std::vector<int> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lost samples are the found value minus the expected one, modulo 65536. A repeated 2 where 3 was
// due therefore counts 65535. After a break the count goes on from the value found: 999 in place
// of 3 skips 996, then 4 in place of 1000 skips 64540.
TEST(CounterCheck, CountsBreaksAndTheSamplesTheySkipped) {
  struct Case {
    const char *why;
    std::vector<int> samples;
    uint64_t breaks, lost, first_index;
    int expected, found;
  };
  const Case cases[] = {
      {"a clean run that wraps past 65535", Counting(65530, 20), 0, 0, 0, 0, 0},
      {"the first sample may start anywhere", Counting(1234, 5), 0, 0, 0, 0, 0},
      {"five samples missing", Join(Counting(0, 10), Counting(15, 10)), 1, 5, 10, 10, 15},
      {"a hole across the wrap", Join(Counting(65534, 2), Counting(3, 4)), 1, 3, 2, 0, 3},
      {"two holes add up", Join(Join(Counting(0, 3), Counting(4, 3)), Counting(100, 2)), 2, 1 + 93,
       3, 3, 4},
      {"a repeated sample breaks the pattern", Join(Counting(0, 3), Counting(2, 3)), 1, 65535, 3, 3,
       2},
      {"a corrupted sample breaks it twice", {0, 1, 2, 999, 4, 5}, 2, 996 + 64540, 3, 3, 999},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    CounterCheck check;
    check.Feed(c.samples.data(), c.samples.size());
    EXPECT_EQ(check.checked(), c.samples.size());
    EXPECT_EQ(check.breaks(), c.breaks);
    EXPECT_EQ(check.lost(), c.lost);
    EXPECT_EQ(check.has_break(), c.breaks > 0);
    // The first-break values are compared just when there is a break; the zeros in the unbroken
    // rows are not checked.
    if (c.breaks > 0) {
      EXPECT_EQ(check.first_break_index(), c.first_index);
      EXPECT_EQ(check.first_break_expected(), c.expected);
      EXPECT_EQ(check.first_break_found(), c.found);
    }
  }
}

TEST(CounterCheck, NamesDuplicatesCorruptionAndReportedGaps) {
  struct Case {
    const char *why;
    std::vector<int> samples;
    int expect_first;      // -1: the first sample sets the phase
    size_t report_before;  // a loss reported before this sample (SIZE_MAX: none)
    uint64_t breaks, duplicates, corrupt, excused;
  };
  const Case cases[] = {
      {"a known start that does not come is a break", Counting(1, 5), 0, SIZE_MAX, 1, 0, 0, 0},
      {"a known start that comes", Counting(0, 5), 0, SIZE_MAX, 0, 0, 0, 0},
      {"a sample repeated", {5, 6, 6, 7}, -1, SIZE_MAX, 1, 1, 0, 0},
      {"a value beyond 16 bits is corrupt, not wrapped",
       {5, 6, 65536 + 7, 8},
       -1,
       SIZE_MAX,
       1,
       0,
       1,
       0},
      {"a negative first value is corrupt", {-1, 0, 1}, -1, SIZE_MAX, 1, 0, 1, 0},
      {"a gap after a reported loss is excused", Join(Counting(0, 4), Counting(9, 4)), -1, 4, 0, 0,
       0, 1},
      {"a report excuses only the sample after it", Join(Counting(0, 4), Counting(9, 4)), -1, 3, 1,
       0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    CounterCheck check;
    // Zero is a valid start, so the test is for a negative value and not for zero.
    if (c.expect_first >= 0) check.ExpectNext(c.expect_first);
    for (size_t i = 0; i < c.samples.size(); ++i) {
      // Feeding one sample at a time lets the report fall between two samples. Reported before
      // index 4, it excuses the jump from 3 to 9; reported before index 3, it is used up by a
      // sample that was due anyway, and the jump counts as a break.
      if (i == c.report_before) check.LossReported();
      check.Feed(&c.samples[i], 1);
    }
    EXPECT_EQ(check.breaks(), c.breaks);
    EXPECT_EQ(check.duplicates(), c.duplicates);
    EXPECT_EQ(check.corrupt(), c.corrupt);
    EXPECT_EQ(check.excused(), c.excused);
  }
}

TEST(CounterCheck, PiecesAreCheckedAsOneStream) {
  // A hole exactly at a piece boundary, and pieces of one sample, must be seen as in one feed.
  const std::vector<int> stream = Join(Counting(100, 7), Counting(110, 9));
  // The hole lies between indexes 6 and 7, where 107 was due and 110 came. Pieces of 7 put it on a
  // boundary, and pieces of 3 put it inside the third piece.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{3}}) {
    SCOPED_TRACE(piece);
    CounterCheck check;
    for (size_t at = 0; at < stream.size(); at += piece) {
      // The 16 samples do not divide by 7 or 3, so the last piece is cut to what remains.
      check.Feed(stream.data() + at, std::min(piece, stream.size() - at));
    }
    EXPECT_EQ(check.checked(), stream.size());
    EXPECT_EQ(check.breaks(), 1u);
    EXPECT_EQ(check.lost(), 3u);
    EXPECT_EQ(check.first_break_index(), 7u);
  }
}

}  // namespace
}  // namespace vaxto::tool
