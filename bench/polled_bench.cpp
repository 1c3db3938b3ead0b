// What a polled read costs beyond its device requests, and what one request costs through the
// stand-in.
//
// polled/*: the device answers at once (status 0x05, every bulk read a fixed 4 KiB of the
// counter stream), the Sleep seam is a no-op, and the transfer size is 1024 (pacing 1000), so
// every call is one status request and one bulk request. Each iteration times 16 polled calls
// and, separately, 16 times the same two requests made straight through DeviceIoControl with
// the same blocks and capacities. Figures are per call; "overhead_ns" is the difference, the
// library's own work per call: the status tests, the trace line (into the null device), the
// copies, the conversion to samples, the carry and the Sleep call.
//
// request/*: one request's round trip, raw and through the library's channel, to the instant
// driver and to the simulated device.
//
// device/*: what the simulated device itself costs per sample (generating the counter into
// its FIFO and handing it out in 32 KiB bulk replies), on a clock the benchmark moves by
// exactly 16384 samples per reply. It runs in-process on Linux, so this is part of every
// capture's CPU figure.
#include <string.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include "acquisition/state.h"
#include "bench/bench_support.h"
#include "device/port_map.h"
#include "device/ports.h"
#include "sim/posix/simulated_devices.h"

namespace vaxto::bench {
namespace {

constexpr int kReplyBytes = 4096;
constexpr int kPacing = 1000;  // transfer size 1024: one 4 KiB reply ends a call
constexpr int kTransferSize = 1024;
constexpr int kSamplesPerCall = kReplyBytes / 2;
// Calls timed together, so that reading the clock (tens of ns here) stays small against them.
constexpr int kBatch = 16;

struct Polled {
  HANDLE device = INVALID_HANDLE_VALUE;
  std::vector<int> samples = std::vector<int>(VAXTO_READ_PRO_MAX_SAMPLES);
  std::vector<uint8_t> reply = CounterStream(kReplyBytes);
  bool ready = false;
};

Polled &SharedPolled() {
  static Polled p = [] {
    Polled made;
    made.device = OpenWithDriver(std::make_shared<InstantDriver>(made.reply));
    standin::SetSleepHook([](DWORD) {});
    made.ready = made.device != INVALID_HANDLE_VALUE &&
                 VAXTO_AD_Pro(made.device, 0, 0, 0, 0, 1, 0, kPacing) == 0 &&
                 g_acquisition.transferSize == kTransferSize;
    return made;
  }();
  return p;
}

// The two requests of one polled call, as the channel sends them. False if a reply is not the
// one a polled call would have seen.
bool RequestsAlone(HANDLE device) {
  uint8_t block[kVendorBlockBytes] = {0};
  block[kVendorCodeOffset] = kReqReadByte;
  block[kVendorLengthOffset] = kVendorLength;
  block[kVendorArgsOffset] = kPortStatus;
  uint8_t answer[kVendorReplyBytes];
  DWORD returned = 0;
  if (!DeviceIoControl(device, kIoctlVendorRequest, block, sizeof(block), answer, sizeof(answer),
                       &returned, nullptr) ||
      returned != 1 || answer[0] != 0x05) {
    return false;
  }
  uint8_t bulk[kBulkBlockBytes] = {0};
  bulk[0] = static_cast<uint8_t>(kTransferSize);
  bulk[1] = static_cast<uint8_t>(kTransferSize >> 8);
  uint8_t scratch[kBulkReplyBytes];
  if (!DeviceIoControl(device, kIoctlBulkRead, bulk, sizeof(bulk), scratch, sizeof(scratch),
                       &returned, nullptr) ||
      returned != kReplyBytes) {
    return false;
  }
  benchmark::DoNotOptimize(scratch);
  return true;
}

// Samples `count` samples of the fixed reply must give; every call delivers the same ones.
bool SamplesMatchReply(const Polled &p, int count) {
  if (count != kSamplesPerCall) return false;
  for (int i = 0; i < count; ++i) {
    if (p.samples[i] != (p.reply[2 * i] | (p.reply[2 * i + 1] << 8))) return false;
  }
  return true;
}

template <typename Call>
void PairedPolled(benchmark::State &state, Call call) {
  Polled &p = SharedPolled();
  if (!p.ready) {
    state.SkipWithError("polled capture did not start with a 1024-byte transfer size");
    return;
  }
  PairedTimes times;
  uint64_t i = 0;
  int last = 0;
  bool requests_ok = true;
  auto time_calls = [&] {
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < kBatch; ++k) last = call(p);
    return SecondsSince(t0) / kBatch;
  };
  auto time_requests = [&] {
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < kBatch; ++k) requests_ok &= RequestsAlone(p.device);
    return SecondsSince(t0) / kBatch;
  };
  for (auto _ : state) {
    double call_s, requests_s;
    if ((i++ & 1) == 0) {
      call_s = time_calls();
      requests_s = time_requests();
    } else {
      requests_s = time_requests();
      call_s = time_calls();
    }
    times.Add(call_s, requests_s);
    state.SetIterationTime(call_s);
  }
  if (!requests_ok) state.SkipWithError("a request alone did not get the polled call's reply");
  if (!SamplesMatchReply(p, last)) state.SkipWithError("the polled call's samples are wrong");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamplesPerCall);
  times.Report(state, "call_ns", "requests_ns", "call/requests", 1e9, "overhead_ns");
}

void BM_ReadPro(benchmark::State &state) {
  PairedPolled(state, [](Polled &p) { return VAXTO_Read_Pro(p.device, p.samples.data()); });
}

void BM_PollADPro(benchmark::State &state) {
  PollCarry carry = {0, 0};
  PairedPolled(state,
               [&](Polled &p) { return VAXTO_PollAD_Pro(p.device, &carry, p.samples.data()); });
}

void BM_RequestRaw(benchmark::State &state) {
  Polled &p = SharedPolled();
  uint8_t block[kVendorBlockBytes] = {kReqReadByte, kVendorLength, kPortStatus};
  uint8_t answer[kVendorReplyBytes];
  DWORD returned = 0;
  bool ok = true;
  for (auto _ : state) {
    ok &= DeviceIoControl(p.device, kIoctlVendorRequest, block, sizeof(block), answer,
                          sizeof(answer), &returned, nullptr) != FALSE;
    benchmark::DoNotOptimize(answer);
  }
  if (!ok || answer[0] != 0x05) state.SkipWithError("status request failed");
}

void StatusThroughChannel(benchmark::State &state, HANDLE device) {
  int status = 0;
  for (auto _ : state) {
    status = PortReadByte(device, kPortStatus);
    benchmark::DoNotOptimize(status);
  }
  if (status < 0) state.SkipWithError("status request failed");
}

void BM_RequestChannel(benchmark::State &state) {
  StatusThroughChannel(state, SharedPolled().device);
}

void BM_RequestSimulated(benchmark::State &state) {
  static HANDLE device = VAXTO_OpenDevice(0);
  StatusThroughChannel(state, device);
}

void BM_BulkRaw(benchmark::State &state) {
  Polled &p = SharedPolled();
  uint8_t bulk[kBulkBlockBytes] = {0, kTransferSize >> 8};
  static uint8_t scratch[kBulkReplyBytes];
  DWORD returned = 0;
  bool ok = true;
  for (auto _ : state) {
    ok &= DeviceIoControl(p.device, kIoctlBulkRead, bulk, sizeof(bulk), scratch, sizeof(scratch),
                          &returned, nullptr) != FALSE;
    benchmark::ClobberMemory();
  }
  if (!ok || returned != kReplyBytes) state.SkipWithError("bulk request failed");
}

void BM_DeviceGenerating(benchmark::State &state) {
  constexpr int kPacingHere = 13;
  constexpr uint32_t kReplySamples = 16384;
  static std::atomic<uint64_t> now_ns{1'000'000'000};
  sim::SetSimulatedClock([] { return now_ns.load(); });
  sim::ResetSimulatedDevices();
  const HANDLE device = VAXTO_OpenDevice(1);
  const bool started = PortWriteByte(device, kPortControl, 1) == 0 &&
                       PortWriteWord(device, kPortPacing, kPacingHere) == 0;
  uint8_t bulk[kBulkBlockBytes] = {0x00, 0x80};  // 32768 bytes
  static uint8_t reply[kBulkReplyBytes];
  DWORD returned = 0;
  bool ok = started;
  for (auto _ : state) {
    now_ns += uint64_t{kReplySamples} * kPacingHere * 25;
    ok &= DeviceIoControl(device, kIoctlBulkRead, bulk, sizeof(bulk), reply, sizeof(reply),
                          &returned, nullptr) != FALSE &&
          returned == 2 * kReplySamples;
    benchmark::ClobberMemory();
  }
  VAXTO_CloseDevice(device);
  sim::SetSimulatedClock(nullptr);
  sim::ResetSimulatedDevices();
  if (!ok) state.SkipWithError("the simulated device did not reply with the samples due");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kReplySamples);
}

void Paired(benchmark::internal::Benchmark *b) {
  WithMinMax(b)->UseManualTime()->Unit(benchmark::kNanosecond);
}

void Single(benchmark::internal::Benchmark *b) { WithMinMax(b)->Unit(benchmark::kNanosecond); }

BENCHMARK(BM_ReadPro)->Name("polled/Read_Pro")->Apply(Paired);
BENCHMARK(BM_PollADPro)->Name("polled/PollAD_Pro")->Apply(Paired);
BENCHMARK(BM_RequestRaw)->Name("request/status/DeviceIoControl")->Apply(Single);
BENCHMARK(BM_RequestChannel)->Name("request/status/channel")->Apply(Single);
BENCHMARK(BM_RequestSimulated)->Name("request/status/channel-simulated")->Apply(Single);
BENCHMARK(BM_BulkRaw)->Name("request/bulk-4KiB/DeviceIoControl")->Apply(Single);
BENCHMARK(BM_DeviceGenerating)->Name("device/bulk-32KiB-generated")->Apply(Single);

}  // namespace
}  // namespace vaxto::bench

int main(int argc, char **argv) { return vaxto::bench::RunBenchmarks(argc, argv); }
