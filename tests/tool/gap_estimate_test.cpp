// The recording source's estimate of a gap against the table of cases it shares with the
// Python package (tests/gap_estimates.txt): the age and the floor taken from the mode, then
// EstimateMissing, must give each case's missing samples and uncertainty.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/recording_source.h"

namespace vaxto::tool::pipeline {
namespace {

struct Case {
  std::string name;
  std::map<std::string, std::string> field;
  double Number(const std::string &key) const { return std::stod(field.at(key)); }
};

std::vector<Case> LoadCases() {
  std::ifstream in(VAXTO_GAP_ESTIMATES);
  EXPECT_TRUE(in) << "cannot read " << VAXTO_GAP_ESTIMATES;
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream words(line);
    Case c;
    words >> c.name;
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      c.field[word.substr(0, eq)] = word.substr(eq + 1);
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(GapEstimate, EveryCaseOfTheSharedTable) {
  const std::vector<Case> cases = LoadCases();
  ASSERT_GE(cases.size(), 10u) << "the table of cases did not load";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mode = c.field.at("mode");
    ASSERT_TRUE(mode == "timer" || mode == "polled");
    const bool polled = mode == "polled";
    Gap gap;
    gap.missing = 12345;  // overwritten
    gap.uncertainty = 12345;
    gap.exact = true;
    EstimateMissing(c.Number("rate"), c.Number("last"), c.Number("restarted"), c.Number("first"),
                    LastAgeS(polled, c.Number("since")), MinUncertaintyS(polled), &gap);
    EXPECT_EQ(gap.missing, std::stoull(c.field.at("missing")));
    EXPECT_EQ(gap.uncertainty, std::stoull(c.field.at("uncertainty")));
    EXPECT_FALSE(gap.exact) << "an estimate from the clock is never exact";
  }
}

}  // namespace
}  // namespace vaxto::tool::pipeline
