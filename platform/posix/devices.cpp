// Device namespace and handles of the stand-in.
#include <atomic>
#include <mutex>
#include <string.h>
#include <unordered_map>

#include "platform/posix/standin.h"
#include "platform/posix/winapi.h"

namespace vaxto::standin {

bool Driver::Open(DWORD, DWORD, DWORD, DWORD) { return true; }
void Driver::Close() {}

namespace {

// Handles are never reused and never dereferenced: a value is only a key into `handles`, so a
// stale, forged or closed handle finds nothing and fails. An open request holds its own
// reference to the driver, so a close on another thread cannot free it mid-request.
struct Namespace {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Driver>> devices;
  std::unordered_map<uintptr_t, std::shared_ptr<Driver>> handles;
  uintptr_t next_handle = 0x1000;
};

// Never destroyed, so that handles closed late in process exit still find it.
Namespace &TheNamespace() {
  static Namespace *instance = new Namespace;
  return *instance;
}

std::atomic<bool> reply_size_clamped{true};

std::shared_ptr<Driver> Lookup(HANDLE handle) {
  Namespace &ns = TheNamespace();
  std::lock_guard<std::mutex> lock(ns.mutex);
  auto it = ns.handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == ns.handles.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<Driver> RegisterDevice(const std::string &name, std::shared_ptr<Driver> driver) {
  Namespace &ns = TheNamespace();
  std::lock_guard<std::mutex> lock(ns.mutex);
  std::shared_ptr<Driver> previous;
  auto it = ns.devices.find(name);
  if (it != ns.devices.end()) {
    previous = std::move(it->second);
    ns.devices.erase(it);
  }
  if (driver) ns.devices.emplace(name, std::move(driver));
  return previous;
}

std::shared_ptr<Driver> FindDevice(const std::string &name) {
  Namespace &ns = TheNamespace();
  std::lock_guard<std::mutex> lock(ns.mutex);
  auto it = ns.devices.find(name);
  return it == ns.devices.end() ? nullptr : it->second;
}

void SetReplySizeClamped(bool clamped) { reply_size_clamped = clamped; }

size_t OpenHandleCount() {
  Namespace &ns = TheNamespace();
  std::lock_guard<std::mutex> lock(ns.mutex);
  return ns.handles.size();
}

}  // namespace vaxto::standin

using vaxto::standin::Driver;

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
  static constexpr char kPrefix[] = "\\\\.\\";
  if (path == nullptr || strncmp(path, kPrefix, sizeof(kPrefix) - 1) != 0) {
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<Driver> driver = vaxto::standin::FindDevice(path + sizeof(kPrefix) - 1);
  if (!driver || !driver->Open(access, share, disposition, flags)) return INVALID_HANDLE_VALUE;
  driver = driver->ForHandle(std::move(driver));
  auto &ns = vaxto::standin::TheNamespace();
  std::lock_guard<std::mutex> lock(ns.mutex);
  const uintptr_t value = ns.next_handle;
  ns.next_handle += 4;
  ns.handles.emplace(value, std::move(driver));
  return reinterpret_cast<HANDLE>(value);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED) {
  std::shared_ptr<Driver> driver = vaxto::standin::Lookup(device);
  if (!driver) return FALSE;
  DWORD size = 0;
  if (!driver->Control(code, in, in_size, out, out_size, &size)) return FALSE;
  const bool clamp = vaxto::standin::reply_size_clamped;
  if (returned != nullptr) *returned = clamp && size > out_size ? out_size : size;
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  std::shared_ptr<Driver> driver;
  {
    auto &ns = vaxto::standin::TheNamespace();
    std::lock_guard<std::mutex> lock(ns.mutex);
    auto it = ns.handles.find(reinterpret_cast<uintptr_t>(object));
    if (it == ns.handles.end()) return FALSE;
    driver = std::move(it->second);
    ns.handles.erase(it);
  }
  driver->Close();
  return TRUE;
}
