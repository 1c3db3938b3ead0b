// The panel's views as pipeline stages, on the simulator's own signals (its sample generator,
// so every period and level is the device's): the spectrum's peaks and harmonics, the
// measurements from every sample, and the triggered view's spans.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "instrument/measurements.h"
#include "instrument/fft_view.h"
#include "instrument/triggered_view.h"
#include "sim/device_model.h"
#include "vaxto.h"

namespace vaxto::instrument {
namespace {

using tool::pipeline::Block;
using tool::pipeline::Edge;
using tool::pipeline::Gap;

constexpr double kRate = static_cast<double>(VAXTO_CLOCK_HZ) / 12;  // pacing 12
enum Signal { kCounter = 0, kSine = 1, kTriangle = 2, kNoise = 3 };

// `n` samples of the simulated device's signal: amplitude 0 (full) to 3, period 256 << k.
std::vector<int> Simulated(Signal signal, int k, size_t n, int amplitude = 0) {
  auto model = std::make_unique<sim::DeviceModel>();
  sim::ModelInit(model.get(), 0, 0, nullptr);
  sim::ModelWriteByte(model.get(), 0,
                      static_cast<uint8_t>(signal | amplitude << VAXTO_AMPLITUDE_SHIFT), 0);
  sim::ModelWriteByte(model.get(), 1, static_cast<uint8_t>(k), 0);
  std::vector<int> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = sim::ModelNextSample(model.get(), i);
  return out;
}

// Hands `samples` to `stage` in blocks of `chunk` from stream position `position`.
void Feed(tool::pipeline::Stage *stage, const std::vector<int> &samples, size_t chunk,
          uint64_t position = 0) {
  for (size_t i = 0; i < samples.size(); i += chunk) {
    const size_t k = std::min(chunk, samples.size() - i);
    ASSERT_TRUE(stage->Take(Block{samples.data() + i, k, position + i}));
  }
}

double BinDb(const SpectrumAnalyzer &a, size_t bin) { return SpectrumAnalyzer::Db(a.power()[bin]); }

// ---- spectrum ------------------------------------------------------------------------------

struct PeakCase {
  int k;
  Window window;
};

class SpectrumPeak : public testing::TestWithParam<PeakCase> {};

TEST_P(SpectrumPeak, SineReadsItsFrequencyWithinOneBinAtFullScale) {
  const PeakCase c = GetParam();
  SpectrumSettings s;
  s.n = 65536;
  s.window = c.window;
  s.rate_hz = kRate;
  s.columns = 800;
  SpectrumAnalyzer a(s);
  const std::vector<int> sine = Simulated(kSine, c.k, s.n);
  a.Transform(sine.data());
  const SpectrumFrame f = a.Frame();
  const double expected = kRate / (256 << c.k);
  EXPECT_NEAR(f.peak_hz, expected, f.bin_hz);
  // Full scale is 0 dBFS whatever the window: each is scaled by its own gain.
  EXPECT_NEAR(f.peak_db, 0, 0.1);
  // The page's columns keep the peak: the greatest level per column.
  const size_t column = static_cast<size_t>(expected / f.column_hz);
  EXPECT_NEAR(f.db[column], f.peak_db, 0.01);
  EXPECT_EQ(f.db.size(), 800u);
}

INSTANTIATE_TEST_SUITE_P(ThreePeriodsTwoWindows, SpectrumPeak,
                         testing::Values(PeakCase{0, Window::kHann}, PeakCase{3, Window::kHann},
                                         PeakCase{6, Window::kHann},
                                         PeakCase{0, Window::kBlackmanHarris},
                                         PeakCase{3, Window::kBlackmanHarris},
                                         PeakCase{5, Window::kFlatTop}));

TEST(Spectrum, TriangleHasOddHarmonicsAtTheirIdealLevels) {
  // A triangle's odd harmonics fall as 1/n^2: 3f is 19.08 dB and 5f 27.96 dB below f; the
  // even ones are absent.
  for (Window window : {Window::kRectangular, Window::kHann}) {
    SCOPED_TRACE(WindowName(window));
    SpectrumSettings s;
    s.n = 65536;
    s.window = window;
    s.rate_hz = kRate;
    SpectrumAnalyzer a(s);
    const std::vector<int> triangle = Simulated(kTriangle, 2, s.n);  // period 1024: bin 64
    a.Transform(triangle.data());
    const double f = BinDb(a, 64);
    EXPECT_NEAR(f, 20 * std::log10(8 / (M_PI * M_PI)), 0.05);  // the fundamental of a full triangle
    EXPECT_NEAR(BinDb(a, 192) - f, -19.08, 0.1);
    EXPECT_NEAR(BinDb(a, 320) - f, -27.96, 0.1);
    EXPECT_LT(BinDb(a, 128) - f, -80);
    EXPECT_EQ(a.Frame().peak_hz, 64 * kRate / s.n);
  }
}

TEST(Spectrum, NoiseIsFlatWithinHalfADecibel) {
  // The simulator's noise is white: averaged over 16 transforms, eight bands of the spectrum
  // (each the mean power of its bins) agree within 0.5 dB.
  SpectrumSettings s;
  s.n = 4096;
  s.averaging = Averaging::k16;
  s.rate_hz = kRate;
  SpectrumAnalyzer a(s);
  const std::vector<int> noise = Simulated(kNoise, 0, s.n * 16);
  for (int t = 0; t < 16; ++t) a.Transform(noise.data() + t * s.n);
  EXPECT_EQ(a.averaged(), 16);
  std::vector<double> bands;
  const size_t per_band = (s.n / 2 - 8) / 8;
  for (int b = 0; b < 8; ++b) {
    double sum = 0;
    for (size_t k = 8 + b * per_band; k < 8 + (b + 1) * per_band; ++k) sum += a.power()[k];
    bands.push_back(SpectrumAnalyzer::Db(sum / per_band));
  }
  const auto [lo, hi] = std::minmax_element(bands.begin(), bands.end());
  EXPECT_LT(*hi - *lo, 0.5) << "bands from " << *lo << " to " << *hi << " dBFS";
  // Uniform noise over the full scale: its power per bin is far below a full-scale sine's.
  EXPECT_LT(*hi, -30);
}

TEST(Spectrum, AveragingAddsPowersOfTheLastTransforms) {
  // A loud transform followed by quiet ones: the mean of the last four forgets it on the fifth.
  SpectrumSettings s;
  s.n = 1024;
  s.window = Window::kRectangular;
  s.averaging = Averaging::k4;
  s.rate_hz = kRate;
  SpectrumAnalyzer a(s);
  const std::vector<int> loud = Simulated(kSine, 0, s.n);      // bin 4 at 0 dBFS
  const std::vector<int> quiet = Simulated(kSine, 0, s.n, 3);  // an eighth: -18.06 dBFS
  a.Transform(loud.data());
  for (int t = 1; t < 4; ++t) a.Transform(quiet.data());
  const double eighth = 1.0 / 64;
  EXPECT_NEAR(a.power()[4], (1 + 3 * eighth) / 4, 1e-3);
  a.Transform(quiet.data());
  EXPECT_NEAR(a.power()[4], eighth, 1e-4);
}

TEST(Spectrum, RefusesSettingsOutOfRange) {
  struct Case {
    size_t n;
    double per_second;
    bool ok;
  };
  for (const Case c :
       {Case{1024, 10, true}, Case{1 << 20, 1, true}, Case{512, 10, false}, Case{3000, 10, false},
        Case{1 << 21, 10, false}, Case{1024, 11, false}, Case{1024, 0, false}}) {
    SpectrumSettings s;
    s.n = c.n;
    s.per_second = c.per_second;
    s.rate_hz = kRate;
    EXPECT_EQ(SpectrumAnalyzer::Problem(s).empty(), c.ok) << c.n << " points " << c.per_second;
  }
}

// Waits (with a deadline) for the stage's worker to finish what it was handed.
bool WaitFrame(Spectrum *stage, SpectrumFrame *frame) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stage->TakeFrame(frame)) return true;
    if (!stage->busy()) return false;
    std::this_thread::yield();
  }
  return false;
}

TEST(SpectrumStage, TransformsOnlyContiguousSamplesAtTheRateAsked) {
  SpectrumSettings s;
  s.n = 4096;
  s.rate_hz = kRate;
  s.per_second = 10;  // one transform every 333,333 samples of stream
  Spectrum stage(s, 0);
  // Before the gap a sine of period 256, after it one of 512: a transform across the gap
  // would show both.
  const std::vector<int> before = Simulated(kSine, 0, 2048);
  const std::vector<int> sine = Simulated(kSine, 1, 2 * 333334);
  Feed(&stage, before, 1000);
  ASSERT_TRUE(stage.TakeGap(Gap{2048}));
  // With the first 2048 after the gap there are 4096 since the first transform was due: one
  // counted across the gap would run now.
  Feed(&stage, std::vector<int>(sine.begin(), sine.begin() + 2048), 1000, 2048);
  SpectrumFrame f;
  EXPECT_FALSE(WaitFrame(&stage, &f)) << "a transform across the gap";
  Feed(&stage, std::vector<int>(sine.begin() + 2048, sine.begin() + 4096), 1000, 2048 + 2048);
  ASSERT_TRUE(WaitFrame(&stage, &f));
  EXPECT_EQ(f.number, 1u);
  EXPECT_NEAR(f.peak_hz, kRate / 512, f.bin_hz);
  EXPECT_LT(f.db[static_cast<size_t>(kRate / 256 / f.column_hz)], -100)
      << "the transform holds samples from before the gap";
  // The next comes a tenth of a second of stream after that one began, not before.
  Feed(&stage, std::vector<int>(sine.begin() + 4096, sine.begin() + 333000), 4096, 2048 + 4096);
  EXPECT_FALSE(WaitFrame(&stage, &f));
  Feed(&stage, std::vector<int>(sine.begin() + 333000, sine.end()), 4096, 2048 + 333000);
  ASSERT_TRUE(WaitFrame(&stage, &f));
  EXPECT_EQ(f.number, 2u);
  EXPECT_EQ(stage.dropped(), 0u);
}

TEST(SpectrumStage, DropsATransformWhileTheWorkerIsBusyInsteadOfWaiting) {
  // 262,144 points back to back: the second transform's samples are in long before the
  // worker has finished the first (tens of milliseconds), so the second is dropped; Take never
  // waits for the worker.
  SpectrumSettings s;
  s.n = size_t{1} << 18;
  s.rate_hz = 1e6;
  s.per_second = 10;
  Spectrum stage(s, 0);
  const std::vector<int> sine = Simulated(kSine, 2, s.n);
  Feed(&stage, sine, 65536, 0);
  ASSERT_TRUE(stage.busy());
  Feed(&stage, sine, 65536, s.n);
  EXPECT_EQ(stage.dropped(), 1u);
  SpectrumFrame f;
  ASSERT_TRUE(WaitFrame(&stage, &f));
  EXPECT_EQ(f.number, 1u);
  Feed(&stage, sine, 65536, 2 * s.n);  // the worker is free again
  ASSERT_TRUE(WaitFrame(&stage, &f));
  EXPECT_EQ(f.number, 2u);
  EXPECT_EQ(stage.dropped(), 1u);
}

// ---- measurements --------------------------------------------------------------------------

struct MeasureCase {
  const char *name;
  Signal signal;
  int k;
  size_t n;
  double ac_rms;     // expected, 0: not checked
  int peak_to_peak;  // the signal's swing at full amplitude
  double mean;       // its level over whole periods
  double frequency;  // expected, 0: not checked
};

class Measure : public testing::TestWithParam<MeasureCase> {};

TEST_P(Measure, FromEverySampleOfTheSimulatedSignal) {
  const MeasureCase c = GetParam();
  const std::vector<int> samples = Simulated(c.signal, c.k, c.n);
  Measurer m(CrossingRule{Edge::kRising, 32768, 655});
  for (size_t i = 0; i < samples.size(); i += 4099) {
    m.Add(samples.data() + i, std::min<size_t>(4099, samples.size() - i));
  }
  const Measurements r = m.Result();
  EXPECT_EQ(r.count, c.n);
  // The extremes and the level of the very samples measured, and the swing and level the
  // simulator gives the signal.
  const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  EXPECT_EQ(r.min, *lo);
  EXPECT_EQ(r.max, *hi);
  EXPECT_NEAR(r.mean, std::accumulate(samples.begin(), samples.end(), 0.0) / c.n, 1e-9);
  EXPECT_EQ(r.peak_to_peak(), c.peak_to_peak);
  EXPECT_NEAR(r.mean, c.mean, 0.5);
  if (c.ac_rms > 0) {
    EXPECT_NEAR(r.ac_rms, c.ac_rms, c.ac_rms * 0.005);
  }
  if (c.frequency > 0) {
    EXPECT_NEAR(r.frequency_hz(kRate), c.frequency, c.frequency * 0.001);
    EXPECT_NEAR(r.duty, 0.5, 0.01);
  }
}

// The sine swings 32767 either side of mid-scale (32768), the triangle and the counter over
// the whole range.
const double kA = 65535 / 2.0;
INSTANTIATE_TEST_SUITE_P(
    Signals, Measure,
    testing::Values(MeasureCase{"sine_k0", kSine, 0, 256 * 200, 32767 / std::sqrt(2.0), 65534,
                                32768, kRate / 256},
                    MeasureCase{"sine_k4", kSine, 4, 4096 * 20, 32767 / std::sqrt(2.0), 65534,
                                32768, kRate / 4096},
                    MeasureCase{"triangle_k0", kTriangle, 0, 256 * 200, kA / std::sqrt(3.0), 65535,
                                kA, kRate / 256},
                    MeasureCase{"triangle_k3", kTriangle, 3, 2048 * 30, kA / std::sqrt(3.0), 65535,
                                kA, kRate / 2048},
                    MeasureCase{"counter_four_wraps", kCounter, 0, 65536 * 4, 0, 65535, kA, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Measure, MinMaxRmsAndDutyOfASquareWave) {
  // 25 % high at 60000, low at 1000; a period of 100 samples, fed in blocks that split cycles.
  // It starts high: the first rising crossing is at 100 (primed by the low part first), the
  // last at 4900.
  std::vector<int> square(100 * 50);
  for (size_t i = 0; i < square.size(); ++i) square[i] = i % 100 < 25 ? 60000 : 1000;
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{100}, square.size()}) {
    SCOPED_TRACE(chunk);
    Measurer m;
    for (size_t i = 0; i < square.size(); i += chunk) {
      m.Add(square.data() + i, std::min(chunk, square.size() - i));
    }
    const Measurements r = m.Result();
    EXPECT_EQ(r.min, 1000);
    EXPECT_EQ(r.max, 60000);
    EXPECT_EQ(r.peak_to_peak(), 59000);
    EXPECT_DOUBLE_EQ(r.mean, 0.25 * 60000 + 0.75 * 1000);
    EXPECT_NEAR(r.rms, std::sqrt(0.25 * 60000.0 * 60000 + 0.75 * 1000.0 * 1000), 1e-6);
    EXPECT_NEAR(r.ac_rms, 59000 * std::sqrt(0.25 * 0.75), 1e-6);
    EXPECT_EQ(r.cycles, 48u);
    EXPECT_DOUBLE_EQ(r.period_samples, 100);
    EXPECT_DOUBLE_EQ(r.duty, 0.25);
  }
}

TEST(Measure, CrossingsNeedTheHysteresisAndFollowTheEdge) {
  // Ripple around the level never counts; the falling edge finds the same period.
  std::vector<int> ripple(1000);
  for (size_t i = 0; i < ripple.size(); ++i) ripple[i] = 32768 + (i % 2 ? 300 : -300);
  Measurer rippled(CrossingRule{Edge::kRising, 32768, 655});
  rippled.Add(ripple.data(), ripple.size());
  EXPECT_EQ(rippled.Result().cycles, 0u);
  EXPECT_EQ(rippled.Result().period_samples, 0);
  const std::vector<int> sine = Simulated(kSine, 2, 1024 * 10);
  Measurer falling(CrossingRule{Edge::kFalling, 32768, 655});
  falling.Add(sine.data(), sine.size());
  EXPECT_NEAR(falling.Result().period_samples, 1024, 0.01);
  EXPECT_EQ(falling.Result().cycles, 9u);
}

TEST(SpanMeasurements, MeasuresWholeSpansAndRestartsAfterAGap) {
  const std::vector<int> counter = Simulated(kCounter, 0, 65536 * 3);
  SpanMeasurements spans(CrossingRule{}, 65536, 0);
  Feed(&spans, std::vector<int>(counter.begin(), counter.begin() + 65536 + 1000), 3000);
  EXPECT_EQ(spans.latest().count, 65536u);
  EXPECT_DOUBLE_EQ(spans.latest().mean, 32767.5);
  ASSERT_TRUE(spans.TakeGap(Gap{65536 + 1000}));
  // After the gap a whole span counts from the gap on: 65536 samples of a shifted counter.
  Feed(&spans, std::vector<int>(counter.begin() + 70000, counter.begin() + 70000 + 65535), 3000,
       65536 + 1000);
  EXPECT_EQ(spans.latest_start(), 0u) << "a span was finished across the gap";
  Feed(&spans, std::vector<int>(1, 5), 1, 65536 + 1000 + 65535);
  EXPECT_EQ(spans.latest_start(), 65536u + 1000);
}

// ---- triggered view ------------------------------------------------------------------------

TriggeredViewSettings ViewSettings(TriggerMode mode, uint64_t length) {
  TriggeredViewSettings s;
  s.mode = mode;
  s.level = 32768;
  s.hysteresis = 655;
  s.length = length;
  s.pre_share = 0.25;
  s.columns = static_cast<int>(length);  // a column per sample: the samples themselves
  s.auto_after = 2000;
  return s;
}

TEST(TriggeredView, EverySpanHasItsCrossingAtTheMarker) {
  for (Edge edge : {Edge::kRising, Edge::kFalling}) {
    SCOPED_TRACE(edge == Edge::kRising ? "rising" : "falling");
    TriggeredViewSettings s = ViewSettings(TriggerMode::kNormal, 1200);
    s.edge = edge;
    TriggeredView view(s, 0);
    const std::vector<int> sine = Simulated(kSine, 1, 512 * 40);  // period 512
    uint64_t last = 0, spans = 0, previous_start = 0;
    for (size_t i = 0; i < sine.size(); i += 333) {
      const size_t k = std::min<size_t>(333, sine.size() - i);
      view.Take(Block{sine.data() + i, k, i});
      if (!view.TakeChanged()) continue;
      const Span &span = view.latest();
      ASSERT_GT(span.number, last);
      last = span.number;
      ++spans;
      ASSERT_TRUE(span.triggered);
      EXPECT_EQ(span.pre, 300u);
      const size_t at = span.marker();
      ASSERT_EQ(at, 300u);
      // The marker's sample is the first at or beyond the level; the one before is not.
      if (edge == Edge::kRising) {
        EXPECT_GE(span.min[at], 32768);
        EXPECT_LT(span.min[at - 1], 32768);
      } else {
        EXPECT_LE(span.min[at], 32768);
        EXPECT_GT(span.min[at - 1], 32768);
      }
      EXPECT_EQ(span.min[at], sine[span.start + at]);
      // Spans never overlap, and each crossing is a period after one seen before.
      if (spans > 1) {
        EXPECT_EQ((span.start - previous_start) % 512, 0u);
      }
      EXPECT_GE(span.start, previous_start + (spans > 1 ? 1200 : 0));
      previous_start = span.start;
      EXPECT_NEAR(span.measurements.frequency_hz(kRate), kRate / 512, kRate / 512 * 0.001);
      EXPECT_EQ(span.measurements.count, 1200u);
    }
    // 40 periods of 512, a span of 1200 after a pre-trigger part of 300 to fill: every third.
    EXPECT_GE(spans, 12u);
    EXPECT_EQ(view.state(), TriggerState::kTriggered);
  }
}

TEST(TriggeredView, SingleStopsAfterOneSpanUntilRearmed) {
  TriggeredView view(ViewSettings(TriggerMode::kSingle, 600), 0);
  const std::vector<int> sine = Simulated(kSine, 1, 512 * 20);
  Feed(&view, sine, 1000);
  EXPECT_EQ(view.latest().number, 1u);
  EXPECT_EQ(view.state(), TriggerState::kStopped);
  view.Rearm();
  EXPECT_EQ(view.state(), TriggerState::kWaiting);
  Feed(&view, sine, 1000, sine.size());
  EXPECT_EQ(view.latest().number, 2u);
  EXPECT_EQ(view.state(), TriggerState::kStopped);
}

TEST(TriggeredView, AutoRunsFreeWithoutEdgesAndNormalWaits) {
  const std::vector<int> flat(20000, 1000);
  TriggeredView normal(ViewSettings(TriggerMode::kNormal, 600), 0);
  TriggeredView automatic(ViewSettings(TriggerMode::kAuto, 600), 0);
  Feed(&normal, flat, 777);
  Feed(&automatic, flat, 777);
  EXPECT_EQ(normal.latest().number, 0u);
  EXPECT_EQ(normal.state(), TriggerState::kWaiting);
  // Auto: armed after 150 samples of pre-trigger part, 2000 without an edge, then 600 free.
  ASSERT_GE(automatic.latest().number, 1u);
  EXPECT_FALSE(automatic.latest().triggered);
  EXPECT_EQ(automatic.latest().max[0], 1000);
  EXPECT_EQ(automatic.latest().number, 20000u / (150 + 2000 + 600));
  EXPECT_EQ(automatic.state(), TriggerState::kWaiting);
  // An edge in auto mode is triggered as in normal.
  const std::vector<int> sine = Simulated(kSine, 1, 512 * 4);
  Feed(&automatic, sine, 777, flat.size());
  EXPECT_TRUE(automatic.latest().triggered);
}

TEST(TriggeredView, ASpanNeverCrossesAGap) {
  TriggeredView view(ViewSettings(TriggerMode::kNormal, 600), 0);
  const std::vector<int> sine = Simulated(kSine, 1, 512 * 8);
  // The first crossing after the pre-trigger part is at 256 (sample 256 starts the rise
  // through the middle); cut the stream before that span is whole.
  Feed(&view, std::vector<int>(sine.begin(), sine.begin() + 500), 500);
  ASSERT_TRUE(view.TakeGap(Gap{500}));
  Feed(&view, std::vector<int>(sine.begin() + 500, sine.begin() + 700), 200, 500);
  EXPECT_EQ(view.latest().number, 0u) << "a span was made of samples from both sides of a gap";
  for (size_t i = 700; i < sine.size() && view.latest().number == 0; i += 50) {
    view.Take(Block{sine.data() + i, std::min<size_t>(50, sine.size() - i), i});
  }
  ASSERT_EQ(view.latest().number, 1u);
  EXPECT_GE(view.latest().start, 500u) << "the first span began before the gap";
}

TEST(TriggeredView, ColumnsReduceTheSpanByLeastAndGreatest) {
  TriggeredViewSettings s = ViewSettings(TriggerMode::kNormal, 1024);
  s.columns = 100;
  TriggeredView view(s, 0);
  std::vector<int> sine = Simulated(kSine, 1, 512 * 10);
  Feed(&view, sine, 999);
  const Span &span = view.latest();
  ASSERT_EQ(span.min.size(), 100u);
  for (size_t c = 0; c < 100; ++c) {
    const size_t from = (c * 1024 + 99) / 100, to = ((c + 1) * 1024 + 99) / 100;
    const auto [lo, hi] =
        std::minmax_element(sine.begin() + span.start + from, sine.begin() + span.start + to);
    EXPECT_EQ(span.min[c], *lo) << c;
    EXPECT_EQ(span.max[c], *hi) << c;
  }
}

TEST(TriggeredView, RefusesSettingsThatCannotWork) {
  TriggeredViewSettings s = ViewSettings(TriggerMode::kNormal, 600);
  EXPECT_EQ(TriggeredView::Problem(s), "");
  s.length = TriggeredView::kMaxLength + 1;
  EXPECT_NE(TriggeredView::Problem(s), "");
  s = ViewSettings(TriggerMode::kNormal, 600);
  s.level = 100;
  s.hysteresis = 200;  // a rising edge would need the signal at -100 first
  EXPECT_NE(TriggeredView::Problem(s).find("can never happen"), std::string::npos);
}

}  // namespace
}  // namespace vaxto::instrument
