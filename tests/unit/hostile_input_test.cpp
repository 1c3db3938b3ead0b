// Hostile callers: every integer argument at the edges of its field and beyond, handles that
// are not open, and calls out of order. Each row states the result and why; none may crash.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "acquisition/state.h"
#include "fake_device.h"

namespace vaxto::testing {
namespace {

const int kEdges[] = {INT_MIN, -1, 0, 1, 255, 256, 65535, 65536, INT_MAX};

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::SetTimerManual(true);
    handle_ = VAXTO_OpenDevice(52);
    samples_.assign(VAXTO_READ_MAX_SAMPLES, 0);
    fake_.default_reply = 7;
  }
  void TearDown() override {
    VAXTO_StopAD(handle_);
    VAXTO_StopAD_Pro(handle_);
    VAXTO_CloseDevice(handle_);
    standin::ResetTimerSeams();
  }
  // Argument bytes of the last control request with code `code`.
  std::vector<uint8_t> LastArgs(uint8_t code) {
    auto requests = fake_.driver()->requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->code == kIoctlVendorRequest && it->vendor_code() == code) {
        return {it->arg(0), it->arg(1), it->arg(2), it->arg(3)};
      }
    }
    return {};
  }
  uint8_t B(int v) { return static_cast<uint8_t>(v & 0xFF); }

  FakeDevice fake_;
  ScopedDevice device_{"VAXTODevice52", fake_.driver()};
  SleepRecorder no_pauses_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::vector<int> samples_;
};

TEST_F(HostileInput, IntegersAreTruncatedToTheirFieldNeverRefusedNorFatal) {
  unsigned char buffer[VAXTO_BULK_MAX_BYTES];
  for (int v : kEdges) {
    SCOPED_TRACE(v);
    // Ports and byte values: 8 bits.
    const int in = VAXTO_inb(handle_, v);
    EXPECT_TRUE(in >= 0 && in <= 255);
    EXPECT_EQ(LastArgs(0x80), (std::vector<uint8_t>{B(v), 0, 0, 0}));
    EXPECT_EQ(VAXTO_outb(handle_, v, v), 0);
    EXPECT_EQ(LastArgs(0x90), (std::vector<uint8_t>{B(v), B(v), 0, 0}));
    // Word values: 16 bits, low byte first.
    EXPECT_EQ(VAXTO_DO(handle_, v), 0);
    EXPECT_EQ(LastArgs(0x91), (std::vector<uint8_t>{14, B(v), B(v >> 8), 0}));
    // Bulk lengths: 16 bits; the reply never exceeds the buffer's 32768 bytes.
    fake_.driver()->ClearRequests();
    const int got = VAXTO_BulkRead(handle_, buffer, v);
    EXPECT_EQ(got, 7);
    const auto block = fake_.driver()->requests().back().in;
    EXPECT_EQ(block[0] | (block[1] << 8) | (block[2] << 16), v & 0xFFFF);
    // Set-up values: nibbles and single bits; pacing 16 bits raised to 12.
    EXPECT_EQ(VAXTO_AD_Pro(handle_, v, v, v, v, v, v, v), 0);
    EXPECT_EQ(LastArgs(0x91)[0], 6);
    const int pacing = (v & 0xFFFF) < 12 ? 12 : (v & 0xFFFF);
    EXPECT_EQ(LastArgs(0x91)[1] | (LastArgs(0x91)[2] << 8), pacing);
    EXPECT_EQ(VAXTO_AD(handle_, v, v, v, v, v, v, v), 0);
    EXPECT_EQ(g_acquisition.transferSize, TransferSizeFor(pacing));
    EXPECT_EQ(VAXTO_StopAD(handle_), 0);
    // A caller's carry record with any contents: only the low 8 bits of value are used.
    EXPECT_EQ(VAXTO_AD_Pro(handle_, 0, 0, 0, 0, 1, 0, 2000), 0);
    PollCarry carry = {v, v};
    fake_.QueueReplies({1});
    const int n = VAXTO_PollAD_Pro(handle_, &carry, samples_.data());
    if (v != 0) {
      EXPECT_EQ(n, 1);
      EXPECT_EQ(samples_[0] & 0xFF, B(v));
    } else {
      EXPECT_EQ(n, 0);  // nothing pending: the single byte is carried instead
      EXPECT_EQ(carry.pending, 1);
    }
  }
}

TEST_F(HostileInput, InstancesThatNameNoDeviceGiveInvalidHandle) {
  for (int v : {INT_MIN, -1, 4, 65536, INT_MAX}) {
    EXPECT_EQ(VAXTO_OpenDevice(v), INVALID_HANDLE_VALUE) << v;
  }
}

TEST_F(HostileInput, HandlesThatAreNotOpenGiveEachFunctionsFailedDeviceResult) {
  HANDLE closed = VAXTO_OpenDevice(52);
  ASSERT_EQ(VAXTO_CloseDevice(closed), 0);
  struct Handle {
    const char *what;
    HANDLE value;
    int close_result;  // INVALID_HANDLE_VALUE is the one value close accepts without a call
  } handles[] = {
      {"closed", closed, -1},
      {"never opened", reinterpret_cast<HANDLE>(uintptr_t{0x7777770}), -1},
      {"never a handle, not aligned", reinterpret_cast<HANDLE>(uintptr_t{0xDEADBEEF}), -1},
      {"zero", nullptr, -1},
      {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, 0}};
  for (const Handle &h : handles) {
    SCOPED_TRACE(h.what);
    char text[80];
    memset(text, 'x', sizeof(text));
    unsigned char buffer[VAXTO_BULK_MAX_BYTES];
    PollCarry carry = {0, 0};
    EXPECT_EQ(VAXTO_Info(h.value, text), -1);
    EXPECT_EQ(std::string(text, 80), std::string(80, 'x'));  // untouched: the first query failed
    EXPECT_EQ(VAXTO_DI(h.value), 65535);                     // a failed word read, masked
    EXPECT_EQ(VAXTO_DO(h.value, 1), -1);
    EXPECT_EQ(VAXTO_inb(h.value, 0), -1);
    EXPECT_EQ(VAXTO_outb(h.value, 0, 0), -1);
    EXPECT_EQ(VAXTO_BulkRead(h.value, buffer, 10), -1);
    EXPECT_EQ(VAXTO_ResetUSB(h.value), -1);
    EXPECT_EQ(VAXTO_AD(h.value, 0, 0, 0, 0, 1, 0, 12), -1);  // its first port-4 read fails
    EXPECT_EQ(standin::LiveTimerCount(), 0);
    // A failed status read counts as all bits set: the drain goes ahead with an empty ring.
    ClearCounters();
    EXPECT_EQ(VAXTO_Read(h.value, samples_.data()), 0);
    EXPECT_EQ(VAXTO_StopAD(h.value), 0);
    // A failed polled set-up still marks capture started; its reads then find a failed
    // status (all bits set) and a failed bulk read: 0 samples.
    EXPECT_EQ(VAXTO_AD_Pro(h.value, 0, 0, 0, 0, 1, 0, 12), -1);
    EXPECT_EQ(VAXTO_Read_Pro(h.value, samples_.data()), 0);
    EXPECT_EQ(VAXTO_PollAD_Pro(h.value, &carry, samples_.data()), 0);
    EXPECT_EQ(carry.pending, 0);
    EXPECT_EQ(VAXTO_StopAD_Pro(h.value), 0);
    EXPECT_EQ(VAXTO_CloseDevice(h.value), h.close_result);
  }
  EXPECT_TRUE(fake_.driver()->requests().empty()) << "a request reached the device";
}

TEST_F(HostileInput, CallsOutOfOrderKeepTheirDocumentedResults) {
  // Reads before any start: the timer read drains an empty ring, the polled read says
  // "not started".
  ClearCounters();
  EXPECT_EQ(VAXTO_Read(handle_, samples_.data()), 0);
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 1);
  // Stops without a start, and twice.
  EXPECT_EQ(VAXTO_StopAD(handle_), 0);
  EXPECT_EQ(VAXTO_StopAD(handle_), 0);
  EXPECT_EQ(VAXTO_StopAD_Pro(handle_), 0);
  EXPECT_EQ(VAXTO_StopAD_Pro(handle_), 0);
  // Start twice: still one timer.
  ASSERT_EQ(VAXTO_AD(handle_, 0, 0, 0, 0, 1, 0, 2000), 0);
  ASSERT_EQ(VAXTO_AD(handle_, 0, 0, 0, 0, 1, 0, 2000), 0);
  EXPECT_EQ(standin::LiveTimerCount(), 1);
  // Polled calls during timer capture: polled capture is not started.
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 1);
  PollCarry carry = {0, 0};
  EXPECT_EQ(VAXTO_PollAD_Pro(handle_, &carry, samples_.data()), 1);
  EXPECT_EQ(VAXTO_StopAD_Pro(handle_), 0);
  EXPECT_EQ(standin::LiveTimerCount(), 1) << "a polled stop must not end timer capture";
  // Close during capture: ticks on the closed handle fail their status read and skip; the ring
  // still drains what it held on another handle, and the stop succeeds.
  fake_.QueueReplies({10});
  EXPECT_EQ(standin::RunTimerTicks(1), 1);
  EXPECT_EQ(VAXTO_CloseDevice(handle_), 0);
  EXPECT_EQ(standin::RunTimerTicks(1), 1);
  HANDLE other = VAXTO_OpenDevice(52);
  EXPECT_EQ(VAXTO_Read(other, samples_.data()), 5);
  EXPECT_EQ(VAXTO_StopAD(other), 0);
  EXPECT_EQ(standin::LiveTimerCount(), 0);
  handle_ = other;
}

}  // namespace
}  // namespace vaxto::testing
