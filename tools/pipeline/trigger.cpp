/*
 * Runs blocks through a state machine: fill the pre-trigger samples, search for the crossing,
 * record, then fill again or stop. Take loops until the block is used up, so one block can finish
 * a segment and start the next. Crossed sends the pre-trigger part from the ring and the block,
 * and the recording state sends the samples from the crossing on. The ring is updated only after
 * the loop, because Crossed relies on it ending where the block begins.
 */
#include "pipeline/trigger.h"

#include <algorithm>

namespace vaxto::tool::pipeline {

std::string TriggerProblem(const TriggerSettings &s) {
  if (s.level < 0 || s.level > kFullScale) return "the level must be 0-65535";
  if (s.hysteresis < 0 || s.hysteresis > kFullScale) return "the hysteresis must be 0-65535";
  if (s.post < 1) return "the post-trigger part must hold at least the crossing";
  if (s.segments < 1) return "at least one segment";
  // With level 500 and hysteresis 655 a rising edge would first need the signal at -155, below the
  // lowest sample value, so the settings are refused.
  const int prime = s.crossing().ArmingValue();
  if (s.edge == Edge::kRising && prime < 0) {
    return "a rising edge through " + std::to_string(s.level) + " with hysteresis " +
           std::to_string(s.hysteresis) + " can never happen: the signal would have to go to " +
           std::to_string(prime) + " first";
  }
  if (s.edge == Edge::kFalling && prime > kFullScale) {
    return "a falling edge through " + std::to_string(s.level) + " with hysteresis " +
           std::to_string(s.hysteresis) + " can never happen: the signal would have to go to " +
           std::to_string(prime) + " first";
  }
  return std::string();
}

Trigger::Trigger(const TriggerSettings &settings, Stage *next)
    : s_(settings),
      next_(next),
      crossing_(settings.crossing()),
      to_fill_(settings.pre),
      history_(static_cast<size_t>(settings.pre)) {
  if (to_fill_ == 0) Arm(0);
}

void Trigger::Arm(uint64_t position) {
  state_ = State::kArmed;
  crossing_.Disarm();
  // The first position no longer searched: armed at 1000 with a time-out of 100, the deadline is
  // 1100 and sample 1099 is the last one looked at.
  deadline_ = position + s_.timeout;
}

// The crossing is sample `at` of `block`; the block's samples before `kept_from` are not part
// of the history (a segment ended there).
bool Trigger::Crossed(const Block &block, size_t at, size_t kept_from) {
  current_ = Segment();
  current_.number = static_cast<int>(finished_.size()) + 1;
  current_.crossing = block.position + at;
  current_.start = current_.crossing - s_.pre;
  current_.length = s_.pre + s_.post;
  current_.triggered = true;
  if (!next_->Begin(current_)) return false;
  // The pre-trigger part: the kept history, then this block's samples before the crossing.
  const size_t in_block = static_cast<size_t>(std::min<uint64_t>(s_.pre, at - kept_from));
  size_t from_history = static_cast<size_t>(s_.pre) - in_block;
  uint64_t position = current_.start;
  if (from_history > 0) {
    const size_t capacity = history_.size();
    // Adding the capacity first keeps the unsigned subtraction from wrapping. With capacity 100,
    // history_end_ 20 and 70 samples wanted, first is 50: a run of 50 to the ring's end, then one
    // of 20 from its start.
    size_t first = (history_end_ + capacity - from_history) % capacity;
    while (from_history > 0) {
      const size_t run = std::min(from_history, capacity - first);
      if (!next_->Take(Block{history_.data() + first, run, position})) return false;
      position += run;
      from_history -= run;
      first = 0;
    }
  }
  if (in_block > 0) {
    if (!next_->Take(Block{block.samples + at - in_block, in_block, position})) return false;
  }
  state_ = State::kRecording;
  // The count includes the crossing, which has not been sent yet: Take resumes at it in the
  // recording state.
  to_record_ = s_.post;
  return true;
}

// Keeps the last `pre` samples of the block from `from` on, after those kept before.
void Trigger::Remember(const Block &block, size_t from) {
  const size_t capacity = history_.size();
  // Without a ring the modulo below would divide by zero; when a segment ended with the block,
  // from equals the count and nothing is left to keep.
  if (capacity == 0 || from >= block.count) return;
  const size_t n = std::min(block.count - from, capacity);
  const int *s = block.samples + block.count - n;
  size_t done = 0;
  while (done < n) {
    const size_t run = std::min(n - done, capacity - history_end_);
    std::copy(s + done, s + done + run, history_.begin() + static_cast<ptrdiff_t>(history_end_));
    done += run;
    history_end_ = (history_end_ + run) % capacity;
  }
  history_size_ = std::min(capacity, history_size_ + n);
}

bool Trigger::Take(const Block &block) {
  const int *s = block.samples;
  const size_t n = block.count;
  size_t i = 0;
  size_t kept_from = 0;
  while (i < n) {
    switch (state_) {
      case State::kFilling: {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(to_fill_, n - i));
        i += k;
        to_fill_ -= k;
        if (to_fill_ == 0) Arm(block.position + i);
        break;
      }
      case State::kArmed:
      case State::kPrimed: {
        size_t limit = n;
        // Samples at or past the deadline must not trigger: in a block at 1000 with deadline 1100,
        // only indexes below 100 are searched.
        if (s_.timeout != 0)
          limit = static_cast<size_t>(std::min<uint64_t>(n, deadline_ - block.position));
        const size_t j = crossing_.Find(s, i, limit);
        if (j < limit) {
          if (!Crossed(block, j, kept_from)) return false;
          i = j;
          break;
        }
        i = limit;
        if (s_.timeout != 0 && block.position + i >= deadline_) {
          state_ = State::kTimedOut;
          i = n;
        }
        break;
      }
      case State::kRecording: {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(to_record_, n - i));
        if (!next_->Take(Block{s + i, k, block.position + i})) return false;
        i += k;
        to_record_ -= k;
        if (to_record_ > 0) break;
        if (!next_->End(current_)) return false;
        finished_.push_back(current_);
        history_size_ = 0;
        // The finished segment's samples must not become the next one's pre-trigger part, so both
        // Crossed and Remember start from here.
        kept_from = i;
        if (static_cast<int>(finished_.size()) >= s_.segments) {
          state_ = State::kDone;
        } else {
          state_ = State::kFilling;
          to_fill_ = s_.pre;
          if (to_fill_ == 0) Arm(block.position + i);
        }
        break;
      }
      case State::kDone:
      case State::kTimedOut:
        i = n;
        break;
    }
  }
  // While recording nothing need be kept, since filling starts afresh after the segment. A primed
  // trigger is covered too: state_ stays kArmed then.
  if (state_ == State::kFilling || state_ == State::kArmed) {
    Remember(block, kept_from);
  }
  return true;
}

bool Trigger::TakeGap(const Gap &gap) {
  if (state_ == State::kRecording) next_->Abandon(current_);
  // A trigger that is done or timed out stays so; a gap does not start it again.
  if (state_ != State::kDone && state_ != State::kTimedOut) {
    history_size_ = 0;
    state_ = State::kFilling;
    to_fill_ = s_.pre;
    if (to_fill_ == 0) Arm(gap.position);
  }
  return next_->TakeGap(gap);
}

void Trigger::Close() {
  if (state_ != State::kRecording) return;
  next_->Abandon(current_);
  // Leaving the recording state makes a second Close do nothing, so the segment is abandoned once.
  state_ = State::kFilling;
  to_fill_ = s_.pre;
}

}  // namespace vaxto::tool::pipeline
