// A recording tapped into a running stream (the panel's): attached to the stream's fan-out at
// any time, it hands the recorder (formats/recorder.h: its files, rotation and ledger) the
// stretch of the stream from position `start` on, for `length` samples (0: until it is
// closed). The recording counts its own positions from 0 at `start`, so its ledger reads as
// one made by `vaxto record`, and the stream's gaps inside the stretch go into that ledger.
//
// A recorder that fails ends the recording, never the stream it taps: every call here returns
// true to the fan-out; failed() and error() say what happened.
#ifndef VAXTO_TOOLS_SINKS_RECORDING_TAP_H_
#define VAXTO_TOOLS_SINKS_RECORDING_TAP_H_

#include <stdint.h>

#include <string>

#include "sinks/recorder.h"
#include "pipeline/stage.h"

namespace vaxto::tool::pipeline {

class RecordingTap : public Stage {
 public:
  RecordingTap(RecorderSettings settings, uint64_t start, uint64_t length);

  // Creates the ledger and starts the recorder's writer. False with a one-line reason: nothing
  // was recorded (and a ledger it began is not left behind).
  bool Open(std::string *error);

  bool Take(const Block &block) override;
  bool TakeGap(const Gap &gap) override;
  bool End(const Segment &segment) override;
  void Abandon(const Segment &segment) override;
  std::string error() const override { return recorder_.error(); }

  // Ends the recording with `reason` and `message` (see Recorder::Close) without waiting for
  // its writer; written_out() says when the files and the ledger are complete. Close waits.
  void BeginClose(const std::string &reason, const std::string &message);
  bool written_out() const { return recorder_.written_out(); }
  void Close() { recorder_.Close("interrupted", ""); }

  const RecorderSettings &settings() const { return settings_; }
  const Recorder &recorder() const { return recorder_; }
  uint64_t start() const { return start_; }
  uint64_t length() const { return length_; }
  uint64_t recorded() const { return recorded_; }  // samples handed to the recorder
  // The gaps inside the recording (the stream's and those of a writer that fell behind) and
  // the samples they miss, as best known.
  uint64_t gaps() const { return stream_gaps_ + writer_gaps_; }
  uint64_t missing() const { return missing_ + recorder_.dropped(); }
  // Its length is reached: nothing more will be kept.
  bool complete() const { return length_ != 0 && recorded_ >= length_; }
  bool failed() const { return recorder_.failed(); }

 private:
  const RecorderSettings settings_;
  Recorder recorder_;
  const uint64_t start_;
  const uint64_t length_;
  uint64_t recorded_ = 0;
  uint64_t stream_gaps_ = 0;
  uint64_t writer_gaps_ = 0;
  uint64_t missing_ = 0;
  uint64_t dropped_seen_ = 0;  // the recorder's dropped count when last looked at
  bool dropping_ = false;      // the last block was dropped: its writer-behind gap is open
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_RECORDING_TAP_H_
