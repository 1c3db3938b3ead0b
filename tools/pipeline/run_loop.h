// The loop a host runs a source with: poll it, sleep as long as it asks, and stop it when
// Ctrl-C comes (a stopped source still collects its tail, so the loop runs on until it has
// finished). The capture and the recording share it; so can any host of a polled source.
#ifndef VAXTO_TOOLS_PIPELINE_RUN_LOOP_H_
#define VAXTO_TOOLS_PIPELINE_RUN_LOOP_H_

#include <functional>

namespace vaxto::tool::pipeline {

struct LoopSteps {
  std::function<bool()> finished;
  std::function<void()> stop;  // asked once Ctrl-C has come, at every turn until finished
  std::function<int()> poll;   // one step; the milliseconds to wait before the next
  // Each may be empty: the host's own reason to stop, checked before each poll; and what it
  // does after each poll (progress).
  std::function<void()> before_poll;
  std::function<void()> after_poll;
};

void RunLoop(const LoopSteps &steps);

// The steps of a source with finished(), Stop() and Poll() (a DeviceSource, a RecordingSource).
template <class Source>
LoopSteps StepsOf(Source *source) {
  LoopSteps steps;
  steps.finished = [source] { return source->finished(); };
  steps.stop = [source] { source->Stop(); };
  steps.poll = [source] { return source->Poll(); };
  return steps;
}

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_RUN_LOOP_H_
