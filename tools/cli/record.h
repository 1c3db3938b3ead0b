// `vaxto record`: a long recording. Where `vaxto capture` keeps a complete file or none, a
// recording goes on through overruns and a device that stops answering or disappears, writes
// rotated files from a thread of its own, and keeps every gap in its ledger
// (NAME.ledger.jsonl); `vaxto verify` checks the files against it.
#ifndef VAXTO_TOOLS_CLI_RECORD_H_
#define VAXTO_TOOLS_CLI_RECORD_H_

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>

namespace vaxto::tool {

class RecordCommand {
 public:
  // Adds the command and its options to `app`.
  explicit RecordCommand(CLI::App *app);
  bool parsed() const { return command_->parsed(); }
  // Runs it: `device` is the -d given before the command (used when none follows it). The
  // exit status: 0 when it ran to its end or to Ctrl-C (gaps and all: they are in the
  // ledger), 1 when an output failed while written or the device gave nothing for
  // --give-up seconds, 2 when refused before recording.
  int Run(const std::string &device, FILE *results);

  struct Line {
    std::string device;
    std::string mode = "timer";
    std::string pacing, rate;
    std::string signal = "counter";
    std::string samples, seconds;
    std::string output, format;
    bool verify_counter = false;
    std::string trigger, pre, post, segments;
    std::string give_up = "60";
    std::string buffer_seconds = "4";
    std::string rotate_seconds, rotate_samples, rotate_bytes, keep_last;
  };

 private:
  CLI::App *command_;
  Line line_;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_RECORD_H_
