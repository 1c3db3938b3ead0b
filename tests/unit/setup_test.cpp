// Acquisition set-up: the ordered requests built from the seven set-up values, and the rule
// that sizes bulk transfers from the pacing value.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "acquisition/state.h"
#include "acquisition/timer_capture.h"
#include "scripted_driver.h"

namespace vaxto::testing {
namespace {

struct Command {
  uint8_t code;
  std::vector<uint8_t> args;
  bool operator==(const Command &o) const { return code == o.code && args == o.args; }
};
std::ostream &operator<<(std::ostream &os, const Command &c) {
  os << std::hex << "0x" << int(c.code) << "[";
  for (uint8_t a : c.args) os << " " << int(a);
  return os << " ]" << std::dec;
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = VAXTO_OpenDevice(46);
    g_acquisition.transferSize = 2048;
  }
  void TearDown() override {
    VAXTO_StopAD_Pro(handle_);
    VAXTO_CloseDevice(handle_);
  }
  std::vector<Command> Commands() {
    std::vector<Command> out;
    for (const Request &r : driver_->requests()) {
      out.push_back({r.vendor_code(), {r.arg(0), r.arg(1), r.arg(2), r.arg(3)}});
    }
    return out;
  }
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
  ScopedDevice device_{"VAXTODevice46", driver_};
  SleepRecorder no_pauses_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(Setup, SendsTheOrderedRequestsWithEachValueMasked) {
  // port0Low 31 / port0High 7 keep 4 and 2 bits (0xCF); port1Low 255 keeps 4 bits; of the three
  // port-4 values only bit 0 counts (2, 3, 1 -> bits 0 and 2); pacing 0 is raised to 12.
  EXPECT_EQ(VAXTO_AD_Pro(handle_, 31, 255, 7, 2, 3, 1, 0), 0);
  const std::vector<Command> expected = {
      {0x80, {4, 0, 0, 0}},     // read port 4
      {0x8E, {0, 0, 0, 0}},     // reset
      {0x90, {0, 0xCF, 0, 0}},  // port 0
      {0x90, {1, 0x0F, 0, 0}},  // port 1
      {0x90, {4, 0x05, 0, 0}},  // port 4
      {0x91, {6, 12, 0, 0}},    // pacing word
      {0x80, {4, 0, 0, 0}},     // end of set-up: port 4 ...
      {0x80, {1, 0, 0, 0}},     // ... and port 1
  };
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(g_acquisition.transferSize, 16384);
}

TEST_F(Setup, PacingIsWrittenAsSixteenBitsRaisedToTwelveAndSizesTransfers) {
  struct Case {
    int pacing;
    int written;
    int transfer_size;
  } cases[] = {
      {0, 12, 16384},   {11, 12, 16384},    {65536 + 11, 12, 16384}, {-1, 65535, 512},
      {12, 12, 16384},  {97, 97, 16384},    {98, 98, 8192},          {195, 195, 8192},
      {196, 196, 4096}, {390, 390, 4096},   {391, 391, 2048},        {781, 781, 2048},
      {782, 782, 1024}, {1562, 1562, 1024}, {1563, 1563, 512},       {65535, 65535, 512},
  };
  for (const Case &c : cases) {
    driver_->ClearRequests();
    ASSERT_EQ(VAXTO_AD_Pro(handle_, 0, 0, 0, 0, 1, 0, c.pacing), 0);
    const Command pacing = Commands().at(5);
    EXPECT_EQ(
        pacing,
        (Command{0x91,
                 {6, static_cast<uint8_t>(c.written), static_cast<uint8_t>(c.written >> 8), 0}}))
        << "pacing " << c.pacing;
    EXPECT_EQ(g_acquisition.transferSize, c.transfer_size) << "pacing " << c.pacing;
  }
}

TEST(TransferSize, IsTheSmallestPowerOfTwoAboveEightHundredThousandOverPacingClamped) {
  const struct {
    int pacing, size;
  } cases[] = {{-5, 16384},  {0, 16384},  {1, 16384},   {48, 16384}, {49, 16384},
               {97, 16384},  {98, 8192},  {196, 4096},  {391, 2048}, {782, 1024},
               {1562, 1024}, {1563, 512}, {100000, 512}};
  for (auto c : cases) EXPECT_EQ(TransferSizeFor(c.pacing), c.size) << c.pacing;
}

// The table the Python package's tests read too: what the library programs, and what the
// public header tells hosts to allocate, agree at every pacing in it.
TEST_F(Setup, HeaderTransferSizesAndPolledSlotsFollowTheLibrarysRule) {
  std::ifstream table(VAXTO_TEST_DATA_DIR "/pacing_transfer.txt");
  ASSERT_TRUE(table) << "missing " VAXTO_TEST_DATA_DIR "/pacing_transfer.txt";
  int rows = 0;
  for (std::string line; std::getline(table, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    int pacing = 0, size = 0, slots = 0;
    if (!(fields >> pacing)) continue;  // comment or blank line
    ASSERT_TRUE(fields >> size >> slots) << "malformed row: " << line;
    ++rows;
    ASSERT_EQ(VAXTO_AD_Pro(handle_, 0, 0, 0, 0, 1, 0, pacing), 0);
    EXPECT_EQ(g_acquisition.transferSize, size) << "pacing " << pacing;
    EXPECT_EQ(VAXTO_TRANSFER_SIZE(pacing), size) << "pacing " << pacing;
    EXPECT_EQ(VAXTO_READ_PRO_SLOTS(pacing), slots) << "pacing " << pacing;
  }
  EXPECT_GE(rows, 10);
}

TEST_F(Setup, StopsAtTheFirstFailingTestedStep) {
  // Which request fails, and how many requests were sent by then. Failures of the port 0 and
  // port 1 writes go unnoticed.
  struct Case {
    const char *why;
    std::function<bool(const Request &)> fails;
    int result;
    size_t requests;
  } cases[] = {
      {"first port-4 read",
       [](const Request &r) { return r.vendor_code() == 0x80 && r.arg(0) == 4; }, -1, 1},
      {"reset", [](const Request &r) { return r.vendor_code() == 0x8E; }, -1, 2},
      {"port-0 write is not tested",
       [](const Request &r) { return r.vendor_code() == 0x90 && r.arg(0) == 0; }, 0, 8},
      {"port-1 write is not tested",
       [](const Request &r) { return r.vendor_code() == 0x90 && r.arg(0) == 1; }, 0, 8},
      {"port-4 write", [](const Request &r) { return r.vendor_code() == 0x90 && r.arg(0) == 4; },
       -1, 5},
      {"pacing write", [](const Request &r) { return r.vendor_code() == 0x91; }, -1, 6},
  };
  for (const Case &c : cases) {
    g_acquisition.transferSize = 2048;
    driver_->SetResponder([&](const Request &r) { return c.fails(r) ? Failure() : Bytes({0}); });
    driver_->ClearRequests();
    EXPECT_EQ(VAXTO_AD_Pro(handle_, 0, 0, 0, 0, 1, 0, 12), c.result) << c.why;
    EXPECT_EQ(driver_->requests().size(), c.requests) << c.why;
    // A failed set-up keeps the previous transfer size.
    EXPECT_EQ(g_acquisition.transferSize, c.result == 0 ? 16384 : 2048) << c.why;
  }
  driver_->SetResponder(nullptr);  // the cases go out of scope before the fixture's stop
}

}  // namespace
}  // namespace vaxto::testing
