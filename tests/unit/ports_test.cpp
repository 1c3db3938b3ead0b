// Port commands and the identity text through the exported functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "device/ports.h"
#include "scripted_driver.h"

namespace vaxto::testing {
namespace {

// Drives the exported port and identity calls against a driver that records each request, checking
// both the bytes sent and the value returned. The fixture's members register that driver during
// construction, because SetUp opens the device by number and needs it in place. A test usually
// installs a responder, makes the call, then inspects the recorded requests or the result; with no
// responder, requests succeed with an empty reply. The identity tests reuse the fixture with a
// responder that chooses by the first request byte, while the close race builds its own driver and
// handle each round.
class Ports : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = VAXTO_OpenDevice(42); }
  void TearDown() override { VAXTO_CloseDevice(handle_); }
  // The control-request block the single request of the last call carried.
  std::vector<uint8_t> OnlyBlock() {
    auto requests = driver_->requests();
    EXPECT_EQ(requests.size(), 1u);
    // A failed EXPECT does not leave the function, so this keeps requests[0] from indexing an
    // empty vector.
    if (requests.empty()) return {};
    EXPECT_EQ(requests[0].code, 0x22200Cu);
    return requests[0].in;
  }
  // Bytes not given stay zero, so comparing whole blocks also proves that unused bytes were sent
  // as zero. Block(0x90, {3, 255}) gives 0x90, 8, 3, 255 and twelve zeros; at most 14 arguments
  // fit.
  static std::vector<uint8_t> Block(uint8_t code, std::vector<uint8_t> args) {
    std::vector<uint8_t> block(16, 0);
    block[0] = code;
    block[1] = 8;
    std::copy(args.begin(), args.end(), block.begin() + 2);
    return block;
  }
  // Must stay declared before device_, whose initializer uses it: members are initialized in
  // declaration order.
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
  ScopedDevice device_{"VAXTODevice42", driver_};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(Ports, EachCommandSendsItsCodeAndTruncatedArguments) {
  struct Case {
    const char *why;
    std::function<int(HANDLE)> call;
    std::vector<uint8_t> block;
  } cases[] = {
      {"inb port 256 reads port 0", [](HANDLE h) { return VAXTO_inb(h, 256); }, Block(0x80, {0})},
      {"inb port 270 reads port 14 as a byte", [](HANDLE h) { return VAXTO_inb(h, 270); },
       Block(0x80, {14})},
      {"outb value 511 writes 255", [](HANDLE h) { return VAXTO_outb(h, 3, 511); },
       Block(0x90, {3, 255})},
      {"outb port -1 writes port 255", [](HANDLE h) { return VAXTO_outb(h, -1, 0x12); },
       Block(0x90, {255, 0x12})},
      {"DO splits the word low byte first", [](HANDLE h) { return VAXTO_DO(h, 0x345); },
       Block(0x91, {14, 0x45, 0x03})},
      {"DO 65536 drops bit 16", [](HANDLE h) { return VAXTO_DO(h, 65536); },
       Block(0x91, {14, 0, 0})},
      {"DO -1 writes all ones", [](HANDLE h) { return VAXTO_DO(h, -1); },
       Block(0x91, {14, 0xFF, 0xFF})},
      {"DI reads word port 14", [](HANDLE h) { return VAXTO_DI(h); }, Block(0x81, {14})},
      {"reset carries no arguments", [](HANDLE h) { return VAXTO_ResetUSB(h); }, Block(0x8E, {})},
  };
  SleepRecorder no_pauses;
  for (const Case &c : cases) {
    // OnlyBlock expects exactly one request, so those of the previous case must go first.
    driver_->ClearRequests();
    c.call(handle_);
    EXPECT_EQ(OnlyBlock(), c.block) << c.why;
  }
}

TEST_F(Ports, ReadsAssembleTheReplyBytesTheyUse) {
  // The byte read uses 0x34 alone, the word reads give 0x34 | 0x12 << 8 = 0x1234, and the surplus
  // 0x99 must not show up in either.
  driver_->SetResponder([](const Request &) { return Bytes({0x34, 0x12, 0x99}); });
  EXPECT_EQ(VAXTO_inb(handle_, 1), 0x34);
  EXPECT_EQ(VAXTO_DI(handle_), 0x1234);
  EXPECT_EQ(PortReadWord(handle_, 6), 0x1234);
  // Replies shorter than the command uses read as zeros, never as stale bytes.
  driver_->SetResponder([](const Request &) { return Bytes({0x7F}); });
  EXPECT_EQ(VAXTO_DI(handle_), 0x7F);
  driver_->SetResponder([](const Request &) { return Bytes({}); });
  EXPECT_EQ(VAXTO_inb(handle_, 1), 0);
}

TEST_F(Ports, FailedRequestsGiveTheirDocumentedResults) {
  driver_->SetResponder([](const Request &) { return Failure(); });
  SleepRecorder sleeps;
  EXPECT_EQ(VAXTO_inb(handle_, 0), -1);
  EXPECT_EQ(VAXTO_outb(handle_, 0, 1), -1);
  EXPECT_EQ(VAXTO_DI(handle_), 65535);  // the mask turns -1 into all inputs high
  EXPECT_EQ(VAXTO_DO(handle_, 1), -1);
  // None of the four port calls paused, so the single entry checked below belongs to the reset.
  EXPECT_TRUE(sleeps.calls().empty());
  EXPECT_EQ(VAXTO_ResetUSB(handle_), -1);
  EXPECT_EQ(sleeps.calls(), std::vector<DWORD>{1});  // the pause happens even on failure
}

TEST_F(Ports, SuccessfulWritesAndResetReturnZero) {
  SleepRecorder sleeps;
  EXPECT_EQ(VAXTO_outb(handle_, kPortControl, 1), 0);
  EXPECT_EQ(VAXTO_DO(handle_, 0xBEEF), 0);
  EXPECT_EQ(VAXTO_ResetUSB(handle_), 0);
  EXPECT_EQ(sleeps.calls(), std::vector<DWORD>{1});
}

// Every function on a handle that is not open: see HostileInput in hostile_input_test.cpp.

TEST(BadHandles, CloseRacingRequestsNeverTouchesFreedMemory) {
  // One thread hammers a handle with requests while another closes it: every request either
  // completes or fails, the driver object outlives the requests using it.
  for (int round = 0; round < 50; ++round) {
    // A completed DI reads 1 | 2 << 8 = 0x0201; 65535 is its failure result, so any other value
    // means a damaged reply.
    auto driver = std::make_shared<ScriptedDriver>([](const Request &) { return Bytes({1, 2}); });
    ScopedDevice device("VAXTODevice44", driver);
    HANDLE h = VAXTO_OpenDevice(44);
    std::atomic<bool> go{false};
    std::thread reader([&] {
      while (!go) {
      }
      for (int i = 0; i < 200; ++i) {
        const int r = VAXTO_DI(h);
        // A failing ASSERT returns from this lambda only, so the thread still ends and can be
        // joined.
        ASSERT_TRUE(r == 0x0201 || r == 65535) << r;
      }
    });
    go = true;
    EXPECT_EQ(VAXTO_CloseDevice(h), 0);
    // The thread uses go and h by reference, so it must finish before the round's locals are
    // destroyed.
    reader.join();
    EXPECT_EQ(VAXTO_inb(h, 0), -1);
  }
}

class Identity : public Ports {
 protected:
  void Strings(std::function<Reply()> first, std::function<Reply()> second) {
    driver_->SetResponder([=](const Request &r) { return r.in[0] == 1 ? first() : second(); });
  }
};

TEST_F(Identity, JoinsBothStringsAndWritesExactlySeventyBytes) {
  struct Case {
    const char *why;
    std::string first, second, expected;
  } cases[] = {
      {"plain", "ABC", "XYZ", "ABC   XYZ"},
      {"an empty second string keeps the three spaces", "ABC", "", "ABC   "},
      {"two 32-character strings fit with their terminator", std::string(32, 'a'),
       std::string(32, 'b'), std::string(32, 'a') + "   " + std::string(32, 'b')},
  };
  for (const Case &c : cases) {
    // The lambdas refer to this pass's c, so each pass has to install its own pair before the
    // call.
    Strings([&] { return Bytes(Units(c.first)); }, [&] { return Bytes(Units(c.second)); });
    char text[80];
    memset(text, 'x', sizeof(text));
    EXPECT_EQ(VAXTO_Info(handle_, text), 0) << c.why;
    // Reading text as a C string also checks the terminator: without it the 'x' filler would
    // follow. The longest case needs 32 + 3 + 32 + 1 = 68 bytes.
    EXPECT_EQ(std::string(text), c.expected) << c.why;
    EXPECT_EQ(std::string(text + 70, 10), std::string(10, 'x')) << c.why << ": canary after 70";
  }
}

TEST_F(Identity, FailuresOfEitherQuery) {
  char text[80];
  // First query fails: -1 at once, the text untouched, the second string never asked.
  Strings([] { return Failure(); }, [] { return Bytes(Units("XYZ")); });
  memset(text, 'x', sizeof(text));
  driver_->ClearRequests();
  EXPECT_EQ(VAXTO_Info(handle_, text), -1);
  EXPECT_EQ(std::string(text, 80), std::string(80, 'x'));
  EXPECT_EQ(driver_->requests().size(), 1u);
  // Second query fails: -1, but the text is written with the second string taken as empty.
  Strings([] { return Bytes(Units("ABC")); }, [] { return Failure(); });
  memset(text, 'x', sizeof(text));
  EXPECT_EQ(VAXTO_Info(handle_, text), -1);
  // The same text results from a successful empty second string, so only the return value tells
  // the two apart.
  EXPECT_EQ(std::string(text), "ABC   ");
  EXPECT_EQ(std::string(text + 70, 10), std::string(10, 'x'));
}

TEST_F(Identity, NullTextSendsNothing) {
  EXPECT_EQ(VAXTO_Info(handle_, nullptr), -1);
  // The list was not cleared after SetUp, so this also requires that opening the device sent no
  // request.
  EXPECT_TRUE(driver_->requests().empty());
}

}  // namespace
}  // namespace vaxto::testing
