// VAXTO_Read turning 524288 samples (1 MiB of ring) into 2 MiB of output, side by side with
// memcpy of the same 2 MiB, for three starting points of the read position:
//   flat  - the span lies inside the ring;
//   wrap  - the ring end falls in the middle of the span;
//   odd   - an odd number of samples precede the ring end, so the first part ends in the scalar
//           tail and the second part's output is not 16-byte aligned.
// hot:  each timed run follows an untimed run of the same operation on the same buffers.
// cold: each timed run follows a flush of every line it reads or writes from every cache level.
//
// The ring is set up directly in the static core (a full ring count, the chosen read
// position); the device answers the status read with 0x05 at once, so one drain is one
// status request plus the conversion.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "acquisition/state.h"
#include "bench/bench_support.h"

namespace vaxto::bench {
namespace {

constexpr int kSamples = 524288;
constexpr size_t kOutputBytes = size_t{kSamples} * sizeof(int);  // 2 MiB
constexpr int32_t kSpanBytes = 2 * kSamples;                     // 1 MiB of ring

enum Start { kFlat, kWrap, kOdd };
enum Cache { kHot, kCold };

int32_t StartPosition(Start start) {
  switch (start) {
    case kFlat:
      return 0;
    case kWrap:
      return kRingBytes - kSpanBytes / 2;
    case kOdd:
      return kRingBytes - 2 * 262143;
  }
  return 0;
}

template <typename T>
T *Allocate(size_t bytes) {
  void *p = aligned_alloc(4096, bytes);
  if (p == nullptr) abort();
  memset(p, 0x5A, bytes);  // touch every page before timing
  return static_cast<T *>(p);
}

struct Buffers {
  HANDLE device = INVALID_HANDLE_VALUE;
  int *samples = nullptr;
  uint8_t *source = nullptr;
  uint8_t *target = nullptr;
};

Buffers &Shared() {
  static Buffers buffers = [] {
    Buffers b;
    b.device = OpenWithDriver(std::make_shared<InstantDriver>(std::vector<uint8_t>{}));
    b.samples = Allocate<int>(kOutputBytes);
    b.source = Allocate<uint8_t>(kOutputBytes);
    b.target = Allocate<uint8_t>(kOutputBytes);
    // A ring that holds the counter stream, written once so that every page is real memory.
    const std::vector<uint8_t> stream = CounterStream(kRingBytes);
    memcpy(g_buffers.ring, stream.data(), kRingBytes);
    return b;
  }();
  return buffers;
}

// One VAXTO_Read of a full ring from `position`. The count it returned.
int Drain(const Buffers &b, int32_t position) {
  g_acquisition.ringReadPos = position;
  g_acquisition.ringCount = kRingBytes - 1;  // full, one byte under the overflow mark
  return VAXTO_Read(b.device, b.samples);
}

void FlushRingSpan(int32_t position) {
  const int32_t first = kRingBytes - position < kSpanBytes ? kRingBytes - position : kSpanBytes;
  FlushFromCache(g_buffers.ring + position, static_cast<size_t>(first));
  if (first < kSpanBytes) FlushFromCache(g_buffers.ring, static_cast<size_t>(kSpanBytes - first));
}

// Every sample a drain from `position` must give, from the counter stream in the ring.
bool DrainedCorrectly(const int *samples, int32_t position) {
  for (int i = 0; i < kSamples; ++i) {
    const int32_t at = (position + 2 * i) & kRingMask;
    if (samples[i] != (g_buffers.ring[at] | (g_buffers.ring[at + 1] << 8))) return false;
  }
  return true;
}

void BM_Drain(benchmark::State &state, Start start, Cache cache) {
  const Buffers &b = Shared();
  const int32_t position = StartPosition(start);

  auto time_drain = [&]() -> double {
    if (cache == kHot) {
      Drain(b, position);
    } else {
      FlushRingSpan(position);
      FlushFromCache(b.samples, kOutputBytes);
    }
    const Clock::time_point t0 = Clock::now();
    const int n = Drain(b, position);
    const double seconds = SecondsSince(t0);
    if (n != kSamples) state.SkipWithError("VAXTO_Read did not deliver 524288 samples");
    benchmark::ClobberMemory();
    return seconds;
  };
  auto time_memcpy = [&]() -> double {
    if (cache == kHot) {
      memcpy(b.target, b.source, kOutputBytes);
    } else {
      FlushFromCache(b.source, kOutputBytes);
      FlushFromCache(b.target, kOutputBytes);
    }
    benchmark::ClobberMemory();
    const Clock::time_point t0 = Clock::now();
    memcpy(b.target, b.source, kOutputBytes);
    benchmark::ClobberMemory();
    return SecondsSince(t0);
  };

  PairedTimes times;
  uint64_t i = 0;
  for (auto _ : state) {
    double drain, copy;
    if ((i++ & 1) == 0) {
      drain = time_drain();
      copy = time_memcpy();
    } else {
      copy = time_memcpy();
      drain = time_drain();
    }
    times.Add(drain, copy);
    state.SetIterationTime(drain);
  }
  if (!DrainedCorrectly(b.samples, position)) state.SkipWithError("drained samples are wrong");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kOutputBytes));
  times.Report(state, "drain_us", "memcpy_us", "drain/memcpy", 1e6);
}

const char *StartName(Start start) {
  return start == kFlat ? "flat" : start == kWrap ? "wrap" : "odd";
}

}  // namespace

void RegisterDrainBenchmarks() {
  for (Cache cache : {kHot, kCold}) {
    for (Start start : {kFlat, kWrap, kOdd}) {
      const std::string name =
          std::string("drain/") + StartName(start) + (cache == kHot ? "/hot" : "/cold");
      WithMinMax(benchmark::RegisterBenchmark(name.c_str(), BM_Drain, start, cache))
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace vaxto::bench

int main(int argc, char **argv) {
  vaxto::bench::RegisterDrainBenchmarks();
  return vaxto::bench::RunBenchmarks(argc, argv);
}
