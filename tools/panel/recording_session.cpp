#include "panel/recording_session.h"

#include <algorithm>
#include <cmath>

#include "formats/format_table.h"
#include "host/os.h"
#include "host/signal_names.h"
#include "sinks/recording_plan.h"

namespace vaxto::panel {

namespace {

std::string BaseName(const std::string &path) { return path.substr(path.find_last_of("/\\") + 1); }

}  // namespace

// Every format the recorder writes in this build (sigrok sessions and HDF5 on Linux only), in
// the table's order but for raw, which comes first: the page offers the first as its choice
// until one is made, and raw is what the panel records by default.
std::vector<std::string> RecordingSession::Formats() {
  std::vector<std::string> names;
  for (const tool::FormatRow &row : tool::FormatRows()) {
    if (!row.available) continue;
    if (row.format == tool::Format::kRaw) {
      names.insert(names.begin(), row.name);
    } else {
      names.push_back(row.name);
    }
  }
  return names;
}

std::string RecordingSession::Name(tool::Format format, const CaptureFacts &at) const {
  char stamp[32];
  const time_t now = host_.wall_clock();
  struct tm local = {};
  tool::LocalTime(now, &local);
  strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
  const std::string base =
      std::string("vaxto-") + stamp + "-" + tool::SignalName(at.settings.signal);
  for (int n = 1; n < 1000; ++n) {
    // Appended piece by piece: GCC 12 misreads "-" + std::to_string(n) at -O3 (-Wrestrict).
    std::string stem = base;
    if (n > 1) stem.append("-").append(std::to_string(n));
    const std::string name = stem + "." + tool::RowOf(format).extensions.front();
    // Free when no earlier recording has it: its ledger (one per NAME, whatever the format)
    // and any of its numbered files, as the recorder itself requires.
    const std::string path = host_.record_dir + "/" + name;
    if (tool::pipeline::Recorder::TakenBy(path, tool::pipeline::Recorder::LedgerPath(path))
            .empty()) {
      return name;
    }
  }
  return "";
}

std::string RecordingSession::FirstFile() const {
  const std::string path = recording_->recorder().FilePath(1);
  return path.substr(path.find_last_of("/\\") + 1);
}

Reply RecordingSession::Start(tool::Format format, double seconds, double rotate_seconds,
                              const CaptureFacts &at) {
  if (recording_ != nullptr) return Refuse(409, "a recording is already running");
  uint64_t target = 0;
  if (seconds > 0) {
    const double count = std::llround(seconds * at.rate_hz);
    if (count < 1) return Refuse(400, "seconds: too short to hold one sample at this rate");
    target = static_cast<uint64_t>(count);
  }
  if (rotate_seconds != 0 && rotate_seconds < kMinRotateSeconds) {
    return Refuse(400, "rotate_seconds: at least 1 second per file");
  }
  return Begin(format, target, rotate_seconds, at);
}

Reply RecordingSession::Begin(tool::Format format, uint64_t target, double rotate_s,
                              const CaptureFacts &at) {
  const std::string name = Name(format, at);
  if (name.empty()) return Refuse(409, "no free file name in the record directory");
  // The recorder is set up as the record command sets it up, from the same plan. Its rate is
  // that of the pacing the device applies, which is the running capture's (at.rate_hz).
  tool::pipeline::RecordingPlan plan;
  plan.path = host_.record_dir + "/" + name;
  plan.format = format;
  plan.pacing = at.settings.pacing;
  plan.polled = at.settings.polled;
  plan.signal = at.settings.signal;
  plan.amplitude = at.settings.amplitude;
  plan.period = at.settings.period;
  plan.device = host_.controls->identity();
  if (rotate_s > 0) {
    plan.rotate_samples = std::max<uint64_t>(1, std::llround(rotate_s * at.rate_hz));
  }
  // A file of a format with a capacity (WAV's 32-bit lengths) holds at most so many samples: a
  // longer recording goes on in the next file.
  const uint64_t capacity = tool::RowOf(format).capacity;
  if (capacity != 0 && (plan.rotate_samples == 0 || plan.rotate_samples > capacity)) {
    plan.rotate_samples = capacity;
  }
  const tool::pipeline::RecorderSettings rs = tool::pipeline::RecorderSettingsFor(plan);
  // The recording starts with the next block: the stream so far has gone by.
  auto r = std::make_unique<tool::pipeline::RecordingTap>(rs, at.delivered, target);
  std::string error;
  if (!r->Open(&error)) {
    *host_.last_error = error;
    host_.pages->Notice("record", "error", error);
    return Refuse(500, error);
  }
  host_.stages->Attach(r.get());
  recording_ = std::move(r);
  name_ = name;
  rotate_s_ = rotate_s;
  host_.pages->Resolved("record");
  host_.send_state();
  return Reply{200, Json{{"name", name},
                         {"ledger", BaseName(recording_->recorder().ledger_path())},
                         {"file", FirstFile()},
                         {"samples", target}}};
}

Reply RecordingSession::Stop() {
  if (recording_ == nullptr) return Refuse(409, "no recording is running");
  const std::string name = name_;
  const uint64_t recorded = recording_->recorded();
  Finish("interrupted", "stopped from the panel");
  return Reply{200, Json{{"name", name}, {"samples", recorded}}};
}

RecordingSession::Continuation RecordingSession::CutHere(const std::string &why) const {
  return Continuation{recording_->settings().format,
                      recording_->length() == 0 ? 0 : recording_->length() - recording_->recorded(),
                      rotate_s_, name_, why};
}

void RecordingSession::Continue(const Continuation &c, const CaptureFacts &at) {
  // The recording before the change failed: it ended with its notice.
  for (const Closing &closing : closing_) {
    if (closing.name == c.from && closing.tap->failed()) return;
  }
  const Reply r = Begin(c.format, c.left, c.rotate_s, at);
  if (!r.ok()) return;  // noticed
  host_.pages->Notice("record", "info",
                      c.why + ": the recording continues in " + name_ + "; " + c.from +
                          " holds what came before (both in " + host_.record_dir +
                          ", each with its ledger)");
}

void RecordingSession::Finish(const std::string &reason, const std::string &message) {
  if (recording_ == nullptr) return;
  std::unique_ptr<tool::pipeline::RecordingTap> r = std::move(recording_);
  host_.stages->Detach(r.get());
  const bool complete = r->complete();
  r->BeginClose(complete ? "completed" : reason, complete ? "" : message);
  closing_.push_back(Closing{std::move(r), name_});
  host_.send_state();
}

// Recordings whose writer has finished: listed, and the pages told. `wait`: waits for those
// still writing (Shutdown only).
void RecordingSession::CollectWrittenOut(bool wait) {
  for (size_t i = 0; i < closing_.size();) {
    Closing &c = closing_[i];
    if (!wait && !c.tap->written_out()) {
      ++i;
      continue;
    }
    c.tap->Close();
    const tool::pipeline::Recorder &rec = c.tap->recorder();
    RecordingSummary summary;
    summary.name = c.name;
    summary.ledger = BaseName(rec.ledger_path());
    summary.files = rec.files();
    summary.samples = rec.kept();
    summary.gaps = c.tap->gaps();
    summary.missing = c.tap->missing();
    if (c.tap->failed()) summary.error = c.tap->error();
    if (!summary.error.empty()) {
      *host_.last_error = summary.error;
      host_.pages->Notice("record", "error", summary.error);
    }
    std::string files = summary.files.empty() ? std::string("no file")
                        : summary.files.size() == 1
                            ? summary.files.front()
                            : std::to_string(summary.files.size()) + " files, " +
                                  summary.files.front() + " ... " + summary.files.back();
    std::string text = "recorded " + std::to_string(summary.samples) + " samples to " + files +
                       " in " + host_.record_dir + " (ledger " + summary.ledger + ")";
    if (summary.gaps > 0) {
      text += "; " + std::to_string(summary.gaps) + (summary.gaps == 1 ? " gap" : " gaps") +
              ", about " + std::to_string(summary.missing) + " samples missing";
    }
    host_.pages->Notice("record", "info", text);
    recordings_.push_back(std::move(summary));
    while (recordings_.size() > kListedRecordings) recordings_.pop_front();
    closing_.erase(closing_.begin() + static_cast<std::ptrdiff_t>(i));
    host_.send_state();
  }
}

void RecordingSession::Poll() {
  if (recording_ != nullptr && (recording_->failed() || recording_->complete())) {
    Finish("output-failed", recording_->error());  // complete: "completed"
  }
  CollectWrittenOut(false);
}

}  // namespace vaxto::panel
