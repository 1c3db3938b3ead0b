// When the panel sends its frames: on a fixed schedule, one every period from the start. A
// wait that ends late (Windows timers tick every 15.6 ms unless asked otherwise, and a busy
// loop wakes when it can) shortens the next one instead of slowing every frame after it. A
// loop that fell more than a period behind starts the schedule again from now rather than
// sending a burst of frames to catch up.
#ifndef VAXTO_TOOLS_PANEL_FRAME_SCHEDULE_H_
#define VAXTO_TOOLS_PANEL_FRAME_SCHEDULE_H_

#include <chrono>

namespace vaxto::panel {

class FrameSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  FrameSchedule(Clock::duration period, Clock::time_point start) : period_(period), next_(start) {}

  // The frame due at the last deadline was sent at `now`: when the next one is due.
  Clock::time_point Next(Clock::time_point now) {
    next_ += period_;
    if (next_ < now - period_) next_ = now + period_;
    return next_;
  }

 private:
  const Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_FRAME_SCHEDULE_H_
