// A driver for tests: records every request with its exact bytes and answers from a script,
// so a test can state "this call sends these bytes, and given this reply returns that".
#ifndef VAXTO_TESTS_UNIT_SCRIPTED_DRIVER_H_
#define VAXTO_TESTS_UNIT_SCRIPTED_DRIVER_H_

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/vaxto.h"
#include "device/port_map.h"
#include "platform/posix/standin.h"

namespace vaxto::testing {

struct Request {
  DWORD code = 0;
  std::vector<uint8_t> in;
  DWORD out_size = 0;

  // Control-request fields (only meaningful when code == kIoctlVendorRequest).
  uint8_t vendor_code() const { return in.at(kVendorCodeOffset); }
  uint8_t arg(int i) const { return in.at(kVendorArgsOffset + i); }
};

struct Reply {
  bool ok = true;
  std::vector<uint8_t> bytes;
  // Reply size to report; by default bytes.size().
  int64_t reported = -1;
};

class ScriptedDriver : public standin::Driver {
 public:
  using Responder = std::function<Reply(const Request &)>;

  explicit ScriptedDriver(Responder responder = nullptr) : responder_(std::move(responder)) {}

  bool Open(DWORD access, DWORD share, DWORD disposition, DWORD flags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    open_access = access;
    open_share = share;
    open_disposition = disposition;
    open_flags = flags;
    ++opens;
    return open_ok;
  }

  bool Control(DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
               DWORD *returned) override {
    Request request;
    request.code = code;
    const auto *bytes = static_cast<const uint8_t *>(in);
    request.in.assign(bytes, bytes + in_size);
    request.out_size = out_size;
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      responder = responder_;
    }
    Reply reply = responder ? responder(request) : Reply{};
    if (!reply.ok) return false;
    const size_t n = reply.bytes.size() < out_size ? reply.bytes.size() : out_size;
    std::copy(reply.bytes.begin(), reply.bytes.begin() + static_cast<std::ptrdiff_t>(n),
              static_cast<uint8_t *>(out));
    *returned = reply.reported >= 0 ? static_cast<DWORD>(reply.reported) : static_cast<DWORD>(n);
    return true;
  }

  void SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

  bool open_ok = true;
  int opens = 0;
  DWORD open_access = 0, open_share = 0, open_disposition = 0, open_flags = 0;

 private:
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<Request> requests_;
};

// Registers a driver under a device name for the lifetime of the object and restores what was
// registered before.
class ScopedDevice {
 public:
  ScopedDevice(std::string name, std::shared_ptr<standin::Driver> driver) : name_(std::move(name)) {
    previous_ = standin::RegisterDevice(name_, std::move(driver));
  }
  ~ScopedDevice() { standin::RegisterDevice(name_, previous_); }
  ScopedDevice(const ScopedDevice &) = delete;
  ScopedDevice &operator=(const ScopedDevice &) = delete;

 private:
  std::string name_;
  std::shared_ptr<standin::Driver> previous_;
};

// Records Sleep calls instead of pausing, for the lifetime of the object.
class SleepRecorder {
 public:
  SleepRecorder() {
    standin::SetSleepHook([this](DWORD ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(ms);
    });
  }
  ~SleepRecorder() { standin::SetSleepHook(nullptr); }
  std::vector<DWORD> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DWORD> calls_;
};

inline Reply Bytes(std::vector<uint8_t> bytes) { return Reply{true, std::move(bytes), -1}; }
inline Reply Failure() { return Reply{false, {}, -1}; }

// A string reply: one little-endian 16-bit unit per character.
inline std::vector<uint8_t> Units(const std::string &text) {
  std::vector<uint8_t> bytes;
  for (unsigned char c : text) {
    bytes.push_back(c);
    bytes.push_back(0);
  }
  return bytes;
}

}  // namespace vaxto::testing

#endif  // VAXTO_TESTS_UNIT_SCRIPTED_DRIVER_H_
