// `vaxto capture` on the command line: its options, the rules they are held to, and the run.
#ifndef VAXTO_TOOLS_CLI_CAPTURE_COMMAND_H_
#define VAXTO_TOOLS_CLI_CAPTURE_COMMAND_H_

#include "cli/capture.h"
#include "cli/capture_options.h"
#include "cli/command.h"

namespace vaxto::tool {

class CaptureCommand : public Command {
 public:
  CaptureCommand(CLI::App *app, GlobalOptions *global);
  void Check(TypedValueChecker *check) override;
  int Run(FILE *results) override;

 private:
  GlobalOptions *global_;
  CaptureOptions options_;
  CaptureSettings settings_;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_CAPTURE_COMMAND_H_
