// Test seams and driver registration of the POSIX stand-in (see winapi.h for the promises).
// Only tests, the simulated devices and tools built on the static core use this header; the
// library itself sees nothing but the Windows names.
#ifndef VAXTO_PLATFORM_POSIX_STANDIN_H_
#define VAXTO_PLATFORM_POSIX_STANDIN_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/posix/winapi.h"

namespace vaxto::standin {

// A kernel-mode driver as the stand-in sees it: one object per device name. Its methods may
// be called from several threads at once (the application's and the timer's); a driver that
// keeps state guards it itself.
class Driver {
 public:
  virtual ~Driver() = default;
  // CreateFileA on this device; false makes the open fail.
  virtual bool Open(DWORD access, DWORD share, DWORD disposition, DWORD flags);
  // One device-control request. `out` has room for `out_size` bytes; set `*returned` to the
  // reply size. Returning false fails the request (DeviceIoControl returns FALSE).
  virtual bool Control(DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
                       DWORD *returned) = 0;
  // CloseHandle of a handle opened on this device.
  virtual void Close();
  // The driver a handle just opened on this device talks to: `self` unless the device gives
  // each handle its own (a removed device's handles die with it).
  virtual std::shared_ptr<Driver> ForHandle(std::shared_ptr<Driver> self) { return self; }
};

// Puts `driver` under `name` ("VAXTODevice0", without the "\\.\" prefix) and returns what was
// there before (null if nothing). A null driver removes the name. Handles already open keep
// the driver they were opened on. The namespace starts empty: whoever links in a driver (the
// simulated devices, a test's scripted driver) registers it.
std::shared_ptr<Driver> RegisterDevice(const std::string &name, std::shared_ptr<Driver> driver);
// The driver registered under `name`, or null.
std::shared_ptr<Driver> FindDevice(const std::string &name);
// Number of handles currently open.
size_t OpenHandleCount();
// While off, DeviceIoControl reports the reply size a driver claims even when it exceeds the
// capacity offered, as a faulty driver could make it; the library must bound it itself. On
// (the default) it is clamped, as the buffered transfer method does.
void SetReplySizeClamped(bool clamped);

// Sleep seam: while a hook is set, Sleep calls it instead of pausing. Null restores pausing.
void SetSleepHook(std::function<void(DWORD)> hook);

// Number of SwitchToThread calls so far (to see that waits yield instead of spinning).
uint64_t YieldCount();

// Multimedia-timer seams; ResetTimerSeams restores the defaults (real threads, 1 ms minimum).
void SetTimerCapsFail(bool fail);     // timeGetDevCaps reports failure
void SetTimerMinPeriod(UINT period);  // wPeriodMin reported by timeGetDevCaps
void SetTimerRefuse(bool refuse);     // timeSetEvent returns 0
// Manual mode: timeSetEvent starts no thread; RunTimerTicks runs each live timer's callback
// `count` times on the calling thread and returns how many callbacks ran.
void SetTimerManual(bool manual);
int RunTimerTicks(int count);
// While false, timeKillEvent returns without waiting for a callback in flight even for a timer
// made with TIME_KILL_SYNCHRONOUS, as a platform timer without that guarantee would: the
// library's own wait is then all that stands between a stop and a running callback.
void SetTimerKillWaits(bool waits);
// Live timers (created and not yet killed, or still winding down).
int LiveTimerCount();
void ResetTimerSeams();

}  // namespace vaxto::standin

#endif  // VAXTO_PLATFORM_POSIX_STANDIN_H_
