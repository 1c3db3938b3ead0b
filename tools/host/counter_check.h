// Checks the device's counter test pattern: every sample is the previous one plus 1, modulo
// 65536. A break is any other step; the samples it skipped are counted as lost, which is
// exact for gaps shorter than 65536 samples (the pattern cannot tell longer ones apart).
// The one checker of the pattern: the tool, its pipeline, the reliability tests, the soak, the
// sustained-capture harness and the fuzzers all follow the stream with it.
#ifndef VAXTO_TOOLS_HOST_COUNTER_CHECK_H_
#define VAXTO_TOOLS_HOST_COUNTER_CHECK_H_

#include <stddef.h>
#include <stdint.h>

namespace vaxto::tool {

class CounterCheck {
 public:
  // Checks `n` more samples, continuing from the last one fed.
  void Feed(const int *samples, size_t n);
  // The next sample fed sets the phase again (a new stretch of stream after a gap that is
  // expected, such as the next triggered segment); the totals carry on.
  void Restart() { phased_ = false; }
  // The next sample fed must be `value` (a stream whose start is known, such as 0 after the
  // device's reset); the totals carry on.
  void ExpectNext(int value) {
    phased_ = true;
    previous_ = (value - 1) & 0xFFFF;
  }
  // The application was told of a loss (a read returned -1): a break at the next sample is
  // the reported gap, counted in excused() instead of breaks().
  void LossReported() { excuse_next_ = true; }

  uint64_t checked() const { return checked_; }
  uint64_t breaks() const { return breaks_; }  // breaks nobody was told of
  uint64_t lost() const { return lost_; }
  uint64_t excused() const { return excused_; }
  // Among the breaks: a sample equal to the one before, and a value outside 0-65535.
  uint64_t duplicates() const { return duplicates_; }
  uint64_t corrupt() const { return corrupt_; }

  // The first break: where it is (sample index from 0), what the pattern wanted and what came.
  bool has_break() const { return breaks_ > 0; }
  uint64_t first_break_index() const { return first_index_; }
  int first_break_expected() const { return first_expected_; }
  int first_break_found() const { return first_found_; }

 private:
  uint64_t checked_ = 0;
  bool phased_ = false;
  bool excuse_next_ = false;
  int previous_ = 0;
  uint64_t breaks_ = 0;
  uint64_t lost_ = 0;
  uint64_t excused_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t corrupt_ = 0;
  uint64_t first_index_ = 0;
  int first_expected_ = 0;
  int first_found_ = 0;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_HOST_COUNTER_CHECK_H_
