// A thread, a lock and a wake-up signal for the recorder's writer. The Windows tools are built
// with mingw-w64's win32-threads runtime, which has no std::thread or std::mutex, so there they
// are the system's own (a critical section and a condition variable); elsewhere, the standard
// library's.
#ifndef VAXTO_TOOLS_HOST_WORKER_THREAD_H_
#define VAXTO_TOOLS_HOST_WORKER_THREAD_H_

#include <functional>
#include <utility>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace vaxto::tool {

#if defined(_WIN32)

class Mutex {
 public:
  Mutex() { InitializeCriticalSection(&section_); }
  ~Mutex() { DeleteCriticalSection(&section_); }
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() { EnterCriticalSection(&section_); }
  void unlock() { LeaveCriticalSection(&section_); }
  CRITICAL_SECTION *native() { return &section_; }

 private:
  CRITICAL_SECTION section_;
};

class WakeSignal {
 public:
  WakeSignal() { InitializeConditionVariable(&variable_); }
  // `mutex` is held; it is released while waiting, at most `ms`, and held again on return.
  void Wait(Mutex *mutex, int ms) { SleepConditionVariableCS(&variable_, mutex->native(), ms); }
  void Wake() { WakeConditionVariable(&variable_); }

 private:
  CONDITION_VARIABLE variable_;
};

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread &) = delete;
  WorkerThread &operator=(const WorkerThread &) = delete;
  void Start(std::function<void()> body) {
    body_ = std::move(body);
    handle_ = CreateThread(nullptr, 0, &WorkerThread::Run, this, 0, nullptr);
  }
  bool joinable() const { return handle_ != nullptr; }
  void Join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static DWORD WINAPI Run(void *self) {
    static_cast<WorkerThread *>(self)->body_();
    return 0;
  }
  std::function<void()> body_;
  HANDLE handle_ = nullptr;
};

#else

class Mutex {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class WakeSignal {
 public:
  // `mutex` is held; it is released while waiting, at most `ms`, and held again on return.
  void Wait(Mutex *mutex, int ms) { variable_.wait_for(*mutex, std::chrono::milliseconds(ms)); }
  void Wake() { variable_.notify_one(); }

 private:
  std::condition_variable_any variable_;
};

class WorkerThread {
 public:
  void Start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
  bool joinable() const { return thread_.joinable(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

#endif

// Holds a Mutex for a scope.
class Locked {
 public:
  explicit Locked(Mutex *mutex) : mutex_(mutex) { mutex_->lock(); }
  ~Locked() { mutex_->unlock(); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  Mutex *mutex_;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_HOST_WORKER_THREAD_H_
