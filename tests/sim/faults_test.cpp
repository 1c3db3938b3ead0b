// Fault modes: each one fails or shortens requests as configured, and none takes data out of
// the FIFO without handing it over; data the device itself loses is reported as an overrun.
#include <gtest/gtest.h>

#include "tests/sim/sim_harness.h"

namespace vaxto::sim::testing {
namespace {

// Sampling at 1 us per sample, with `faults` taking effect once set-up is done.
void StartWithFaults(SimHarness *sim, const FaultConfig &faults) {
  sim->StartSampling(40);
  ModelSetFaults(&sim->model(), &faults, sim->now());
}

TEST(SimFaults, EveryNthRequestFailsWithoutLosingFifoData) {
  SimHarness sim;
  FaultConfig faults{};
  faults.fail_every = 3;
  StartWithFaults(&sim, faults);

  std::vector<uint8_t> stream;
  for (int request = 1; request <= 30; ++request) {
    sim.Wait(7 * kUs);
    std::optional<std::vector<uint8_t>> got;
    if (request == 9) {
      // A failed control request has no effect either: sampling does not stop.
      EXPECT_FALSE(sim.WriteByte(4, 0));
      continue;
    }
    got = sim.Bulk(5);
    EXPECT_EQ(got.has_value(), request % 3 != 0) << "request " << request;
    if (got) stream.insert(stream.end(), got->begin(), got->end());
  }
  ModelSetFaults(&sim.model(), nullptr, sim.now());
  const std::vector<uint8_t> rest = sim.DrainBytes();
  stream.insert(stream.end(), rest.begin(), rest.end());
  const std::vector<uint16_t> samples = Samples(stream);
  EXPECT_EQ(samples.size(), 30u * 7);
  EXPECT_EQ(FirstBreak(samples, 0), -1);
}

TEST(SimFaults, ShortRepliesCarryOnlyWhatTheyRemove) {
  SimHarness sim;
  FaultConfig faults{};
  faults.short_reply = 1001;
  StartWithFaults(&sim, faults);
  sim.Wait(20 * kMs);  // 40000 bytes buffered

  struct Read {
    uint32_t asked;
    size_t reply;
  };
  const Read reads[] = {{32768, 1001}, {500, 500}, {1001, 1001}, {1002, 1001}, {7, 7}};
  std::vector<uint8_t> stream;
  for (const Read &r : reads) {
    std::optional<std::vector<uint8_t>> got = sim.Bulk(r.asked);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), r.reply) << "asked " << r.asked;
    stream.insert(stream.end(), got->begin(), got->end());
  }
  EXPECT_EQ(sim.model().fifo_count, 40000u - stream.size());
  while (sim.model().fifo_count > 0) {
    std::optional<std::vector<uint8_t>> got = sim.Bulk(32768);
    ASSERT_TRUE(got.has_value());
    ASSERT_LE(got->size(), 1001u);
    stream.insert(stream.end(), got->begin(), got->end());
  }
  const std::vector<uint16_t> samples = Samples(stream);
  EXPECT_EQ(samples.size(), 20000u);
  EXPECT_EQ(FirstBreak(samples, 0), -1);
}

TEST(SimFaults, StallHoldsRepliesWhileSamplingGoesOnIntoOverrun) {
  struct Case {
    uint64_t stall_ms;
    bool overrun;
    const char *why;
  };
  const Case cases[] = {
      {50, false, "50000 samples fit the FIFO: a stall alone loses nothing"},
      {300, true, "300000 samples do not: the device reports the overrun"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SimHarness sim;
    FaultConfig faults{};
    faults.stall_at_ns = 10 * kMs;
    faults.stall_ns = c.stall_ms * kMs;
    StartWithFaults(&sim, faults);

    // Poll every millisecond, through the stall and 10 ms past it.
    std::vector<uint8_t> stream;
    bool data_ready_during_stall = false;
    for (uint64_t ms = 1; ms <= 20 + c.stall_ms; ++ms) {
      sim.Wait(1 * kMs);
      const bool stalled = ms >= 10 && ms < 10 + c.stall_ms;
      if (stalled) data_ready_during_stall |= (sim.Status() & 0x01) != 0;
      const std::vector<uint8_t> got = sim.DrainBytes();
      EXPECT_EQ(got.empty(), stalled) << "at " << ms << " ms";
      stream.insert(stream.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(data_ready_during_stall);
    EXPECT_EQ((sim.Status() & 0x04) == 0, c.overrun);
    const std::vector<uint16_t> samples = Samples(stream);
    EXPECT_EQ(sim.model().lost_samples + samples.size(), (20 + c.stall_ms) * 1000);
    EXPECT_EQ(FirstBreak(samples, 0) != -1, c.overrun);
  }
}

TEST(SimFaults, RemovalFailsEveryRequestFromThenOn) {
  struct Case {
    uint32_t remove_after;
    uint64_t remove_at_ns;
    int working;  // requests that still succeed, one every 100 us
    const char *why;
  };
  const Case cases[] = {
      {5, 0, 5, "after five requests"},
      {0, 1 * kMs, 9, "from 1 ms on: requests at 0.1-0.9 ms succeed, 1.0 ms fails"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SimHarness sim;
    FaultConfig faults{};
    faults.remove_after = c.remove_after;
    faults.remove_at_ns = c.remove_at_ns;
    StartWithFaults(&sim, faults);
    int working = 0;
    for (int i = 0; i < 20; ++i) {
      sim.Wait(100 * kUs);
      if (sim.Status() < 0) break;
      ++working;
    }
    EXPECT_EQ(working, c.working);

    sim.Wait(1 * kMs);
    const uint32_t held = sim.model().fifo_count;
    EXPECT_GT(held, 0u);
    EXPECT_FALSE(sim.Bulk(32768).has_value());
    EXPECT_FALSE(sim.String(1).has_value());
    EXPECT_FALSE(sim.WriteWord(14, 1));
    EXPECT_FALSE(sim.Reset());
    EXPECT_EQ(sim.ReadWord(14), -1);
    EXPECT_EQ(sim.model().fifo_count, held) << "a removed device hands out nothing";
  }
}

// A device unplugged for a while and plugged in again: gone for exactly that long, then it
// opens and answers at power-on (what it held is gone), so a host must set it up again.
TEST(SimFaults, TimedRemovalEndsWithTheDeviceBackAtPowerOn) {
  SimHarness sim;
  FaultConfig faults{};
  faults.remove_at_ns = 1 * kMs;
  faults.remove_for_ns = 2 * kMs;
  StartWithFaults(&sim, faults);
  sim.Wait(500 * kUs);
  EXPECT_GE(sim.Status(), 0);
  sim.Wait(600 * kUs);  // 1.1 ms: gone
  EXPECT_TRUE(ModelRemoved(&sim.model(), sim.now()));
  EXPECT_LT(sim.Status(), 0);
  sim.Wait(1800 * kUs);  // 2.9 ms: still gone
  EXPECT_LT(sim.Status(), 0);
  EXPECT_FALSE(sim.Bulk(32768).has_value());
  sim.Wait(200 * kUs);  // 3.1 ms: back
  EXPECT_FALSE(ModelRemoved(&sim.model(), sim.now()));
  EXPECT_EQ(sim.Status(), 0x06) << "power-on: nothing buffered, healthy, not sampling";
  EXPECT_EQ(sim.model().fifo_count, 0u);
  sim.Wait(1 * kMs);
  EXPECT_EQ(sim.model().fifo_count, 0u) << "it samples only once set up again";
}

}  // namespace
}  // namespace vaxto::sim::testing
