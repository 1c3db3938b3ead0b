// The panel's model by its parts, without the request handlers: the pages (control, queues,
// the exact wire format of what they are sent), the recording tapped into a running stream
// (on the tool's recorder), and the device controls on simulated device 0.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "panel/controls.h"
#include "formats/ledger.h"
#include "panel/frame_schedule.h"
#include "panel/pages.h"
#include "panel/panel.h"
#include "panel/wire.h"
#include "sinks/recording_tap.h"
#include "verify_run.h"

namespace vaxto::panel {
namespace {

// The frame schedule on a clock of the test's own: a loop that wakes late by varying amounts
// still sends a frame every period, and one held up for longer starts again without a burst.
TEST(PanelFrames, DeadlinesKeepToTheScheduleWhateverEachWakeUpCosts) {
  using namespace std::chrono_literals;
  const FrameSchedule::Clock::time_point start = FrameSchedule::Clock::time_point{} + 1h;
  FrameSchedule schedule(25ms, start);
  // Woken 0-20 ms late (a 15.6 ms timer tick, a loop busy reading the device).
  const std::chrono::milliseconds late[] = {0ms, 16ms, 3ms, 20ms, 9ms};
  FrameSchedule::Clock::time_point deadline = start;
  int frames = 0;
  while (deadline < start + 1s) {
    const FrameSchedule::Clock::time_point sent = deadline + late[frames % 5];
    ++frames;
    deadline = schedule.Next(sent);
    ASSERT_EQ((deadline - start) / 1ms, frames * 25) << "ms from the start, frame " << frames;
  }
  EXPECT_EQ(frames, 40) << "a second of frames";
  // Held up for 200 ms: the next frame is a period after the hold-up, not the eight missed
  // sent at once, and the schedule goes on from there.
  const FrameSchedule::Clock::time_point held = deadline + 200ms;
  EXPECT_EQ((schedule.Next(held) - held) / 1ms, 25);
  EXPECT_EQ((schedule.Next(held + 35ms) - held) / 1ms, 50);
}

TEST(PanelPages, FrameHasTheExactWireFormat) {
  // One sample per column, four columns, three samples: the fourth column is empty.
  Envelope e;
  e.Configure(1000, 0.004, 4, 0);
  const std::vector<int> samples = {7, 65535, 0};
  e.Feed(samples.data(), samples.size(), 0);
  const Clock::time_point arrived{std::chrono::nanoseconds(123456789012)};
  EXPECT_EQ(wire::Frame(e, arrived),
            R"({"arrived":123456789012,"type":"frame","t0":0.0,"dt":0.001,)"
            R"("min":[7,65535,0,null],"max":[7,65535,0,null]})");
  EXPECT_EQ(wire::EventText("{}"), "data: {}\n\n");
}

TEST(PanelPages, APageGetsItsHelloThenStateAndOnlyItsNewestFrame) {
  Pages pages;
  const std::shared_ptr<Page> page = pages.Open();
  pages.State(Json{{"n", 1}});
  const std::string hello = page->TakeOutgoing();
  EXPECT_EQ(hello, "data: {\"client\":\"" + page->token() + "\",\"id\":1,\"type\":\"hello\"}\n\n" +
                       "data: {\"n\":1,\"type\":\"state\"}\n\n");
  EXPECT_EQ(page->TakeOutgoing(), "");
  // No view asked for: no frames. With one, frames replace each other until taken.
  const int block[] = {1, 2, 3};
  pages.Take({block, 3, 0});
  pages.PublishFrames();
  EXPECT_EQ(page->TakeOutgoing(), "");
  ViewChoice choice;
  choice.span_s = 1;
  choice.width = 16;
  pages.SetView(page, choice, 16, 0);  // a sample per column
  pages.Take({block, 3, 0});
  pages.PublishFrames();
  pages.Take({block, 3, 3});
  pages.PublishFrames();
  const std::string out = page->TakeOutgoing();
  EXPECT_EQ(out.find("data: {\"arrived\":"), 0u) << out;
  EXPECT_EQ(out.find("data:", 1), std::string::npos) << "one frame only: " << out;
  EXPECT_NE(out.find("\"min\":[1,2,3,1,2,3,null"), std::string::npos) << out;
}

// The events of a page's views, as Pages sends them: each kind replaced by its newest until
// taken, gaps queued, and a choice that cannot work refused without changing the view.
TEST(PanelPages, ViewsSendTheirNewestPicturesAndEveryGap) {
  struct Case {
    ViewKind kind;
    const char *event;  // the view's own event
  };
  for (const Case c : {Case{ViewKind::kScroll, "measure"}, Case{ViewKind::kTriggered, "trigger"},
                       Case{ViewKind::kSpectrum, "spectrum"}}) {
    SCOPED_TRACE(ViewKindName(c.kind));
    Pages pages;
    const std::shared_ptr<Page> page = pages.Open();
    ViewChoice choice;
    choice.kind = c.kind;
    choice.span_s = 0.001;  // 1000 samples at 1 MHz
    choice.width = 100;
    choice.mode = instrument::TriggerMode::kNormal;
    choice.points = 1024;
    ASSERT_TRUE(pages.SetView(page, choice, 1e6, 0).ok());
    page->TakeOutgoing();
    // A square wave of period 100 between 1000 and 60000, in blocks; a gap after 5000.
    std::vector<int> square(10000);
    for (size_t i = 0; i < square.size(); ++i) square[i] = i % 100 < 50 ? 60000 : 1000;
    for (size_t i = 0; i < 5000; i += 500) pages.Take({square.data() + i, 500, i});
    pages.TakeGap(tool::pipeline::Gap{5000});
    for (size_t i = 5000; i < square.size(); i += 500) pages.Take({square.data() + i, 500, i});
    const auto published = [&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::string out;
      while (std::chrono::steady_clock::now() < deadline) {
        pages.PublishFrames();
        out += page->TakeOutgoing();
        if (out.find(std::string("\"type\":\"") + c.event + "\"") != std::string::npos) break;
      }
      return out;
    };
    const std::string out = published();
    std::vector<Json> events;
    for (size_t at = out.find("data: "); at != std::string::npos; at = out.find("data: ", at + 1)) {
      events.push_back(Json::parse(out.substr(at + 6, out.find("\n\n", at) - at - 6)));
    }
    int gaps = 0, own = 0;
    for (const Json &e : events) {
      if (e["type"] == "gap") {
        ++gaps;
        EXPECT_DOUBLE_EQ(e["t"].get<double>(), 0.005);
        EXPECT_EQ(e["cause"], "overrun");
      }
      if (e["type"] == c.event) ++own;
    }
    EXPECT_EQ(gaps, 1) << out;
    EXPECT_EQ(own, 1) << "the newest only: " << out;
    const Json &e = *std::find_if(events.begin(), events.end(),
                                  [&](const Json &j) { return j["type"] == c.event; });
    if (c.kind == ViewKind::kScroll) {
      EXPECT_EQ(e["count"], 1000);
      EXPECT_EQ(e["pp"], 59000);
      EXPECT_DOUBLE_EQ(e["frequency_hz"].get<double>(), 1e4);
    } else if (c.kind == ViewKind::kTriggered) {
      EXPECT_EQ(e["state"], "triggered");
      EXPECT_EQ(e["number"], 1) << "spans since the last send count as one picture";
      EXPECT_EQ(e["min"].size(), 100u);
      EXPECT_GE(e["max"][e["marker"].get<size_t>()], 32768);
      EXPECT_DOUBLE_EQ(e["t0"].get<double>(), -500e-6);
    } else {
      EXPECT_EQ(e["points"], 1024);
      EXPECT_NEAR(e["peak_hz"].get<double>(), 1e4, 1e6 / 1024);
    }
  }
}

// Chart frames are the scrolling view's: a page showing the triggered view or the spectrum is
// sent none, and one that goes back to scrolling gets them again.
TEST(PanelPages, OnlyAPageThatScrollsIsSentFrames) {
  Pages pages;
  std::shared_ptr<Page> shown[3];
  const ViewKind kinds[3] = {ViewKind::kScroll, ViewKind::kTriggered, ViewKind::kSpectrum};
  for (int i = 0; i < 3; ++i) {
    shown[i] = pages.Open();
    ViewChoice choice;
    choice.kind = kinds[i];
    choice.span_s = 0.001;
    choice.width = 100;
    choice.points = 1024;
    ASSERT_TRUE(pages.SetView(shown[i], choice, 1e6, 0).ok());
    shown[i]->TakeOutgoing();
  }
  std::vector<int> samples(3000, 1234);
  uint64_t at = 0;
  const auto frame_sent = [&](const std::shared_ptr<Page> &page) {
    pages.Take({samples.data(), samples.size(), at});
    at += samples.size();
    pages.PublishFrames();
    return page->TakeOutgoing().find("\"type\":\"frame\"") != std::string::npos;
  };
  EXPECT_TRUE(frame_sent(shown[0]));
  // The triggered page's spans carry the blocks' arrival instead, as frames do.
  const auto span_sent = [&] {
    for (int block = 0; block < 4; ++block) {
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i * 64) % 65536;
      pages.Take({samples.data(), samples.size(), at});
      at += samples.size();
    }
    pages.PublishFrames();
    const std::string out = shown[1]->TakeOutgoing();
    return out.find("\"type\":\"trigger\"") != std::string::npos &&
           out.find("\"min\"") != std::string::npos && out.find("\"arrived\"") != std::string::npos;
  };
  EXPECT_TRUE(span_sent());
  std::fill(samples.begin(), samples.end(), 1234);
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(ViewKindName(kinds[i]));
    EXPECT_FALSE(frame_sent(shown[i]));
    ViewChoice scroll;
    scroll.span_s = 0.001;
    scroll.width = 100;
    ASSERT_TRUE(pages.SetView(shown[i], scroll, 1e6, at).ok());
    EXPECT_TRUE(frame_sent(shown[i]));
  }
}

// Pages with the same view settings share one reduction, fed once, and are sent the very same
// frames; settings a view does not read (the spectrum's points on a scrolling page) do not
// keep pages apart; other settings get a reduction of their own. A reduction no page shows
// any more is let go, off the event loop.
TEST(PanelPages, PagesWithTheSameSettingsShareOneReduction) {
  Pages pages;
  ViewChoice scroll;
  scroll.span_s = 0.001;
  scroll.width = 100;
  ViewChoice same = scroll;
  same.points = 4096;  // read by the spectrum alone
  ViewChoice longer = scroll;
  longer.span_s = 0.002;
  ViewChoice spectrum = scroll;
  spectrum.kind = ViewKind::kSpectrum;
  spectrum.points = 1024;
  std::shared_ptr<Page> shown[4];
  const ViewChoice *choices[4] = {&scroll, &same, &longer, &spectrum};
  for (int i = 0; i < 4; ++i) {
    shown[i] = pages.Open();
    ASSERT_TRUE(pages.SetView(shown[i], *choices[i], 1e6, 0).ok());
    shown[i]->TakeOutgoing();
  }
  ASSERT_EQ(pages.reductions().size(), 3u);
  EXPECT_EQ(shown[0]->reduction(), shown[1]->reduction());
  EXPECT_NE(shown[0]->reduction(), shown[2]->reduction());
  EXPECT_NE(shown[0]->reduction(), shown[3]->reduction());
  std::vector<int> ramp(5000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int>(i * 13 % 65536);
  pages.Take({ramp.data(), ramp.size(), 0});
  pages.PublishFrames();
  std::string out[4];
  for (int i = 0; i < 4; ++i) out[i] = shown[i]->TakeOutgoing();
  EXPECT_NE(out[0].find("\"type\":\"frame\""), std::string::npos) << out[0];
  EXPECT_EQ(out[0], out[1]);
  EXPECT_NE(out[0], out[2]);
  // A page that joins later is given the pictures the reduction made so far at once.
  const std::shared_ptr<Page> late = pages.Open();
  late->TakeOutgoing();
  ASSERT_TRUE(pages.SetView(late, spectrum, 1e6, 5000).ok());
  EXPECT_EQ(late->reduction(), shown[3]->reduction());
  EXPECT_EQ(pages.reductions().size(), 3u);
  // The last pages of a reduction leave: it is handed to the retiring thread.
  const uint64_t retired = pages.retirer().taken();
  pages.Close(shown[0]);
  EXPECT_EQ(pages.reductions().size(), 3u);
  pages.Close(shown[1]);
  EXPECT_EQ(pages.reductions().size(), 2u);
  EXPECT_EQ(pages.retirer().taken(), retired + 1);
}

// Changing the view of a page on the spectrum never destroys the spectrum in place (its
// transform may still run for tens of milliseconds): it goes to the retiring thread, whether
// the page leaves its reduction or restarts it with the same settings.
TEST(PanelPages, AReplacedSpectrumIsDestroyedOffTheLoop) {
  Pages pages;
  const std::shared_ptr<Page> page = pages.Open();
  ViewChoice spectrum;
  spectrum.kind = ViewKind::kSpectrum;
  spectrum.span_s = 0.001;
  spectrum.width = 100;
  spectrum.points = 1024;
  ASSERT_TRUE(pages.SetView(page, spectrum, 1e6, 0).ok());
  EXPECT_EQ(pages.retirer().taken(), 0u);
  ASSERT_TRUE(pages.SetView(page, spectrum, 1e6, 0).ok());  // the same again: restarted
  EXPECT_EQ(pages.retirer().taken(), 1u);
  ViewChoice scroll = spectrum;
  scroll.kind = ViewKind::kScroll;
  ASSERT_TRUE(pages.SetView(page, scroll, 1e6, 0).ok());  // its reduction is left
  EXPECT_EQ(pages.retirer().taken(), 2u);
  EXPECT_EQ(pages.reductions().size(), 1u);
}

TEST(PanelPages, AViewThatCannotWorkIsRefusedAndTheOldOneStays) {
  Pages pages;
  const std::shared_ptr<Page> page = pages.Open();
  ViewChoice choice;
  choice.kind = ViewKind::kSpectrum;
  ASSERT_TRUE(pages.SetView(page, choice, 1e6, 0).ok());
  ViewChoice bad = choice;
  bad.kind = ViewKind::kTriggered;
  bad.level = 100;
  bad.hysteresis = 500;  // a rising edge would have to start below 0
  const Reply refused = pages.SetView(page, bad, 1e6, 0);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body["error"].get<std::string>().find("can never happen"), std::string::npos);
  EXPECT_EQ(page->views().choice().kind, ViewKind::kSpectrum);
}

TEST(PanelPages, AQueueOf256EventsIsKeptAndOneMoreOverflowsIt) {
  Pages pages;
  const std::shared_ptr<Page> page = pages.Open();  // "hello" is the first event
  for (size_t i = 1; i < Page::kMaxQueuedEvents; ++i) pages.Resolved("capture");
  EXPECT_EQ(page->queued(), Page::kMaxQueuedEvents);
  EXPECT_FALSE(page->overflowed());
  pages.Resolved("capture");
  EXPECT_TRUE(page->overflowed());
  EXPECT_EQ(page->queued(), Page::kMaxQueuedEvents);  // the event past the limit is not kept
}

// Control as pages come, take control and go. Each step names a page (0-based, in the order
// they opened) and what it does; `controller` is the page that controls after it (-1: none).
TEST(PanelPages, ControlPassesToTheLongestWatchingPageWhenTheControllerLeaves) {
  enum Op { kOpen, kTake, kClose };
  struct Step {
    Op op;
    int page;
    int controller;
  };
  const std::vector<std::vector<Step>> cases = {
      // The first page controls; when it leaves, the second (longest watching) takes over.
      {{kOpen, 0, 0},
       {kOpen, 1, 0},
       {kOpen, 2, 0},
       {kClose, 0, 1},
       {kClose, 1, 2},
       {kClose, 2, -1}},
      // The newest page took control and leaves: the oldest takes over, not the one before it.
      {{kOpen, 0, 0}, {kOpen, 1, 0}, {kOpen, 2, 0}, {kTake, 2, 2}, {kClose, 2, 0}},
      // A watcher leaving changes nothing.
      {{kOpen, 0, 0}, {kOpen, 1, 0}, {kOpen, 2, 0}, {kTake, 1, 1}, {kClose, 0, 1}, {kClose, 1, 2}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    Pages pages;
    std::vector<std::shared_ptr<Page>> opened;
    for (const Step &s : cases[c]) {
      if (s.op == kOpen) opened.push_back(pages.Open());
      if (s.op == kTake) pages.TakeControl(opened[s.page]);
      if (s.op == kClose) pages.Close(opened[s.page]);
      const uint64_t want = s.controller < 0 ? 0 : opened[s.controller]->id();
      ASSERT_EQ(pages.controller(), want) << "case " << c << " after page " << s.page;
    }
  }
}

TEST(PanelPages, APageIsToldWhenItLosesControlAndWhenItGainsIt) {
  Pages pages;
  const auto a = pages.Open(), b = pages.Open();
  a->TakeOutgoing();
  b->TakeOutgoing();
  pages.TakeControl(b);
  EXPECT_NE(a->TakeOutgoing().find("another page took control"), std::string::npos);
  EXPECT_EQ(b->TakeOutgoing(), "");
  pages.TakeControl(b);  // taking control it holds tells nobody anything
  EXPECT_EQ(a->TakeOutgoing(), "");
  pages.Close(b);
  EXPECT_NE(a->TakeOutgoing().find("this page controls it now"), std::string::npos);
}

class RecordingTap : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vaxto-recording-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  tool::pipeline::RecorderSettings Settings(uint64_t rotate_samples = 0) const {
    tool::pipeline::RecorderSettings s;
    s.path = dir_ + "/r.raw";
    s.rate_hz = 1000;
    s.pacing = 40000;
    s.rotate_samples = rotate_samples;
    s.buffer_seconds = 100;  // room for every block fed: the writer never falls behind here
    return s;
  }
  // The counter stream 0, 1, 2, ... cut into blocks of the given sizes, from `position`.
  static uint64_t Feed(tool::pipeline::Stage *stage, const std::vector<size_t> &blocks,
                       uint64_t position = 0) {
    for (size_t n : blocks) {
      std::vector<int> samples(n);
      for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int>((position + i) & 0xFFFF);
      stage->Take({samples.data(), n, position});
      position += n;
    }
    return position;
  }
  static std::vector<uint16_t> Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint16_t> v(bytes.size() / 2);
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                   static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return v;
  }
  // The ledger's entries of one type.
  std::vector<tool::JsonObject> Entries(const std::string &type) const {
    std::ifstream in(dir_ + "/r.ledger.jsonl");
    std::vector<tool::JsonObject> out;
    for (std::string line; std::getline(in, line);) {
      tool::JsonObject o;
      if (tool::ParseJsonObject(line, &o) && o["type"].text == type) out.push_back(o);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(RecordingTap, KeepsExactlyItsStretchOfTheStreamCountedFromItsStart) {
  const struct {
    uint64_t start, length;
    std::vector<size_t> blocks;
    uint64_t first, count;  // what the file holds: first value and how many
  } cases[] = {
      {0, 10, {4, 4, 4}, 0, 10},  // cut inside the last block
      {5, 0, {3, 3, 3}, 5, 4},    // until closed, from inside the second block
      {2, 3, {10}, 2, 3},         // inside one block
      {6, 4, {3, 3, 1, 1, 1, 1, 1}, 6, 4},
      {20, 5, {4, 4}, 0, 0},  // the stream ended before it began: no file
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start));
    tool::pipeline::RecordingTap r(Settings(), c.start, c.length);
    std::string error;
    ASSERT_TRUE(r.Open(&error)) << error;
    Feed(&r, c.blocks);
    EXPECT_EQ(r.recorded(), c.count);
    EXPECT_EQ(r.complete(), c.length != 0 && c.count == c.length);
    r.BeginClose("completed", "");
    r.Close();
    ASSERT_TRUE(r.written_out());
    const std::vector<tool::JsonObject> files = Entries("file");
    if (c.count == 0) {
      EXPECT_TRUE(files.empty());
    } else {
      std::vector<uint16_t> want(c.count);
      for (uint64_t i = 0; i < c.count; ++i) want[i] = static_cast<uint16_t>(c.first + i);
      EXPECT_EQ(Read(dir_ + "/r-000001.raw"), want);
      ASSERT_FALSE(files.empty());
      EXPECT_EQ(files.back().at("first").number, 0);  // its own positions, from its start
    }
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
}

// Gaps of the stream go into the ledger at the recording's own positions, those outside its
// stretch do not, and `vaxto verify` finds the files and the counter as the ledger says.
TEST_F(RecordingTap, AGapInsideTheRecordingIsInItsLedgerAndTheFilesVerify) {
  tool::pipeline::RecordingTap r(Settings(/*rotate_samples=*/3000), 1000, 0);
  std::string error;
  ASSERT_TRUE(r.Open(&error)) << error;
  r.TakeGap(tool::pipeline::Gap{500});   // before the recording: not its own
  uint64_t at = Feed(&r, {1500, 1500});  // the recording holds 1000-2999 so far
  tool::pipeline::Gap gap;
  gap.position = at;
  gap.missing = 777;
  gap.uncertainty = 3;
  r.TakeGap(gap);
  // The device restarted: the counter starts again from 0 at the stream's next position.
  std::vector<int> restarted(4000);
  for (size_t i = 0; i < restarted.size(); ++i) restarted[i] = static_cast<int>(i);
  r.Take({restarted.data(), restarted.size(), at});
  EXPECT_EQ(r.gaps(), 1u);
  EXPECT_EQ(r.missing(), 777u);
  r.BeginClose("interrupted", "stopped from the panel");
  r.Close();
  const std::vector<tool::JsonObject> gaps = Entries("gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].at("position").number, 2000);
  EXPECT_EQ(gaps[0].at("missing").number, 777);
  EXPECT_EQ(gaps[0].at("cause").text, "overrun");
  EXPECT_EQ(Entries("file").size(), 4u);  // two files of 3000 samples, each opened and closed
  EXPECT_EQ(Entries("end").at(0).at("reason").text, "interrupted");
  std::string report;
  const int status = RunVerify(dir_ + "/r.raw", &report);
  if (status == kNoTool) GTEST_SKIP() << "no vaxto tool in this build to verify with";
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("in 2 stretches, 0 breaks"), std::string::npos) << report;
  EXPECT_NE(report.find("verify: consistent"), std::string::npos) << report;
}

TEST_F(RecordingTap, AnOutputThatCannotBeWrittenIsRefusedAtOnce) {
  tool::pipeline::RecorderSettings s = Settings();
  s.path = dir_ + "/missing/r.raw";
  tool::pipeline::RecordingTap r(s, 0, 0);
  std::string error;
  EXPECT_FALSE(r.Open(&error));
  EXPECT_NE(error.find(dir_ + "/missing/"), std::string::npos) << error;
}

// What a capture hands its stages, in order: "begin", "block", "gap", "end", "abandon".
class StageCalls : public tool::pipeline::Stage {
 public:
  bool Begin(const tool::pipeline::Segment &) override { return Note("begin"); }
  bool Take(const tool::pipeline::Block &) override {
    if (calls.empty() || calls.back() != "block") calls.push_back("block");
    return true;
  }
  bool TakeGap(const tool::pipeline::Gap &) override { return Note("gap"); }
  bool End(const tool::pipeline::Segment &) override { return Note("end"); }
  void Abandon(const tool::pipeline::Segment &) override { Note("abandon"); }
  std::vector<std::string> calls;

 private:
  bool Note(const char *call) {
    calls.push_back(call);
    return true;
  }
};

// A start the device refuses has already begun the capture's stages (a recording among them
// would hold an open file): they are abandoned, as for any capture that fails. The simulated
// device fails only with faults it was loaded with (VAXTO_SIM, read when the library loads),
// so the test runs again in a process of its own whose device stops answering after a second.
TEST(PanelCapture, AStartTheDeviceRefusesAbandonsTheStagesItBegan) {
#if defined(_WIN32)
  GTEST_SKIP() << "the simulated kernel driver takes no fault settings";
#else
  const char *faults = getenv("VAXTO_SIM");
  if (faults == nullptr || std::string(faults) != "remove_at_ms=1000") {
    char self[PATH_MAX] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const std::string command =
        std::string("VAXTO_SIM=remove_at_ms=1000 '") + self +
        "' --gtest_filter=PanelCapture.AStartTheDeviceRefusesAbandonsTheStagesItBegan";
    ASSERT_EQ(system(command.c_str()), 0) << "the test in a process of its own failed";
    return;
  }
  StageCalls tap;
  PanelOptions options;
  options.tap = &tap;
  Panel panel(options);
  std::string error;
  ASSERT_TRUE(panel.Open(&error)) << error << " (opened more than a second after loading?)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (panel.ReadPort(20).ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the device still answers";
    usleep(10000);
  }
  const Reply refused = panel.Start(SourceSettings{});
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body["error"].get<std::string>().find("the set-up was refused"),
            std::string::npos);
  EXPECT_EQ(tap.calls, (std::vector<std::string>{"begin", "abandon"}));
  EXPECT_FALSE(panel.capturing());
#endif
}

TEST(PanelControls, PortsThatProgramTheCaptureAreRefusedOnlyWhileItRuns) {
  DeviceControls device(0);
  std::string error;
  ASSERT_TRUE(device.Open(&error)) << error;
  EXPECT_NE(device.identity().find("SIM-00000"), std::string::npos);
  EXPECT_NE(device.identity().back(), ' ');
  const struct {
    int port;
    bool capturing;
    int status;
  } cases[] = {
      {0, true, 409}, {1, true, 409},  {4, true, 409},   {6, true, 409},  {7, true, 409},
      {2, true, 200}, {20, true, 200}, {20, false, 200}, {1, false, 200}, {6, false, 200},
  };
  for (const auto &c : cases) {
    const Reply r = device.WritePort(c.port, 0, c.capturing);
    EXPECT_EQ(r.status, c.status) << "port " << c.port << (c.capturing ? " capturing" : "");
    if (r.status == 409) {
      EXPECT_NE(r.body["error"].get<std::string>().find("stop the capture first"),
                std::string::npos);
    }
  }
  const Reply written = device.WriteDigital(0x1234);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.body["inputs"], 0x1234 ^ 0x5AA5);  // the simulated loop-back
  EXPECT_EQ(device.outputs(), 0x1234);
}

}  // namespace
}  // namespace vaxto::panel
