// The device's request protocol: port commands, identity strings, bulk reply sizes and the
// requests it refuses.
#include <gtest/gtest.h>

#include <string>

#include "tests/sim/sim_harness.h"

namespace vaxto::sim::testing {
namespace {

TEST(SimPorts, DigitalInputsReadTheOutputsXor5AA5) {
  struct Case {
    uint16_t outputs;
    uint16_t inputs;
    const char *why;
  };
  const Case cases[] = {
      {0x0000, 0x5AA5, "all low: neither byte reads 0x00 or 0xFF"},
      {0xFFFF, 0xA55A, "all high"},
      {0x1234, 0x4891, "bytes in their places"},
      {0x3412, 0x6EB7, "the swapped word reads differently"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SimHarness sim;
    ASSERT_TRUE(sim.WriteWord(14, c.outputs));
    EXPECT_EQ(sim.ReadWord(14), c.inputs);
    // Port 14 holds the low byte and port 15 the high one: outputs 0x1234 give the word 0x4891, so
    // the byte reads give 0x91 and then 0x48.
    EXPECT_EQ(sim.ReadByte(14), c.inputs & 0xFF);
    EXPECT_EQ(sim.ReadByte(15), c.inputs >> 8);
  }

  // A byte write to port 15 sets the high byte of the outputs alone.
  SimHarness sim;
  ASSERT_TRUE(sim.WriteWord(14, 0x1234));
  ASSERT_TRUE(sim.WriteByte(15, 0xAB));
  // The low byte 0x34 stays from the word write, so the outputs are 0xAB34 and the inputs read
  // 0xF191.
  EXPECT_EQ(sim.ReadWord(14), 0xAB34 ^ 0x5AA5);
}

TEST(SimPorts, WritesLatchAndReadsReplyWithTheirWidth) {
  SimHarness sim;
  ASSERT_TRUE(sim.WriteByte(1, 0x0F));
  // Bit 0 of 0x14 is clear, so the pacing write to port 6 below starts no sampling and the status
  // read further down still finds the device idle.
  ASSERT_TRUE(sim.WriteByte(4, 0x14));
  ASSERT_TRUE(sim.WriteWord(6, 0x1234));
  ASSERT_TRUE(sim.WriteByte(200, 0x5C));  // a port without a meaning still latches
  EXPECT_EQ(sim.ReadByte(1), 0x0F);
  EXPECT_EQ(sim.ReadByte(4), 0x14);
  EXPECT_EQ(sim.ReadWord(6), 0x1234);
  // A word latches low byte first over two ports: 0x1234 written at port 6 leaves 0x12 at port 7.
  EXPECT_EQ(sim.ReadByte(7), 0x12);
  EXPECT_EQ(sim.ReadByte(200), 0x5C);
  // A byte write must not spill into the port above it.
  EXPECT_EQ(sim.ReadByte(201), 0);

  // Port 0 reads as status, whatever set-up byte was written to it.
  ASSERT_TRUE(sim.WriteByte(0, 0xCF));
  EXPECT_EQ(sim.ReadByte(0), 0x06);

  // Reply sizes: a byte read answers one byte, a word read two, writes and reset none.
  std::vector<uint8_t> reply;
  // The vector is reused from request to request, so the zero sizes below also need each reply to
  // replace the last one, not add to it.
  ASSERT_TRUE(sim.Control(0x80, 1, 0, 0, &reply));
  EXPECT_EQ(reply.size(), 1u);
  ASSERT_TRUE(sim.Control(0x81, 6, 0, 0, &reply));
  EXPECT_EQ(reply.size(), 2u);
  ASSERT_TRUE(sim.Control(0x90, 1, 3, 0, &reply));
  EXPECT_EQ(reply.size(), 0u);
  ASSERT_TRUE(sim.Control(0x91, 6, 3, 0, &reply));
  EXPECT_EQ(reply.size(), 0u);
  ASSERT_TRUE(sim.Control(0x8E, 0, 0, 0, &reply));
  EXPECT_EQ(reply.size(), 0u);
}

TEST(SimPorts, ResetClearsEveryPortButTheDigitalOutputs) {
  SimHarness sim;
  // Set-up leaves ports 1, 4 and 6 nonzero, so the zeros read after the reset can only come from
  // the reset.
  sim.StartSampling(40, 0x41, 0x03);
  ASSERT_TRUE(sim.WriteByte(200, 0x5C));
  ASSERT_TRUE(sim.WriteWord(14, 0x1234));
  ASSERT_TRUE(sim.Reset());
  EXPECT_EQ(sim.ReadByte(1), 0);
  EXPECT_EQ(sim.ReadByte(4), 0);
  EXPECT_EQ(sim.ReadWord(6), 0);
  EXPECT_EQ(sim.ReadByte(200), 0);
  EXPECT_EQ(sim.ReadWord(14), 0x1234 ^ 0x5AA5);
}

std::string Units(const std::string &text, bool terminated) {
  std::string bytes;
  // The braces matter: they make a two-character string of c and a zero byte, where parentheses
  // would take c as a repeat count.
  for (char c : text) bytes += std::string{c, '\0'};
  if (terminated) bytes += std::string(2, '\0');
  return bytes;
}

TEST(SimStrings, IdentityStringsAre16BitUnitsWithATerminatingZero) {
  struct Case {
    int instance;
    uint8_t index;
    uint32_t capacity;
    std::string reply;
    const char *why;
  };
  // At capacity 64 the strings fit whole: the 23 characters of string 2 and its terminator take 48
  // bytes. At 10, the five units of VAXTO fill the reply and no terminator follows.
  const Case cases[] = {
      {0, 1, 64, Units("VAXTO simulated ADC", true), "string 1"},
      {0, 2, 64, Units("serial SIM-00000 fw 1.0", true), "string 2 names the instance"},
      {3, 2, 64, Units("serial SIM-00003 fw 1.0", true), "instance 3"},
      {0, 1, 10, Units("VAXTO", false), "cut to the whole units that fit"},
      {0, 1, 11, Units("VAXTO", false), "an odd capacity leaves its last byte unused"},
      {0, 0, 64, "", "index 0: no string, an empty reply"},
      {0, 3, 64, "", "index 3: no string"},
      {0, 255, 64, "", "index 255: no string"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SimHarness sim(nullptr, c.instance);
    std::optional<std::vector<uint8_t>> reply = sim.String(c.index, c.capacity);
    // An index without a string is still a request that succeeds, with zero bytes; it must not
    // look like a failed one.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::string(reply->begin(), reply->end()), c.reply);
  }
}

TEST(SimBulk, ReplyIsTheLeastOfAskedBufferedLimitAndCapacity) {
  struct Case {
    uint32_t asked;
    uint32_t capacity;
    uint64_t buffered_samples;
    size_t reply;
    const char *why;
  };
  // The count 0x10010 has 0x0010 in its low half, so a device reading only 16 bits would answer 16
  // bytes instead of 32768.
  const Case cases[] = {
      {100, 32768, 500, 100, "asked"},
      {5000, 32768, 500, 1000, "buffered"},
      {65535, 32768, 20000, 32768, "the 32768-byte limit"},
      {0x10010, 32768, 20000, 32768, "all 32 bits of the count are read"},
      {32768, 10, 500, 10, "the capacity offered"},
      {0, 32768, 500, 0, "nothing asked"},
      {32768, 32768, 0, 0, "nothing buffered"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SimHarness sim;
    sim.StartSampling(40);
    // Pacing 40 makes one two-byte sample per microsecond: 20000 of them buffer 40000 bytes, and a
    // 32768-byte reply must leave 7232.
    sim.Wait(c.buffered_samples * kUs);
    std::optional<std::vector<uint8_t>> reply = sim.Bulk(c.asked, c.capacity);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), c.reply);
    // What a reply takes is gone, and nothing else.
    EXPECT_EQ(sim.model().fifo_count, 2 * c.buffered_samples - c.reply);
  }
}

TEST(SimRequests, MalformedOrUnknownRequestsFailWithoutEffect) {
  struct Case {
    uint32_t code;
    std::vector<uint8_t> block;
    const char *why;
  };
  // The block has its full length, so the unknown code in its first byte is the sole reason for
  // refusal.
  std::vector<uint8_t> control(16, 0);
  control[0] = 0x85;
  const Case cases[] = {
      {kControlCode, control, "unknown control code"},
      {0x222004, std::vector<uint8_t>(8, 0), "unknown driver code"},
      {kControlCode, {0x80, 8, 0, 0, 0}, "control block shorter than code, length, four args"},
      {kBulkCode, {0xFF, 0xFF, 0}, "bulk block without a whole count"},
      {kStringCode, {}, "string query without an index"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SimHarness sim;
    sim.StartSampling(40);
    sim.Wait(10 * kUs);
    std::vector<uint8_t> reply;
    EXPECT_FALSE(sim.Request(c.code, c.block, &reply));
    // The 10 samples due after 10 us must all still be there: a refused request may neither take
    // bytes from the FIFO nor reset it.
    EXPECT_EQ(Samples(sim.DrainBytes()).size(), 10u);
  }

  // A read whose reply does not fit fails too.
  SimHarness sim;
  std::vector<uint8_t> block(16, 0);
  block[0] = 0x81;
  // Code 0x81 is a word read, which needs two bytes where one is offered. Unlike string and bulk
  // replies, it is not cut to fit.
  EXPECT_FALSE(sim.Request(kControlCode, block, nullptr, 1));
}

}  // namespace
}  // namespace vaxto::sim::testing
