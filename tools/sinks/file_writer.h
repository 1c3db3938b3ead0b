// The pipeline's file writer: each segment into a file of one format, written as NAME.part
// and renamed when the segment ends, so only finished segments appear under their names.
// With numbered files, segment k goes to NAME-k.EXT (the number before the extension);
// otherwise every segment goes to the one name given (a capture has one segment then).
#ifndef VAXTO_TOOLS_SINKS_FILE_WRITER_H_
#define VAXTO_TOOLS_SINKS_FILE_WRITER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/output_file.h"
#include "pipeline/stage.h"
#include "formats/writers.h"

namespace vaxto::tool::pipeline {

class FileWriter : public Stage {
 public:
  FileWriter(std::string path, Format format, uint32_t sample_rate_hz, bool numbered);

  // The file of segment `number`: the path given, or NAME-k.EXT when numbered.
  std::string PathOf(int number) const;

  // Creates the first segment's .part now, so that a name that cannot be written is refused
  // before any device is touched. False with a one-line reason.
  bool Prepare(std::string *error);

  // What the files say about their stream, where the format has room for it (HDF5): applies
  // to the open file if it can still take it, and to every later one.
  void Describe(const StreamInfo &info);

  bool Begin(const Segment &segment) override;
  bool Take(const Block &block) override;
  bool End(const Segment &segment) override;
  void Abandon(const Segment &segment) override;
  bool TakeGap(const Gap &gap) override;
  std::string error() const override { return error_; }

  // Files finished so far, in order.
  const std::vector<std::string> &written() const { return written_; }
  Format format() const { return format_; }

 private:
  bool Open(int number);

  const std::string path_;
  const Format format_;
  const uint32_t rate_hz_;
  const bool numbered_;
  StreamInfo info_;
  int open_number_ = 0;  // the segment whose file is open, 0 for none
  OutputFile file_;
  std::unique_ptr<SampleWriter> writer_;
  std::vector<std::string> written_;
  std::string error_;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_FILE_WRITER_H_
