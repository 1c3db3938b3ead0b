/*
 * Cuts a stream of blocks into spans, around a one-segment trigger's crossing or, in auto mode,
 * free-running, and reduces them to least and greatest values per column. Take feeds the trigger,
 * which calls back through Collector into Open, Add and Finish; a free-running span goes through
 * the same three directly. Finish swaps the done span into latest_ and sets finished_, by which
 * Take learns, once the trigger has returned, to stop or arm again. Spans, deadlines and gaps are
 * all kept as stream positions, so they compare directly.
 */
#include "instrument/triggered_view.h"

#include <algorithm>
#include <cmath>

namespace vaxto::instrument {

using tool::pipeline::Block;
using tool::pipeline::Gap;
using tool::pipeline::Segment;

namespace {

// Needs a length of at least 1, since length - 1 would wrap at 0; Problem tests the length before
// it gets here. A share of 1 on 4096 samples gives 4096, cut to 4095.
uint64_t PreSamples(const TriggeredViewSettings &s) {
  const double share = std::clamp(s.pre_share, 0.0, 1.0);
  const auto pre = static_cast<uint64_t>(std::llround(share * static_cast<double>(s.length)));
  return std::min(pre, s.length - 1);  // the crossing itself is in the span
}

tool::pipeline::TriggerSettings TriggerFor(const TriggeredViewSettings &s, uint64_t pre) {
  tool::pipeline::TriggerSettings t;
  t.edge = s.edge;
  t.level = s.level;
  t.hysteresis = s.hysteresis;
  t.pre = pre;
  t.post = s.length - pre;
  t.segments = 1;
  return t;
}

}  // namespace

const char *TriggerModeName(TriggerMode mode) {
  switch (mode) {
    case TriggerMode::kAuto:
      return "auto";
    case TriggerMode::kNormal:
      return "normal";
    case TriggerMode::kSingle:
      return "single";
  }
  return "auto";
}

const char *TriggerStateName(TriggerState state) {
  switch (state) {
    case TriggerState::kWaiting:
      return "waiting";
    case TriggerState::kTriggered:
      return "triggered";
    case TriggerState::kStopped:
      return "stopped";
  }
  return "waiting";
}

std::string TriggeredView::Problem(const TriggeredViewSettings &s) {
  if (s.length < 2 || s.length > kMaxLength) {
    return "a triggered span holds 2 to " + std::to_string(kMaxLength) + " samples";
  }
  if (s.columns < 1) return "at least one column";
  // The negated range refuses NaN too, as NaN fails both comparisons.
  if (!(s.pre_share >= 0 && s.pre_share <= 1)) return "the pre-trigger share must be 0-1";
  return tool::pipeline::TriggerProblem(TriggerFor(s, PreSamples(s)));
}

TriggeredView::TriggeredView(const TriggeredViewSettings &settings, uint64_t position)
    : s_(settings),
      pre_(PreSamples(settings)),
      columns_(static_cast<size_t>(std::min<uint64_t>(settings.columns, settings.length))),
      measurer_(TriggerFor(settings, pre_).crossing()) {
  position_ = position;
  Arm(position);
}

// Builds a new trigger, so its history and a half-cut span are dropped. Must not run inside a
// Collector callback: it would destroy the trigger that is still calling. The deadline leaves time
// for the pre-trigger part to fill: armed at 10000 with pre 2048 and auto_after 0, it is 12048.
void TriggeredView::Arm(uint64_t position) {
  trigger_.emplace(TriggerFor(s_, pre_), &collector_);
  open_ = false;
  finished_ = false;
  free_left_ = 0;
  deadline_ = position + pre_ + s_.auto_after;
}

// After the swap in Finish, current_ holds an older span's data, so its columns are set anew. With
// taken_ equal to boundary_, the first Add opens column 0.
void TriggeredView::Open(uint64_t start, uint64_t pre, bool triggered) {
  open_ = true;
  finished_ = false;
  current_.start = start;
  current_.pre = pre;
  current_.length = s_.length;
  current_.triggered = triggered;
  current_.min.assign(columns_, 0);
  current_.max.assign(columns_, 0);
  taken_ = 0;
  column_ = 0;
  boundary_ = 0;
  measurer_.Reset();
}

// The calls for one span may total at most current_.length samples; one more would pick column
// columns_, past the vectors' end. A column may be split between calls, as its least and greatest
// values are kept in current_.
void TriggeredView::Add(const int *s, size_t n) {
  measurer_.Add(s, n);
  const uint64_t length = current_.length;
  size_t i = 0;
  while (i < n) {
    if (taken_ == boundary_) {
      // A new column starts here: column_ is the one holding sample taken_.
      column_ = static_cast<size_t>(taken_ * columns_ / length);
      // Rounding up here matches rounding down in column_: 10 samples in 4 columns give boundaries
      // 3, 5, 8 and 10.
      boundary_ = ((column_ + 1) * length + columns_ - 1) / columns_;
      current_.min[column_] = current_.max[column_] = s[i];
    }
    const size_t run = static_cast<size_t>(std::min<uint64_t>(n - i, boundary_ - taken_));
    int lo = current_.min[column_], hi = current_.max[column_];
    for (size_t k = i; k < i + run; ++k) {
      lo = std::min(lo, s[k]);
      hi = std::max(hi, s[k]);
    }
    current_.min[column_] = lo;
    current_.max[column_] = hi;
    i += run;
    taken_ += run;
  }
}

void TriggeredView::Finish() {
  open_ = false;
  finished_ = true;
  current_.number = ++spans_;
  current_.measurements = measurer_.Result();
  std::swap(latest_, current_);
  changed_ = true;
  if (latest_.triggered) {
    last_triggered_end_ = latest_.start + latest_.length;
    ever_triggered_ = true;
  }
}

bool TriggeredView::Collector::Begin(const Segment &segment) {
  view_->Open(segment.start, segment.crossing - segment.start, true);
  return true;
}

bool TriggeredView::Collector::Take(const Block &block) {
  view_->Add(block.samples, block.count);
  return true;
}

bool TriggeredView::Collector::End(const Segment &segment) {
  (void)segment;
  view_->Finish();
  return true;
}

void TriggeredView::Collector::Abandon(const Segment &segment) {
  (void)segment;
  view_->open_ = false;
}

bool TriggeredView::Take(const Block &block) {
  position_ = block.position + block.count;
  size_t i = 0;
  while (i < block.count && !stopped_) {
    const uint64_t at = block.position + i;
    const int *s = block.samples + i;
    const size_t left = block.count - i;
    if (free_left_ > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(free_left_, left));
      Add(s, k);
      free_left_ -= k;
      i += k;
      if (free_left_ == 0) {
        Finish();
        Arm(at + k);
      }
      continue;
    }
    const bool may_run_free = s_.mode == TriggerMode::kAuto && !open_;
    if (may_run_free && at >= deadline_) {
      Open(at, 0, false);
      free_left_ = s_.length;
      continue;
    }
    size_t limit = left;
    // The trigger gets nothing past the deadline. With a deadline of 12048, a block at 12000 gives
    // it 48 samples, and if no span has opened by then the next round runs free from 12048.
    if (may_run_free) limit = static_cast<size_t>(std::min<uint64_t>(left, deadline_ - at));
    trigger_->Take(Block{s, limit, at});
    if (finished_) {
      // The trigger stops at its segment's end; what follows goes to the next one.
      const uint64_t end = latest_.start + latest_.length;
      i = static_cast<size_t>(end - block.position);
      if (s_.mode == TriggerMode::kSingle) {
        stopped_ = true;
      } else {
        Arm(end);
      }
      continue;
    }
    i += limit;
  }
  return true;
}

bool TriggeredView::TakeGap(const Gap &gap) {
  // A span never spans a gap; the trigger's pre-trigger history ends at it too.
  position_ = gap.position;
  if (!stopped_) Arm(gap.position);
  return true;
}

void TriggeredView::Rearm() {
  stopped_ = false;
  Arm(position_);
}

TriggerState TriggeredView::state() const {
  if (stopped_) return TriggerState::kStopped;
  // Without this flag the initial end of 0 would make a view near position 0 read as triggered.
  if (!ever_triggered_) return TriggerState::kWaiting;
  // Triggered while spans keep coming: the last ended within a span and the auto time.
  const uint64_t stale = last_triggered_end_ + s_.length + pre_ + s_.auto_after;
  // A last end of 20000 with length 4096, pre 2048 and auto_after 0 counts as triggered up to
  // position 26144.
  return position_ <= stale ? TriggerState::kTriggered : TriggerState::kWaiting;
}

}  // namespace vaxto::instrument
