// The tool's trigger while it waits for an edge: its cost per sample, in blocks of 65536 (about
// what one timer-mode read delivers at pacing 13 every 20 ms). Two waits, each a compare per
// sample: armed (waiting for the signal to go below level - hysteresis) and primed (waiting
// for it to reach the level); and the armed wait with a pre-trigger part larger than a block,
// where keeping the history copies every sample. After timing, a crossing is fed and the
// segment must come out whole at its place, or the benchmark reports an error.
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "pipeline/trigger.h"

namespace vaxto::bench {
namespace {

using tool::pipeline::Block;
using tool::pipeline::Segment;
using tool::pipeline::Stage;
using tool::pipeline::Trigger;
using tool::pipeline::TriggerSettings;

constexpr size_t kBlock = 65536;
constexpr size_t kBlocks = 64;  // 4 Mi samples per iteration
constexpr int kLevel = 32768;
constexpr int kHysteresis = 655;

// Keeps the segment it is handed.
class Keep : public Stage {
 public:
  bool Begin(const Segment &s) override {
    segment = s;
    samples.clear();
    return true;
  }
  bool Take(const Block &b) override {
    samples.insert(samples.end(), b.samples, b.samples + b.count);
    return true;
  }
  bool End(const Segment &) override {
    ended = true;
    return true;
  }
  Segment segment;
  std::vector<int> samples;
  bool ended = false;
};

// Values in [lo, hi], noise-like so the compiler cannot see through them.
std::vector<int> Noise(int lo, int hi) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> value(lo, hi);
  std::vector<int> s(kBlock * kBlocks);
  for (int &v : s) v = value(random);
  return s;
}

// `primed`: the stream starts with one sample below level - hysteresis, then stays below the
// level; otherwise it stays above level - hysteresis.
void BM_TriggerWaiting(benchmark::State &state, bool primed, uint64_t pre) {
  TriggerSettings settings;
  settings.level = kLevel;
  settings.hysteresis = kHysteresis;
  settings.pre = pre;
  settings.post = 1000;
  std::vector<int> stream = primed ? Noise(0, kLevel - 1) : Noise(kLevel - kHysteresis + 1, 65535);
  if (primed) stream[0] = 0;
  Keep keep;
  Trigger trigger(settings, &keep);
  uint64_t position = 0;
  for (auto _ : state) {
    for (size_t b = 0; b < kBlocks; ++b) {
      trigger.Take(Block{stream.data() + b * kBlock, kBlock, position});
      position += kBlock;
    }
  }
  const auto want = primed ? Trigger::State::kPrimed : Trigger::State::kArmed;
  if (trigger.state() != want || keep.ended) state.SkipWithError("the trigger left its wait");

  // A crossing now: below the prime value, then the level, in the middle of a block.
  std::vector<int> edge(kBlock, 1000);
  for (size_t i = kBlock / 2; i < kBlock; ++i) edge[i] = kLevel;
  trigger.Take(Block{edge.data(), kBlock, position});
  const uint64_t crossing = position + kBlock / 2;
  std::vector<int> wanted;  // the pre part (history then the edge block), then the post part
  for (uint64_t k = 0; k < settings.pre; ++k) {
    const uint64_t at = crossing - settings.pre + k;
    wanted.push_back(at >= position ? edge[at - position] : stream[(at % (kBlock * kBlocks))]);
  }
  wanted.insert(wanted.end(), settings.post, kLevel);
  if (!keep.ended || keep.segment.crossing != crossing || keep.samples != wanted) {
    state.SkipWithError("the segment after the crossing is wrong");
  }
  const double samples = static_cast<double>(kBlock * kBlocks);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock * kBlocks));
  state.counters["ns_per_sample"] = benchmark::Counter(
      samples * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

void RegisterTriggerBenchmarks() {
  struct Wait {
    const char *name;
    bool primed;
    uint64_t pre;
  };
  const Wait waits[] = {
      {"trigger/armed/pre1000", false, 1000},
      {"trigger/primed/pre1000", true, 1000},
      {"trigger/armed/pre1M", false, 1000000},
  };
  for (const Wait &w : waits) {
    WithMinMax(benchmark::RegisterBenchmark(w.name, BM_TriggerWaiting, w.primed, w.pre))
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace vaxto::bench

int main(int argc, char **argv) {
  vaxto::bench::RegisterTriggerBenchmarks();
  return vaxto::bench::RunBenchmarks(argc, argv);
}
