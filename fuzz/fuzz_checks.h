// What every fuzz target shares, the panel's included: the check that ends a run when a
// documented bound is broken, the marker for the harness's own loops, and a quiet standard
// output. Nothing here reaches into the library.
#ifndef VAXTO_FUZZ_FUZZ_CHECKS_H_
#define VAXTO_FUZZ_FUZZ_CHECKS_H_

#include <stdio.h>
#include <stdlib.h>

namespace vaxto::fuzz {

// A broken promise is a crash for the fuzzer: it keeps the input that caused it.
#define VAXTO_REQUIRE(condition, ...)                                             \
  do {                                                                            \
    if (!(condition)) {                                                           \
      fprintf(stderr, "vaxto fuzz: %s:%d: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                               \
      fputc('\n', stderr);                                                        \
      abort();                                                                    \
    }                                                                             \
  } while (0)

// For the harness's loops over every byte or sample the library handed out. They are checks,
// not paths to explore: tracing each of their comparisons for coverage cost more than the
// library's calls themselves. ASan and UBSan still instrument them; noinline keeps them from
// being inlined into, and traced with, an instrumented caller.
#define VAXTO_FUZZ_UNTRACED __attribute__((noinline, no_sanitize("coverage")))

// The library writes a trace line per bulk read; millions of them would drown the fuzzer's
// own report, which goes to standard error.
inline void QuietStdout() {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}

}  // namespace vaxto::fuzz

#endif  // VAXTO_FUZZ_FUZZ_CHECKS_H_
