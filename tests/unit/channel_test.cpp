// The request channel: exact request bytes and capacities in, scripted replies out.
#include <gtest/gtest.h>

#include <cstring>

#include "device/channel.h"
#include "scripted_driver.h"

namespace vaxto::testing {
namespace {

// These tests drive the device functions through a ScriptedDriver that records each request and
// supplies the reply, so both sides of the channel can be checked byte by byte. A driver must be
// registered through ScopedDevice before its name is opened. The BulkRead fixture does this once
// per test, and the string and vendor suites inherit its open handle. Bulk reads also print a
// trace line to stdout, so several tests start a capture before the call and end it with this
// helper. Buffers are often prefilled with a marker value to show which bytes a call left alone.
std::string Captured() {
  // Text still held in the stdio buffer has to reach the capture before it is read back.
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(OpenDevice, BuildsThePathFromTheInstanceInSignedDecimal) {
  struct Case {
    int instance;
    const char *name;
  } cases[] = {
      {-1, "VAXTODevice-1"},  // the sign is part of the name
      {12, "VAXTODevice12"},  // two digits, not one
      {-2147483647 - 1, "VAXTODevice-2147483648"},
  };
  // The lowest int is written as a subtraction in the table because 2147483648 does not fit an int
  // literal.
  for (const Case &c : cases) {
    auto driver = std::make_shared<ScriptedDriver>();
    // Only the expected name is registered, so the open succeeds only if the function builds
    // exactly that name. For instance 12, a name cut to one digit would be VAXTODevice1 and the
    // open would fail.
    ScopedDevice device(c.name, driver);
    HANDLE h = VAXTO_OpenDevice(c.instance);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(driver->opens, 1);
    EXPECT_EQ(driver->open_access, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(driver->open_share, FILE_SHARE_READ);
    EXPECT_EQ(driver->open_disposition, OPEN_EXISTING);
    EXPECT_EQ(driver->open_flags, 0u);
    EXPECT_EQ(VAXTO_CloseDevice(h), 0);
  }
}

// The unit tests link the stand-in without the simulated devices: the namespace holds only
// what a test registers, so instances 0-3 are missing like any other.
TEST(OpenDevice, StandInAloneHasNoDefaultDevices) {
  for (int instance = 0; instance < 4; ++instance) {
    EXPECT_EQ(VAXTO_OpenDevice(instance), INVALID_HANDLE_VALUE) << instance;
  }
}

TEST(OpenDevice, MissingOrRefusingDeviceGivesInvalidHandle) {
  EXPECT_EQ(VAXTO_OpenDevice(9999), INVALID_HANDLE_VALUE);
  auto driver = std::make_shared<ScriptedDriver>();
  // The second half covers a device that exists but refuses the open; the caller gets the same
  // result as for a missing one.
  driver->open_ok = false;
  ScopedDevice device("VAXTODevice77", driver);
  EXPECT_EQ(VAXTO_OpenDevice(77), INVALID_HANDLE_VALUE);
}

TEST(CloseDevice, InvalidHandleIsZeroAndOtherBadHandlesFail) {
  auto driver = std::make_shared<ScriptedDriver>();
  ScopedDevice device("VAXTODevice40", driver);
  // Handles are counted against this baseline, so the test does not depend on what else is open.
  const size_t before = standin::OpenHandleCount();
  HANDLE h = VAXTO_OpenDevice(40);
  EXPECT_EQ(standin::OpenHandleCount(), before + 1);
  EXPECT_EQ(VAXTO_CloseDevice(INVALID_HANDLE_VALUE), 0);  // no platform call at all
  EXPECT_EQ(standin::OpenHandleCount(), before + 1);
  EXPECT_EQ(VAXTO_CloseDevice(h), 0);
  EXPECT_EQ(standin::OpenHandleCount(), before);
  EXPECT_EQ(VAXTO_CloseDevice(h), -1);        // already closed
  EXPECT_EQ(VAXTO_CloseDevice(nullptr), -1);  // never a handle
  EXPECT_EQ(VAXTO_CloseDevice(reinterpret_cast<HANDLE>(uintptr_t{0x12345678})), -1);
}

// Member order matters: driver_ must exist before device_ registers it. SetUp runs after both are
// constructed, so the name is already there to open, and TearDown closes the handle before they
// are destroyed.
class BulkRead : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = VAXTO_OpenDevice(41); }
  void TearDown() override { VAXTO_CloseDevice(handle_); }
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
  ScopedDevice device_{"VAXTODevice41", driver_};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(BulkRead, SendsTheLowSixteenBitsOfTheLengthInAnEightByteBlock) {
  struct Case {
    int length;
    uint32_t sent;
  } cases[] = {
      {512, 512},      // plain
      {65536, 0},      // bit 16 dropped
      {65537, 1},      // only the low 16 bits travel
      {-1, 65535},     // a negative length is not refused, it is truncated
      {40000, 40000},  // above the reply capacity and still sent unchanged
  };
  // Each request offers the full reply capacity whatever length is asked for, so the buffer is
  // sized by that capacity and not by c.length, which may even be negative.
  std::vector<uint8_t> buffer(kBulkReplyBytes);
  for (const Case &c : cases) {
    // Without this, requests[0] would still be the first case's request and the size check would
    // fail from the second case on.
    driver_->ClearRequests();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VAXTO_BulkRead(handle_, buffer.data(), c.length), 0);
    // The trace is not checked here, but the capture must still end, because gtest allows only one
    // stdout capture at a time.
    Captured();
    auto requests = driver_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, 0x222000u);
    EXPECT_EQ(requests[0].out_size, 32768u);
    // The length travels low byte first: 40000 is 0x9C40, so the block starts 0x40, 0x9C and the
    // other six bytes are zero.
    const std::vector<uint8_t> block = {
        static_cast<uint8_t>(c.sent), static_cast<uint8_t>(c.sent >> 8), 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(requests[0].in, block) << "length " << c.length;
  }
}

TEST_F(BulkRead, ResultTraceLineAndBufferFollowTheReply) {
  struct Case {
    const char *why;
    Reply reply;
    int result;
    const char *trace;
    std::vector<uint8_t> buffer;  // the first six bytes afterwards
  } cases[] = {
      {"a reply is copied and traced",
       Bytes({1, 2, 3, 4, 5}),
       5,
       "BULK read Length:5\n",
       {1, 2, 3, 4, 5, 0xEE}},
      {"an empty reply is 0 bytes, traced, nothing written", Bytes({}), 0, "BULK read Length:0\n",
       std::vector<uint8_t>(6, 0xEE)},
      {"a failed request is -1, no trace, nothing written", Failure(), -1, "",
       std::vector<uint8_t>(6, 0xEE)},
  };
  for (const Case &c : cases) {
    driver_->SetResponder([&](const Request &) { return c.reply; });
    // 0xEE marks untouched bytes. After a five-byte reply, index 5 must still hold it, and the
    // last ten bytes must hold it in every case.
    std::vector<uint8_t> buffer(16, 0xEE);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VAXTO_BulkRead(handle_, buffer.data(), 5), c.result) << c.why;
    EXPECT_EQ(Captured(), c.trace) << c.why;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 6), c.buffer) << c.why;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 6, buffer.end()),
              std::vector<uint8_t>(10, 0xEE))
        << c.why;
  }
  // The responder holds a reference to this test's local table, so it is removed before the table
  // goes out of scope.
  driver_->SetResponder(nullptr);
}

TEST_F(BulkRead, NullBufferSendsNothing) {
  EXPECT_EQ(VAXTO_BulkRead(handle_, nullptr, 100), -1);
  // A failed request would also return -1; the empty list shows that the call was refused before
  // reaching the driver.
  EXPECT_TRUE(driver_->requests().empty());
}

// A driver that claims a larger reply than the capacity offered, with the stand-in passing the
// claim through: the channel itself bounds every count, so nothing is read or written past
// its areas (ASan sees any overrun of the reply areas on the stack).
TEST_F(BulkRead, ReplySizeBeyondTheCapacityIsBoundedByTheChannel) {
  standin::SetReplySizeClamped(false);
  // The clamp setting outlives this test, so a destructor restores it on every way out of the
  // function.
  struct Restore {
    ~Restore() { standin::SetReplySizeClamped(true); }
  } restore;
  driver_->SetResponder([](const Request &r) {
    // The reply fills the offered area with 7s but claims 100000 bytes, so a channel that believed
    // the claim would run past its own area.
    Reply reply = Bytes(std::vector<uint8_t>(r.out_size, 7));
    reply.reported = 100000;
    return reply;
  });

  // The buffer is larger than the 32768-byte capacity so that the first byte past the bound can be
  // inspected and must still be 0.
  std::vector<uint8_t> buffer(40000, 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(VAXTO_BulkRead(handle_, buffer.data(), 40000), 32768);
  EXPECT_EQ(Captured(), "BULK read Length:32768\n");
  EXPECT_EQ(buffer[32767], 7);
  EXPECT_EQ(buffer[32768], 0);

  // Control request: at most the 64 reply bytes reach the caller's 80-byte area.
  uint8_t reply[kReplyAreaBytes];
  memset(reply, 0, sizeof(reply));
  const uint8_t args[4] = {0, 0, 0, 0};
  EXPECT_EQ(SendVendorRequest(handle_, kReqReadByte, args, reply, kVendorLength), 0);
  EXPECT_EQ(reply[kVendorReplyBytes - 1], 7);
  EXPECT_EQ(reply[kVendorReplyBytes], 0);

  // String query: at most 32 units, so the text stops at 32 characters.
  char text[kReplyAreaBytes];
  memset(text, 'x', sizeof(text));
  EXPECT_EQ(ReadDeviceString(handle_, text, 1), 0);
  // Each unit is 0x0707, whose low byte is not zero, so only the bound of 64 / 2 = 32 units can
  // end the text. The 'x' fill would make strlen larger if the terminator were missing or late.
  EXPECT_EQ(strlen(text), static_cast<size_t>(kStringReplyBytes / 2));
}

class StringQuery : public BulkRead {};

TEST_F(StringQuery, SendsTheIndexInASixtyFourByteBlock) {
  char text[80];
  EXPECT_EQ(ReadDeviceString(handle_, text, 0x102), 0);
  auto requests = driver_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, 0x222008u);
  EXPECT_EQ(requests[0].out_size, 64u);
  // Apart from the index byte the whole block must be zero, so the dropped high part of 0x102 may
  // not show up in block[1].
  std::vector<uint8_t> block(64, 0);
  block[0] = 0x02;  // low 8 bits of the index
  EXPECT_EQ(requests[0].in, block);
}

TEST_F(StringQuery, TurnsUnitsIntoTerminatedText) {
  struct Case {
    const char *why;
    std::vector<uint8_t> reply;
    std::string expected;
  } cases[] = {
      {"a zero unit ends the text",
       [] {
         auto b = Units("ABCD");
         b.push_back(0);
         b.push_back(0);
         return b;
       }(),
       "ABCD"},
      {"no zero unit: still terminated", Units("ABCD"), "ABCD"},
      {"64 bytes give at most 32 characters", Units(std::string(32, 'Q')), std::string(32, 'Q')},
      {"only the low 8 bits of a unit count", {'H', 0x41, 'i', 0xFF}, "Hi"},
      {"a zero unit mid-reply ends the visible text",
       [] {
         auto b = Units("AB");
         b.insert(b.end(), {0, 0});
         auto c = Units("CD");
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       "AB"},
      {"half a unit converts nothing", {'Z'}, ""},
      {"an empty reply gives an empty text", {}, ""},
  };
  for (const Case &c : cases) {
    // The low byte of each two-byte unit becomes a character: {'H', 0x41} gives 'H'. A single byte
    // is 1 / 2 = 0 units, which leaves only the terminator.
    driver_->SetResponder([&](const Request &) { return Bytes(c.reply); });
    char text[80];
    memset(text, 'x', sizeof(text));
    EXPECT_EQ(ReadDeviceString(handle_, text, 1), 0) << c.why;
    EXPECT_EQ(std::string(text), c.expected) << c.why;
  }
}

TEST_F(StringQuery, FailureLeavesTheTextUntouched) {
  driver_->SetResponder([](const Request &) { return Failure(); });
  char text[80];
  memset(text, 'x', sizeof(text));
  EXPECT_EQ(ReadDeviceString(handle_, text, 1), -1);
  // The length is passed explicitly because an untouched area has no terminator to stop at.
  EXPECT_EQ(std::string(text, 80), std::string(80, 'x'));
}

class VendorRequest : public BulkRead {};

TEST_F(VendorRequest, SendsCodeLengthAndFourArgumentBytesInASixteenByteBlock) {
  const uint8_t args[4] = {0x11, 0x22, 0x33, 0x44};
  uint8_t reply[80] = {};
  // Code and length are each cut to 8 bits: 0x180 is sent as 0x80 and 0x108 as 0x08. The four
  // argument bytes follow, then ten zeros.
  EXPECT_EQ(SendVendorRequest(handle_, 0x180, args, reply, 0x108), 0);
  auto requests = driver_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, 0x22200Cu);
  EXPECT_EQ(requests[0].out_size, 64u);
  EXPECT_EQ(requests[0].in, (std::vector<uint8_t>{0x80, 0x08, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0}));
}

TEST_F(VendorRequest, CopiesExactlyTheReportedReplyAndNothingOnFailure) {
  const uint8_t args[4] = {};
  uint8_t reply[80];
  memset(reply, 0xEE, sizeof(reply));
  driver_->SetResponder([](const Request &) { return Bytes({9, 8, 7}); });
  EXPECT_EQ(SendVendorRequest(handle_, 0x80, args, reply, 8), 0);
  // Success returns 0 and not a count, so the marker in the fourth byte is what shows that three
  // bytes were copied although 8 were asked for.
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), (std::vector<uint8_t>{9, 8, 7, 0xEE}));

  // The area is refilled so that bytes left from the successful call cannot be confused with a
  // write by the failing one.
  memset(reply, 0xEE, sizeof(reply));
  driver_->SetResponder([](const Request &) { return Failure(); });
  EXPECT_EQ(SendVendorRequest(handle_, 0x80, args, reply, 8), -1);
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 80), std::vector<uint8_t>(80, 0xEE));
}

}  // namespace
}  // namespace vaxto::testing
