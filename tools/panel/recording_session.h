// The recording: the tool's recorder tapped into the panel's capture (its fan-out), from the
// next block on, named for the capture's set-up; cut and continued as a new recording when the
// set-up changes; ended without waiting (its writer finishes on its own thread and a later
// Poll collects it), and listed once written out. Runs on the event loop with the capture.
#ifndef VAXTO_TOOLS_PANEL_RECORDING_SESSION_H_
#define VAXTO_TOOLS_PANEL_RECORDING_SESSION_H_

#include <stdint.h>
#include <time.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/writers.h"
#include "panel/controls.h"
#include "panel/pages.h"
#include "panel/reply.h"
#include "pipeline/recording_source.h"
#include "pipeline/stage.h"
#include "sinks/recording_tap.h"

namespace vaxto::panel {

// A recording as the pages list it once it has ended.
struct RecordingSummary {
  std::string name;    // NAME.EXT, as `vaxto record -o` would be given it
  std::string ledger;  // NAME.ledger.jsonl
  std::vector<std::string> files;
  uint64_t samples = 0;
  uint64_t gaps = 0;
  uint64_t missing = 0;
  std::string error;  // why it ended early, if it did
};

// What a recording needs to know of the capture it taps.
struct CaptureFacts {
  tool::pipeline::SourceSettings settings;
  double rate_hz = 0;
  uint64_t delivered = 0;  // the stream so far: a new recording starts after it
};

// What the recording shares with the rest of the panel.
struct RecordingHost {
  std::string record_dir;
  std::function<time_t()> wall_clock;
  const DeviceControls *controls = nullptr;
  Pages *pages = nullptr;
  tool::pipeline::Fanout *stages = nullptr;
  std::string *last_error = nullptr;
  std::function<void()> send_state;
};

class RecordingSession {
 public:
  // Ended recordings the state lists, newest last.
  static constexpr size_t kListedRecordings = 8;
  // The shortest rotation a page may ask for: at most a file a second.
  static constexpr double kMinRotateSeconds = 1;

  explicit RecordingSession(RecordingHost host) : host_(std::move(host)) {}

  // The formats a recording may be in (their names), as the record box offers them.
  static std::vector<std::string> Formats();

  // `seconds` 0 records until stopped; `rotate_seconds` 0 keeps one file (a WAV file still
  // rotates when full). The caller has checked that a capture runs.
  Reply Start(tool::Format format, double seconds, double rotate_seconds, const CaptureFacts &at);
  Reply Stop();
  // Where a recording cut by a change goes on: a new recording (its own ledger, for the new
  // set-up and rate).
  struct Continuation {
    tool::Format format = tool::Format::kRaw;
    uint64_t left = 0;  // samples still wanted; 0: until stopped
    double rotate_s = 0;
    std::string from;  // the recording that holds what came before
    std::string why;
  };
  Continuation CutHere(const std::string &why) const;
  void Continue(const Continuation &c, const CaptureFacts &at);
  // Ends the running recording (its writer finishes on its own thread; Poll collects it).
  void Finish(const std::string &reason, const std::string &message);
  // A step of the event loop: a failed or complete recording ended, written-out ones listed.
  void Poll();
  // Recordings whose writer has finished: listed, and the pages told. `wait`: waits for those
  // still writing (at shutdown only).
  void CollectWrittenOut(bool wait);

  bool active() const { return recording_ != nullptr; }
  bool writing_out() const { return !closing_.empty(); }
  // What the state reports (wire.h turns it into the state's "record"): the running
  // recording (null when none), its name and rotation, and the ended ones, newest last.
  const tool::pipeline::RecordingTap *running() const { return recording_.get(); }
  const std::string &name() const { return name_; }
  double rotate_s() const { return rotate_s_; }
  const std::deque<RecordingSummary> &recordings() const { return recordings_; }
  const std::string &record_dir() const { return host_.record_dir; }

 private:
  Reply Begin(tool::Format format, uint64_t samples, double rotate_s, const CaptureFacts &at);
  std::string Name(tool::Format format, const CaptureFacts &at) const;
  std::string FirstFile() const;

  RecordingHost host_;
  std::unique_ptr<tool::pipeline::RecordingTap> recording_;
  std::string name_;
  double rotate_s_ = 0;
  struct Closing {
    std::unique_ptr<tool::pipeline::RecordingTap> tap;
    std::string name;
  };
  std::vector<Closing> closing_;
  std::deque<RecordingSummary> recordings_;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_RECORDING_SESSION_H_
