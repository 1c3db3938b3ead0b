/*
 * Drives a source through callbacks on the calling thread; after a stop request the same turn
 * still polls, without sleeping first.
 */
#include "pipeline/run_loop.h"

#include "host/os.h"

namespace vaxto::tool::pipeline {

void RunLoop(const LoopSteps &steps) {
  while (!steps.finished()) {
    if (InterruptRequested()) steps.stop();
    if (steps.before_poll) steps.before_poll();
    const int wait_ms = steps.poll();
    if (steps.after_poll) steps.after_poll();
    if (wait_ms > 0 && !steps.finished()) SleepMilliseconds(wait_ms);
  }
}

}  // namespace vaxto::tool::pipeline
