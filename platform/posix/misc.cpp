// Pauses, yielding and formatting of the stand-in.
#include <atomic>
#include <mutex>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <thread>

#include "platform/posix/standin.h"
#include "platform/posix/winapi.h"

namespace vaxto::standin {
namespace {

struct SleepSeam {
  std::mutex mutex;
  std::function<void(DWORD)> hook;
};

SleepSeam &TheSleepSeam() {
  static SleepSeam seam;
  return seam;
}

std::atomic<uint64_t> yields{0};

}  // namespace

uint64_t YieldCount() { return yields.load(); }

void SetSleepHook(std::function<void(DWORD)> hook) {
  SleepSeam &seam = TheSleepSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  seam.hook = std::move(hook);
}

}  // namespace vaxto::standin

void Sleep(DWORD milliseconds) {
  std::function<void(DWORD)> hook;
  {
    auto &seam = vaxto::standin::TheSleepSeam();
    std::lock_guard<std::mutex> lock(seam.mutex);
    // The hook is copied under the lock and called after the lock is released, so a hook may
    // itself call SetSleepHook without deadlocking. The price is that a replaced hook can still
    // run once in a thread that copied it earlier.
    hook = seam.hook;
  }
  if (hook) {
    hook(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL SwitchToThread(void) {
  vaxto::standin::yields.fetch_add(1, std::memory_order_relaxed);
  return sched_yield() == 0 ? TRUE : FALSE;
}

int wsprintfA(char *out, const char *format, ...) {
  // The platform's formatter writes at most 1024 characters including the terminator.
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(out, 1024, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would need, not what it stored: a 1500-character
  // result is cut to 1023 plus the terminator, and 1023 is returned. A formatting error counts as
  // 0.
  return written < 0 ? 0 : (written > 1023 ? 1023 : written);
}
