// The multimedia timer of the stand-in: one thread per timer, firing against absolute
// deadlines (start + k * period), so a late tick does not push later ones back. Missed
// deadlines are skipped rather than fired in a burst.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/standin.h"
#include "platform/posix/winapi.h"

namespace vaxto::standin {
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  UINT id = 0;
  LPTIMECALLBACK callback = nullptr;
  DWORD_PTR user = 0;
  UINT period_ms = 0;
  bool periodic = false;
  bool manual = false;  // ticks run only through RunTimerTicks
  bool kill_synchronous = false;
  std::mutex mutex;
  std::condition_variable wake;
  bool killed = false;
  std::thread thread;
};

struct TimerTable {
  std::mutex mutex;
  std::map<UINT, std::shared_ptr<Timer>> timers;
  UINT next_id = 1;
  bool caps_fail = false;
  UINT min_period = 1;
  bool refuse = false;
  bool manual = false;
  bool kill_waits = true;  // honour TIME_KILL_SYNCHRONOUS
};

// Never destroyed: a timer an application forgot to kill must not end the process at exit.
TimerTable &Table() {
  static TimerTable *table = new TimerTable;
  return *table;
}

void RunTimer(std::shared_ptr<Timer> timer) {
  const auto period = std::chrono::milliseconds(timer->period_ms == 0 ? 1 : timer->period_ms);
  auto deadline = Clock::now() + period;
  std::unique_lock<std::mutex> lock(timer->mutex);
  while (!timer->killed) {
    if (timer->wake.wait_until(lock, deadline, [&] { return timer->killed; })) break;
    lock.unlock();
    timer->callback(timer->id, 0, timer->user, 0, 0);
    lock.lock();
    if (!timer->periodic) break;
    const auto now = Clock::now();
    deadline += period;
    while (deadline <= now) deadline += period;
  }
}

}  // namespace

void SetTimerCapsFail(bool fail) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  Table().caps_fail = fail;
}

void SetTimerMinPeriod(UINT period) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  Table().min_period = period;
}

void SetTimerRefuse(bool refuse) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  Table().refuse = refuse;
}

void SetTimerManual(bool manual) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  Table().manual = manual;
}

void SetTimerKillWaits(bool waits) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  Table().kill_waits = waits;
}

void ResetTimerSeams() {
  std::lock_guard<std::mutex> lock(Table().mutex);
  Table().caps_fail = false;
  Table().min_period = 1;
  Table().refuse = false;
  Table().manual = false;
  Table().kill_waits = true;
}

int RunTimerTicks(int count) {
  int ran = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<std::shared_ptr<Timer>> live;
    {
      std::lock_guard<std::mutex> lock(Table().mutex);
      for (auto &entry : Table().timers) {
        if (entry.second->manual) live.push_back(entry.second);
      }
    }
    for (auto &timer : live) {
      {
        std::lock_guard<std::mutex> lock(timer->mutex);
        if (timer->killed) continue;
      }
      timer->callback(timer->id, 0, timer->user, 0, 0);
      ++ran;
    }
  }
  return ran;
}

int LiveTimerCount() {
  std::lock_guard<std::mutex> lock(Table().mutex);
  return static_cast<int>(Table().timers.size());
}

}  // namespace vaxto::standin

using vaxto::standin::Table;
using vaxto::standin::Timer;

MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  if (Table().caps_fail || caps == nullptr || size < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  caps->wPeriodMin = Table().min_period;
  caps->wPeriodMax = 1000000;
  return TIMERR_NOERROR;
}

MMRESULT timeSetEvent(UINT delay, UINT, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
  auto timer = std::make_shared<Timer>();
  std::lock_guard<std::mutex> lock(Table().mutex);
  if (Table().refuse || callback == nullptr || delay == 0) return 0;
  timer->id = Table().next_id++;
  timer->callback = callback;
  timer->user = user;
  timer->period_ms = delay;
  timer->periodic = (flags & TIME_PERIODIC) != 0;
  timer->kill_synchronous = (flags & TIME_KILL_SYNCHRONOUS) != 0;
  timer->manual = Table().manual;
  if (!timer->manual) timer->thread = std::thread(vaxto::standin::RunTimer, timer);
  Table().timers.emplace(timer->id, timer);
  return timer->id;
}

MMRESULT timeKillEvent(UINT timer_id) {
  std::shared_ptr<Timer> timer;
  bool kill_waits = true;
  {
    std::lock_guard<std::mutex> lock(Table().mutex);
    auto it = Table().timers.find(timer_id);
    if (it == Table().timers.end()) return TIMERR_NOCANDO;
    timer = it->second;
    Table().timers.erase(it);
    kill_waits = Table().kill_waits;
  }
  {
    std::lock_guard<std::mutex> lock(timer->mutex);
    timer->killed = true;
  }
  timer->wake.notify_all();
  if (timer->thread.joinable()) {
    // No callback starts after this point. With TIME_KILL_SYNCHRONOUS, called from any other
    // thread, a callback in flight is also waited for: once this returns, none runs. Without
    // it, as on the platform itself, a callback in flight may still be running.
    if (!timer->kill_synchronous || !kill_waits ||
        std::this_thread::get_id() == timer->thread.get_id()) {
      timer->thread.detach();
    } else {
      timer->thread.join();
    }
  }
  return TIMERR_NOERROR;
}
