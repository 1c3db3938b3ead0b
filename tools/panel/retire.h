// Objects whose destruction waits for work of their own (a spectrum's transform of up to
// 2^20 points finishing on its worker) are handed here rather than destroyed where they are
// let go: the event loop that lets go of them never waits. One thread destroys them in the
// order they came; the destructor waits for those still queued.
#ifndef VAXTO_TOOLS_PANEL_RETIRE_H_
#define VAXTO_TOOLS_PANEL_RETIRE_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <utility>

#include "host/worker_thread.h"

namespace vaxto::panel {

// On the host's thread and lock (host/worker_thread.h), which the Windows tools have without
// std::thread.
class Retirer {
 public:
  Retirer() = default;
  ~Retirer() {
    {
      tool::Locked lock(&mutex_);
      ending_ = true;
    }
    wake_.Wake();
    thread_.Join();
  }
  Retirer(const Retirer &) = delete;
  Retirer &operator=(const Retirer &) = delete;

  // Destroys `object` on the retiring thread. Null is ignored.
  void Take(std::shared_ptr<void> object) {
    if (object == nullptr) return;
    {
      tool::Locked lock(&mutex_);
      queue_.push_back(std::move(object));
      ++taken_;
      if (!thread_.joinable()) thread_.Start([this] { Run(); });
    }
    wake_.Wake();
  }
  // Objects handed over so far.
  uint64_t taken() const {
    tool::Locked lock(&mutex_);
    return taken_;
  }

 private:
  void Run() {
    mutex_.lock();
    for (;;) {
      while (!ending_ && queue_.empty()) wake_.Wait(&mutex_, 1000);
      if (queue_.empty()) break;  // ending, all destroyed
      std::shared_ptr<void> next = std::move(queue_.front());
      queue_.pop_front();
      mutex_.unlock();
      next.reset();
      mutex_.lock();
    }
    mutex_.unlock();
  }

  mutable tool::Mutex mutex_;
  tool::WakeSignal wake_;
  std::deque<std::shared_ptr<void>> queue_;
  uint64_t taken_ = 0;
  bool ending_ = false;
  tool::WorkerThread thread_;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_RETIRE_H_
