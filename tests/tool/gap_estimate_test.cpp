// The recording source's estimate of a gap against the table of cases it shares with the
// Python package (tests/gap_estimates.txt): the age and the floor taken from the mode, then
// EstimateMissing, must give each case's missing samples and uncertainty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/recording_source.h"
#include "tests/support/table_file.h"

namespace vaxto::tool::pipeline {
namespace {

double Number(const vaxto::test::TableRow &row, const std::string &key) {
  return std::stod(row.field.at(key));
}

TEST(GapEstimate, EveryCaseOfTheSharedTable) {
  const std::vector<vaxto::test::TableRow> cases = vaxto::test::LoadTable(VAXTO_GAP_ESTIMATES);
  ASSERT_GE(cases.size(), 10u) << "the table of cases did not load";
  for (const vaxto::test::TableRow &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mode = c.field.at("mode");
    ASSERT_TRUE(mode == "timer" || mode == "polled");
    const bool polled = mode == "polled";
    Gap gap;
    gap.missing = 12345;  // overwritten
    gap.uncertainty = 12345;
    gap.exact = true;
    EstimateMissing(Number(c, "rate"), Number(c, "last"), Number(c, "restarted"),
                    Number(c, "first"), LastAgeS(polled, Number(c, "since")),
                    MinUncertaintyS(polled), &gap);
    EXPECT_EQ(gap.missing, std::stoull(c.field.at("missing")));
    EXPECT_EQ(gap.uncertainty, std::stoull(c.field.at("uncertainty")));
    EXPECT_FALSE(gap.exact) << "an estimate from the clock is never exact";
  }
}

}  // namespace
}  // namespace vaxto::tool::pipeline
