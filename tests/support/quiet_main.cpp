// A test main that keeps the library's trace lines ("BULK read Length:...", written to standard
// output for every bulk read, as the library promises) out of the test log: standard output
// goes to /dev/null and the test results are printed on standard error instead. Listing tests
// (as CTest's discovery does) still prints on standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

class StderrPrinter : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &test) override {
    std::fprintf(stderr, "[ RUN      ] %s.%s\n", test.test_suite_name(), test.name());
  }
  void OnTestPartResult(const ::testing::TestPartResult &result) override {
    if (!result.failed()) return;
    std::fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.message());
  }
  void OnTestEnd(const ::testing::TestInfo &test) override {
    std::fprintf(stderr, "[ %s ] %s.%s (%lld ms)\n",
                 test.result()->Passed() ? "      OK" : " FAILED ", test.test_suite_name(),
                 test.name(), static_cast<long long>(test.result()->elapsed_time()));
  }
  void OnTestProgramEnd(const ::testing::UnitTest &unit) override {
    std::fprintf(stderr, "%d tests passed, %d failed\n", unit.successful_test_count(),
                 unit.failed_test_count());
  }
};

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new StderrPrinter);
  }
  return RUN_ALL_TESTS();
}
