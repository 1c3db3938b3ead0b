// The block pipeline: stages in a fan-out, and the device source (and the recording source
// that restarts it) stepped by Poll as an event loop would, against the simulated devices.
#include <gtest/gtest.h>
#include <stdlib.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "pipeline/device_source.h"
#include "pipeline/recording_source.h"
#include "sinks/file_writer.h"
#include "pipeline/stage.h"
#include "host/os.h"

namespace vaxto::tool::pipeline {
namespace {

// Keeps what it is handed: calls as text, blocks' samples and positions. Fails on request.
class Recorder : public Stage {
 public:
  explicit Recorder(std::vector<std::string> *log = nullptr, std::string name = "")
      : log_(log), name_(std::move(name)) {}
  bool Begin(const Segment &s) override { return Note("begin " + std::to_string(s.number)); }
  bool Take(const Block &b) override {
    if (b.position != next_) gaps_++;
    next_ = b.position + b.count;
    samples_.insert(samples_.end(), b.samples, b.samples + b.count);
    if (fail_after_ != 0 && samples_.size() >= fail_after_) return false;
    return Note("take " + std::to_string(b.count));
  }
  bool End(const Segment &s) override {
    if (fail_end_) return false;
    return Note("end " + std::to_string(s.number));
  }
  void Abandon(const Segment &s) override { Note("abandon " + std::to_string(s.number)); }
  bool TakeGap(const Gap &g) override {
    handed_.push_back(g);
    taken_before_gap_.push_back(samples_.size());
    return true;
  }
  std::string error() const override { return name_ + " refused"; }

  std::vector<Gap> handed_;
  std::vector<uint64_t> taken_before_gap_;  // samples taken when each gap was handed on
  std::vector<int> samples_;
  uint64_t next_ = 0;
  int gaps_ = 0;
  size_t fail_after_ = 0;
  bool fail_end_ = false;

 private:
  bool Note(const std::string &what) {
    if (log_ != nullptr) log_->push_back(name_ + " " + what);
    return true;
  }
  std::vector<std::string> *log_;
  std::string name_;
};

TEST(Fanout, HandsEachCallToEveryStageInOrderAndStopsAtTheFirstFailure) {
  std::vector<std::string> log;
  Recorder a(&log, "a"), b(&log, "b"), c(&log, "c");
  Fanout fan;
  fan.Attach(&a);
  fan.Attach(&b);
  fan.Attach(&c);
  const int samples[] = {1, 2, 3};
  Segment segment;
  EXPECT_TRUE(fan.Begin(segment));
  EXPECT_TRUE(fan.Take(Block{samples, 3, 0}));
  b.fail_end_ = true;
  EXPECT_FALSE(fan.End(segment));
  EXPECT_EQ(fan.error(), "b refused");
  // c never finishes a segment b could not finish: it is abandoned.
  EXPECT_EQ(log, (std::vector<std::string>{"a begin 1", "b begin 1", "c begin 1", "a take 3",
                                           "b take 3", "c take 3", "a end 1", "c abandon 1"}));
  log.clear();
  fan.Detach(&a);
  b.fail_after_ = 1;
  EXPECT_FALSE(fan.Take(Block{samples, 1, 3}));
  EXPECT_EQ(log, std::vector<std::string>{});  // b failed first; c was not reached
}

TEST(FileWriter, NumbersSegmentFilesBeforeTheExtension) {
  struct Case {
    const char *path;
    bool numbered;
    const char *second;
  };
  const Case cases[] = {
      {"run.raw", false, "run.raw"},  {"run.raw", true, "run-2.raw"},
      {"a.b/run", true, "a.b/run-2"}, {"dir/run.x.csv", true, "dir/run.x-2.csv"},
      {".hidden", true, ".hidden-2"}, {"out/.wav", true, "out/.wav-2"},
  };
  for (const Case &c : cases) {
    FileWriter writer(c.path, Format::kRaw, 1000, c.numbered);
    EXPECT_EQ(writer.PathOf(2), c.second) << c.path;
  }
}

// Steps the source the way a single-threaded event loop's timer would: one Poll per tick,
// waiting what it asks for, with `between` run after every step.
template <typename F>
void DriveToEnd(DeviceSource &source, F between) {
  while (!source.finished()) {
    const int wait_ms = source.Poll();
    between();
    if (wait_ms > 0 && !source.finished()) SleepMilliseconds(wait_ms);
  }
}

class DeviceSourceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    device_ = VAXTO_OpenDevice(1);
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { VAXTO_CloseDevice(device_); }
  SourceSettings Settings(uint64_t limit) const {
    SourceSettings s;
    s.instance = 1;
    s.polled = GetParam();
    s.pacing = 400;
    s.limit = limit;
    return s;
  }
  HANDLE device_ = INVALID_HANDLE_VALUE;
};

void ExpectUnbrokenCounter(const std::vector<int> &samples) {
  ASSERT_FALSE(samples.empty());
  for (size_t i = 1; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i], (samples[0] + static_cast<int>(i)) & 0xFFFF) << "sample " << i;
  }
}

TEST_P(DeviceSourceTest, DeliversExactlyTheLimitWithoutGapsToEveryAttachedStage) {
  Recorder tool_side, panel_side;
  Fanout fan;
  fan.Attach(&tool_side);
  fan.Attach(&panel_side);
  DeviceSource source(device_, Settings(12345), &fan);
  ASSERT_TRUE(source.Start());
  DriveToEnd(source, [] {});
  EXPECT_EQ(source.ending(), Ending::kComplete) << source.failure();
  EXPECT_EQ(source.delivered(), 12345u);
  for (const Recorder *r : {&tool_side, &panel_side}) {
    EXPECT_EQ(r->samples_.size(), 12345u);
    EXPECT_EQ(r->gaps_, 0);
    ExpectUnbrokenCounter(r->samples_);
  }
  EXPECT_EQ(tool_side.samples_, panel_side.samples_);
}

TEST_P(DeviceSourceTest, StopEndsAsAskedWithTheTailCollected) {
  Recorder stage;
  DeviceSource source(device_, Settings(0), &stage);
  ASSERT_TRUE(source.Start());
  DriveToEnd(source, [&] {
    if (stage.samples_.size() >= 5000) source.Stop();
  });
  EXPECT_EQ(source.ending(), Ending::kStopped) << source.failure();
  EXPECT_EQ(stage.samples_.size(), source.delivered());
  EXPECT_EQ(stage.gaps_, 0);
  ExpectUnbrokenCounter(stage.samples_);
  // Sampling is off and everything was collected: the device holds nothing more.
  EXPECT_EQ(VAXTO_inb(device_, VAXTO_PORT_STATUS) & VAXTO_STATUS_DATA, 0);
}

TEST_P(DeviceSourceTest, AStageThatRefusesABlockEndsTheCaptureWithItsReason) {
  Recorder stage(nullptr, "panel");
  stage.fail_after_ = 1;
  DeviceSource source(device_, Settings(0), &stage);
  ASSERT_TRUE(source.Start());
  DriveToEnd(source, [] {});
  EXPECT_EQ(source.ending(), Ending::kStageFailed);
  EXPECT_EQ(source.failure(), "panel refused");
  EXPECT_EQ(VAXTO_inb(device_, VAXTO_PORT_CONTROL) & VAXTO_CONTROL_SAMPLING, 0);
}

// A request can fail once on a healthy device: the write that stops sampling is tried again
// rather than the device being declared gone with its tail uncollected. Every 50th request
// fails here (VAXTO_SIM, which the simulated devices read once, when they are registered), so
// the test runs itself again in a child process with that set. Polled mode: no timer thread
// makes requests of its own, so the test can line the failure up with the stop write.
TEST(DeviceSourceStop, RetriesAStopSamplingWriteThatFailsOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs itself again through /proc/self/exe";
#else
  constexpr int kFailEvery = 50;
  const char *faults = getenv("VAXTO_SIM");
  if (faults == nullptr) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    setenv("VAXTO_SIM", ("fail_every=" + std::to_string(kFailEvery)).c_str(), 1);
    const std::string command =
        std::string("'") + self +
        "' --gtest_filter=DeviceSourceStop.RetriesAStopSamplingWriteThatFailsOnce";
    const int status = system(command.c_str());
    unsetenv("VAXTO_SIM");
    EXPECT_EQ(status, 0) << "the run with every 50th request failing failed (output above)";
    return;
  }
  HANDLE device = VAXTO_OpenDevice(1);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // Reads of the status port until one fails: the next kFailEvery - 1 requests succeed.
  auto line_up = [&] {
    int probes = 0;
    while (VAXTO_inb(device, VAXTO_PORT_STATUS) >= 0) ASSERT_LT(++probes, kFailEvery);
  };
  line_up();
  SourceSettings settings;
  settings.instance = 1;
  settings.polled = true;
  settings.pacing = 400;
  Recorder stage;
  DeviceSource source(device, settings, &stage);
  ASSERT_TRUE(source.Start());
  bool stopped = false;
  DriveToEnd(source, [&] {
    if (stopped || stage.samples_.size() < 5000) return;
    source.Stop();
    stopped = true;
    line_up();
    // Then all but one of the requests that succeed: the stop write, next, is the one that fails.
    for (int i = 0; i < kFailEvery - 1; ++i) ASSERT_GE(VAXTO_inb(device, VAXTO_PORT_STATUS), 0);
  });
  EXPECT_EQ(source.ending(), Ending::kStopped) << source.failure();
  EXPECT_EQ(stage.samples_.size(), source.delivered());
  ExpectUnbrokenCounter(stage.samples_);
  int control = VAXTO_inb(device, VAXTO_PORT_CONTROL);
  if (control < 0) control = VAXTO_inb(device, VAXTO_PORT_CONTROL);  // the 50th request
  EXPECT_EQ(control & VAXTO_CONTROL_SAMPLING, 0);
  VAXTO_CloseDevice(device);
#endif
}

// The recording source on a device its caller owns (the panel, whose controls use it too):
// an overrun restarts the capture on that handle (the owner is not asked to open it again)
// with the set-up as last changed and hands a gap on, and the handle is still open once the
// source is gone.
TEST(RecordingSourceOnAnOwnedDevice, RestartsWithTheSetUpAsChangedAndLeavesTheDeviceOpen) {
  const HANDLE device = VAXTO_OpenDevice(1);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  Recorder stage;
  RecordingSourceSettings rs;
  rs.source.instance = 1;
  rs.source.polled = true;
  rs.source.pacing = 40;  // 1 MS/s: the device's buffer lasts 0.13 s
  std::vector<bool> asked;
  rs.open_device = [&](bool again) {
    asked.push_back(again);
    return device;
  };
  {
    RecordingSource source(rs, &stage);
    ASSERT_TRUE(source.Start()) << source.failure();
    const auto poll_until = [&](auto done) {
      for (int i = 0; i < 20000 && !done() && !source.finished(); ++i) {
        const int wait_ms = source.Poll();
        if (wait_ms > 0) SleepMilliseconds(wait_ms);
      }
      return done();
    };
    ASSERT_TRUE(poll_until([&] { return stage.samples_.size() >= 20000; }));
    // The caller's change of set-up applies from the next restart; then the device is left
    // unread for half a second and overruns.
    source.ChangeSetUp(VAXTO_SIGNAL_SINE, 0, 0);
    SleepMilliseconds(500);
    ASSERT_TRUE(poll_until([&] {
      return !stage.handed_.empty() && stage.samples_.size() >= stage.handed_[0].position + 5000;
    })) << source.failure();
    source.Stop();
    poll_until([] { return false; });
    EXPECT_EQ(source.ending(), RecordingSource::End::kStopped) << source.failure();
    ASSERT_EQ(stage.handed_.size(), 1u);
    EXPECT_EQ(stage.handed_[0].cause, GapCause::kOverrun);
    EXPECT_EQ(stage.gaps_, 0) << "positions run on across the restart";
    EXPECT_GE(source.overruns(), 1u);
    // Before the gap the counter, after it the sine: steps of one are the counter's.
    const auto steps_of_one = [&](size_t from) {
      int n = 0;
      for (size_t i = from; i < from + 1000; ++i) {
        n += ((stage.samples_[i] + 1) & 0xFFFF) == stage.samples_[i + 1];
      }
      return n;
    };
    EXPECT_EQ(steps_of_one(0), 1000);
    EXPECT_LT(steps_of_one(stage.handed_[0].position), 50);
  }
  EXPECT_EQ(asked, std::vector<bool>{false}) << "an overrun needs no new handle";
  EXPECT_GE(VAXTO_inb(device, VAXTO_PORT_STATUS), 0) << "the owner's handle was closed";
  VAXTO_CloseDevice(device);
}

// A recording's limit is the whole recording's: a device restarted in the middle delivers
// what is left of it, so exactly the limit arrives; and a gap's position is exactly where the
// next sample delivered lands (the samples before it, counted across the restart).
TEST(RecordingSourceLimit, ExactlyTheLimitIsDeliveredAcrossARestartWithTheGapWhereTheNextLands) {
  constexpr uint64_t kLimit = 60000;
  Recorder stage;
  RecordingSourceSettings rs;
  rs.source.instance = 1;
  rs.source.polled = true;
  rs.source.pacing = 40;  // 1 MS/s: the device's buffer lasts 0.13 s
  rs.source.limit = kLimit;
  RecordingSource source(rs, &stage);
  ASSERT_TRUE(source.Start()) << source.failure();
  bool paused = false;
  for (int i = 0; i < 20000 && !source.finished(); ++i) {
    const int wait_ms = source.Poll();
    if (!paused && stage.samples_.size() >= 20000) {
      // Left unread for half a second: the device overruns and is restarted.
      paused = true;
      SleepMilliseconds(500);
    } else if (wait_ms > 0) {
      SleepMilliseconds(wait_ms);
    }
  }
  ASSERT_TRUE(source.finished());
  EXPECT_EQ(source.ending(), RecordingSource::End::kComplete) << source.failure();
  ASSERT_GE(stage.handed_.size(), 1u) << "the device did not overrun";
  EXPECT_GE(source.overruns(), 1u);
  EXPECT_EQ(stage.samples_.size(), kLimit);
  EXPECT_EQ(source.delivered(), kLimit);
  EXPECT_EQ(stage.gaps_, 0) << "positions run on across the restart";
  for (size_t g = 0; g < stage.handed_.size(); ++g) {
    EXPECT_EQ(stage.handed_[g].position, stage.taken_before_gap_[g]) << "gap " << g;
  }
  EXPECT_LT(stage.handed_[0].position, kLimit);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceSourceTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Polled" : "Timer"; });

}  // namespace
}  // namespace vaxto::tool::pipeline
