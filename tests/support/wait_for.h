// Waiting on an event instead of on wall time: polls `condition` until it holds or `limit`
// passes. The limit only bounds a test that is already failing; a passing test never waits it
// out, however loaded the machine.
#ifndef VAXTO_TESTS_SUPPORT_WAIT_FOR_H_
#define VAXTO_TESTS_SUPPORT_WAIT_FOR_H_

#include <chrono>
#include <thread>

namespace vaxto::testing {

inline constexpr std::chrono::seconds kEventLimit{20};

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = kEventLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace vaxto::testing

#endif  // VAXTO_TESTS_SUPPORT_WAIT_FOR_H_
