// The panel's views on the event loop's and the worker's side:
//   spectrum/65536: one spectrum of 65,536 points (Hann window, the transform, powers, the
//     reduction to 1,000 columns and the peak: the worker's whole job per transform) side by
//     side with Eigen's bare transform of the same 65,536 real points into a half spectrum,
//     the floor of that job. The figures are medians per transform, in ms.
//   measure, triggered: the measurements and the triggered view (normal mode, a sine that
//     crosses every 512 samples) per sample of the stream: what the event loop spends on them.
// The spectrum's peak must be the sine's frequency, else the benchmark reports an error.
#include <cmath>
#include <complex>
#include <unsupported/Eigen/FFT>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "host/pacing.h"
#include "instrument/measurements.h"
#include "instrument/fft_view.h"
#include "instrument/triggered_view.h"

namespace vaxto::bench {
namespace {

constexpr size_t kPoints = 65536;
constexpr double kRate = tool::kSampleClockHz / VAXTO_PACING_MIN;

// A sine of period 512 (bin 128 of 65,536) on the device's scale.
std::vector<int> Sine(size_t n) {
  std::vector<int> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<int>(std::lround(32767.5 + 32767 * std::sin(2 * M_PI * i / 512.0)));
  }
  return s;
}

void BM_Spectrum(benchmark::State &state) {
  const std::vector<int> samples = Sine(kPoints);
  instrument::SpectrumSettings s;
  s.n = kPoints;
  s.rate_hz = kRate;
  s.columns = 1000;
  instrument::SpectrumAnalyzer analyzer(s);
  Eigen::FFT<double> bare;
  bare.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  std::vector<double> input(kPoints);
  for (size_t i = 0; i < kPoints; ++i) input[i] = samples[i] - 32767.5;
  std::vector<std::complex<double>> output;
  PairedTimes times;
  bool first_a = true;
  instrument::SpectrumFrame frame;
  for (auto _ : state) {
    double a = 0, b = 0;
    for (int pass = 0; pass < 2; ++pass) {
      const auto start = Clock::now();
      if ((pass == 0) == first_a) {
        analyzer.Transform(samples.data());
        frame = analyzer.Frame();
        benchmark::DoNotOptimize(frame.peak_db);
        a = SecondsSince(start);
      } else {
        bare.fwd(output, input);
        benchmark::DoNotOptimize(output.data());
        b = SecondsSince(start);
      }
    }
    first_a = !first_a;
    times.Add(a, b);
  }
  if (std::abs(frame.peak_hz - kRate / 512) > frame.bin_hz) {
    state.SkipWithError("the spectrum's peak is not the sine's frequency");
    return;
  }
  times.Report(state, "spectrum_ms", "eigen_fft_ms", "ratio", 1e3, "overhead_ms");
}

void BM_Measure(benchmark::State &state) {
  const std::vector<int> samples = Sine(1 << 20);
  for (auto _ : state) {
    instrument::Measurer m;
    for (size_t i = 0; i < samples.size(); i += 65536) m.Add(samples.data() + i, 65536);
    benchmark::DoNotOptimize(m.Result().period_samples);
  }
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(samples.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Triggered(benchmark::State &state) {
  const std::vector<int> samples = Sine(1 << 20);
  instrument::TriggeredViewSettings s;
  s.mode = instrument::TriggerMode::kNormal;
  s.length = static_cast<uint64_t>(state.range(0));
  s.columns = 1000;
  uint64_t position = 0;
  instrument::TriggeredView view(s, 0);
  for (auto _ : state) {
    for (size_t i = 0; i < samples.size(); i += 65536) {
      view.Take(tool::pipeline::Block{samples.data() + i, 65536, position});
      position += 65536;
    }
  }
  if (view.latest().number == 0) state.SkipWithError("no span was triggered");
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(samples.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace
}  // namespace vaxto::bench

int main(int argc, char **argv) {
  using namespace vaxto::bench;
  WithMinMax(benchmark::RegisterBenchmark("spectrum/65536", BM_Spectrum))
      ->Unit(benchmark::kMillisecond);
  WithMinMax(benchmark::RegisterBenchmark("measure", BM_Measure))->Unit(benchmark::kMillisecond);
  WithMinMax(benchmark::RegisterBenchmark("triggered", BM_Triggered))
      ->Arg(3333)
      ->Arg(333333)
      ->Unit(benchmark::kMillisecond);
  return RunBenchmarks(argc, argv);
}
