// `vaxto formats`, hidden from help: the format table as this build has it, one row per line,
// for the tests that take every format through a recording and back, so that a new row is
// tested as soon as it is there.
#ifndef VAXTO_TOOLS_CLI_FORMATS_COMMAND_H_
#define VAXTO_TOOLS_CLI_FORMATS_COMMAND_H_

#include "cli/command.h"

namespace vaxto::tool {

class FormatsCommand : public Command {
 public:
  explicit FormatsCommand(CLI::App *app);
  int Run(FILE *results) override;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_FORMATS_COMMAND_H_
