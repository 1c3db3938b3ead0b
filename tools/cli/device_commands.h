// The small commands on an opened device: info, port read/write, dio read/write, reset and
// bulk read. Each adds itself under `parent` (the tool, or its group: port, dio, bulk), checks
// its typed values, and runs one of the functions in cli/commands.h.
#ifndef VAXTO_TOOLS_CLI_DEVICE_COMMANDS_H_
#define VAXTO_TOOLS_CLI_DEVICE_COMMANDS_H_

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace vaxto::tool {

// A command's group (`vaxto port`): it only holds its commands, one of which must follow.
struct CommandGroup {
  CLI::App *app;
  const char *needs;  // what follows it: "read" or "read or write"
};

// Adds the device commands and their groups to `app`, in the order the help lists them.
void AddDeviceCommands(CLI::App *app, GlobalOptions *global,
                       std::vector<std::unique_ptr<Command>> *commands,
                       std::vector<CommandGroup> *groups);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_DEVICE_COMMANDS_H_
