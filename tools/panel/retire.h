// Objects whose destruction waits for work of their own (a spectrum's transform of up to
// 2^20 points finishing on its worker) are handed here rather than destroyed where they are
// let go: the event loop that lets go of them never waits. One thread destroys them in the
// order they came; the destructor waits for those still queued.
#ifndef VAXTO_TOOLS_PANEL_RETIRE_H_
#define VAXTO_TOOLS_PANEL_RETIRE_H_

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vaxto::panel {

class Retirer {
 public:
  Retirer() = default;
  ~Retirer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Retirer(const Retirer &) = delete;
  Retirer &operator=(const Retirer &) = delete;

  // Destroys `object` on the retiring thread. Null is ignored.
  void Take(std::shared_ptr<void> object) {
    if (object == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(object));
      ++taken_;
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
  }
  // Objects handed over so far.
  uint64_t taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;  // ending, all destroyed
      std::shared_ptr<void> next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      next.reset();
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<void>> queue_;
  uint64_t taken_ = 0;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_RETIRE_H_
