// A scripted acquisition device for capture tests: a status byte, a bulk source serving a
// 16-bit counting stream (sample k = k mod 65536, low byte first) in replies whose sizes the
// test chooses, and a log of port commands.
#ifndef VAXTO_TESTS_UNIT_FAKE_DEVICE_H_
#define VAXTO_TESTS_UNIT_FAKE_DEVICE_H_

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "acquisition/state.h"
#include "scripted_driver.h"

namespace vaxto::testing {

// Byte `offset` of the counting stream.
inline uint8_t StreamByte(uint64_t offset) {
  const uint64_t sample = offset / 2;
  return static_cast<uint8_t>(offset % 2 == 0 ? sample & 0xFF : (sample >> 8) & 0xFF);
}

class FakeDevice {
 public:
  static constexpr int kFail = -1;

  FakeDevice() {
    driver_ = std::make_shared<ScriptedDriver>([this](const Request &r) { return Answer(r); });
  }
  std::shared_ptr<ScriptedDriver> driver() const { return driver_; }

  std::atomic<int> status{0x05};  // data ready and healthy; kFail fails the status read
  // Sizes of the next bulk replies (kFail fails that read); when empty, `default_reply`.
  void QueueReplies(std::initializer_list<int> sizes) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.insert(replies_.end(), sizes);
  }
  std::atomic<int> default_reply{0};
  // Called on each bulk read before it is answered (to block it, or to act on the library).
  std::function<void()> on_bulk;
  // Called on each status read before it is answered.
  std::function<void()> on_status;
  std::atomic<bool> fail_port_writes{false};
  uint64_t served() const { return served_.load(); }
  int bulk_reads() const { return bulk_reads_.load(); }

 private:
  Reply Answer(const Request &r) {
    if (r.code == kIoctlBulkRead) {
      ++bulk_reads_;
      if (on_bulk) on_bulk();
      int size;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (replies_.empty()) {
          size = default_reply;
        } else {
          size = replies_.front();
          replies_.pop_front();
        }
      }
      if (size == kFail) return Failure();
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      const uint64_t start = served_.fetch_add(static_cast<uint64_t>(size));
      for (int i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = StreamByte(start + i);
      return Bytes(std::move(bytes));
    }
    if (r.code != kIoctlVendorRequest) return Bytes({});
    const uint8_t code = r.vendor_code();
    if (code == kReqReadByte && r.arg(0) == kPortStatus) {
      if (on_status) on_status();
      const int s = status;
      if (s == kFail) return Failure();
      return Bytes({static_cast<uint8_t>(s)});
    }
    if ((code == kReqWriteByte || code == kReqWriteWord) && fail_port_writes) return Failure();
    return Bytes({0, 0});
  }

  std::shared_ptr<ScriptedDriver> driver_;
  std::mutex mutex_;
  std::deque<int> replies_;
  std::atomic<uint64_t> served_{0};
  std::atomic<int> bulk_reads_{0};
};

}  // namespace vaxto::testing

#endif  // VAXTO_TESTS_UNIT_FAKE_DEVICE_H_
