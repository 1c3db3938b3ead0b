/*
 * Keeps four device models for the life of the process, each behind a driver object registered
 * under its device name. `Open` refuses a removed device, and `ForHandle` wraps the device in a
 * handle that carries its opening time. Each request on a handle goes through `ControlFrom`, which
 * takes the device's lock, reads the shared clock and lets SimDeviceControl serve it. Where both
 * locks are needed, the device's is taken first and the clock's second. Faults come from the
 * environment at registration or straight from a test.
 */
#include "sim/posix/simulated_devices.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/posix/standin.h"
#include "sim/sim_driver.h"

namespace vaxto::sim {

namespace {

// The steady clock does not step back when the wall clock is set; the model works from elapsed
// time and needs that.
uint64_t SteadyNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// `mutex` guards `read`. An empty `read` selects the steady clock.
struct Clock {
  std::mutex mutex;
  std::function<uint64_t()> read;
};

Clock &TheClock() {
  static Clock *clock = new Clock;  // never destroyed: requests may come late in exit
  return *clock;
}

// Copies the clock out and calls it after the clock's lock is released, so a slow clock does not
// hold up SetSimulatedClock. Callers often hold a device's lock here, so an injected clock must
// not call anything that locks the same device.
uint64_t Now() {
  std::function<uint64_t()> read;
  {
    Clock &clock = TheClock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    read = clock.read;
  }
  return read ? read() : SteadyNs();
}

// One simulated device: a model (256 KiB of FIFO, so on the heap) and the lock that makes
// each request atomic against the application's and the timer's threads.
class SimulatedDevice : public standin::Driver {
 public:
  // The braces zero the model, which makes it valid storage for the ModelInit call in `PowerOn`.
  explicit SimulatedDevice(int instance) : instance_(instance), model_(new DeviceModel{}) {}

  // Initialises the model in place rather than replacing it, so existing handles go on pointing at
  // the same device.
  void PowerOn(const FaultConfig *faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelInit(model_.get(), instance_, Now(), faults);
  }

  void SetFaults(const FaultConfig &faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelSetFaults(model_.get(), &faults, Now());
  }

  // `look` runs with the lock held and the mutex is not recursive: it must not call back into this
  // device, and a reference it keeps is unprotected once it returns.
  void Inspect(const std::function<void(const DeviceModel &)> &look) {
    std::lock_guard<std::mutex> lock(mutex_);
    look(*model_);
  }

  // An unplugged device's file no longer opens.
  bool Open(DWORD, DWORD, DWORD, DWORD) override {
    // The answer follows the current time, so during a timed removal opens fail, and after it they
    // succeed again.
    std::lock_guard<std::mutex> lock(mutex_);
    return !ModelRemoved(model_.get(), Now());
  }

  // Each handle remembers when it was opened: one opened before a removal stays dead after it.
  std::shared_ptr<standin::Driver> ForHandle(std::shared_ptr<standin::Driver> self) override;

  // A request made on the device itself has no opening time, so the handle check is switched off
  // and the 0 is ignored.
  bool Control(DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
               DWORD *returned) override {
    return ControlFrom(0, false, code, in, in_size, out, out_size, returned);
  }

  bool ControlFrom(uint64_t opened_ns, bool check_opened, DWORD code, const void *in, DWORD in_size,
                   void *out, DWORD out_size, DWORD *returned) {
    std::lock_guard<std::mutex> lock(mutex_);
    // ModelRequestFails alone would accept an old handle again once a timed removal ends, hence
    // this separate test. It returns before the model counts the request.
    if (check_opened && ModelRemovedSince(model_.get(), opened_ns, Now())) return false;
    uint32_t size = 0;
    // The time is read under the lock, so requests see it in the order they are served.
    const bool ok = SimDeviceControl(model_.get(), Now(), code, static_cast<const uint8_t *>(in),
                                     in_size, static_cast<uint8_t *>(out), out_size, &size);
    *returned = size;
    return ok;
  }

 private:
  const int instance_;
  std::mutex mutex_;
  std::unique_ptr<DeviceModel> model_;
};

// A handle on a simulated device.
class SimulatedHandle : public standin::Driver {
 public:
  SimulatedHandle(std::shared_ptr<SimulatedDevice> device, uint64_t opened_ns)
      : device_(std::move(device)), opened_ns_(opened_ns) {}
  bool Control(DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
               DWORD *returned) override {
    return device_->ControlFrom(opened_ns_, true, code, in, in_size, out, out_size, returned);
  }

 private:
  // Shared ownership keeps the device alive for as long as a handle exists.
  const std::shared_ptr<SimulatedDevice> device_;
  const uint64_t opened_ns_;
};

// The cast is unchecked: `self` must be the shared pointer that owns this SimulatedDevice.
std::shared_ptr<standin::Driver> SimulatedDevice::ForHandle(std::shared_ptr<standin::Driver> self) {
  return std::make_shared<SimulatedHandle>(std::static_pointer_cast<SimulatedDevice>(self), Now());
}

std::string DeviceName(int instance) { return "VAXTODevice" + std::to_string(instance); }

// The four devices, made on first use and never destroyed (handles may outlive statics).
std::shared_ptr<SimulatedDevice> *Devices() {
  // Initialisation of a local static runs once even when several threads arrive together, so all
  // callers see the same four devices.
  static std::shared_ptr<SimulatedDevice> *devices = [] {
    auto *made = new std::shared_ptr<SimulatedDevice>[kSimulatedDeviceCount];
    for (int i = 0; i < kSimulatedDeviceCount; ++i) {
      made[i] = std::make_shared<SimulatedDevice>(i);
    }
    return made;
  }();
  return devices;
}

// Faults from VAXTO_SIM; malformed text is reported once on stderr and ignored.
FaultConfig FaultsFromEnvironment() {
  FaultConfig faults{};
  const char *text = getenv("VAXTO_SIM");
  if (text == nullptr) return faults;
  std::string error;
  if (!ParseSimulatedFaults(text, &faults, &error)) {
    fprintf(stderr, "vaxto: VAXTO_SIM ignored: %s\n", error.c_str());
    return FaultConfig{};
  }
  return faults;
}

// Accepts digits only, so signs, spaces and empty text fail. The range test comes before the
// multiplication, so `v` cannot wrap: with limit 4294967295 and `v` at 429496729, a next digit of
// 5 passes, while 6 lowers the quotient to 429496728 and is refused.
bool ParseNumber(const std::string &text, uint64_t limit, uint64_t *value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

std::string Trimmed(const std::string &text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

bool ParseSimulatedFaults(const char *text, FaultConfig *faults, std::string *error) {
  // Counts fit 32 bits; times in ms are capped so that their nanoseconds fit 64 bits.
  constexpr uint64_t kCountLimit = UINT32_MAX;
  constexpr uint64_t kMsLimit = UINT64_MAX / 1000000;
  // Values gather here and reach the caller only after the last item has parsed, so a late error
  // discards the earlier items too.
  FaultConfig parsed{};
  const std::string all = text == nullptr ? "" : text;
  size_t start = 0;
  // The bound is inclusive so that empty text and a trailing comma give one empty item, which is
  // skipped. In "fail_every=3, short=64" the comma is at 12 and the next item starts at 13; the
  // last item sets `start` to 23, past the size of 22, and ends the loop.
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    const std::string item = Trimmed(all.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    // Splits at the first '=', so "short=1=2" yields the number "1=2", which ParseNumber refuses.
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      *error = "\"" + item + "\" is not key=value";
      return false;
    }
    const std::string key = Trimmed(item.substr(0, eq));
    const std::string number = Trimmed(item.substr(eq + 1));
    const bool is_count = key == "fail_every" || key == "short" || key == "remove_after";
    const bool is_ms = key == "stall_at_ms" || key == "stall_ms" || key == "remove_at_ms" ||
                       key == "remove_for_ms";
    if (!is_count && !is_ms) {
      *error = "unknown key \"" + key + "\"";
      return false;
    }
    uint64_t value = 0;
    if (!ParseNumber(number, is_count ? kCountLimit : kMsLimit, &value)) {
      *error = "\"" + number + "\" for " + key + " is not a decimal number in range";
      return false;
    }
    // The limits passed to ParseNumber make these casts and multiplications exact; 250 ms becomes
    // 250000000 ns. A key given twice keeps its last value.
    if (key == "fail_every") parsed.fail_every = static_cast<uint32_t>(value);
    if (key == "short") parsed.short_reply = static_cast<uint32_t>(value);
    if (key == "remove_after") parsed.remove_after = static_cast<uint32_t>(value);
    if (key == "stall_at_ms") parsed.stall_at_ns = value * 1000000;
    if (key == "stall_ms") parsed.stall_ns = value * 1000000;
    if (key == "remove_at_ms") parsed.remove_at_ns = value * 1000000;
    if (key == "remove_for_ms") parsed.remove_for_ns = value * 1000000;
  }
  *faults = parsed;
  return true;
}

// Each device is powered on before its name is registered, so an open by name cannot reach a model
// that was never initialised.
void RegisterSimulatedDevices() {
  const FaultConfig faults = FaultsFromEnvironment();
  std::shared_ptr<SimulatedDevice> *devices = Devices();
  for (int i = 0; i < kSimulatedDeviceCount; ++i) {
    devices[i]->PowerOn(&faults);
    standin::RegisterDevice(DeviceName(i), devices[i]);
  }
}

void SetSimulatedClock(std::function<uint64_t()> clock) {
  Clock &c = TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.read = std::move(clock);
}

void ResetSimulatedDevices() {
  std::shared_ptr<SimulatedDevice> *devices = Devices();
  for (int i = 0; i < kSimulatedDeviceCount; ++i) {
    devices[i]->PowerOn(nullptr);
    standin::RegisterDevice(DeviceName(i), devices[i]);
  }
}

// The instance is checked before it indexes the array, which has no bounds check of its own.
bool SetSimulatedFaults(int instance, const FaultConfig &faults) {
  if (instance < 0 || instance >= kSimulatedDeviceCount) return false;
  Devices()[instance]->SetFaults(faults);
  return true;
}

bool InspectSimulatedDevice(int instance, const std::function<void(const DeviceModel &)> &look) {
  if (instance < 0 || instance >= kSimulatedDeviceCount) return false;
  Devices()[instance]->Inspect(look);
  return true;
}

}  // namespace vaxto::sim
