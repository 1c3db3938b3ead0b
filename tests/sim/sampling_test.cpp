// The sample engine and FIFO: how many samples time makes, when sampling runs, what the
// stream holds, overrun and the status bits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/sim/sim_harness.h"

namespace vaxto::sim::testing {
namespace {

TEST(SimSampling, SampleCountIsWholeSamplePeriodsElapsedAtEachPacing) {
  // One sample every pacing / 40 MHz: pacing 40 is 1 us, pacing 12 is 300 ns.
  struct Case {
    uint16_t pacing;
    uint64_t elapsed_ns;
    size_t samples;
    const char *why;
  };
  const Case cases[] = {
      {40, 10 * kMs, 10000, "1 MHz for 10 ms"},
      {12, 1 * kMs, 3333, "fastest pacing: 300 ns per sample"},
      {1000, 1 * kMs - 1, 39, "40 kHz, 1 ns short of the 40th sample"},
      {1000, 1 * kMs, 40, "40 kHz, exactly at the 40th sample"},
      {40000, 2500 * kMs, 2500, "1 kHz for 2.5 s"},
      {65535, 1000 * kMs, 610, "slowest pacing: 1.638375 ms per sample"},
      {5, 300, 1, "values below 12 count as 12"},
      {40, 999, 0, "less than one sample period"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SimHarness sim;
    sim.StartSampling(c.pacing);
    sim.Wait(c.elapsed_ns);
    const std::vector<uint16_t> samples = Samples(sim.DrainBytes());
    EXPECT_EQ(samples.size(), c.samples);
    EXPECT_EQ(FirstBreak(samples, 0), -1);
  }
}

TEST(SimSampling, LateAndUnevenPollsNeitherDropNorDuplicate) {
  SimHarness sim;
  sim.StartSampling(40);  // 1 us per sample

  // A poll 50 ms late finds exactly the 50000 samples that came due meanwhile.
  sim.Wait(50 * kMs);
  std::vector<uint8_t> stream = sim.DrainBytes();
  EXPECT_EQ(stream.size(), 2u * 50000);

  // Many polls at uneven intervals, none a whole number of sample periods: the total stays
  // exact, so rounding never accumulates.
  uint64_t elapsed = 50 * kMs;
  uint32_t step = 12345;
  for (int i = 0; i < 2000; ++i) {
    step = step * 1103515245u + 12345u;
    const uint64_t wait = 1 + (step >> 8) % 7777;  // 1 ns to 7.8 us
    sim.Wait(wait);
    elapsed += wait;
    const std::vector<uint8_t> got = sim.DrainBytes();
    stream.insert(stream.end(), got.begin(), got.end());
  }
  const std::vector<uint16_t> samples = Samples(stream);
  EXPECT_EQ(samples.size(), elapsed / kUs);
  EXPECT_EQ(FirstBreak(samples, 0), -1);
}

TEST(SimSampling, CounterPatternContinuesAcrossOddSizedReadsAndWraps) {
  SimHarness sim;
  sim.StartSampling(12);
  sim.Wait(21 * kMs);  // 70000 samples: past the counter's wrap at 65536
  const uint32_t sizes[] = {1, 3, 1001, 7, 32768, 2, 5, 32767, 999};
  std::vector<uint8_t> stream;
  for (int round = 0; stream.size() < 2u * 70000; ++round) {
    std::optional<std::vector<uint8_t>> got = sim.Bulk(sizes[round % 9]);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->empty()) << "stream ended early at " << stream.size();
    stream.insert(stream.end(), got->begin(), got->end());
  }
  const std::vector<uint16_t> samples = Samples(stream);
  ASSERT_EQ(samples.size(), 70000u);
  EXPECT_EQ(FirstBreak(samples, 0), -1);
  EXPECT_EQ(samples[65535], 65535);
  EXPECT_EQ(samples[65536], 0);
}

TEST(SimSampling, RunsWhileBit0IsSetFromThePacingWrite) {
  struct Case {
    const char *why;
    bool bit0_first;  // port 4 = 1 before the pacing write
    bool pacing;      // a pacing write after the reset
    bool bit0_after;  // port 4 = 1 after the pacing write
    size_t samples;   // after 1 ms before the pacing write and 1 ms after, at 1 MHz
  };
  const Case cases[] = {
      {"the library's order: bit 0, then pacing; time before the pacing write is not counted", true,
       true, false, 1000},
      {"pacing without bit 0: nothing", false, true, false, 0},
      {"bit 0 without a pacing write since the reset: nothing", true, false, false, 0},
      {"pacing first, then bit 0: runs from the bit-0 write", false, true, true, 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SimHarness sim;
    sim.WriteWord(6, 40);  // before the reset: forgotten by it
    sim.Reset();
    if (c.bit0_first) sim.WriteByte(4, 0x01);
    sim.Wait(1 * kMs);
    if (c.pacing) sim.WriteWord(6, 40);
    if (c.bit0_after) sim.WriteByte(4, 0x01);
    sim.Wait(1 * kMs);
    const std::vector<uint16_t> samples = Samples(sim.DrainBytes());
    EXPECT_EQ(samples.size(), c.samples);
    EXPECT_EQ(FirstBreak(samples, 0), -1);
  }
}

TEST(SimSampling, ClearingBit0StopsAndKeepsTheFifoReadable) {
  SimHarness sim;
  sim.StartSampling(40);
  sim.Wait(1 * kMs);
  ASSERT_TRUE(sim.WriteByte(4, 0x04));  // bit 0 clear; other bits do not matter
  sim.Wait(10 * kMs);
  std::vector<uint16_t> samples = Samples(sim.DrainBytes());
  EXPECT_EQ(samples.size(), 1000u);
  EXPECT_EQ(FirstBreak(samples, 0), -1);

  // Setting bit 0 again resumes at the same pacing; the counter carries on.
  ASSERT_TRUE(sim.WriteByte(4, 0x01));
  sim.Wait(500 * kUs);
  samples = Samples(sim.DrainBytes());
  EXPECT_EQ(samples.size(), 500u);
  EXPECT_EQ(FirstBreak(samples, 1000), -1);
}

TEST(SimSampling, ResetStopsEmptiesAndRestartsTheCounter) {
  SimHarness sim;
  sim.StartSampling(40);
  sim.Wait(1 * kMs);
  ASSERT_TRUE(sim.Reset());
  EXPECT_EQ(sim.Status() & 0x03, 0x02);  // nothing buffered
  sim.Wait(1 * kMs);
  EXPECT_TRUE(sim.DrainBytes().empty());

  sim.StartSampling(40);
  sim.Wait(3 * kUs);
  EXPECT_EQ(Samples(sim.DrainBytes()), (std::vector<uint16_t>{0, 1, 2}));
}

TEST(SimSampling, NewPacingTakesEffectFromItsWrite) {
  SimHarness sim;
  sim.StartSampling(40);               // 1 us
  sim.Wait(100 * kUs);                 // 100 samples
  ASSERT_TRUE(sim.WriteWord(6, 400));  // 10 us from now on
  sim.Wait(1 * kMs);                   // 100 more
  const std::vector<uint16_t> samples = Samples(sim.DrainBytes());
  EXPECT_EQ(samples.size(), 200u);
  EXPECT_EQ(FirstBreak(samples, 0), -1);
}

TEST(SimOverrun, FirstSampleWithoutRoomIsAnOverrunUntilReset) {
  SimHarness sim;
  sim.StartSampling(40);  // 1 us per sample; the FIFO holds 131072 samples
  sim.Wait(131072 * kUs);
  EXPECT_EQ(sim.Status() & 0x07, 0x05) << "exactly full is still healthy";

  // Taking one byte leaves room for half a sample only: the next sample is lost.
  ASSERT_EQ(sim.Bulk(1)->size(), 1u);
  sim.Wait(1 * kUs);
  EXPECT_EQ(sim.Status() & 0x04, 0);
  EXPECT_EQ(sim.model().lost_samples, 1u);

  // What the FIFO held comes out whole; the lost sample shows as a jump in the counter, and
  // draining does not make the device healthy again.
  std::vector<uint8_t> stream = sim.DrainBytes();
  stream.insert(stream.begin(), 0x00);  // the byte taken above
  EXPECT_EQ(FirstBreak(Samples(stream), 0), -1);
  EXPECT_EQ(stream.size(), 2u * 131072);
  sim.Wait(1 * kUs);
  EXPECT_EQ(Samples(sim.DrainBytes()), (std::vector<uint16_t>{131073 % 65536}));
  EXPECT_EQ(sim.Status() & 0x04, 0);

  ASSERT_TRUE(sim.Reset());
  EXPECT_EQ(sim.Status(), 0x06);
  EXPECT_EQ(sim.model().lost_samples, 1u) << "the count runs from power-on";
}

TEST(SimOverrun, LongUnpolledRunLosesExactlyWhatDidNotFit) {
  SimHarness sim;
  sim.StartSampling(12);
  sim.Wait(10'000 * kMs);  // 10 s at 3.33 MHz: 33333333 samples
  EXPECT_EQ(sim.Status() & 0x05, 0x01) << "data ready, overrun";  // the first request to see it
  EXPECT_EQ(sim.model().lost_samples, 33333333u - 131072u);
  const std::vector<uint16_t> samples = Samples(sim.DrainBytes());
  ASSERT_EQ(samples.size(), 131072u);
  EXPECT_EQ(FirstBreak(samples, 0), -1);
  // The counter moved on past the lost samples: sample 33333333 is next.
  sim.Wait(300);
  EXPECT_EQ(Samples(sim.DrainBytes()), (std::vector<uint16_t>{33333333 % 65536}));
}

TEST(SimStatus, BitsTrackFifoHealthAndSampling) {
  SimHarness sim;
  EXPECT_EQ(sim.Status(), 0x06) << "power-on: empty, healthy, idle";
  sim.StartSampling(40);
  EXPECT_EQ(sim.Status(), 0x0E) << "sampling, nothing due yet";
  sim.Wait(1 * kUs);
  EXPECT_EQ(sim.Status(), 0x0D) << "one sample buffered";
  ASSERT_EQ(sim.Bulk(1)->size(), 1u);
  EXPECT_EQ(sim.Status(), 0x0D) << "half a sample is still data";
  ASSERT_EQ(sim.Bulk(1)->size(), 1u);
  EXPECT_EQ(sim.Status(), 0x0E) << "drained";
  ASSERT_TRUE(sim.WriteByte(4, 0));
  EXPECT_EQ(sim.Status(), 0x06) << "stopped";
}

// Samples of one period of a signal at 1 us per sample.
std::vector<uint16_t> SignalSamples(uint8_t port0, uint8_t port1, size_t count) {
  SimHarness sim;
  sim.StartSampling(40, port0, port1);
  sim.Wait(count * kUs);
  return Samples(sim.DrainBytes());
}

TEST(SimSignals, SetUpSelectsSignalAmplitudeAndPeriod) {
  struct Point {
    size_t index;
    uint16_t value;
  };
  struct Case {
    const char *why;
    uint8_t port0, port1;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"sine, full scale, 256-sample period",
       0x01,
       0,
       {{0, 32768}, {64, 65535}, {128, 32768}, {192, 1}, {256, 32768}}},
      {"sine at half amplitude (bits 6-7 = 1)",
       0x41,
       0,
       {{64, 32768 + 16383}, {192, 32768 - 16384}}},
      {"sine at an eighth (bits 6-7 = 3)", 0xC1, 0, {{64, 32768 + 4095}}},
      {"sine, period 1024 (port 1 = 2)", 0x01, 2, {{256, 65535}, {512, 32768}, {768, 1}}},
      {"triangle: bottom, top, bottom", 0x02, 0, {{0, 0}, {64, 32768}, {128, 65535}, {256, 0}}},
      {"set-up values 4-15 give the counter", 0x07, 5, {{0, 0}, {300, 300}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<uint16_t> samples = SignalSamples(c.port0, c.port1, 1025);
    ASSERT_EQ(samples.size(), 1025u);
    for (const Point &p : c.points) EXPECT_EQ(samples[p.index], p.value) << "at " << p.index;
  }
}

TEST(SimSignals, SineAndTriangleAreSmooth) {
  // Neighbouring samples of a 256-sample sine differ by at most 2 pi 32767 / 256 (804).
  const std::vector<uint16_t> sine = SignalSamples(0x01, 0, 512);
  const std::vector<uint16_t> triangle = SignalSamples(0x02, 0, 512);
  for (size_t i = 1; i < 512; ++i) {
    EXPECT_LE(std::abs(sine[i] - sine[i - 1]), 805) << "at " << i;
    EXPECT_EQ(std::abs(triangle[i] - triangle[i - 1]) / 10, 51) << "at " << i;  // 511-512
  }
}

TEST(SimSignals, NoiseIsRepeatableAfterResetAndSpread) {
  const std::vector<uint16_t> first = SignalSamples(0x03, 0, 4096);
  const std::vector<uint16_t> again = SignalSamples(0x03, 0, 4096);
  EXPECT_EQ(first, again);
  int low = 0, high = 0;
  for (uint16_t v : first) (v < 32768 ? low : high)++;
  EXPECT_GT(low, 1800);
  EXPECT_GT(high, 1800);
  const std::vector<uint16_t> quiet = SignalSamples(0xC3, 0, 4096);  // an eighth
  for (uint16_t v : quiet) {
    EXPECT_GE(v, 32768 - 4096);
    EXPECT_LT(v, 32768 + 4096);
  }
}

}  // namespace
}  // namespace vaxto::sim::testing
