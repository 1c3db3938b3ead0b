/*
 * Gives benchmarks canned device replies, a known sample stream, cache eviction and statistics
 * over paired timings. Timings are added pair by pair, and the report reduces them to medians
 * stored as counters. The runner redirects standard output before any benchmark starts, prints the
 * table to the saved stream and turns a reported error into the exit status.
 */
#include "bench/bench_support.h"

#include <string.h>

#include <algorithm>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <ostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "device/port_map.h"

namespace vaxto::bench {

bool InstantDriver::Control(DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
                            DWORD *returned) {
  auto *reply = static_cast<uint8_t *>(out);
  if (code == kIoctlBulkRead) {
    // A reply longer than the caller's buffer is cut to fit, and the count returned is what was
    // copied.
    const DWORD n = std::min<DWORD>(static_cast<DWORD>(bulk_reply_.size()), out_size);
    memcpy(reply, bulk_reply_.data(), n);
    *returned = n;
    return true;
  }
  const auto *block = static_cast<const uint8_t *>(in);
  // The size tests cover the argument byte read below and the two reply bytes written; a request
  // that fails them succeeds with zero bytes returned.
  if (code == kIoctlVendorRequest && in_size > kVendorArgsOffset && out_size >= 2) {
    const bool status_read = block[kVendorCodeOffset] == kReqReadByte &&
                             block[kVendorArgsOffset] == static_cast<uint8_t>(kPortStatus);
    reply[0] = status_read ? status_ : 0;
    reply[1] = 0;
    *returned = status_read ? 1 : 2;
    return true;
  }
  *returned = 0;
  return true;
}

HANDLE OpenWithDriver(std::shared_ptr<standin::Driver> driver) {
  standin::RegisterDevice("VAXTODevice" + std::to_string(kBenchInstance), std::move(driver));
  return VAXTO_OpenDevice(kBenchInstance);
}

std::vector<uint8_t> CounterStream(size_t bytes) {
  std::vector<uint8_t> stream(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    const size_t sample = i / 2;
    // The cast keeps the low eight bits: bytes 512 and 513 carry sample 256 as 0, then 1.
    stream[i] = static_cast<uint8_t>(i % 2 == 0 ? sample : sample >> 8);
  }
  return stream;
}

void FlushFromCache(const void *data, size_t size) {
#if defined(__SSE2__)
  const auto *p = static_cast<const char *>(data);
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + size;
  _mm_mfence();
  for (uintptr_t line = first; line < end; line += 64) {
    _mm_clflush(reinterpret_cast<const void *>(line));
  }
  // Holds later loads and stores until the flushes are done, keeping their cost out of a timing
  // that follows.
  _mm_mfence();
#else
  (void)data;
  (void)size;
#endif
}

void PairedTimes::Add(double a_seconds, double b_seconds) {
  a_.push_back(a_seconds);
  b_.push_back(b_seconds);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  // Only a partial sort, on a copy, so the caller's pairs stay aligned. For {4, 1, 3, 2} the upper
  // middle is 3, the largest value before it is 2, and the result is 2.5.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 != 0) return upper;
  return (*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)) + upper) / 2;
}

void PairedTimes::Report(benchmark::State &state, const char *a_name, const char *b_name,
                         const char *ratio_name, double scale, const char *difference_name) const {
  std::vector<double> ratios(a_.size()), differences(a_.size());
  for (size_t i = 0; i < a_.size(); ++i) {
    ratios[i] = b_[i] > 0 ? a_[i] / b_[i] : 0;
    differences[i] = (a_[i] - b_[i]) * scale;
  }
  state.counters[a_name] = Median(a_) * scale;
  state.counters[b_name] = Median(b_) * scale;
  // Not the quotient of the two medians above: pairs (2,1), (3,3), (10,4) have medians 3 and 3,
  // yet their median ratio is 2.
  state.counters[ratio_name] = Median(ratios);
  if (difference_name != nullptr) state.counters[difference_name] = Median(differences);
}

namespace {

double Min(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

// The console table, remembering whether any benchmark reported an error.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) failed = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed = false;
};

}  // namespace

benchmark::internal::Benchmark *WithMinMax(benchmark::internal::Benchmark *b) {
  return b->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
}

int RunBenchmarks(int argc, char **argv) {
  FILE *results = SilenceTraceLines();
  __gnu_cxx::stdio_filebuf<char> buffer(results, std::ios::out);
  std::ostream out(&buffer);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  Reporter display;
  display.SetOutputStream(&out);
  display.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&display);
  benchmark::Shutdown();
  // The stream has its own buffer, so it is emptied before the FILE beneath it.
  out.flush();
  fflush(results);
  if (display.failed) {
    fprintf(stderr, "a benchmark reported an error (see the table)\n");
    return 1;
  }
  return 0;
}

}  // namespace vaxto::bench
