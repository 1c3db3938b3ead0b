// What the benchmark programs share: the library's trace lines kept off the terminal, a lean
// driver that answers every request at once, side-by-side timing of two operations, and a main
// that prints Google Benchmark's table on the original standard output.
#ifndef VAXTO_BENCH_BENCH_SUPPORT_H_
#define VAXTO_BENCH_BENCH_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/vaxto.h"
#include "bench/trace_lines.h"
#include "platform/posix/standin.h"

namespace vaxto::bench {

// A driver that answers at once and allocates nothing, so that what is timed is the library
// and the stand-in, not the driver: status reads give `status`, bulk reads give `bulk_reply`
// whatever length is asked, other requests two zero bytes.
class InstantDriver : public standin::Driver {
 public:
  explicit InstantDriver(std::vector<uint8_t> bulk_reply, uint8_t status = 0x05)
      : bulk_reply_(std::move(bulk_reply)), status_(status) {}
  bool Control(DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
               DWORD *returned) override;

 private:
  const std::vector<uint8_t> bulk_reply_;
  const uint8_t status_;
};

// Device instance the benchmarks register their drivers under ("\\.\VAXTODevice9"); the
// simulated devices keep 0-3.
inline constexpr int kBenchInstance = 9;

// Registers `driver` as kBenchInstance and opens it through the public interface.
HANDLE OpenWithDriver(std::shared_ptr<standin::Driver> driver);

// The first `bytes` bytes of the counter stream (sample k = k mod 65536, low byte first).
std::vector<uint8_t> CounterStream(size_t bytes);

// Evicts [data, data + size) from every cache level, written-back first.
void FlushFromCache(const void *data, size_t size);

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of `values` (0 for none).
double Median(std::vector<double> values);

// A side-by-side measurement: every iteration times operation A and operation B once each
// (alternating which goes first, so that neither always runs after the other). Each pair is
// taken on the same state of the machine, so the ratio of a pair is meaningful even while
// the machine's speed drifts; medians over the iterations keep an iteration that was
// preempted from moving the figures.
class PairedTimes {
 public:
  void Add(double a_seconds, double b_seconds);
  // Reports as counters the median time of A and of B per operation (`a_name`, `b_name`, in
  // seconds times `scale`), the median of the per-pair ratios A/B (`ratio_name`) and, when
  // `difference_name` is given, the median of the per-pair differences A - B.
  void Report(benchmark::State &state, const char *a_name, const char *b_name,
              const char *ratio_name, double scale, const char *difference_name = nullptr) const;

 private:
  std::vector<double> a_, b_;
};

// Adds min and max over repetitions to the mean/median/stddev Google Benchmark computes.
benchmark::internal::Benchmark *WithMinMax(benchmark::internal::Benchmark *b);

// Runs the registered benchmarks with the table on the original standard output (after
// SilenceTraceLines) and --benchmark_out as usual. Exit status 1 if any benchmark reported an
// error (a wrong result), 0 otherwise.
int RunBenchmarks(int argc, char **argv);

}  // namespace vaxto::bench

#endif  // VAXTO_BENCH_BENCH_SUPPORT_H_
