// Runs a clean-up when the scope ends, however it ends: a test that installs a hook or a seam
// restores it even when an ASSERT returns early, so the next test starts from the defaults.
#ifndef VAXTO_TESTS_SUPPORT_SCOPE_EXIT_H_
#define VAXTO_TESTS_SUPPORT_SCOPE_EXIT_H_

#include <utility>

namespace vaxto::testing {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;

 private:
  F f_;
};

}  // namespace vaxto::testing

#endif  // VAXTO_TESTS_SUPPORT_SCOPE_EXIT_H_
