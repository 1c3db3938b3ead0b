// Polled capture against a scripted device: status tests, the transfer loop, the carried odd
// byte in both of its homes, and what reads before start or after stop do.
#include <gtest/gtest.h>

#include "acquisition/state.h"
#include "fake_device.h"

namespace vaxto::testing {
namespace {

// These tests start polled capture on a FakeDevice and check what each read returns, how many bulk
// reads it makes and where an odd last byte goes. A read first checks that capture is started,
// then the device status, then gathers bulk replies and joins their bytes into samples.
// VAXTO_Read_Pro keeps a leftover byte in the global g_acquisition, while VAXTO_PollAD_Pro keeps
// it in the caller's PollCarry. The fake serves a counting stream, so a sample's value tells which
// bytes formed it. Since the library state is global, TearDown stops capture after each test.
class PolledCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = VAXTO_OpenDevice(51);
    // No expected sample is -7, so a slot that still holds it was not written.
    samples_.assign(VAXTO_READ_PRO_MAX_SAMPLES + 16, -7);
  }
  void TearDown() override {
    VAXTO_StopAD_Pro(handle_);
    VAXTO_CloseDevice(handle_);
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on. The pacing selects
  // the transfer size: 2000 gives 512 and 12 gives 16384.
  void Start(int pacing = 2000) { ASSERT_EQ(VAXTO_AD_Pro(handle_, 0, 0, 0, 0, 1, 0, pacing), 0); }

  FakeDevice fake_;
  // Declared after fake_ so that it is destroyed first: the driver's responder points back into
  // fake_.
  ScopedDevice device_{"VAXTODevice51", fake_.driver()};
  SleepRecorder sleeps_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::vector<int> samples_;
};

TEST_F(PolledCapture, ReadsBeforeStartOrAfterStopReturnOneAndSendNothing) {
  PollCarry carry = {0, 0};
  VAXTO_StopAD_Pro(handle_);
  fake_.driver()->ClearRequests();
  // 1 is also the result for a single sample, so the empty request list below is what proves that
  // nothing was read.
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 1);
  EXPECT_EQ(VAXTO_PollAD_Pro(handle_, &carry, samples_.data()), 1);
  EXPECT_EQ(VAXTO_Read_Pro(handle_, nullptr), 1);  // "not started" comes before any buffer
  EXPECT_EQ(VAXTO_PollAD_Pro(handle_, nullptr, nullptr), 1);
  EXPECT_TRUE(fake_.driver()->requests().empty());
  Start();
  EXPECT_EQ(VAXTO_StopAD_Pro(handle_), 0);
  fake_.driver()->ClearRequests();
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 1);
  EXPECT_TRUE(fake_.driver()->requests().empty());
}

TEST_F(PolledCapture, NullBuffersAfterStartFailWithoutARequest) {
  Start();
  PollCarry carry = {0, 0};
  fake_.driver()->ClearRequests();
  EXPECT_EQ(VAXTO_Read_Pro(handle_, nullptr), -1);
  EXPECT_EQ(VAXTO_PollAD_Pro(handle_, nullptr, samples_.data()), -1);
  EXPECT_EQ(VAXTO_PollAD_Pro(handle_, &carry, nullptr), -1);
  EXPECT_TRUE(fake_.driver()->requests().empty());
}

TEST_F(PolledCapture, StatusBitsDecideWhetherToTransfer) {
  Start();
  // A 10-byte reply is not above 512, so it ends the read after one transfer with 5 samples.
  fake_.default_reply = 10;
  struct Case {
    const char *why;
    int status;
    int result;
    int reads;
  } cases[] = {
      {"0x04 alone: no data ready", 0x04, 0, 0},
      {"0x01 alone: overrun", 0x01, -1, 0},
      {"0x00: no data is tested first", 0x00, 0, 0},
      {"0x05 transfers", 0x05, 5, 1},
      {"a failed status read passes both tests", FakeDevice::kFail, 5, 1},
  };
  for (const Case &c : cases) {
    fake_.status = c.status;
    // The fake's counter runs on across cases, so each case looks only at the difference.
    const int before = fake_.bulk_reads();
    EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), c.result) << c.why;
    EXPECT_EQ(fake_.bulk_reads() - before, c.reads) << c.why;
  }
}

TEST_F(PolledCapture, AnOddTotalCarriesItsLastByteIntoTheNextRead) {
  Start();
  // 1001 is above 512, so the read asks again and the empty reply ends it. The total makes 500
  // samples, and the byte at offset 1000 is left over.
  fake_.QueueReplies({1001, 0});
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 500);
  EXPECT_EQ(samples_[499], 499);
  EXPECT_EQ(samples_[500], -7);
  EXPECT_EQ(g_acquisition.carryValid, 1);
  EXPECT_EQ(g_acquisition.carryByte, StreamByte(1000));
  // The carried byte is the low byte of the next read's first sample.
  fake_.QueueReplies({3});
  // The carried 0xF4 joins the new byte 0x01 to form 0x01F4, which is 500; the other two bytes
  // form 501.
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 2);
  EXPECT_EQ(samples_[0], 500);
  EXPECT_EQ(samples_[1], 501);
  EXPECT_EQ(g_acquisition.carryValid, 0);
  EXPECT_EQ(sleeps_.calls().size(), 1u + 2u);  // the set-up's reset pause, then one per read
}

TEST_F(PolledCapture, CarrySurvivesAFailedBulkRead) {
  Start();
  // The first reply leaves stream byte 2 carried. The failed read takes nothing from the stream,
  // so the last reply is byte 3, and the two together make sample 1.
  fake_.QueueReplies({3, FakeDevice::kFail, 1});
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 1);
  const uint8_t carried = g_acquisition.carryByte;
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 0);  // only the carried byte: no sample
  EXPECT_EQ(g_acquisition.carryValid, 1);
  EXPECT_EQ(g_acquisition.carryByte, carried);
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 1);
  EXPECT_EQ(samples_[0], 1);
}

TEST_F(PolledCapture, CallerRecordCarriesTheByte) {
  Start();
  PollCarry carry = {1, 0x15A};  // only the low 8 bits of value count
  fake_.QueueReplies({1});       // stream byte 0 becomes the high byte
  EXPECT_EQ(VAXTO_PollAD_Pro(handle_, &carry, samples_.data()), 1);
  EXPECT_EQ(samples_[0], 0x5A | (StreamByte(0) << 8));
  EXPECT_EQ(carry.pending, 0);    // an even total clears pending ...
  EXPECT_EQ(carry.value, 0x15A);  // ... and leaves value as it was
  // With nothing pending, stream bytes 1 and 2 form the sample and byte 3 goes into the record.
  fake_.QueueReplies({3});
  EXPECT_EQ(VAXTO_PollAD_Pro(handle_, &carry, samples_.data()), 1);
  EXPECT_EQ(carry.pending, 1);
  EXPECT_EQ(carry.value, StreamByte(3));
  // Early results leave the record untouched.
  carry = {7, 0x1234};
  fake_.status = 0x04;
  EXPECT_EQ(VAXTO_PollAD_Pro(handle_, &carry, samples_.data()), 0);
  EXPECT_EQ(carry.pending, 7);
  EXPECT_EQ(carry.value, 0x1234);
}

TEST_F(PolledCapture, TheTwoCarryHomesAreKeptApart) {
  Start();
  PollCarry carry = {0, 0};
  fake_.QueueReplies({1});  // library carry: stream byte 0
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 0);
  ASSERT_EQ(g_acquisition.carryValid, 1);
  fake_.QueueReplies({2});  // the record has nothing pending: bytes 1 and 2 form the sample
  EXPECT_EQ(VAXTO_PollAD_Pro(handle_, &carry, samples_.data()), 1);
  // Bytes 1 and 2 give 256. Had the call used the library's carried byte, bytes 0 and 1 would have
  // given 0.
  EXPECT_EQ(samples_[0], StreamByte(1) | (StreamByte(2) << 8));
  EXPECT_EQ(g_acquisition.carryValid, 1);  // the library's byte is still waiting
  fake_.QueueReplies({1});
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 1);
  EXPECT_EQ(samples_[0], StreamByte(0) | (StreamByte(3) << 8));
}

TEST_F(PolledCapture, ReadsKeepGoingWhileRepliesExceed512AndLessThanFourTransfersAreHeld) {
  struct Case {
    const char *why;
    int pacing;
    int reply;
    int reads;
  } cases[] = {
      {"600-byte replies at 16384 per transfer", 12, 600, 110},
      {"a 512-byte reply ends the read", 12, 512, 1},
      {"full 32768-byte replies: two reach four transfer sizes", 12, 32768, 2},
      {"513-byte replies at 512 per transfer", 2000, 513, 4},
  };
  // A read goes on while the last reply is above 512 bytes and fewer than four transfer sizes are
  // held. At 16384 that limit is 65536 bytes: 109 replies of 600 make 65400, so a 110th is needed.
  // At 512 it is 2048, which the fourth 513-byte reply passes with 2052.
  for (const Case &c : cases) {
    Start(c.pacing);
    fake_.default_reply = c.reply;
    const int before = fake_.bulk_reads();
    const int n = VAXTO_Read_Pro(handle_, samples_.data());
    EXPECT_EQ(fake_.bulk_reads() - before, c.reads) << c.why;
    EXPECT_EQ(n, c.reads * c.reply / 2) << c.why;
    // Four transfer sizes in bytes are two in samples, and the last reply can add at most 32768
    // bytes, or 16384 samples.
    EXPECT_LE(n, 2 * g_acquisition.transferSize + 16384) << c.why;
  }
}

TEST_F(PolledCapture, SetupMarksStartedEvenWhenItFails) {
  fake_.fail_port_writes = true;
  EXPECT_EQ(VAXTO_AD_Pro(handle_, 0, 0, 0, 0, 1, 0, 2000), -1);
  fake_.fail_port_writes = false;
  fake_.default_reply = 4;
  // Four bytes give 2 samples, a result that cannot be mistaken for the 1 of a capture that is not
  // started.
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 2);  // started, not "1 = not started"
}

TEST_F(PolledCapture, AnOverflowedRingCountReportsMinusOne) {
  Start();
  // This must come after Start, which resets the count, as the second Start below shows. The
  // status stays healthy, so the -1 comes from the count alone, before any bulk read.
  g_acquisition.ringCount = 0x200000;
  fake_.default_reply = 10;
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), -1);
  EXPECT_EQ(fake_.bulk_reads(), 0);
  Start();
  EXPECT_EQ(VAXTO_Read_Pro(handle_, samples_.data()), 5);
}

}  // namespace
}  // namespace vaxto::testing
