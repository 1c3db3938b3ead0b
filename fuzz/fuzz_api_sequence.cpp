// The input as a sequence of calls through the public functions, with arbitrary integer
// arguments and handles picked among open instances 0-3, a closed one, one never opened, 0 and
// INVALID_HANDLE_VALUE, against the simulated devices with their fault modes switched by the
// input. Time is the input's too: the devices' clock and the capture timer move only when it
// says. Every result must stay in its documented range, buffers must not be written past
// their bounds, and a capture of the counter signal must hand out consecutive samples from 0
// until a loss is reported.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "acquisition/state.h"
#include "api/vaxto.h"
#include "fuzz/fuzz_support.h"
#include "platform/posix/standin.h"
#include "sim/posix/simulated_devices.h"

namespace vaxto::fuzz {
namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kStartNs = 5000 * kMs;
constexpr size_t kMaxSlots = 16;
const HANDLE kNeverOpened = reinterpret_cast<HANDLE>(uintptr_t{0x7777770});

std::atomic<uint64_t> g_now{kStartNs};

struct Slot {
  HANDLE handle;
  int instance;  // the simulated device behind an open handle; -1 when not open
};

// The capture the library is in, as far as the calls made so far tell.
struct Capture {
  enum Kind { kNone, kTimer, kPolled } kind = kNone;
  int instance = -1;  // the device its stream comes from
  bool caller_carry = false;
  PollCarry record = {0, 0};
  CounterFollower follow;
};

// Counter signal: port 0 bits 0-3 select it for every value but 1, 2 and 3.
bool CounterSignal(int port0_low) {
  const int signal = port0_low & 0x0F;
  return signal < 1 || signal > 3;
}

bool DeviceOverran(int instance) {
  bool overrun = false;
  sim::InspectSimulatedDevice(instance, [&](const sim::DeviceModel &m) { overrun = m.overrun; });
  return overrun;
}

class Sequence {
 public:
  explicit Sequence(FuzzedDataProvider &in) : in_(in) {
    HANDLE closed = VAXTO_OpenDevice(0);
    VAXTO_REQUIRE(closed != INVALID_HANDLE_VALUE, "instance 0 did not open");
    VAXTO_REQUIRE(VAXTO_CloseDevice(closed) == 0, "close");
    slots_ = {{INVALID_HANDLE_VALUE, -1}, {nullptr, -1}, {kNeverOpened, -1}, {closed, -1}};
    for (int i = 0; i < sim::kSimulatedDeviceCount; ++i) {
      HANDLE h = VAXTO_OpenDevice(i);
      VAXTO_REQUIRE(h != INVALID_HANDLE_VALUE, "instance %d did not open", i);
      slots_.push_back({h, i});
    }
  }
  ~Sequence() {
    VAXTO_StopAD(INVALID_HANDLE_VALUE);
    for (Slot &s : slots_) {
      if (s.instance >= 0) VAXTO_CloseDevice(s.handle);
    }
  }

  void Run() {
    while (in_.remaining_bytes() > 0) Step();
  }

 private:
  Slot &PickSlot() { return slots_[in_.ConsumeIntegralInRange<size_t>(0, slots_.size() - 1)]; }
  // Half the time a small value of the kind the fields care about, else any integer.
  int Int() {
    return in_.ConsumeBool() ? in_.ConsumeIntegralInRange<int>(-2, 300)
                             : in_.ConsumeIntegral<int>();
  }
  bool OnCaptureDevice(const Slot &s) const {
    return s.instance >= 0 && s.instance == capture_.instance;
  }

  void Step() {
    switch (in_.ConsumeIntegralInRange<int>(0, 18)) {
      case 0:
        Open();
        break;
      case 1:
        Close(PickSlot());
        break;
      case 2:
        Info(PickSlot());
        break;
      case 3:
        Inb(PickSlot());
        break;
      case 4:
        Outb(PickSlot());
        break;
      case 5:
        DigitalIn(PickSlot());
        break;
      case 6:
        DigitalOut(PickSlot());
        break;
      case 7:
        BulkRead(PickSlot());
        break;
      case 8:
        Reset(PickSlot());
        break;
      case 9:
        StartTimer(PickSlot());
        break;
      case 10:
        ReadTimer(PickSlot());
        break;
      case 11:
        StopTimer(PickSlot());
        break;
      case 12:
        StartPolled(PickSlot());
        break;
      case 13:
      case 14:
        ReadPolled(PickSlot());
        break;
      case 15:
        VAXTO_REQUIRE(VAXTO_StopAD_Pro(PickSlot().handle) == 0, "StopAD_Pro");
        polled_started_ = false;
        break;
      case 16: {
        const int ticks = in_.ConsumeIntegralInRange<int>(0, 8);
        const int live = standin::LiveTimerCount();
        VAXTO_REQUIRE(live <= 1, "%d timers", live);
        VAXTO_REQUIRE(standin::RunTimerTicks(ticks) == ticks * live, "ticks");
        break;
      }
      case 17:
        g_now += in_.ConsumeIntegralInRange<uint64_t>(0, 60 * kMs);
        break;
      case 18:
        SetFaults();
        break;
    }
  }

  void Open() {
    const int instance = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<int>(0, 3) : Int();
    HANDLE h = VAXTO_OpenDevice(instance);
    if (instance < 0 || instance >= sim::kSimulatedDeviceCount) {
      VAXTO_REQUIRE(h == INVALID_HANDLE_VALUE, "instance %d opened", instance);
    }
    if (h == INVALID_HANDLE_VALUE) return;
    if (slots_.size() < kMaxSlots) {
      slots_.push_back({h, instance});
    } else {
      VAXTO_REQUIRE(VAXTO_CloseDevice(h) == 0, "close");
    }
  }

  void Close(Slot &s) {
    const int result = VAXTO_CloseDevice(s.handle);
    if (s.handle == INVALID_HANDLE_VALUE) {
      VAXTO_REQUIRE(result == 0, "closing INVALID_HANDLE_VALUE gave %d", result);
    } else {
      VAXTO_REQUIRE(result == (s.instance >= 0 ? 0 : -1), "close gave %d", result);
    }
    s.instance = -1;
  }

  void Info(const Slot &s) {
    char text[kInfoBuffer];
    memset(text, kCanary, sizeof(text));
    const int result = VAXTO_Info(s.handle, text);
    CheckInfo(result, text);
    if (s.instance < 0) {
      VAXTO_REQUIRE(result == -1, "Info on a handle not open gave %d", result);
      for (char c : text) VAXTO_REQUIRE(static_cast<uint8_t>(c) == kCanary, "text written");
    }
  }

  void Inb(const Slot &s) {
    const int result = VAXTO_inb(s.handle, Int());
    VAXTO_REQUIRE(result >= -1 && result <= 255, "inb %d", result);
    if (s.instance < 0) VAXTO_REQUIRE(result == -1, "inb %d on a handle not open", result);
  }

  void Outb(const Slot &s) {
    const int port = Int();
    const int result = VAXTO_outb(s.handle, port, Int());
    VAXTO_REQUIRE(result == 0 || result == -1, "outb %d", result);
    if (s.instance < 0) VAXTO_REQUIRE(result == -1, "outb %d on a handle not open", result);
    // Port 0 selects the signal: the counter may be gone.
    if (result == 0 && (port & 0xFF) == VAXTO_PORT_STATUS && OnCaptureDevice(s))
      capture_.follow.Stop();
  }

  void DigitalIn(const Slot &s) {
    const int result = VAXTO_DI(s.handle);
    VAXTO_REQUIRE(result >= 0 && result <= 65535, "DI %d", result);
    if (s.instance < 0) VAXTO_REQUIRE(result == 65535, "DI %d on a handle not open", result);
  }

  void DigitalOut(const Slot &s) {
    const int result = VAXTO_DO(s.handle, Int());
    VAXTO_REQUIRE(result == 0 || result == -1, "DO %d", result);
    if (s.instance < 0) VAXTO_REQUIRE(result == -1, "DO %d on a handle not open", result);
  }

  void BulkRead(const Slot &s) {
    const int length = Int();
    memset(bulk_.data(), kCanary, bulk_.size());
    const int result = VAXTO_BulkRead(s.handle, bulk_.data(), length);
    const int asked = length & 0xFFFF;
    VAXTO_REQUIRE(result >= -1 && result <= VAXTO_BULK_MAX_BYTES && result <= asked,
                  "bulk read of %d gave %d", length, result);
    if (s.instance < 0) VAXTO_REQUIRE(result == -1, "bulk %d on a handle not open", result);
    const size_t written =
        FirstNotEqual(bulk_.data(), result < 0 ? 0 : result, bulk_.size(), kCanary);
    VAXTO_REQUIRE(written == bulk_.size(), "bulk wrote byte %zu beyond its reply of %d", written,
                  result);
    // Bytes taken here are missing from the capture's stream.
    if (result > 0 && OnCaptureDevice(s)) capture_.follow.Stop();
  }

  void Reset(const Slot &s) {
    const int result = VAXTO_ResetUSB(s.handle);
    VAXTO_REQUIRE(result == 0 || result == -1, "reset %d", result);
    if (s.instance < 0) VAXTO_REQUIRE(result == -1, "reset %d on a handle not open", result);
    if (result == 0 && OnCaptureDevice(s)) capture_.follow.Stop();  // the counter restarts
  }

  struct SetUp {
    int v[7];
  };
  SetUp ConsumeSetUp() {
    SetUp s;
    for (int &v : s.v) v = Int();
    if (in_.ConsumeBool()) s.v[4] = 1;  // sampling enabled, the usual case
    return s;
  }

  void StartTimer(const Slot &s) {
    const SetUp u = ConsumeSetUp();
    const int result = VAXTO_AD(s.handle, u.v[0], u.v[1], u.v[2], u.v[3], u.v[4], u.v[5], u.v[6]);
    VAXTO_REQUIRE(result == 0 || result == -1, "AD %d", result);
    if (s.instance < 0) VAXTO_REQUIRE(result == -1, "AD %d on a handle not open", result);
    VAXTO_REQUIRE(standin::LiveTimerCount() == (result == 0 ? 1 : 0), "%d timers after AD %d",
                  standin::LiveTimerCount(), result);
    polled_started_ = false;
    if (result == 0) {
      capture_.kind = Capture::kTimer;
      capture_.instance = s.instance;
      if (CounterSignal(u.v[0])) {
        capture_.follow.Start();
      } else {
        capture_.follow.Stop();
      }
    } else if (capture_.kind != Capture::kTimer) {
      capture_.kind = Capture::kNone;
      capture_.follow.Stop();
    } else if (OnCaptureDevice(s)) {
      // A failed start keeps the ring, whose bytes still drain in order; but it may have reset
      // the device and with it the overrun that would have reported a hole in them.
      capture_.follow.Stop();
    }
  }

  void ReadTimer(const Slot &s) {
    const int n = VAXTO_Read(s.handle, timer_samples_.data());
    VAXTO_REQUIRE(n >= -1 && n <= VAXTO_READ_MAX_SAMPLES, "timer read %d", n);
    if (n < 0) {
      capture_.follow.LossReported();
      return;
    }
    // A device that overran reports it in its status, which this read may not have seen (a
    // failed status read counts as all bits set): the loss is reported by the next good one.
    if (capture_.kind != Capture::kTimer || DeviceOverran(capture_.instance)) {
      capture_.follow.Stop();
    }
    capture_.follow.Samples(timer_samples_.data(), n);
  }

  void StopTimer(const Slot &s) {
    VAXTO_REQUIRE(VAXTO_StopAD(s.handle) == 0, "StopAD");
    VAXTO_REQUIRE(standin::LiveTimerCount() == 0, "a timer outlived StopAD");
  }

  void StartPolled(const Slot &s) {
    const SetUp u = ConsumeSetUp();
    const int result =
        VAXTO_AD_Pro(s.handle, u.v[0], u.v[1], u.v[2], u.v[3], u.v[4], u.v[5], u.v[6]);
    VAXTO_REQUIRE(result == 0 || result == -1, "AD_Pro %d", result);
    if (s.instance < 0) VAXTO_REQUIRE(result == -1, "AD_Pro %d on a handle not open", result);
    VAXTO_REQUIRE(standin::LiveTimerCount() == 0, "a timer outlived AD_Pro");
    polled_started_ = true;  // even when the set-up fails
    capture_.kind = Capture::kPolled;
    capture_.instance = s.instance;
    capture_.caller_carry = in_.ConsumeBool();
    capture_.record = {0, Int()};
    if (result == 0 && CounterSignal(u.v[0])) {
      capture_.follow.Start();
    } else {
      capture_.follow.Stop();
    }
  }

  void ReadPolled(const Slot &s) {
    const bool caller_carry = in_.ConsumeBool();
    const bool own_record = in_.ConsumeBool();
    PollCarry hostile = {Int(), Int()};
    PollCarry *record = own_record ? &capture_.record : &hostile;
    const PollCarry before = *record;
    const int n = caller_carry ? VAXTO_PollAD_Pro(s.handle, record, polled_samples_.data())
                               : VAXTO_Read_Pro(s.handle, polled_samples_.data());
    if (!polled_started_) {
      VAXTO_REQUIRE(n == 1, "a polled read before the start gave %d", n);
      VAXTO_REQUIRE(memcmp(&before, record, sizeof(before)) == 0, "record written");
      return;
    }
    VAXTO_REQUIRE(n >= -1 && n <= PolledBound(g_acquisition.transferSize), "polled read %d", n);
    if (s.instance < 0) VAXTO_REQUIRE(n == 0 || n == -1, "%d samples without a device", n);
    if (caller_carry && memcmp(&before, record, sizeof(before)) != 0) {
      VAXTO_REQUIRE(record->pending == 0 || record->pending == 1, "pending %d", record->pending);
      if (record->pending) VAXTO_REQUIRE(record->value >= 0 && record->value <= 255, "value");
    }
    // The carried byte lives in one home per capture; another home, another record or another
    // device's bytes break the stream by the caller's doing.
    if (caller_carry != capture_.caller_carry || (caller_carry && !own_record) ||
        (s.instance >= 0 && s.instance != capture_.instance)) {
      capture_.follow.Stop();
    }
    if (n < 0) {
      capture_.follow.LossReported();
      return;
    }
    if (capture_.instance < 0 || DeviceOverran(capture_.instance)) capture_.follow.Stop();
    capture_.follow.Samples(polled_samples_.data(), n);
  }

  void SetFaults() {
    sim::FaultConfig f = {};
    const int instance = in_.ConsumeIntegralInRange<int>(0, sim::kSimulatedDeviceCount - 1);
    f.fail_every = in_.ConsumeIntegralInRange<uint32_t>(0, 12);
    // Odd limits end replies mid-sample: the carry's case.
    switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
      case 1:
        f.short_reply = in_.ConsumeIntegralInRange<uint32_t>(0, 2000) | 1;
        break;
      case 2:
        f.short_reply = in_.ConsumeIntegral<uint16_t>();
        break;
    }
    if (in_.ConsumeBool()) {
      f.stall_at_ns = in_.ConsumeIntegralInRange<uint64_t>(0, 100) * kMs;
      f.stall_ns = in_.ConsumeIntegralInRange<uint64_t>(0, 100) * kMs;
    }
    if (in_.ConsumeBool()) f.remove_after = in_.ConsumeIntegralInRange<uint32_t>(0, 200);
    if (in_.ConsumeBool()) f.remove_at_ns = in_.ConsumeIntegralInRange<uint64_t>(0, 200) * kMs;
    VAXTO_REQUIRE(sim::SetSimulatedFaults(instance, f), "faults");
  }

  FuzzedDataProvider &in_;
  std::vector<Slot> slots_;
  Capture capture_;
  bool polled_started_ = false;
  static std::vector<int> timer_samples_;
  static std::vector<int> polled_samples_;
  static std::vector<uint8_t> bulk_;
};

std::vector<int> Sequence::timer_samples_(VAXTO_READ_MAX_SAMPLES);
std::vector<int> Sequence::polled_samples_(VAXTO_READ_PRO_MAX_SAMPLES);
std::vector<uint8_t> Sequence::bulk_(VAXTO_BULK_MAX_BYTES + 64);

}  // namespace
}  // namespace vaxto::fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vaxto::fuzz::QuietStdout();
  vaxto::fuzz::UseManualTime();
  vaxto::sim::SetSimulatedClock([] { return vaxto::fuzz::g_now.load(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vaxto::fuzz;
  ResetLibrary();
  g_now = kStartNs;
  vaxto::sim::ResetSimulatedDevices();
  FuzzedDataProvider in(data, size);
  Sequence(in).Run();
  return 0;
}
