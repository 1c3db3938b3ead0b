// `vaxto record`: a long recording. Where `vaxto capture` keeps a complete file or none, a
// recording goes on through overruns and a device that stops answering or disappears, writes
// rotated files from a thread of its own, and keeps every gap in its ledger
// (NAME.ledger.jsonl); `vaxto verify` checks the files against it.
#ifndef VAXTO_TOOLS_CLI_RECORD_H_
#define VAXTO_TOOLS_CLI_RECORD_H_

#include <memory>
#include <string>

#include "cli/capture_options.h"
#include "cli/command.h"

namespace vaxto::tool {

struct RecordSettings;  // what the typed options come to

class RecordCommand : public Command {
 public:
  // -d after the command wins over the one before it (`global`).
  RecordCommand(CLI::App *app, const GlobalOptions *global);
  ~RecordCommand() override;
  void Check(TypedValueChecker *check) override;
  // The exit status: 0 when it ran to its end or to Ctrl-C (gaps and all: they are in the
  // ledger), 1 when an output failed while written or the device gave nothing for --give-up
  // seconds, 2 when refused before recording.
  int Run(FILE *results) override;

 private:
  // Record's own options, as typed.
  struct Line {
    std::string device;
    std::string give_up = "60";
    std::string buffer_seconds = "4";
    std::string rotate_seconds, rotate_samples, rotate_bytes, keep_last;
  };

  const GlobalOptions *global_;
  CaptureOptions options_;
  Line line_;
  std::unique_ptr<RecordSettings> settings_;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_RECORD_H_
