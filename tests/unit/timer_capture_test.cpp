// Timer-driven capture with ticks run by hand against a scripted device: the ring, the drain,
// the tick's transfer rules, the status bits, timer-start failures and the stop rules.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "acquisition/ring.h"
#include "acquisition/state.h"
#include "acquisition/timer_capture.h"
#include "fake_device.h"
#include "tests/support/scope_exit.h"
#include "tests/support/wait_for.h"

namespace vaxto::testing {
namespace {

class TimerCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::SetTimerManual(true);
    handle_ = VAXTO_OpenDevice(47);
    samples_.assign(kReadMaxSamples + 16, -7);
  }
  void TearDown() override {
    VAXTO_StopAD(handle_);
    VAXTO_CloseDevice(handle_);
    standin::ResetTimerSeams();
  }
  // Starts capture at `pacing` (16384-byte transfers at 12, 512 at 2000).
  void Start(int pacing = 2000) { ASSERT_EQ(VAXTO_AD(handle_, 0, 0, 0, 0, 1, 0, pacing), 0); }
  void Tick() { ASSERT_EQ(standin::RunTimerTicks(1), 1); }

  FakeDevice fake_;
  ScopedDevice device_{"VAXTODevice47", fake_.driver()};
  SleepRecorder no_pauses_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::vector<int> samples_;
};

TEST_F(TimerCapture, DrainsWholeSamplesAndKeepsTheOddByteForTheNextRead) {
  Start();
  fake_.QueueReplies({7});
  Tick();
  EXPECT_EQ(g_acquisition.ringCount, 7);
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), 3);
  EXPECT_EQ(samples_[0], 0);
  EXPECT_EQ(samples_[2], 2);
  EXPECT_EQ(samples_[3], -7);  // nothing written past the count
  fake_.QueueReplies({1});
  Tick();
  // Byte 6 (low byte of sample 3) waited in the ring; byte 7 completes it.
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), 1);
  EXPECT_EQ(samples_[0], 3);
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), 0);
}

TEST_F(TimerCapture, RingWrapsAtItsLastEvenIndex) {
  Start();
  g_acquisition.ringReadPos = kRingBytes - 2;
  g_acquisition.ringWritePos = kRingBytes - 2;
  fake_.QueueReplies({4});
  Tick();
  EXPECT_EQ(g_acquisition.ringWritePos, 2);
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), 2);
  EXPECT_EQ(samples_[0], 0);  // the ring's last two bytes
  EXPECT_EQ(samples_[1], 1);  // bytes 0 and 1 after the wrap
  EXPECT_EQ(g_acquisition.ringReadPos, 2);
}

TEST_F(TimerCapture, OneReadDeliversAtMost524288SamplesAndTheMarkIsExact) {
  Start();
  for (int i = 0; i < kRingBytes; ++i) g_buffers.ring[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char *why;
    int32_t count;
    int result;
    int32_t left;
  } cases[] = {
      {"three times the bound in bytes: one bound delivered", 3 * 524288, 524288, 524288},
      {"exactly the mark still drains", 0x1FFFFF, 524288, 0x1FFFFF - 2 * 524288},
      {"one byte past the mark is an overflow", 0x200000, -1, 0x200000},
  };
  for (const Case &c : cases) {
    g_acquisition.ringReadPos = 1000;
    g_acquisition.ringCount = c.count;
    EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), c.result) << c.why;
    EXPECT_EQ(g_acquisition.ringCount, c.left) << c.why;
  }
  // The drained samples are the ring's byte pairs in order, across the wrap.
  g_acquisition.ringReadPos = kRingBytes - 6;
  g_acquisition.ringCount = 10;
  std::fill(samples_.begin(), samples_.end(), -7);
  ASSERT_EQ(VAXTO_Read(handle_, samples_.data()), 5);
  for (int i = 0; i < 5; ++i) {
    const int lo = (kRingBytes - 6 + 2 * i) & kRingMask;
    EXPECT_EQ(samples_[i], g_buffers.ring[lo] | (g_buffers.ring[lo + 1] << 8)) << i;
  }
  EXPECT_EQ(samples_[5], -7);
}

TEST_F(TimerCapture, TickKeepsReadingWhileRepliesExceed512AndLessThanFourTransfersAreHeld) {
  struct Case {
    const char *why;
    int pacing;  // 12: 16384-byte transfers; 2000: 512-byte transfers
    int reply;
    int reads;
  } cases[] = {
      {"replies of 600 continue until 4 x 16384 are held", 12, 600, 110},
      {"a reply of exactly 512 ends the tick", 12, 512, 1},
      {"a reply of 513 continues", 2000, 513, 4},
      {"a full 512 reply ends a tick at the smallest size", 2000, 512, 1},
      {"a failed read counts as 0 bytes and ends the tick", 12, FakeDevice::kFail, 1},
      {"an empty reply ends the tick", 12, 0, 1},
  };
  for (const Case &c : cases) {
    Start(c.pacing);
    fake_.default_reply = c.reply;
    const int before = fake_.bulk_reads();
    Tick();
    EXPECT_EQ(fake_.bulk_reads() - before, c.reads) << c.why;
    const int per_read = c.reply < 0 ? 0 : c.reply;
    EXPECT_EQ(g_acquisition.ringCount, c.reads * per_read) << c.why;
  }
  // Each read asks for the transfer size.
  Start(98);
  fake_.default_reply = 0;
  fake_.driver()->ClearRequests();
  Tick();
  auto requests = fake_.driver()->requests();
  ASSERT_EQ(requests.back().code, kIoctlBulkRead);
  EXPECT_EQ(requests.back().in[0] | (requests.back().in[1] << 8), 8192);
}

TEST_F(TimerCapture, StatusBitsSteerTheTickAndTheRead) {
  struct Case {
    const char *why;
    int status;
    int tick_reads;
    int read_result;
  } cases[] = {
      {"0x02 set: the tick transfers nothing", 0x07, 0, 0},
      {"a failed status read counts as all bits set: no transfer, but the read drains",
       FakeDevice::kFail, 0, 0},
      {"0x04 clear: the read reports -1", 0x01, 1, -1},
      {"0x05: transfer and drain", 0x05, 1, 50},
  };
  for (const Case &c : cases) {
    Start();  // each row from an empty ring
    fake_.default_reply = 100;
    fake_.status = c.status;
    const int before = fake_.bulk_reads();
    Tick();
    EXPECT_EQ(fake_.bulk_reads() - before, c.tick_reads) << c.why;
    EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), c.read_result) << c.why;
    fake_.status = 0x05;
  }
}

TEST_F(TimerCapture, TicksOutsideCaptureTransferNothing) {
  Start();
  fake_.default_reply = 100;
  g_acquisition.ringCount = 0x200000;  // overflowed: every tick skips
  Tick();
  EXPECT_EQ(fake_.bulk_reads(), 0);
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), -1);
  Start();  // set-up clears the counters
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), 0);
  VAXTO_StopAD(handle_);
  EXPECT_EQ(standin::RunTimerTicks(1), 0);  // no timer left to tick
}

TEST_F(TimerCapture, ReadBeforeAnyCaptureDrainsNothing) {
  ClearCounters();
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), 0);
  fake_.status = 0x01;
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), -1);
}

TEST_F(TimerCapture, ReadIntoNullSendsNothing) {
  Start();
  fake_.driver()->ClearRequests();
  EXPECT_EQ(VAXTO_Read(handle_, nullptr), -1);
  EXPECT_TRUE(fake_.driver()->requests().empty());
}

TEST_F(TimerCapture, TimerStartFailuresLeaveCaptureInactiveWithTheirText) {
  struct Case {
    std::function<void()> seam;
    const char *text;
  } cases[] = {
      {[] { standin::SetTimerCapsFail(true); }, "Can not Get The Timer's Resolution Data"},
      {[] { standin::SetTimerMinPeriod(3); }, "The Timer Resolution Data is Great than 2"},
      {[] { standin::SetTimerRefuse(true); }, "error open timer event"},
  };
  for (const Case &c : cases) {
    standin::ResetTimerSeams();
    standin::SetTimerManual(true);
    c.seam();
    EXPECT_EQ(VAXTO_AD(handle_, 0, 0, 0, 0, 1, 0, 2000), -1) << c.text;
    EXPECT_STREQ(g_acquisition.lastErrorText, c.text);
    EXPECT_EQ(g_acquisition.acquiring, 0) << c.text;
    EXPECT_EQ(standin::LiveTimerCount(), 0) << c.text;
  }
  standin::ResetTimerSeams();
  standin::SetTimerManual(true);
  standin::SetTimerMinPeriod(2);  // 2 ms is still fine
  EXPECT_EQ(VAXTO_AD(handle_, 0, 0, 0, 0, 1, 0, 2000), 0);
}

TEST_F(TimerCapture, DrainRefusesARingOverflowedByATickThatRanAfterItsFirstTest) {
  // The read tests the overflow mark while a tick has just begun; the tick then fills the ring
  // past the mark before the read's second wait ends. The oldest bytes are overwritten: the
  // read must report -1, not hand out the damaged stream.
  Start(12);
  g_acquisition.ringCount = kRingOverflowMark - 1000;
  fake_.default_reply = 16384;
  const std::thread::id reader_id = std::this_thread::get_id();
  std::atomic<bool> tick_in_status{false};
  std::thread tick;
  ScopeExit restore([&] {
    fake_.on_status = nullptr;
    if (tick.joinable()) tick.join();
  });
  fake_.on_status = [&] {
    if (std::this_thread::get_id() == reader_id) {
      // The read's status request: start a tick and let it get past its own checks.
      tick = std::thread([] { standin::RunTimerTicks(1); });
      WaitFor([&] { return tick_in_status.load(); });
    } else {
      // The tick's status request: hold it until the read has passed the mark and raised
      // readerBusy (it then waits for this tick), and only then let the tick transfer.
      tick_in_status = true;
      WaitFor([] { return g_acquisition.readerBusy.load() == 1; });
    }
  };
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), -1);
  tick.join();
  EXPECT_GT(g_acquisition.ringCount, kRingOverflowMark);
  EXPECT_EQ(g_acquisition.readerBusy, 0);
}

TEST_F(TimerCapture, StartingWhileCapturingEndsTheRunningCaptureFirst) {
  Start();
  EXPECT_EQ(standin::LiveTimerCount(), 1);
  Start();  // a second start must not leave the first timer running without its identifier
  EXPECT_EQ(standin::LiveTimerCount(), 1);
  EXPECT_EQ(VAXTO_AD_Pro(handle_, 0, 0, 0, 0, 1, 0, 2000), 0);  // polled start ends it too
  EXPECT_EQ(standin::LiveTimerCount(), 0);
  EXPECT_EQ(g_acquisition.acquiring, 0);
  Start();  // and a timer start ends the polled capture: its reads say "not started"
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 1);
}

TEST_F(TimerCapture, StopTwiceOrWithoutStartReturnsZero) {
  EXPECT_EQ(VAXTO_StopAD(handle_), 0);
  Start();
  EXPECT_EQ(VAXTO_StopAD(handle_), 0);
  EXPECT_EQ(VAXTO_StopAD(handle_), 0);
  EXPECT_EQ(standin::LiveTimerCount(), 0);
}

// On the real timer thread, with a kill that does not wait for a callback in flight (as a
// platform timer without that guarantee would): a tick held anywhere inside the callback, in
// its transfers or in its final pause, must hold StopAD too, because the caller may close the
// handle or unload the library as soon as StopAD returns.
TEST(TimerCaptureStop, WaitsForATickStillInsideTheCallback) {
  enum class HeldIn { kTransfer, kFinalPause };
  struct Case {
    const char *why;
    HeldIn where;
  } cases[] = {
      {"held in a bulk read", HeldIn::kTransfer},
      {"held in the pause after the transfers", HeldIn::kFinalPause},
  };
  for (const Case &c : cases) {
    FakeDevice fake;
    ScopedDevice device("VAXTODevice48", fake.driver());
    fake.default_reply = 10;
    standin::SetTimerKillWaits(false);
    std::atomic<bool> armed{false}, held{false}, release{false}, stopped{false};
    std::atomic<bool> callback_done_before_stop{false};
    const std::thread::id app = std::this_thread::get_id();
    auto hold = [&] {
      if (!armed || std::this_thread::get_id() == app || held.exchange(true)) return;
      WaitFor([&] { return release.load(); });
    };
    fake.on_bulk = [&] {
      if (c.where == HeldIn::kTransfer) hold();
    };
    standin::SetSleepHook([&](DWORD) {
      if (c.where == HeldIn::kFinalPause) hold();
    });
    ScopeExit restore([&] {
      release = true;
      fake.on_bulk = nullptr;
      standin::SetSleepHook(nullptr);
      standin::ResetTimerSeams();
    });

    HANDLE h = VAXTO_OpenDevice(48);
    ASSERT_EQ(VAXTO_AD(h, 0, 0, 0, 0, 1, 0, 2000), 0) << c.why;
    armed = true;
    ASSERT_TRUE(WaitFor([&] { return held.load(); })) << c.why << ": no tick arrived";
    const uint64_t yields = standin::YieldCount();
    std::thread stopper([&] {
      VAXTO_StopAD(h);
      callback_done_before_stop = g_acquisition.tickActive == 0;
      stopped = true;
    });
    // A stop that waits yields while it does; one that does not wait returns at once.
    WaitFor([&] { return stopped || standin::YieldCount() > yields; });
    EXPECT_FALSE(stopped) << c.why << ": StopAD returned while a tick was inside the library";
    release = true;
    stopper.join();
    EXPECT_TRUE(callback_done_before_stop) << c.why;
    EXPECT_EQ(standin::LiveTimerCount(), 0) << c.why;
    VAXTO_CloseDevice(h);
  }
}

// A read waiting for a tick that is busy with device requests yields the processor instead of
// spinning on it.
TEST(TimerCaptureWait, YieldsWhileATickIsBusy) {
  FakeDevice fake;
  ScopedDevice device("VAXTODevice49", fake.driver());
  standin::SetTimerManual(true);
  SleepRecorder no_pauses;
  std::atomic<bool> in_bulk{false}, release{false};
  ScopeExit restore([&] {
    release = true;
    fake.on_bulk = nullptr;
    standin::ResetTimerSeams();
  });
  HANDLE h = VAXTO_OpenDevice(49);
  ASSERT_EQ(VAXTO_AD(h, 0, 0, 0, 0, 1, 0, 2000), 0);
  fake.default_reply = 10;
  fake.on_bulk = [&] {
    in_bulk = true;
    WaitFor([&] { return release.load(); });
  };
  std::thread ticker([] { standin::RunTimerTicks(1); });
  ASSERT_TRUE(WaitFor([&] { return in_bulk.load(); }));
  const uint64_t yields_before = standin::YieldCount();
  std::vector<int> samples(kReadMaxSamples);
  std::thread reader([&] { EXPECT_EQ(VAXTO_Read(h, samples.data()), 5); });
  // Released once the reader has been seen waiting (or, failing that, at the limit).
  const bool yielded = WaitFor([&] { return standin::YieldCount() > yields_before; });
  release = true;
  ticker.join();
  reader.join();
  EXPECT_TRUE(yielded) << "the read spun without yielding while the tick was busy";
  VAXTO_StopAD(h);
  VAXTO_CloseDevice(h);
}

// The real timer thread against a stream served in replies of varied, odd sizes while the
// application drains concurrently: every sample arrives once, in order, intact.
TEST(TimerCaptureStress, EverySampleArrivesOnceInOrder) {
  FakeDevice fake;
  ScopedDevice device("VAXTODevice50", fake.driver());
  std::atomic<uint32_t> seed{12345};
  fake.on_bulk = [&] {
    uint32_t x = seed.load();
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    seed = x;
    fake.QueueReplies({static_cast<int>(x % 3001)});  // 0..3000 bytes, odd and even
  };
  HANDLE h = VAXTO_OpenDevice(50);
  ASSERT_EQ(VAXTO_AD(h, 0, 0, 0, 0, 1, 0, 1000), 0);
  std::vector<int> samples(kReadMaxSamples);
  uint32_t expected = 0;
  uint64_t total = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    const int n = VAXTO_Read(h, samples.data());
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(samples[i], static_cast<int>(expected & 0xFFFF)) << "sample " << total + i;
      ++expected;
    }
    total += static_cast<uint64_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(n % 7));
  }
  EXPECT_EQ(VAXTO_StopAD(h), 0);
  fake.on_bulk = nullptr;
  // Whatever the ring still holds after the stop is delivered too, and it completes the stream.
  int n;
  while ((n = VAXTO_Read(h, samples.data())) > 0) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(samples[i], static_cast<int>(expected & 0xFFFF));
      ++expected;
    }
    total += static_cast<uint64_t>(n);
  }
  EXPECT_EQ(total, fake.served() / 2);
  EXPECT_GT(total, 10000u);
  VAXTO_CloseDevice(h);
}

}  // namespace
}  // namespace vaxto::testing
