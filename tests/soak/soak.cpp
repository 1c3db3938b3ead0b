// Soak: timer-driven capture of the simulated device's counter signal for a long time, with the
// real capture timer, read as a host would read it (every 20 ms). Every sample handed out must
// follow the one before; a loss must come with a -1. A run that reports a loss is restarted, as
// a host would, and the device's own count of lost samples is added up. The last run ends as a
// careful host ends one (stop sampling, collect the tail, stop, drain) and must then have
// delivered every sample the device made.
//
// Usage: vaxto_soak SECONDS [PACING]. Prints its figures on standard output (the library's
// trace lines are sent to /dev/null); exit 0 when nothing was lost or corrupted unreported.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "api/vaxto.h"
#include "host/counter_check.h"
#include "sim/posix/simulated_devices.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kInstance = 0;
constexpr auto kReadEvery = std::chrono::milliseconds(20);

struct Totals {
  uint64_t delivered = 0;
  uint64_t runs = 0;
  uint64_t reports = 0;      // reads that returned -1
  uint64_t device_lost = 0;  // samples the device lost to overruns
  uint64_t silent_gaps = 0;  // a sample that does not follow the one before (corrupt included)
  uint64_t duplicates = 0;
  uint64_t corrupt = 0;       // outside 0-65535
  uint64_t tail_missing = 0;  // samples the device made that a clean end did not deliver
};

// Follows one run's counter stream, which starts at 0 after the set-up's reset, with the
// project's one counter checker.
class RunCheck {
 public:
  explicit RunCheck(Totals *totals) : totals_(totals) { check_.ExpectNext(0); }
  ~RunCheck() {
    totals_->silent_gaps += check_.breaks();
    totals_->duplicates += check_.duplicates();
    totals_->corrupt += check_.corrupt();
  }
  void Samples(const int *s, int n) {
    check_.Feed(s, static_cast<size_t>(n));
    totals_->delivered += static_cast<uint64_t>(n);
  }
  uint64_t delivered() const { return check_.checked(); }

 private:
  Totals *totals_;
  vaxto::tool::CounterCheck check_;
};

struct DeviceCounts {
  uint64_t generated = 0;  // since the last reset, lost ones included
  uint64_t lost = 0;       // since power-on
};

DeviceCounts Inspect() {
  DeviceCounts c;
  vaxto::sim::InspectSimulatedDevice(kInstance, [&](const vaxto::sim::DeviceModel &m) {
    c.generated = m.generated;
    c.lost = m.lost_samples;
  });
  return c;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SECONDS [PACING]\n", argv[0]);
    return 2;
  }
  const double seconds = atof(argv[1]);
  const int pacing = argc > 2 ? atoi(argv[2]) : 13;
  // The report keeps the real standard output; the trace lines go nowhere.
  FILE *report = fdopen(dup(fileno(stdout)), "w");
  if (report == nullptr || freopen("/dev/null", "w", stdout) == nullptr) return 2;

  vaxto::sim::ResetSimulatedDevices();
  HANDLE device = VAXTO_OpenDevice(kInstance);
  if (device == INVALID_HANDLE_VALUE) {
    fprintf(report, "soak: instance %d did not open\n", kInstance);
    return 1;
  }
  std::vector<int> samples(VAXTO_READ_MAX_SAMPLES);
  Totals totals;
  const double cpu_start = CpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  bool clean_end = false;
  uint64_t clean_delivered = 0;
  DeviceCounts clean_device;

  while (!clean_end) {
    if (VAXTO_AD(device, 0, 0, 0, 0, 1, 0, pacing) != 0) {
      fprintf(report, "soak: VAXTO_AD failed\n");
      return 1;
    }
    ++totals.runs;
    const uint64_t lost_before = Inspect().lost;
    RunCheck run(&totals);
    bool reported = false;
    auto next_read = Clock::now() + kReadEvery;
    while (Clock::now() < end) {
      std::this_thread::sleep_until(next_read);
      next_read += kReadEvery;
      const int n = VAXTO_Read(device, samples.data());
      if (n < 0) {
        reported = true;
        break;
      }
      run.Samples(samples.data(), n);
    }
    if (!reported) {
      // Stop sampling, collect the tail until the ring stays empty, stop, drain.
      VAXTO_outb(device, VAXTO_PORT_CONTROL, 0);
      for (int empty = 0; empty < 5;) {
        std::this_thread::sleep_for(kReadEvery);
        const int n = VAXTO_Read(device, samples.data());
        if (n < 0) {
          reported = true;
          break;
        }
        run.Samples(samples.data(), n);
        empty = n == 0 ? empty + 1 : 0;
      }
    }
    VAXTO_StopAD(device);
    if (reported) {
      ++totals.reports;
    } else {
      for (int n; (n = VAXTO_Read(device, samples.data())) > 0;) run.Samples(samples.data(), n);
      clean_end = true;
      clean_delivered = run.delivered();
      clean_device = Inspect();
    }
    totals.device_lost += Inspect().lost - lost_before;
  }
  if (clean_device.generated > clean_delivered) {
    totals.tail_missing = clean_device.generated - clean_delivered;
  }

  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  VAXTO_CloseDevice(device);

  const bool ok = totals.silent_gaps == 0 && totals.duplicates == 0 && totals.corrupt == 0 &&
                  totals.tail_missing == 0 && clean_delivered == clean_device.generated &&
                  totals.delivered > 0;
  fprintf(report, "soak: %.1f s of timer capture at pacing %d (%.0f samples/s), %llu runs\n", wall,
          pacing, 40e6 / pacing, static_cast<unsigned long long>(totals.runs));
  fprintf(report, "samples delivered: %llu (%.0f per second)\n",
          static_cast<unsigned long long>(totals.delivered), totals.delivered / wall);
  fprintf(report, "overrun reports: %llu; samples lost by the device: %llu\n",
          static_cast<unsigned long long>(totals.reports),
          static_cast<unsigned long long>(totals.device_lost));
  fprintf(report,
          "unreported: %llu gaps, %llu duplicates, %llu corrupt; last run delivered %llu of the "
          "%llu samples made\n",
          static_cast<unsigned long long>(totals.silent_gaps),
          static_cast<unsigned long long>(totals.duplicates),
          static_cast<unsigned long long>(totals.corrupt),
          static_cast<unsigned long long>(clean_delivered),
          static_cast<unsigned long long>(clean_device.generated));
  fprintf(report, "cpu: %.1f%% of one core (%.1f s in %.1f s)\n", 100.0 * cpu / wall, cpu, wall);
  fprintf(report, "soak: %s\n", ok ? "ok" : "FAILED: data lost or corrupted without a report");
  fclose(report);
  return ok ? 0 : 1;
}
