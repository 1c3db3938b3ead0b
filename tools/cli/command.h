// The shape of every `vaxto` command: it adds itself and its options to the command line when
// constructed, turns what was typed into its settings (refusing bad input with one reason,
// before anything is opened), then runs. main.cpp only parses and dispatches.
#ifndef VAXTO_TOOLS_CLI_COMMAND_H_
#define VAXTO_TOOLS_CLI_COMMAND_H_

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>

#include "cli/arguments.h"

namespace vaxto::tool {

// The options typed before the command; -d may come after it as well.
struct GlobalOptions {
  std::string device = "0";
  bool trace = false;
};

// -d,--device into `device`, its default shown in the help.
void AddDevice(CLI::App *command, std::string *device);

// What the exit status says, as the help closes with it.
extern const char *const kExitStatusHelp;

class Command {
 public:
  explicit Command(CLI::App *app) : app_(app) {}
  virtual ~Command() = default;
  Command(const Command &) = delete;
  Command &operator=(const Command &) = delete;

  bool parsed() const { return app_->parsed(); }
  // The typed values into settings; a refusal goes to `check` (the first one is kept).
  virtual void Check(TypedValueChecker *check) { (void)check; }
  // Runs the checked command; results go to `results` (the original standard output),
  // messages to stderr. Returns the exit status.
  virtual int Run(FILE *results) = 0;

 protected:
  CLI::App *app_;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_COMMAND_H_
