// The recorder's settings a recording plan makes: what the ledger will say of the set-up must
// be what the device runs, whichever host (a command, the panel) asked for the recording.
#include "sinks/recording_plan.h"

#include <gtest/gtest.h>

#include "host/pacing.h"

namespace vaxto::tool::pipeline {
namespace {

TEST(RecordingPlan, TheRateIsThatOfThePacingTheDeviceApplies) {
  struct Case {
    int pacing;
    double rate_hz;
  } cases[] = {{400, 100000}, {40, 1000000}, {12, 40e6 / 12}, {5, 40e6 / 12}, {1, 40e6 / 12}};
  for (const Case &c : cases) {
    RecordingPlan plan;
    plan.pacing = c.pacing;
    const RecorderSettings rs = RecorderSettingsFor(plan);
    EXPECT_DOUBLE_EQ(rs.rate_hz, c.rate_hz) << "pacing " << c.pacing;
    EXPECT_EQ(rs.pacing, c.pacing) << "the ledger keeps the pacing as asked";
  }
}

TEST(RecordingPlan, EveryFactOfThePlanReachesTheRecorder) {
  RecordingPlan plan;
  plan.path = "dir/run.wav";
  plan.format = Format::kWav;
  plan.pacing = 800;
  plan.polled = true;
  plan.signal = VAXTO_SIGNAL_SINE;
  plan.amplitude = 1000;
  plan.period = 64;
  plan.triggered = true;
  plan.device = "SIM-00001 v1";
  plan.buffer_seconds = 2.5;
  plan.rotate_samples = 1234;
  plan.rotate_bytes = 4096;
  plan.keep_last = 7;
  const RecorderSettings rs = RecorderSettingsFor(plan);
  EXPECT_EQ(rs.path, "dir/run.wav");
  EXPECT_EQ(rs.format, Format::kWav);
  EXPECT_DOUBLE_EQ(rs.rate_hz, 50000);
  EXPECT_TRUE(rs.polled);
  EXPECT_EQ(rs.signal, "sine");
  EXPECT_EQ(rs.amplitude, 1000);
  EXPECT_EQ(rs.period, 64);
  EXPECT_TRUE(rs.triggered);
  EXPECT_EQ(rs.device, "SIM-00001 v1");
  EXPECT_EQ(rs.tool_version, VAXTO_TOOL_VERSION);
  EXPECT_DOUBLE_EQ(rs.buffer_seconds, 2.5);
  EXPECT_EQ(rs.rotate_samples, 1234u);
  EXPECT_EQ(rs.rotate_bytes, 4096u);
  EXPECT_EQ(rs.keep_last, 7);
}

}  // namespace
}  // namespace vaxto::tool::pipeline
