// The trigger on the shared table of recorded streams (tests/trigger_vectors.txt, also run by
// the Python package's tests), and the settings it refuses.
#include "pipeline/trigger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/table_file.h"

namespace vaxto::tool::pipeline {
namespace {

std::vector<std::string> Split(const std::string &text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, by)) parts.push_back(part);
  return parts;
}

uint64_t Number(const std::string &text) { return std::stoull(text); }

// V, V*N, A..B
std::vector<int> Stream(const std::string &text) {
  std::vector<int> out;
  for (const std::string &item : Split(text, ',')) {
    const size_t star = item.find('*');
    const size_t dots = item.find("..");
    if (star != std::string::npos) {
      out.insert(out.end(), Number(item.substr(star + 1)),
                 static_cast<int>(Number(item.substr(0, star))));
    } else if (dots != std::string::npos) {
      const int a = static_cast<int>(Number(item.substr(0, dots)));
      const int b = static_cast<int>(Number(item.substr(dots + 2)));
      for (int v = a;; v += a <= b ? 1 : -1) {
        out.push_back(v);
        if (v == b) break;
      }
    } else {
      out.push_back(static_cast<int>(Number(item)));
    }
  }
  return out;
}

// A recorded stream with its trigger settings and the segments it must give.
using Vector = vaxto::test::TableRow;

std::vector<Vector> LoadVectors() { return vaxto::test::LoadTable(VAXTO_TRIGGER_VECTORS); }

// What the trigger hands on, checked as it comes: segments begin, run without gaps and end
// in order.
class Segments : public Stage {
 public:
  bool Begin(const Segment &s) override {
    EXPECT_FALSE(open_) << "segment " << s.number << " began inside another";
    open_ = true;
    current_ = s;
    samples_.clear();
    return true;
  }
  bool Take(const Block &b) override {
    EXPECT_TRUE(open_) << "a block outside any segment";
    EXPECT_EQ(b.position, current_.start + samples_.size()) << "a gap or overlap";
    samples_.insert(samples_.end(), b.samples, b.samples + b.count);
    return true;
  }
  bool End(const Segment &s) override {
    EXPECT_EQ(s.number, current_.number);
    EXPECT_EQ(samples_.size(), s.length);
    open_ = false;
    ended_.push_back(s);
    contents_.push_back(samples_);
    return true;
  }
  void Abandon(const Segment &) override { open_ = false; }

  std::vector<Segment> ended_;
  std::vector<std::vector<int>> contents_;

 private:
  bool open_ = false;
  Segment current_;
  std::vector<int> samples_;
};

// Hands `stream` to a trigger in blocks of `blocks` sizes (used in turn) and checks the
// segments and the ending against the table's row.
void CutAndCheck(const Vector &v, const std::vector<size_t> &blocks) {
  const auto f = v.field;
  TriggerSettings settings;
  settings.edge = f.at("edge") == "falling" ? Edge::kFalling : Edge::kRising;
  settings.level = static_cast<int>(Number(f.at("level")));
  settings.hysteresis = static_cast<int>(Number(f.at("hyst")));
  settings.pre = Number(f.at("pre"));
  settings.post = Number(f.at("post"));
  settings.segments = static_cast<int>(Number(f.at("segments")));
  settings.timeout = Number(f.at("timeout"));
  ASSERT_EQ(TriggerProblem(settings), "");
  const std::vector<int> stream = Stream(f.at("stream"));

  Segments out;
  Trigger trigger(settings, &out);
  // Each block comes from a scratch buffer that is scribbled over after the call, as a
  // source reuses its buffer: a trigger must keep copies, not pointers.
  std::vector<int> scratch;
  size_t at = 0;
  for (size_t k = 0; at < stream.size(); ++k) {
    const size_t n = std::min(blocks[k % blocks.size()], stream.size() - at);
    scratch.assign(stream.begin() + at, stream.begin() + at + n);
    ASSERT_TRUE(trigger.Take(Block{scratch.data(), n, at}));
    std::fill(scratch.begin(), scratch.end(), -1);
    at += n;
  }
  const std::string end = trigger.done() ? "done" : trigger.timed_out() ? "timeout" : "open";
  trigger.Close();

  std::vector<uint64_t> want;
  if (f.at("starts") != "-") {
    for (const std::string &s : Split(f.at("starts"), ',')) want.push_back(Number(s));
  }
  std::vector<uint64_t> got;
  for (const Segment &s : out.ended_) got.push_back(s.start);
  EXPECT_EQ(got, want);
  EXPECT_EQ(end, f.at("end"));
  ASSERT_EQ(trigger.segments().size(), out.ended_.size());
  for (size_t i = 0; i < out.ended_.size(); ++i) {
    const Segment &s = out.ended_[i];
    EXPECT_EQ(s.crossing, s.start + settings.pre);
    EXPECT_EQ(s.number, static_cast<int>(i) + 1);
    const std::vector<int> slice(stream.begin() + static_cast<ptrdiff_t>(s.start),
                                 stream.begin() + static_cast<ptrdiff_t>(s.start + s.length));
    EXPECT_EQ(out.contents_[i], slice) << "segment " << s.number;
  }
}

// Every row with its own block sizes, then with the stream split every other way that
// matters: where blocks begin and end must change nothing (a deadline or a crossing on a
// block boundary hides off-by-ones that a split elsewhere shows).
TEST(Trigger, CutsTheSegmentsOfEveryRecordedStreamInTheSharedTableHoweverItIsSplit) {
  const std::vector<Vector> vectors = LoadVectors();
  ASSERT_GE(vectors.size(), 10u);
  for (const Vector &v : vectors) {
    SCOPED_TRACE(v.name);
    std::vector<size_t> own;
    for (const std::string &b : Split(v.field.at("blocks"), ',')) own.push_back(Number(b));
    const size_t whole = Stream(v.field.at("stream")).size();
    const std::vector<std::pair<std::string, std::vector<size_t>>> splits = {
        {"its own", own},         {"1", {1}},        {"2", {2}}, {"3", {3}},
        {"uneven", {4, 1, 7, 2}}, {"whole", {whole}}};
    for (const auto &[name, blocks] : splits) {
      SCOPED_TRACE("blocks: " + name);
      CutAndCheck(v, blocks);
    }
  }
}

// The measurements step the crossing rule sample by sample; the trigger scans with it. On
// every stream of the table, split every way, the two must find the same crossings (the
// detector re-arming after each), or a level would mean one thing to the trigger and another
// to the measured period.
TEST(CrossingDetector, StepsAndScansFindTheSameCrossingsHoweverTheStreamIsSplit) {
  size_t crossings = 0;
  for (const Vector &v : LoadVectors()) {
    SCOPED_TRACE(v.name);
    const auto f = v.field;
    const CrossingRule rule{f.at("edge") == "falling" ? Edge::kFalling : Edge::kRising,
                            static_cast<int>(Number(f.at("level"))),
                            static_cast<int>(Number(f.at("hyst")))};
    const std::vector<int> stream = Stream(f.at("stream"));
    std::vector<size_t> stepped;
    CrossingDetector step(rule);
    for (size_t i = 0; i < stream.size(); ++i) {
      if (step.Step(stream[i])) stepped.push_back(i);
    }
    crossings += stepped.size();
    for (const std::vector<size_t> &blocks :
         std::vector<std::vector<size_t>>{{1}, {2}, {3}, {4, 1, 7, 2}, {stream.size()}}) {
      CrossingDetector scan(rule);
      std::vector<size_t> scanned;
      size_t at = 0;
      for (size_t k = 0; at < stream.size(); ++k) {
        const size_t end = std::min(at + blocks[k % blocks.size()], stream.size());
        for (size_t j = scan.Find(stream.data(), at, end); j < end;
             j = scan.Find(stream.data(), j + 1, end)) {
          scanned.push_back(j);
        }
        at = end;
      }
      EXPECT_EQ(scanned, stepped) << "blocks of " << blocks[0]
                                  << (blocks.size() > 1 ? ", ..." : "");
    }
  }
  EXPECT_GE(crossings, 10u);  // the table's streams do cross
}

TEST(Trigger, RefusesEdgesThatCanNeverHappenAndEmptyPostWindows) {
  struct Case {
    Edge edge;
    int level, hysteresis;
    uint64_t post;
    const char *problem_part;  // empty: accepted
  };
  const Case cases[] = {
      {Edge::kRising, 655, 655, 1, ""},  // possible: the signal can be 0
      {Edge::kRising, 654, 655, 1, "can never happen"},
      {Edge::kRising, 0, 0, 1, "can never happen"},  // nothing is below 0
      {Edge::kRising, 1, 0, 1, ""},
      {Edge::kFalling, 65535, 0, 1, "can never happen"},
      {Edge::kFalling, 64880, 655, 1, ""},
      {Edge::kFalling, 64881, 655, 1, "can never happen"},
      {Edge::kRising, 70000, 0, 1, "0-65535"},
      {Edge::kRising, 32768, 655, 0, "at least the crossing"},
  };
  for (const Case &c : cases) {
    TriggerSettings s;
    s.edge = c.edge;
    s.level = c.level;
    s.hysteresis = c.hysteresis;
    s.post = c.post;
    const std::string problem = TriggerProblem(s);
    SCOPED_TRACE(std::to_string(c.level) + ":" + std::to_string(c.hysteresis));
    if (std::string(c.problem_part).empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem_part), std::string::npos) << problem;
    }
  }
}

}  // namespace
}  // namespace vaxto::tool::pipeline
