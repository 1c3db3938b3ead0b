// The rules capture and record share for their options, and where they part: a capture's
// trigger is its length and takes --trigger-timeout; a recording's needs --pre, runs until the
// recording ends and may be given a length.
#include "cli/capture_options.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>

namespace vaxto::tool {
namespace {

// Passes option strings, as if typed, to TriggerFrom, SamplesFrom and FormatFrom, and compares
// both what they return and the checker's full error text. Each case gets its own
// TypedValueChecker, so one refusal cannot show up in the next case. Both rules below go through
// the same TriggerFrom, so the commands differ here just in the rule passed. The rules are filled
// by position: reordering the bool members of TriggerRule would still compile but change what they
// mean.
constexpr TriggerRule kCapture = {false, false, true, 0};
constexpr TriggerRule kRecord = {true, true, false, INT_MAX};

struct TriggerCase {
  const char *what;
  TriggerRule rule;
  CaptureOptions typed;
  std::string refusal;  // empty: taken
};

// Fields not named here keep their defaults. An empty string means the option was not typed, so a
// three-argument call describes a command line without a length.
CaptureOptions Typed(std::string trigger, std::string pre, std::string post,
                     std::string samples = "") {
  CaptureOptions o;
  o.trigger = trigger;
  o.pre = pre;
  o.post = post;
  o.samples = samples;
  return o;
}

TEST(CaptureOptions, EachCommandHoldsTheTriggerToItsOwnRules) {
  const TriggerCase cases[] = {
      {"capture: --pre alone", kCapture, Typed("", "5", ""),
       "--pre, --post, --segments and --trigger-timeout need --trigger"},
      {"record: --pre alone", kRecord, Typed("", "5", ""),
       "--pre, --post and --segments need --trigger"},
      {"capture: no --post", kCapture, Typed("rising:1000", "5", ""),
       "--trigger needs --post N (samples from the crossing on; --pre N before it)"},
      {"record: no --pre", kRecord, Typed("rising:1000", "", "10"),
       "--trigger needs --pre N and --post N (samples before and from the crossing)"},
      {"capture: no --pre is taken", kCapture, Typed("rising:1000", "", "10"), ""},
      {"capture: a length too", kCapture, Typed("rising:1000", "5", "10", "1000"),
       "--trigger takes segments of --pre + --post samples: --samples and --seconds do not "
       "apply"},
      {"record: a length too is taken", kRecord, Typed("rising:1000", "5", "10", "1000"), ""},
      {"both: a bad edge", kRecord, Typed("up:1000", "5", "10"),
       "--trigger up:1000: expected rising:LEVEL[:HYST] or falling:LEVEL[:HYST], LEVEL and HYST "
       "in ADC counts"},
  };
  for (const TriggerCase &c : cases) {
    TypedValueChecker check;
    pipeline::TriggerSettings t;
    double timeout_s = 0;
    // The result says whether a trigger was typed, not whether it was accepted: "up:1000" returns
    // true and leaves an error, while --pre alone returns false and leaves one too. A caller has
    // to look at the checker as well.
    const bool triggered = TriggerFrom(c.typed, c.rule, 100000, &t, &timeout_s, &check);
    EXPECT_EQ(check.error(), c.refusal) << c.what;
    EXPECT_EQ(triggered, !c.typed.trigger.empty()) << c.what;
  }
}

TEST(CaptureOptions, ARecordingTakesSegmentsUntilItEndsACaptureOne) {
  // Both numbers are int, so the two pairs deduce to one type, which the braced list needs.
  for (const auto &[rule, segments] : {std::pair{kCapture, 1}, std::pair{kRecord, INT_MAX}}) {
    TypedValueChecker check;
    pipeline::TriggerSettings t;
    double timeout_s = 0;
    ASSERT_TRUE(
        TriggerFrom(Typed("falling:200:10", "5", "10"), rule, 100000, &t, &timeout_s, &check));
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(t.segments, segments);
    EXPECT_EQ(t.edge, pipeline::Edge::kFalling);
    EXPECT_EQ(t.level, 200);
    EXPECT_EQ(t.hysteresis, 10);
    EXPECT_EQ(t.pre, 5u);
    EXPECT_EQ(t.post, 10u);
  }
}

TEST(CaptureOptions, SecondsBecomeSamplesAtTheRate) {
  struct Case {
    const char *seconds;
    // Adds the rate to the out-of-range text and changes nothing else; the text for a negative
    // length leaves it out even when this is true.
    bool say_rate;
    uint64_t samples;
    std::string refusal;
  } cases[] = {
      {"0.5", true, 50000, ""},
      {"0.00001", false, 1, ""},  // rounded to the nearest sample
      {"0.000001", true, 0, "--seconds 0.000001 is out of range at 100000 Hz"},
      {"0.000001", false, 0, "--seconds 0.000001 is out of range"},
      {"-1", true, 0, "--seconds must be greater than 0 (got -1)"},
  };
  for (const Case &c : cases) {
    TypedValueChecker check;
    CaptureOptions o;
    o.seconds = c.seconds;
    // At 100000 Hz, 0.5 s gives 50000 samples and 0.00001 s gives 1. 0.000001 s is a tenth of a
    // sample, which rounds to 0 and is refused. A refused length returns 0.
    EXPECT_EQ(SamplesFrom(o, 100000, c.say_rate, &check), c.samples) << c.seconds;
    EXPECT_EQ(check.error(), c.refusal) << c.seconds;
  }
}

TEST(CaptureOptions, TheFormatIsAskedForOrNamedByTheExtensionOrTheCommandsOwn) {
  struct Case {
    const char *format, *output;
    // The fallback applies when neither --format nor a known extension decides. "run.dat" appears
    // with two fallbacks to show that the result follows the fallback.
    Format fallback, chosen;
    std::string refusal;
  } cases[] = {
      {"", "run.npy", Format::kRaw, Format::kNpy, ""},
      {"", "run.dat", Format::kRaw, Format::kRaw, ""},
      {"", "run.dat", Format::kCsv, Format::kCsv, ""},
      {"", "", Format::kCsv, Format::kCsv, ""},
      {"wav", "run.npy", Format::kCsv, Format::kWav, ""},
      {"wav", "", Format::kCsv, Format::kWav, "--format needs -o FILE"},
  };
  for (const Case &c : cases) {
    TypedValueChecker check;
    CaptureOptions o;
    o.format = c.format;
    o.output = c.output;
    // A typed format beats the extension, so "wav" with "run.npy" gives kWav. It is still returned
    // when the missing output file is refused, so the return value alone does not show the error.
    EXPECT_EQ(FormatFrom(o, c.fallback, &check), c.chosen) << c.format << " " << c.output;
    EXPECT_EQ(check.error(), c.refusal) << c.format << " " << c.output;
  }
}

}  // namespace
}  // namespace vaxto::tool
