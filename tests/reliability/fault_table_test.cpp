// Device faults in both capture modes, through the public functions on the Linux library with
// the real timer and the simulated device's counter pattern. Whatever the fault, every sample
// handed out is correct and in order, and every gap is reported (-1, or a failed call): never a
// silent hole, never a duplicated sample.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/state.h"
#include "tests/support/wait_for.h"
#include "api/vaxto.h"
#include "host/counter_check.h"
#include "sim/posix/simulated_devices.h"

namespace vaxto::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kInstance = 1;

// Follows the counter stream as the library hands it out, with the project's one counter
// checker: a gap right after a reported loss is the reported one; any other is silent.
struct StreamCheck {
  void Samples(const int *s, int n) { counter.Feed(s, static_cast<size_t>(n)); }
  void Reported() {
    ++reports;
    counter.LossReported();
  }
  tool::CounterCheck counter;
  uint64_t reports = 0;
};

enum class Mode { kTimer, kPolled, kPolledCarry };
const char *Name(Mode m) {
  return m == Mode::kTimer ? "timer" : m == Mode::kPolled ? "polled" : "polled, caller carry";
}

struct Fault {
  const char *name;
  sim::FaultConfig config;
  int pacing;
  bool expect_report;   // the fault loses data the library must report
  bool expect_silence;  // the device stops answering: data stops, nothing wrong is handed out
  const char *why;
};

// The row as the test's report carries it (a property per row, read by scripts/reliability):
// what the device does, the pacing, what must come of it, and why.
std::string Describe(const Fault &f) {
  std::string config;
  auto add = [&](const std::string &item) { config += (config.empty() ? "" : "; ") + item; };
  const sim::FaultConfig &c = f.config;
  if (c.fail_every) add("request " + std::to_string(c.fail_every) + "k fails");
  if (c.short_reply) add("bulk replies at most " + std::to_string(c.short_reply) + " bytes");
  if (c.stall_ns) {
    add("bulk replies empty from " + std::to_string(c.stall_at_ns / 1000000) + " ms for " +
        std::to_string(c.stall_ns / 1000000) + " ms");
  }
  if (c.remove_after) add("device removed after " + std::to_string(c.remove_after) + " requests");
  const char *expect = f.expect_report    ? "loss reported (-1)"
                       : f.expect_silence ? "stream stops, nothing wrong handed out"
                                          : "every sample delivered, nothing reported";
  return (config.empty() ? "none" : config) + " | " + std::to_string(f.pacing) + " | " + expect +
         " | " + f.why;
}

// Runs one capture of the counter pattern for `run` with `fault` installed once sampling is
// under way, then ends it as a careful host does, and returns what the checker saw.
StreamCheck Capture(Mode mode, const Fault &fault, milliseconds run) {
  sim::ResetSimulatedDevices();
  StreamCheck check;
  HANDLE h = VAXTO_OpenDevice(kInstance);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h == INVALID_HANDLE_VALUE) return check;
  const int start = mode == Mode::kTimer ? VAXTO_AD(h, 0, 0, 0, 0, 1, 0, fault.pacing)
                                         : VAXTO_AD_Pro(h, 0, 0, 0, 0, 1, 0, fault.pacing);
  EXPECT_EQ(start, 0);
  sim::SetSimulatedFaults(kInstance, fault.config);

  std::vector<int> samples(VAXTO_READ_MAX_SAMPLES);
  PollCarry carry = {0, 0};
  auto read = [&] {
    switch (mode) {
      case Mode::kTimer:
        return VAXTO_Read(h, samples.data());
      case Mode::kPolled:
        return VAXTO_Read_Pro(h, samples.data());
      default:
        return VAXTO_PollAD_Pro(h, &carry, samples.data());
    }
  };
  bool overrun = false;
  const auto end = Clock::now() + run;
  while (Clock::now() < end && !overrun) {
    const int n = read();
    if (n < 0) {
      check.Reported();
      overrun = true;  // a reported overrun ends the capture, as the tool does
    } else {
      check.Samples(samples.data(), n);
    }
    if (mode == Mode::kTimer) std::this_thread::sleep_for(milliseconds(5));
  }
  // Stop sampling, collect the tail, stop, drain: every call returns, whatever the device does.
  VAXTO_outb(h, VAXTO_PORT_CONTROL, 0);
  for (int empty = 0, i = 0; !overrun && empty < 3 && i < 200; ++i) {
    const int n = read();
    if (n < 0) {
      check.Reported();
      break;
    }
    check.Samples(samples.data(), n);
    empty = n == 0 ? empty + 1 : 0;
    if (mode == Mode::kTimer) std::this_thread::sleep_for(milliseconds(15));
  }
  if (mode == Mode::kTimer) {
    EXPECT_EQ(VAXTO_StopAD(h), 0);
    int n;
    while (!overrun && (n = VAXTO_Read(h, samples.data())) > 0) check.Samples(samples.data(), n);
  } else {
    EXPECT_EQ(VAXTO_StopAD_Pro(h), 0);
  }
  EXPECT_EQ(VAXTO_CloseDevice(h), 0);
  return check;
}

sim::FaultConfig Config(uint32_t fail_every, uint32_t short_reply, uint64_t stall_at_ms,
                        uint64_t stall_ms, uint32_t remove_after) {
  sim::FaultConfig f = {};
  f.fail_every = fail_every;
  f.short_reply = short_reply;
  f.stall_at_ns = stall_at_ms * 1000000;
  f.stall_ns = stall_ms * 1000000;
  f.remove_after = remove_after;
  return f;
}

class FaultTable : public ::testing::TestWithParam<Mode> {
 protected:
  void TearDown() override { sim::ResetSimulatedDevices(); }
};

TEST_P(FaultTable, EverySampleIsRightAndEveryGapReported) {
  const Fault faults[] = {
      {"no fault", Config(0, 0, 0, 0, 0), 400, false, false, "the baseline"},
      {"every 3rd request fails", Config(3, 0, 0, 0, 0), 400, false, false,
       "a failed request moves nothing out of the device: the stream stays whole"},
      {"every 7th request fails", Config(7, 0, 0, 0, 0), 400, false, false,
       "a failed request moves nothing out of the device: the stream stays whole"},
      {"short odd replies", Config(0, 1001, 0, 0, 0), 400, false, false,
       "replies ending mid-sample: the odd byte waits for the next reply"},
      {"one-byte replies", Config(0, 1, 0, 0, 0), 40, true, false,
       "replies too short to keep up: the device overruns, and the library says so"},
      {"stall", Config(0, 0, 150, 400, 0), 40, true, false,
       "a stall longer than the device FIFO lasts at this rate: an overrun, reported"},
      {"removal", Config(0, 0, 0, 0, 400), 400, false, true,
       "removal: the stream stops; nothing wrong is handed out after it"},
  };
  for (const Fault &f : faults) {
    RecordProperty(std::string("row ") + f.name, Describe(f));
    SCOPED_TRACE(std::string(Name(GetParam())) + " / " + f.name);
    const StreamCheck c = Capture(GetParam(), f, milliseconds(900));
    EXPECT_EQ(c.counter.breaks(), 0u) << "first at sample " << c.counter.first_break_index();
    EXPECT_EQ(c.counter.duplicates(), 0u);
    EXPECT_EQ(c.counter.corrupt(), 0u);
    if (f.expect_report) {
      EXPECT_GE(c.reports, 1u) << "a loss went unreported";
    } else if (!f.expect_silence) {
      EXPECT_EQ(c.reports, 0u) << "a fault that loses nothing was reported as a loss";
      EXPECT_GT(c.counter.checked(), 10000u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, FaultTable,
                         ::testing::Values(Mode::kTimer, Mode::kPolled, Mode::kPolledCarry),
                         [](const auto &info) {
                           return info.param == Mode::kTimer    ? std::string("Timer")
                                  : info.param == Mode::kPolled ? std::string("Polled")
                                                                : std::string("PolledCarry");
                         });

// A device removed mid-capture: every call returns, stop and close succeed, and each function
// gives what the library documents for a failed device. Some of these are not -1: a failed
// status read counts as all bits set, so the timer read still hands out what the ring holds
// and then returns 0, polled reads return 0, and the digital input reads 65535.
TEST(DeviceRemoval, EveryCallReturnsItsFailedDeviceResult) {
  sim::ResetSimulatedDevices();
  HANDLE h = VAXTO_OpenDevice(kInstance);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<int> samples(VAXTO_READ_MAX_SAMPLES);
  ASSERT_EQ(VAXTO_AD(h, 0, 0, 0, 0, 1, 0, 400), 0);
  // The ring holds data, then the device goes: the next request succeeds, every later fails.
  ASSERT_TRUE(WaitFor([] { return g_acquisition.ringCount > 0; }));
  sim::FaultConfig gone = {};
  gone.remove_after = 1;
  sim::SetSimulatedFaults(kInstance, gone);
  ASSERT_TRUE(WaitFor([&] { return VAXTO_inb(h, VAXTO_PORT_STATUS) < 0; }));

  int total = 0, n;
  while ((n = VAXTO_Read(h, samples.data())) > 0) total += n;
  EXPECT_EQ(n, 0) << "the ring empties, then reads give 0";
  EXPECT_GT(total, 0) << "what the ring held before the removal is still handed out";
  char text[80];
  unsigned char bulk[VAXTO_BULK_MAX_BYTES];
  EXPECT_EQ(VAXTO_Info(h, text), -1);
  EXPECT_EQ(VAXTO_DI(h), 65535);
  EXPECT_EQ(VAXTO_DO(h, 1), -1);
  EXPECT_EQ(VAXTO_inb(h, VAXTO_PORT_STATUS), -1);
  EXPECT_EQ(VAXTO_outb(h, VAXTO_PORT_CONTROL, 0), -1);
  EXPECT_EQ(VAXTO_BulkRead(h, bulk, 512), -1);
  EXPECT_EQ(VAXTO_ResetUSB(h), -1);
  EXPECT_EQ(VAXTO_StopAD(h), 0);
  EXPECT_EQ(VAXTO_AD(h, 0, 0, 0, 0, 1, 0, 400), -1);
  EXPECT_EQ(VAXTO_AD_Pro(h, 0, 0, 0, 0, 1, 0, 400), -1);
  PollCarry carry = {0, 0};
  EXPECT_EQ(VAXTO_Read_Pro(h, samples.data()), 0);
  EXPECT_EQ(VAXTO_PollAD_Pro(h, &carry, samples.data()), 0);
  EXPECT_EQ(VAXTO_StopAD_Pro(h), 0);
  EXPECT_EQ(VAXTO_CloseDevice(h), 0);
  EXPECT_EQ(VAXTO_OpenDevice(kInstance), INVALID_HANDLE_VALUE) << "a removed device is gone";
  sim::ResetSimulatedDevices();
}

}  // namespace
}  // namespace vaxto::testing
