// The Linux glue: the four simulated devices as the library reaches them, their test seams,
// and the VAXTO_SIM fault syntax.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/scope_exit.h"
#include "api/vaxto.h"
#include "platform/posix/standin.h"
#include "sim/posix/simulated_devices.h"

namespace vaxto::sim::testing {
namespace {

// Checks the simulated devices from the host's side: tests open handles through the public VAXTO_
// calls, send requests and compare the replies with what the simulator should give. The devices,
// their clock, faults and registered names are shared by the whole process, so the capture and
// fault tests run in a fixture that resets them before and after. Those tests set faults or move
// the clock first and then make a request, whose result depends on the time reached. The parser
// tests touch no device, and the VAXTO_SIM test works in child processes because it registers the
// devices again.
constexpr uint64_t kMs = 1'000'000;

// The simulator keeps its own copies of the device's facts, so that it checks the library
// instead of agreeing with it; they must still be what the public header tells hosts.
static_assert(kTickNs * VAXTO_CLOCK_HZ == 1'000'000'000);
static_assert(kSignalCounter == VAXTO_SIGNAL_COUNTER && kSignalSine == VAXTO_SIGNAL_SINE &&
              kSignalTriangle == VAXTO_SIGNAL_TRIANGLE && kSignalNoise == VAXTO_SIGNAL_NOISE);

TEST(SimPublicApi, InstancesZeroToThreeOpenOutOfTheBoxAndFourDoesNot) {
  for (int instance = 0; instance < 4; ++instance) {
    SCOPED_TRACE(instance);
    HANDLE device = VAXTO_OpenDevice(instance);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    // Zero-filled with ten spare bytes, so the text still ends in a null if the library fills the
    // documented size.
    char text[VAXTO_INFO_TEXT_BYTES + 10] = {0};
    ASSERT_EQ(VAXTO_Info(device, text), 0);
    EXPECT_EQ(std::string(text),
              "VAXTO simulated ADC   serial SIM-0000" + std::to_string(instance) + " fw 1.0");

    // The reply is the written word XOR 0x5AA5: instance 0 writes 0x1234 and reads 0x4891. The
    // word differs per instance, so another device's answer would not match.
    ASSERT_EQ(VAXTO_DO(device, 0x1234 + instance), 0);
    EXPECT_EQ(VAXTO_DI(device), (0x1234 + instance) ^ 0x5AA5);

    unsigned char buffer[VAXTO_BULK_MAX_BYTES];
    EXPECT_EQ(VAXTO_BulkRead(device, buffer, VAXTO_BULK_MAX_BYTES), 0) << "idle: no data";
    EXPECT_EQ(VAXTO_CloseDevice(device), 0);
  }
  EXPECT_EQ(VAXTO_OpenDevice(4), INVALID_HANDLE_VALUE);
  EXPECT_EQ(VAXTO_OpenDevice(-1), INVALID_HANDLE_VALUE);
}

// Devices at power-on on a clock the test moves by hand.
class SimManualClock : public ::testing::Test {
 protected:
  // The clock goes in before the reset, so that power-on happens at the fixture's time and not at
  // the default clock's.
  void SetUp() override {
    SetSimulatedClock([this] { return now_.load(); });
    ResetSimulatedDevices();
  }
  // The installed clock captures this fixture, so it must be removed before the fixture is
  // destroyed. The reset follows, so that the devices start again on the default clock.
  void TearDown() override {
    SetSimulatedClock(nullptr);
    ResetSimulatedDevices();
  }
  void Wait(uint64_t ns) { now_ += ns; }

  // Atomic so that the clock callback may be called from a thread other than the test's. It starts
  // at 7 s, which makes it visible if a fault time were taken as an absolute clock value.
  std::atomic<uint64_t> now_{7'000'000'000};
  std::vector<int> samples_ = std::vector<int>(VAXTO_READ_PRO_MAX_SAMPLES);
};

// Pacing counts clock ticks of 25 ns, so 40 ticks make 1 us and a wait of 5 ms makes exactly 5000
// samples due. The second read must carry on at 5000, which shows that nothing is repeated or
// skipped between polls.
TEST_F(SimManualClock, PolledCaptureGetsTheCounterAtTheDueRate) {
  HANDLE device = VAXTO_OpenDevice(1);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // Counter signal, sampling bit set, pacing 40: one sample per microsecond.
  ASSERT_EQ(VAXTO_AD_Pro(device, 0, 0, 0, 0, 1, 0, 40), 0);
  EXPECT_EQ(VAXTO_Read_Pro(device, samples_.data()), 0) << "nothing due yet";
  Wait(5 * kMs);
  ASSERT_EQ(VAXTO_Read_Pro(device, samples_.data()), 5000);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(samples_[i], i) << "at " << i;
  Wait(3 * kMs);
  ASSERT_EQ(VAXTO_Read_Pro(device, samples_.data()), 3000);
  EXPECT_EQ(samples_[0], 5000);
  EXPECT_EQ(samples_[2999], 7999);
  VAXTO_StopAD_Pro(device);
  VAXTO_CloseDevice(device);
}

TEST_F(SimManualClock, TimerCaptureCollectsWhatTheTicksFind) {
  // With the timer in manual mode a tick runs when the test asks for it, and the empty sleep hook
  // keeps the library's sleeps from taking real time. Both outlive the fixture's reset, hence the
  // guard below.
  standin::SetTimerManual(true);
  standin::SetSleepHook([](DWORD) {});
  vaxto::testing::ScopeExit restore([] {
    standin::ResetTimerSeams();
    standin::SetSleepHook(nullptr);
  });
  HANDLE device = VAXTO_OpenDevice(0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // Triangle would do as well; the counter makes every sample checkable. 10 us per sample.
  ASSERT_EQ(VAXTO_AD(device, 0, 0, 0, 0, 1, 0, 400), 0);
  std::vector<int> samples(VAXTO_READ_MAX_SAMPLES);
  int next = 0;
  for (int tick = 0; tick < 20; ++tick) {
    // The clock must move before the tick, because the tick collects what is due by then and
    // VAXTO_Read hands out what was collected. At 400 ticks of 25 ns a sample takes 10 us, so 10
    // ms gives 1000.
    Wait(10 * kMs);  // 1000 samples a tick
    ASSERT_EQ(standin::RunTimerTicks(1), 1);
    const int n = VAXTO_Read(device, samples.data());
    ASSERT_EQ(n, 1000) << "tick " << tick;
    for (int i = 0; i < n; ++i) ASSERT_EQ(samples[i], (next + i) % 65536);
    next += n;
  }
  EXPECT_EQ(VAXTO_StopAD(device), 0);
  VAXTO_CloseDevice(device);
}

TEST_F(SimManualClock, InjectedStallEndsInAnOverrunTheLibraryReports) {
  HANDLE device = VAXTO_OpenDevice(2);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  ASSERT_EQ(VAXTO_AD_Pro(device, 0, 0, 0, 0, 1, 0, 40), 0);
  // Fields left at zero inject nothing, so each test sets just the faults it needs.
  FaultConfig faults{};
  // Fault times are offsets, not clock readings: the stall runs from 1 ms to 501 ms of the test,
  // although the clock itself reads about 7 s.
  faults.stall_at_ns = 1 * kMs;
  faults.stall_ns = 500 * kMs;
  ASSERT_TRUE(SetSimulatedFaults(2, faults));
  EXPECT_FALSE(SetSimulatedFaults(4, faults));

  Wait(2 * kMs);
  EXPECT_EQ(VAXTO_Read_Pro(device, samples_.data()), 0) << "stalled: data ready, none handed";
  Wait(200 * kMs);  // 200000 samples due into a FIFO of 131072
  // At 202 ms the stall is still on, so the error must come through while data is being withheld;
  // it does not wait for the stall to end.
  EXPECT_EQ(VAXTO_Read_Pro(device, samples_.data()), -1);
  VAXTO_StopAD_Pro(device);
  VAXTO_CloseDevice(device);
}

TEST_F(SimManualClock, ResetRestoresPowerOnAndTheNamesEvenAfterReplacement) {
  HANDLE device = VAXTO_OpenDevice(3);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // The port is written before the fault is set, since with fail_every at 1 the write would fail
  // too.
  ASSERT_EQ(VAXTO_outb(device, 200, 0x5C), 0);
  FaultConfig faults{};
  faults.fail_every = 1;
  ASSERT_TRUE(SetSimulatedFaults(3, faults));
  EXPECT_EQ(VAXTO_inb(device, 200), -1);

  standin::RegisterDevice("VAXTODevice3", nullptr);
  EXPECT_EQ(VAXTO_OpenDevice(3), INVALID_HANDLE_VALUE);

  ResetSimulatedDevices();
  // One read checks three things: the fault is gone, the port is cleared and the handle survived
  // the reset.
  EXPECT_EQ(VAXTO_inb(device, 200), 0) << "the open handle reaches the device at power-on";
  HANDLE again = VAXTO_OpenDevice(3);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the name is back";
  VAXTO_CloseDevice(again);
  uint8_t model_port = 0xFF;
  // Looks into the model without sending a request. The 0xFF preset shows up if the callback does
  // not run.
  ASSERT_TRUE(InspectSimulatedDevice(3, [&](const DeviceModel &m) { model_port = m.ports[200]; }));
  EXPECT_EQ(model_port, 0);
  VAXTO_CloseDevice(device);
}

TEST_F(SimManualClock, RemovedDeviceFailsRequestsAndOpensUntilPowerOn) {
  HANDLE device = VAXTO_OpenDevice(1);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  FaultConfig faults{};
  // The device answers one more request and is then gone, for open handles and new opens alike.
  faults.remove_after = 1;
  ASSERT_TRUE(SetSimulatedFaults(1, faults));
  EXPECT_EQ(VAXTO_inb(device, 1), 0);
  EXPECT_EQ(VAXTO_inb(device, 1), -1);
  EXPECT_EQ(VAXTO_OpenDevice(1), INVALID_HANDLE_VALUE);
  HANDLE other = VAXTO_OpenDevice(0);
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << "removal is per device";
  VAXTO_CloseDevice(other);

  ResetSimulatedDevices();
  // A reset revives the handle opened before the removal, unlike the return from a timed removal,
  // which leaves old handles dead.
  EXPECT_EQ(VAXTO_inb(device, 1), 0);
  HANDLE again = VAXTO_OpenDevice(1);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  VAXTO_CloseDevice(again);
  VAXTO_CloseDevice(device);
}

// A device unplugged and plugged in again is a new device, as a real one is: a handle opened
// before the removal stays dead once it is back, and only a handle opened again reaches it.
TEST_F(SimManualClock, AHandleOpenedBeforeATimedRemovalStaysDeadAfterIt) {
  HANDLE before = VAXTO_OpenDevice(2);
  ASSERT_NE(before, INVALID_HANDLE_VALUE);
  FaultConfig faults{};
  // The device is away from 10 ms to 30 ms; the waits below put the checks at 5, 15 and 35 ms.
  faults.remove_at_ns = 10 * kMs;
  faults.remove_for_ns = 20 * kMs;
  ASSERT_TRUE(SetSimulatedFaults(2, faults));
  Wait(5 * kMs);
  HANDLE during_faults = VAXTO_OpenDevice(2);  // opened after the faults were set, before removal
  ASSERT_NE(during_faults, INVALID_HANDLE_VALUE);
  EXPECT_GE(VAXTO_inb(before, 1), 0);
  Wait(10 * kMs);  // gone
  EXPECT_EQ(VAXTO_inb(before, 1), -1);
  EXPECT_EQ(VAXTO_OpenDevice(2), INVALID_HANDLE_VALUE);
  Wait(20 * kMs);  // back
  HANDLE after = VAXTO_OpenDevice(2);
  ASSERT_NE(after, INVALID_HANDLE_VALUE);
  EXPECT_EQ(VAXTO_inb(after, VAXTO_PORT_STATUS), 0x06) << "the new handle finds it at power-on";
  EXPECT_EQ(VAXTO_inb(before, 1), -1) << "the handle from before the removal stays dead";
  EXPECT_EQ(VAXTO_inb(during_faults, 1), -1);
  // Even a USB reset cannot bring an old handle back.
  EXPECT_EQ(VAXTO_ResetUSB(before), -1);
  // Far past the removal window, the new handle must still answer: the removal happens once and
  // does not repeat.
  Wait(1000 * kMs);
  EXPECT_GE(VAXTO_inb(after, 1), 0);
  VAXTO_CloseDevice(after);
  VAXTO_CloseDevice(during_faults);
  VAXTO_CloseDevice(before);
}

TEST(SimEnvironment, ParsesTheFaultSyntax) {
  struct Case {
    const char *text;
    FaultConfig expected;
  };
  // The expected values follow the field order of FaultConfig, with milliseconds turned into
  // nanoseconds. The cases also fix that blanks and empty items are skipped, that the last of a
  // repeated key wins, and that 4294967295 is the largest 32-bit count accepted.
  const Case cases[] = {
      {"", {}},
      {"fail_every=7,short=1001,stall_at_ms=500,stall_ms=300,remove_after=5000,remove_at_ms=9000",
       {7, 1001, 500 * kMs, 300 * kMs, 5000, 9000 * kMs, 0}},
      {" short = 3 , ,fail_every=2,", {2, 3, 0, 0, 0, 0, 0}},
      {"short=1,short=9", {0, 9, 0, 0, 0, 0, 0}},
      {"fail_every=4294967295", {4294967295u, 0, 0, 0, 0, 0, 0}},
      {"remove_at_ms=500,remove_for_ms=1500", {0, 0, 0, 0, 0, 500 * kMs, 1500 * kMs}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Filled with 99 so that a key absent from the text must be set to zero by the parser, not
    // merely left alone.
    FaultConfig parsed{99, 99, 99, 99, 99, 99, 99};
    std::string error;
    ASSERT_TRUE(ParseSimulatedFaults(c.text, &parsed, &error)) << error;
    EXPECT_EQ(parsed.fail_every, c.expected.fail_every);
    EXPECT_EQ(parsed.short_reply, c.expected.short_reply);
    EXPECT_EQ(parsed.stall_at_ns, c.expected.stall_at_ns);
    EXPECT_EQ(parsed.stall_ns, c.expected.stall_ns);
    EXPECT_EQ(parsed.remove_after, c.expected.remove_after);
    EXPECT_EQ(parsed.remove_at_ns, c.expected.remove_at_ns);
    EXPECT_EQ(parsed.remove_for_ns, c.expected.remove_for_ns);
  }
}

TEST(SimEnvironment, RejectsMalformedTextWithAReasonAndChangesNothing) {
  struct Case {
    const char *text;
    const char *reason;
  };
  // Each reason is a fragment the error must contain. 18446744073710 fits in 64 bits by itself,
  // but times 1000000 it passes 18446744073709551615 and would wrap to 448384 ns, so the range
  // check has to cover the conversion.
  const Case cases[] = {
      {"fail_every", "not key=value"},
      {"bogus=1", "unknown key \"bogus\""},
      {"short=-1", "short"},
      {"short=1x", "short"},
      {"short=", "short"},
      {"fail_every=4294967296", "fail_every"},  // above 32 bits
      {"stall_ms=18446744073710", "stall_ms"},  // nanoseconds above 64 bits
      {"short=5;fail_every=2", "short"},        // items are separated by commas
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Different values in each field, so that a partial write or a mix-up shows.
    FaultConfig parsed{1, 2, 3, 4, 5, 6, 7};
    std::string error;
    EXPECT_FALSE(ParseSimulatedFaults(c.text, &parsed, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(parsed.fail_every, 1u);
    EXPECT_EQ(parsed.remove_at_ns, 6u);
  }
}

// VAXTO_SIM is read when the devices are registered (at load, where the defaults are linked
// in); each case sets it and registers again, in a fresh process.
TEST(SimEnvironmentDeathTest, VaxtoSimConfiguresEveryDeviceOrIsIgnoredWithOneLine) {
  // This style runs the test binary anew for each child instead of just forking, so threads of the
  // parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VAXTO_SIM", "fail_every=2", 1);
        RegisterSimulatedDevices();
        bool as_configured = true;
        for (int instance = 0; instance < 4; ++instance) {
          // Opening does not count as a request, so the first read is request 1 and succeeds. The
          // result leaves through the exit code, because an expectation failing in the child would
          // not reach the parent.
          HANDLE device = VAXTO_OpenDevice(instance);
          as_configured = as_configured && VAXTO_inb(device, 1) == 0;   // request 1
          as_configured = as_configured && VAXTO_inb(device, 1) == -1;  // request 2 fails
        }
        exit(as_configured ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A bad value drops the whole setting: both reads succeed, and the reason must appear on
  // standard error.
  EXPECT_EXIT(
      {
        setenv("VAXTO_SIM", "fail_every=two", 1);
        RegisterSimulatedDevices();
        HANDLE device = VAXTO_OpenDevice(0);
        exit(VAXTO_inb(device, 1) == 0 && VAXTO_inb(device, 1) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "vaxto: VAXTO_SIM ignored: \"two\" for fail_every");
}

}  // namespace
}  // namespace vaxto::sim::testing
