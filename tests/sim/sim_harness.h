// Drives one DeviceModel through SimDeviceControl with hand-built request blocks, as a driver
// would, on a clock the test moves by hand.
#ifndef VAXTO_TESTS_SIM_SIM_HARNESS_H_
#define VAXTO_TESTS_SIM_SIM_HARNESS_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <vector>

#include "sim/device_model.h"
#include "sim/sim_driver.h"

namespace vaxto::sim::testing {

inline constexpr uint32_t kBulkCode = 0x222000;
inline constexpr uint32_t kStringCode = 0x222008;
inline constexpr uint32_t kControlCode = 0x22200C;

inline constexpr uint64_t kUs = 1000;
inline constexpr uint64_t kMs = 1000 * kUs;

class SimHarness {
 public:
  // The clock starts far from zero, so that nothing can pass by treating times as elapsed.
  explicit SimHarness(const FaultConfig *faults = nullptr, int instance = 0)
      : model_(new DeviceModel{}) {
    ModelInit(model_.get(), instance, now_, faults);
  }

  DeviceModel &model() { return *model_; }
  uint64_t now() const { return now_; }
  void Wait(uint64_t ns) { now_ += ns; }

  // Any request; false when the device fails it. `reply` receives exactly the reply bytes.
  bool Request(uint32_t code, const std::vector<uint8_t> &block, std::vector<uint8_t> *reply,
               uint32_t capacity = 64) {
    std::vector<uint8_t> out(capacity, 0xEE);
    uint32_t returned = 0xDEAD;
    const bool ok =
        SimDeviceControl(model_.get(), now_, code, block.data(),
                         static_cast<uint32_t>(block.size()), out.data(), capacity, &returned);
    if (ok && returned > capacity) {
      ADD_FAILURE() << "reply of " << returned << " bytes exceeds the capacity " << capacity;
      return false;
    }
    out.resize(ok ? returned : 0);
    if (reply != nullptr) *reply = out;
    return ok;
  }

  // A control request as the library builds it: 16 bytes, length byte 8.
  bool Control(uint8_t code, uint8_t a0, uint8_t a1, uint8_t a2, std::vector<uint8_t> *reply) {
    std::vector<uint8_t> block(16, 0);
    block[0] = code;
    block[1] = 8;
    block[2] = a0;
    block[3] = a1;
    block[4] = a2;
    return Request(kControlCode, block, reply);
  }

  int ReadByte(uint8_t port) {
    std::vector<uint8_t> reply;
    if (!Control(0x80, port, 0, 0, &reply) || reply.size() < 1) return -1;
    return reply[0];
  }
  int ReadWord(uint8_t port) {
    std::vector<uint8_t> reply;
    if (!Control(0x81, port, 0, 0, &reply) || reply.size() < 2) return -1;
    return reply[0] | (reply[1] << 8);
  }
  bool WriteByte(uint8_t port, uint8_t value) { return Control(0x90, port, value, 0, nullptr); }
  bool WriteWord(uint8_t port, uint16_t value) {
    return Control(0x91, port, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                   nullptr);
  }
  bool Reset() { return Control(0x8E, 0, 0, 0, nullptr); }
  int Status() { return ReadByte(0); }

  // Bulk read of `count` bytes (all 32 bits of the count are sent); nullopt when it fails.
  std::optional<std::vector<uint8_t>> Bulk(uint32_t count, uint32_t capacity = 32768) {
    std::vector<uint8_t> block(8, 0);
    for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(count >> (8 * i));
    std::vector<uint8_t> reply;
    if (!Request(kBulkCode, block, &reply, capacity)) return std::nullopt;
    return reply;
  }

  std::optional<std::vector<uint8_t>> String(uint8_t index, uint32_t capacity = 64) {
    std::vector<uint8_t> block(64, 0);
    block[0] = index;
    std::vector<uint8_t> reply;
    if (!Request(kStringCode, block, &reply, capacity)) return std::nullopt;
    return reply;
  }

  // The library's set-up order: reset, ports 0 and 1, port 4 with bit 0, then the pacing.
  void StartSampling(uint16_t pacing, uint8_t port0 = 0, uint8_t port1 = 0) {
    Reset();
    WriteByte(0, port0);
    WriteByte(1, port1);
    WriteByte(4, 0x01);
    WriteWord(6, pacing);
  }

  // Bulk reads of 32768 until an empty reply; every byte the device hands out, in order.
  std::vector<uint8_t> DrainBytes() {
    std::vector<uint8_t> all;
    for (;;) {
      std::optional<std::vector<uint8_t>> got = Bulk(32768);
      if (!got || got->empty()) return all;
      all.insert(all.end(), got->begin(), got->end());
    }
  }

 private:
  uint64_t now_ = 5'000'000'000'000;
  std::unique_ptr<DeviceModel> model_;
};

// Stream bytes as samples, low byte first; a trailing odd byte is dropped.
inline std::vector<uint16_t> Samples(const std::vector<uint8_t> &bytes) {
  std::vector<uint16_t> samples;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    samples.push_back(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return samples;
}

// Index of the first sample that is not its predecessor + 1 (mod 65536), or -1 if none; the
// first sample must equal `first`.
inline long FirstBreak(const std::vector<uint16_t> &samples, uint16_t first) {
  uint16_t expected = first;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != expected) return static_cast<long>(i);
    expected = static_cast<uint16_t>(expected + 1);
  }
  return -1;
}

}  // namespace vaxto::sim::testing

#endif  // VAXTO_TESTS_SIM_SIM_HARNESS_H_
