// The recorder's queue against a writer that stalls, the ledger's lines, and what the trigger
// and the counter check make of a gap.
#include "sinks/recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/ledger.h"
#include "pipeline/counter_check_stage.h"
#include "sinks/recording_tap.h"
#include "sinks/rotation.h"
#include "pipeline/trigger.h"
#include "tests/support/wait_for.h"

namespace vaxto::tool::pipeline {
namespace {

std::string TempDir() {
  char pattern[] = "/tmp/vaxto_recorder_XXXXXX";
  const char *dir = mkdtemp(pattern);
  EXPECT_NE(dir, nullptr);
  return dir == nullptr ? "/tmp" : dir;
}

std::vector<JsonObject> ReadLedger(const std::string &path) {
  std::ifstream in(path);
  std::vector<JsonObject> entries;
  for (std::string line; std::getline(in, line);) {
    JsonObject o;
    EXPECT_TRUE(ParseJsonObject(line, &o)) << line;
    entries.push_back(o);
  }
  return entries;
}

std::vector<uint16_t> ReadRaw(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint16_t> samples;
  unsigned char b[2];
  while (in.read(reinterpret_cast<char *>(b), 2)) samples.push_back(b[0] | (b[1] << 8));
  return samples;
}

// A writer thread that can be held: every block waits while the gate is shut.
class Gate {
 public:
  void Shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
};

struct Fixture {
  explicit Fixture(double buffer_seconds) : dir(TempDir()) {
    settings.path = dir + "/rec.raw";
    settings.format = Format::kRaw;
    settings.rate_hz = 10000;
    settings.buffer_seconds = buffer_seconds;
    settings.before_write = [this] { gate.Pass(); };
  }
  std::string dir;
  Gate gate;
  RecorderSettings settings;
};

// Feeds `blocks` blocks of 100 counter samples from another thread (the device's) and tells
// whether every Take came back within the deadline; if not, the gate is opened to let it end.
bool FeedsWithoutWaiting(Recorder *recorder, int blocks, uint64_t *position, Gate *gate) {
  std::atomic<bool> done{false};
  const uint64_t from = *position;
  std::thread device([&] {
    std::vector<int> samples(100);
    uint64_t at = from;
    for (int b = 0; b < blocks; ++b) {
      for (int i = 0; i < 100; ++i) samples[i] = static_cast<int>((at + i) & 0xFFFF);
      recorder->Take(Block{samples.data(), samples.size(), at});
      at += samples.size();
    }
    done = true;
  });
  const bool prompt =
      testing::WaitFor([&] { return done.load(); }, std::chrono::milliseconds(5000));
  if (!prompt) gate->Open();
  device.join();
  *position = from + 100 * static_cast<uint64_t>(blocks);
  return prompt;
}

TEST(RecorderQueue, ADiskPauseLongerThanTheBufferDropsWholeBlocksWithoutHoldingTheDevice) {
  Fixture f(1.0);  // 10000 samples of room
  Recorder recorder(f.settings);
  std::string error;
  ASSERT_TRUE(recorder.Open(UtcNowNs(), &error)) << error;
  ASSERT_TRUE(recorder.Begin(Segment()));
  f.gate.Shut();
  uint64_t position = 0;
  // Three seconds of signal while the writer is held: the device's thread is never made to
  // wait, which at a real device would overrun it.
  const bool prompt = FeedsWithoutWaiting(&recorder, 300, &position, &f.gate);
  f.gate.Open();
  ASSERT_TRUE(prompt) << "Take waited for the writer";
  ASSERT_TRUE(testing::WaitFor([&] { return recorder.queued() == 0; }));
  ASSERT_TRUE(FeedsWithoutWaiting(&recorder, 10, &position, &f.gate));
  recorder.End(Segment());
  recorder.Close("completed", "");

  // What the test made: the writer was held through the first 300 blocks, so the queue kept
  // its room (10000 samples, from position 0) and dropped every stalled block after it, whole;
  // the 10 blocks fed once the writer was free all arrived.
  constexpr uint64_t kRoom = 10000;
  constexpr uint64_t kStalledEnd = 30000;
  EXPECT_EQ(recorder.dropped(), kStalledEnd - kRoom);
  const std::vector<JsonObject> entries = ReadLedger(recorder.ledger_path());
  std::vector<JsonObject> gaps;
  for (const JsonObject &e : entries) {
    if (e.at("type").text == "gap") gaps.push_back(e);
  }
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].at("cause").text, "writer-behind");
  EXPECT_TRUE(gaps[0].at("exact").boolean);
  EXPECT_EQ(static_cast<uint64_t>(gaps[0].at("position").number), kRoom);
  EXPECT_EQ(static_cast<uint64_t>(gaps[0].at("missing").number), kStalledEnd - kRoom);
  // The file holds what the writer was given: the counter's values are the stream's positions
  // here (all below 65536), from the first fed to the last, with the hole exactly where the gap
  // says.
  const std::vector<uint16_t> samples = ReadRaw(f.dir + "/rec-000001.raw");
  ASSERT_EQ(samples.size(), position - (kStalledEnd - kRoom));
  EXPECT_EQ(samples.front(), 0u);
  EXPECT_EQ(samples.back(), position - 1);
  const size_t at = static_cast<size_t>(gaps[0].at("position").number);
  ASSERT_GT(at, 0u);
  ASSERT_LT(at, samples.size());
  for (size_t i = 1; i < samples.size(); ++i) {
    const int step = (samples[i] - samples[i - 1]) & 0xFFFF;
    EXPECT_EQ(step, i == at ? static_cast<int>((recorder.dropped() + 1) & 0xFFFF) : 1) << i;
    if (HasFailure()) break;
  }
}

TEST(RecorderQueue, ADiskPauseShorterThanTheBufferLosesNothing) {
  Fixture f(1.0);
  Recorder recorder(f.settings);
  std::string error;
  ASSERT_TRUE(recorder.Open(UtcNowNs(), &error)) << error;
  ASSERT_TRUE(recorder.Begin(Segment()));
  f.gate.Shut();
  uint64_t position = 0;
  const bool prompt = FeedsWithoutWaiting(&recorder, 90, &position, &f.gate);  // 0.9 s of signal
  f.gate.Open();
  ASSERT_TRUE(prompt);
  recorder.End(Segment());
  recorder.Close("completed", "");
  EXPECT_EQ(recorder.dropped(), 0u);
  EXPECT_EQ(recorder.gaps(), 0u);
  EXPECT_EQ(ReadRaw(f.dir + "/rec-000001.raw").size(), 9000u);
}

// The ledger's closed files, in the order they closed.
std::vector<JsonObject> ClosedFiles(const std::vector<JsonObject> &entries) {
  std::vector<JsonObject> files;
  for (const JsonObject &e : entries) {
    if (e.at("type").text == "file" && e.at("state").text == "closed") files.push_back(e);
  }
  return files;
}

std::vector<JsonObject> OfType(const std::vector<JsonObject> &entries, const std::string &type) {
  std::vector<JsonObject> out;
  for (const JsonObject &e : entries) {
    if (e.at("type").text == type) out.push_back(e);
  }
  return out;
}

uint64_t Number(const JsonObject &o, const char *key) {
  return static_cast<uint64_t>(o.at(key).number);
}

// Hands the recorder blocks of 100 samples of a counter whose value is the stream position,
// from `*stream` on, and returns how many of them it refused (its dropped count grew).
int FeedCounter(Recorder *recorder, int blocks, uint64_t *stream) {
  std::vector<int> samples(100);
  int refused = 0;
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < 100; ++i) samples[i] = static_cast<int>((*stream + i) & 0xFFFF);
    const uint64_t before = recorder->dropped();
    EXPECT_TRUE(recorder->Take(Block{samples.data(), samples.size(), *stream}));
    if (recorder->dropped() != before) ++refused;
    *stream += samples.size();
  }
  return refused;
}

// Positions in the files and the ledger count the samples kept: after a writer-behind drop,
// every later file's `first` and every later gap is the stream's position less what was
// dropped, through rotations and a device's gap alike, and the drop's gap misses exactly the
// blocks refused.
TEST(RecorderPositions, AfterAWriterBehindDropFilesAndGapsCountOnlyTheKeptSamples) {
  Fixture f(1.0);                    // 10000 samples of room
  f.settings.rotate_samples = 2450;  // rotations fall inside blocks
  Recorder recorder(f.settings);
  std::string error;
  ASSERT_TRUE(recorder.Open(UtcNowNs(), &error)) << error;
  ASSERT_TRUE(recorder.Begin(Segment()));
  uint64_t stream = 0;
  // The writer held while 1.5 s of signal arrive: the queue fills and the rest is refused.
  f.gate.Shut();
  const int refused = FeedCounter(&recorder, 150, &stream);
  f.gate.Open();
  ASSERT_GT(refused, 0);
  ASSERT_LT(refused, 150);
  const uint64_t dropped = 100 * static_cast<uint64_t>(refused);
  const uint64_t drop_at = stream - dropped;  // the refused blocks were the last ones fed
  ASSERT_TRUE(testing::WaitFor([&] { return recorder.queued() == 0; }));
  EXPECT_EQ(FeedCounter(&recorder, 30, &stream), 0);
  // The device's gap, at the stream's position of the next sample delivered.
  Gap device_gap;
  device_gap.position = stream;
  device_gap.cause = GapCause::kOverrun;
  device_gap.missing = 1234;
  device_gap.uncertainty = 40;
  ASSERT_TRUE(recorder.TakeGap(device_gap));
  EXPECT_EQ(FeedCounter(&recorder, 30, &stream), 0);
  recorder.End(Segment());
  recorder.Close("completed", "");

  EXPECT_EQ(recorder.dropped(), dropped);
  EXPECT_EQ(recorder.kept(), stream - dropped);
  const std::vector<JsonObject> entries = ReadLedger(recorder.ledger_path());
  const std::vector<JsonObject> gaps = OfType(entries, "gap");
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].at("cause").text, "writer-behind");
  EXPECT_EQ(Number(gaps[0], "position"), drop_at);
  EXPECT_EQ(Number(gaps[0], "missing"), dropped) << refused << " blocks of 100 were refused";
  EXPECT_TRUE(gaps[0].at("exact").boolean);
  EXPECT_EQ(gaps[1].at("cause").text, "overrun");
  EXPECT_EQ(Number(gaps[1], "position"), device_gap.position - dropped);
  EXPECT_EQ(Number(gaps[1], "missing"), 1234u);
  EXPECT_EQ(Number(OfType(entries, "end").at(0), "samples"), stream - dropped);

  // Every file, read back: its samples are the stream's from its `first` on, counted in kept
  // positions (those from the drop on are `dropped` behind the stream's).
  const std::vector<JsonObject> files = ClosedFiles(entries);
  ASSERT_EQ(files.size(), (stream - dropped + 2449) / 2450);
  uint64_t next = 0;
  for (const JsonObject &file : files) {
    SCOPED_TRACE(file.at("file").text);
    const uint64_t first = Number(file, "first");
    EXPECT_EQ(first, next) << "files hold an unbroken run of positions";
    const std::vector<uint16_t> samples = ReadRaw(f.dir + "/" + file.at("file").text);
    ASSERT_EQ(samples.size(), Number(file, "samples"));
    if (&file != &files.back()) {
      EXPECT_EQ(samples.size(), 2450u);
    }
    for (size_t k = 0; k < samples.size(); ++k) {
      const uint64_t kept = first + k;
      const uint64_t at = kept >= drop_at ? kept + dropped : kept;
      ASSERT_EQ(uint64_t{samples[k]}, at & 0xFFFF) << "kept position " << kept;
    }
    next = first + samples.size();
  }
  EXPECT_EQ(next, stream - dropped);
}

// Rotation never cuts a triggered segment: each is one file, however long.
TEST(RecorderRotation, ATriggeredSegmentIsOneFileWhateverTheRotationLimit) {
  Fixture f(10.0);
  f.settings.triggered = true;
  f.settings.rotate_samples = 1000;
  Recorder recorder(f.settings);
  std::string error;
  ASSERT_TRUE(recorder.Open(UtcNowNs(), &error)) << error;
  uint64_t stream = 0;
  const struct {
    int number;
    uint64_t start;
    int blocks;
  } segments[] = {{1, 0, 25}, {2, 5000, 3}, {3, 9000, 11}};
  for (const auto &s : segments) {
    Segment segment;
    segment.number = s.number;
    segment.start = s.start;
    segment.length = 100 * static_cast<uint64_t>(s.blocks);
    segment.triggered = true;
    stream = s.start;
    ASSERT_TRUE(recorder.Begin(segment));
    FeedCounter(&recorder, s.blocks, &stream);
    ASSERT_TRUE(recorder.End(segment));
  }
  recorder.Close("completed", "");
  const std::vector<JsonObject> files = ClosedFiles(ReadLedger(recorder.ledger_path()));
  ASSERT_EQ(files.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].at("file").text);
    EXPECT_EQ(Number(files[i], "segment"), static_cast<uint64_t>(segments[i].number));
    EXPECT_EQ(Number(files[i], "first"), segments[i].start);
    EXPECT_EQ(Number(files[i], "samples"), 100u * segments[i].blocks);
    const std::vector<uint16_t> samples = ReadRaw(recorder.FilePath(static_cast<int>(i) + 1));
    ASSERT_EQ(samples.size(), 100u * segments[i].blocks);
    EXPECT_EQ(uint64_t{samples.front()}, segments[i].start);
  }
}

// Where a file ends under --rotate-bytes / --rotate-samples: the header counts, each format's
// samples cost what they take on the disk (CSV: its lines, which grow with the index and the
// value), and a new file takes one sample even when that one passes the limit.
TEST(RecorderRotation, RoomStopsAtTheLimitCountingTheHeaderAndEachFormatsSampleCost) {
  const std::vector<uint16_t> fives(200, 5);
  const std::vector<uint16_t> wide(200, 65535);
  const struct {
    const char *name;
    Format format;
    uint64_t rotate_samples, rotate_bytes;
    bool whole;  // a triggered segment or a pipe: never split
    uint64_t file_samples, file_bytes;
    const std::vector<uint16_t> *samples;
    size_t room;
  } cases[] = {
      {"raw: 2 bytes a sample", Format::kRaw, 0, 10, false, 0, 0, &fives, 5},
      {"sr: 4 bytes a sample", Format::kSr, 0, 10, false, 0, 0, &fives, 2},
      {"wav: its 44-byte header first", Format::kWav, 0, 44 + 10, false, 0, 0, &fives, 5},
      {"npy: its 128-byte header first", Format::kNpy, 0, 128 + 7, false, 0, 0, &fives, 3},
      {"raw: what the file holds counts", Format::kRaw, 0, 10, false, 3, 6, &fives, 2},
      {"raw: a full file takes none", Format::kRaw, 0, 10, false, 5, 10, &fives, 0},
      {"wav: a new file takes one past the limit", Format::kWav, 0, 44, false, 0, 0, &fives, 1},
      {"csv: ten 4-byte lines", Format::kCsv, 0, 12 + 40, false, 0, 0, &fives, 10},
      {"csv: the eleventh line is 5 bytes", Format::kCsv, 0, 12 + 40 + 4, false, 0, 0, &fives, 10},
      {"csv: ... and fits in 5", Format::kCsv, 0, 12 + 45, false, 0, 0, &fives, 11},
      {"csv: the value's digits count", Format::kCsv, 0, 12 + 8 * 3, false, 0, 0, &wide, 3},
      // Lines 10 and 11 take 5 bytes each, not the 4 of lines 0 and 1.
      {"csv: indexes go on from the file's", Format::kCsv, 0, 12 + 40 + 9, false, 10, 40, &fives,
       1},
      {"samples: the rest of the limit", Format::kRaw, 100, 0, false, 60, 120, &fives, 40},
      {"samples and bytes: the nearer", Format::kRaw, 100, 100, false, 10, 20, &fives, 40},
      {"a segment is never split", Format::kRaw, 100, 10, true, 90, 180, &fives, 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Rotation rotation(c.format, c.rotate_samples, c.rotate_bytes);
    EXPECT_EQ(
        rotation.Room(c.whole, c.file_samples, c.file_bytes, c.samples->data(), c.samples->size()),
        c.room);
  }
  const Rotation by_samples(Format::kRaw, 100, 0);
  EXPECT_FALSE(by_samples.Full(false, 99));
  EXPECT_TRUE(by_samples.Full(false, 100));
  EXPECT_FALSE(by_samples.Full(true, 100));
  EXPECT_FALSE(Rotation(Format::kRaw, 0, 10).Full(false, 1000000));
  // What the files' sizes are counted by: CSV lines "9,5\n" then "10,5\n".
  const Rotation csv(Format::kCsv, 0, 0);
  EXPECT_EQ(csv.BytesOf(9, fives.data(), 2), 4u + 5u);
  EXPECT_EQ(csv.BytesOf(0, wide.data(), 1), 8u);
  EXPECT_EQ(Rotation(Format::kSr, 0, 0).BytesOf(0, fives.data(), 3), 12u);
}

// --keep-last: once more than K files have closed, the oldest go; the newest K stay, whole.
TEST(RecorderKeepLast, DeletesTheOldestClosedFilesAndKeepsTheNewest) {
  Fixture f(10.0);
  f.settings.rotate_samples = 1000;
  f.settings.keep_last = 2;
  Recorder recorder(f.settings);
  std::string error;
  ASSERT_TRUE(recorder.Open(UtcNowNs(), &error)) << error;
  ASSERT_TRUE(recorder.Begin(Segment()));
  uint64_t stream = 0;
  FeedCounter(&recorder, 50, &stream);  // five files of 1000
  recorder.End(Segment());
  recorder.Close("completed", "");

  EXPECT_EQ(recorder.files(), (std::vector<std::string>{"rec-000004.raw", "rec-000005.raw"}));
  EXPECT_EQ(recorder.deleted_files(), 3u);
  EXPECT_EQ(recorder.deleted_samples(), 3000u);
  for (int number = 1; number <= 5; ++number) {
    struct stat st {};
    EXPECT_EQ(stat(recorder.FilePath(number).c_str(), &st) == 0, number >= 4) << number;
  }
  for (int number = 4; number <= 5; ++number) {
    const std::vector<uint16_t> samples = ReadRaw(recorder.FilePath(number));
    ASSERT_EQ(samples.size(), 1000u);
    EXPECT_EQ(samples.front(), 1000 * (number - 1));
  }
  std::vector<std::string> deleted;
  for (const JsonObject &e : OfType(ReadLedger(recorder.ledger_path()), "file")) {
    if (e.at("state").text == "deleted") deleted.push_back(e.at("file").text);
  }
  EXPECT_EQ(deleted,
            (std::vector<std::string>{"rec-000001.raw", "rec-000002.raw", "rec-000003.raw"}));
}

// The panel's recording: an Open that fails removes the ledger it began, and never what was
// at the ledger's name before it (not its to remove).
TEST(RecordingTapOpen, AFailedOpenRemovesTheLedgerItBeganButNothingItFound) {
  {
    SCOPED_TRACE("something else at the ledger's name");
    Fixture f(1.0);
    const std::string ledger = Recorder::LedgerPath(f.settings.path);
    ASSERT_EQ(mkdir(ledger.c_str(), 0755), 0);
    RecordingTap tap(f.settings, 0, 0);
    std::string error;
    EXPECT_FALSE(tap.Open(&error));
    EXPECT_NE(error.find(ledger), std::string::npos) << error;
    struct stat st {};
    EXPECT_EQ(stat(ledger.c_str(), &st), 0) << "what was there is gone";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
#if !defined(_WIN32)
  {
    SCOPED_TRACE("a ledger begun, then refused its first line");
    Fixture f(1.0);
    const std::string ledger = Recorder::LedgerPath(f.settings.path);
    RecordingTap tap(f.settings, 0, 0);
    // A file size limit of nothing: the ledger is created, then its first write fails (with
    // SIGXFSZ ignored, as EFBIG).
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit none = was;
    none.rlim_cur = 0;
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    std::string error;
    const bool opened = tap.Open(&error);
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, handler);
    EXPECT_FALSE(opened);
    EXPECT_NE(error.find(ledger), std::string::npos) << error;
    struct stat st {};
    EXPECT_NE(stat(ledger.c_str(), &st), 0) << "the ledger it began is left behind";
  }
#endif
}

TEST(Ledger, LinesParseBackWithTheirValuesWhateverTheText) {
  const std::string awkward = "quote \" backslash \\ newline \n tab \t bell \x07 end";
  const std::string text = JsonLine()
                               .Add("type", "file")
                               .Add("text", awkward)
                               .Add("count", uint64_t{18446744073709551615u} / 1024)
                               .Add("rate", 3076923.0769)
                               .Add("flag", true)
                               .AddNull("segment")
                               .Text();
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  JsonObject o;
  ASSERT_TRUE(ParseJsonObject(text, &o)) << text;
  EXPECT_EQ(o["text"].text, awkward);
  EXPECT_DOUBLE_EQ(o["count"].number, static_cast<double>(18446744073709551615u / 1024));
  EXPECT_NEAR(o["rate"].number, 3076923.077, 0.001);
  EXPECT_TRUE(o["flag"].boolean);
  EXPECT_EQ(o["segment"].type, JsonValue::Type::kNull);
  // A line a kill tore does not parse.
  for (size_t cut = 1; cut < text.size(); ++cut) {
    EXPECT_FALSE(ParseJsonObject(text.substr(0, cut), &o)) << cut;
  }
}

TEST(Ledger, UtcTimesHaveMicrosecondsAndZ) {
  EXPECT_EQ(UtcText(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(UtcText(1797428400123456789), "2026-12-16T13:40:00.123456Z");
}

// What the trigger and the counter check do at a gap.
class Collect : public Stage {
 public:
  bool Begin(const Segment &segment) override {
    events.push_back("begin " + std::to_string(segment.start));
    return true;
  }
  bool Take(const Block &block) override {
    (void)block;
    return true;
  }
  bool End(const Segment &segment) override {
    events.push_back("end " + std::to_string(segment.start));
    return true;
  }
  void Abandon(const Segment &segment) override {
    events.push_back("abandon " + std::to_string(segment.start));
  }
  bool TakeGap(const Gap &gap) override {
    events.push_back("gap " + std::to_string(gap.position));
    return true;
  }
  std::vector<std::string> events;
};

TEST(GapInThePipeline, TheTriggerDropsASegmentCutByAGapAndRearmsAfterPreNewSamples) {
  TriggerSettings t;
  t.level = 100;
  t.hysteresis = 10;
  t.pre = 5;
  t.post = 10;
  t.segments = 5;
  Collect next;
  Trigger trigger(t, &next);
  // A ramp 0..199 crosses 100 at sample 100: the segment starts at 95 and would run to 110.
  std::vector<int> ramp(200);
  for (int i = 0; i < 200; ++i) ramp[i] = i % 200;
  trigger.Take(Block{ramp.data(), 105, 0});
  Gap gap;
  gap.position = 105;
  trigger.TakeGap(gap);
  // After the gap: low for 3 samples (fewer than pre), then a crossing that must not count,
  // then low again and a crossing that does.
  std::vector<int> after = {0,   0,   0,   200, 0,   0,   0,   0,   0,   0,  200,
                            200, 200, 200, 200, 200, 200, 200, 200, 200, 200};
  trigger.Take(Block{after.data(), after.size(), 105});
  EXPECT_EQ(next.events, (std::vector<std::string>{"begin 95", "abandon 95", "gap 105", "begin 110",
                                                   "end 110"}));
}

TEST(GapInThePipeline, TheCounterCheckStartsAFreshStretchAfterAGap) {
  CounterCheckStage check;
  const std::vector<int> before = {10, 11, 12};
  const std::vector<int> after = {0, 1, 2};  // a restarted device counts from 0
  check.Take(Block{before.data(), before.size(), 0});
  Gap gap;
  gap.position = 3;
  check.TakeGap(gap);
  check.Take(Block{after.data(), after.size(), 3});
  EXPECT_EQ(check.check().breaks(), 0u);
  check.Take(Block{before.data(), before.size(), 6});  // no gap: a break
  EXPECT_EQ(check.check().breaks(), 1u);
}

}  // namespace
}  // namespace vaxto::tool::pipeline
