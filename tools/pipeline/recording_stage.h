// A recording tapped into a running stream: attached to the stream's fan-out at any time, it
// keeps the samples from stream position `start` on, for `length` samples (0: until it is
// finished), in one file through the pipeline's file writer (NAME.part, renamed when whole).
//
// A file that cannot be written ends the recording, never the stream it taps: Take never
// fails the fan-out; failed() and error() say what happened. The stream's segment ending
// commits the file; the segment abandoned (the capture failed) discards it.
#ifndef VAXTO_TOOLS_PIPELINE_RECORDING_STAGE_H_
#define VAXTO_TOOLS_PIPELINE_RECORDING_STAGE_H_

#include <stdint.h>

#include <string>

#include "formats/file_writer.h"
#include "formats/writers.h"
#include "pipeline/stage.h"

namespace vaxto::tool::pipeline {

class RecordingStage : public Stage {
 public:
  RecordingStage(const std::string &path, Format format, uint32_t rate_hz, uint64_t start,
                 uint64_t length);

  // Creates the file's .part now, so that a name that cannot be written is refused at once.
  bool Prepare(std::string *error);

  bool Take(const Block &block) override;
  bool End(const Segment &segment) override;
  void Abandon(const Segment &segment) override;
  std::string error() const override { return error_; }

  // Commits the file. False (the file removed) when it failed; error() says why.
  bool Finish();
  // Removes the file; error() gives `why`.
  void Discard(const std::string &why);

  const std::string &path() const { return path_; }
  Format format() const { return format_; }
  uint64_t start() const { return segment_.start; }
  uint64_t length() const { return segment_.length; }
  uint64_t recorded() const { return recorded_; }
  // Its length is reached: nothing more will be kept.
  bool complete() const { return segment_.length != 0 && recorded_ >= segment_.length; }
  bool failed() const { return failed_; }
  // Committed or discarded.
  bool finished() const { return finished_; }
  bool committed() const { return finished_ && !failed_ && error_.empty(); }

 private:
  const std::string path_;
  const Format format_;
  FileWriter writer_;
  Segment segment_;
  uint64_t recorded_ = 0;
  bool begun_ = false;
  bool failed_ = false;
  bool finished_ = false;
  std::string error_;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_RECORDING_STAGE_H_
