// The loop capture and record run their source with: each turn is the host's check, one
// poll, then its progress; it stops polling once the source has finished, and Ctrl-C stops the
// source but lets it finish (collect its tail) before the loop returns.
#include "pipeline/run_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "host/os.h"

namespace vaxto::tool::pipeline {
namespace {

// A source that finishes after `polls_left` polls, or `tail` polls after it was stopped.
struct ScriptedSource {
  int polls_left = 3;
  int tail = 2;
  bool stopped = false;
  int stops = 0;
  std::vector<std::string> *log;

  bool finished() const { return polls_left == 0; }
  void Stop() {
    ++stops;
    if (!stopped && polls_left > tail) polls_left = tail;
    stopped = true;
  }
  int Poll() {
    log->push_back("poll");
    --polls_left;
    return 0;
  }
};

TEST(RunLoop, EachTurnChecksPollsThenReportsUntilTheSourceFinishes) {
  std::vector<std::string> log;
  ScriptedSource source{3, 2, false, 0, &log};
  LoopSteps steps = StepsOf(&source);
  steps.before_poll = [&log] { log.push_back("check"); };
  steps.after_poll = [&log] { log.push_back("progress"); };
  RunLoop(steps);
  const std::vector<std::string> expected = {"check",    "poll",  "progress", "check",   "poll",
                                             "progress", "check", "poll",     "progress"};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(source.stops, 0);
}

TEST(RunLoop, AHostThatStopsTheSourceStillCollectsItsTail) {
  std::vector<std::string> log;
  ScriptedSource source{100, 2, false, 0, &log};
  LoopSteps steps = StepsOf(&source);
  steps.before_poll = [&source] {
    if (!source.stopped) source.Stop();
  };
  RunLoop(steps);
  EXPECT_EQ(log.size(), 2u);  // the tail's polls, nothing after it
  EXPECT_TRUE(source.finished());
}

TEST(RunLoop, AFinishedSourceIsNotPolled) {
  std::vector<std::string> log;
  ScriptedSource source{0, 0, false, 0, &log};
  RunLoop(StepsOf(&source));
  EXPECT_TRUE(log.empty());
}

#if !defined(_WIN32)
// Ctrl-C raises a flag for the rest of the process: this test must be the last to run the loop
// in its process (ctest runs each test in a process of its own).
TEST(RunLoop, CtrlCStopsTheSourceAtEveryTurnUntilItHasFinished) {
  InstallInterruptHandler();
  raise(SIGINT);
  ASSERT_TRUE(InterruptRequested());
  std::vector<std::string> log;
  ScriptedSource source{100, 3, false, 0, &log};
  RunLoop(StepsOf(&source));
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(source.stops, 3);
}
#endif

}  // namespace
}  // namespace vaxto::tool::pipeline
