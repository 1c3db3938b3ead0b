// `vaxto panel`: serves the live test panel (when this build has it).
#ifndef VAXTO_TOOLS_CLI_PANEL_COMMAND_H_
#define VAXTO_TOOLS_CLI_PANEL_COMMAND_H_

#include <string>

#include "cli/command.h"

namespace vaxto::tool {

class PanelCommand : public Command {
 public:
  PanelCommand(CLI::App *app, GlobalOptions *global);
  void Check(TypedValueChecker *check) override;
  int Run(FILE *results) override;

 private:
  GlobalOptions *global_;
  std::string port_ = "8765";
  std::string listen_ = "127.0.0.1";
  std::string record_dir_ = ".";
  bool open_ = false;
  int instance_ = 0;
  int port_number_ = 0;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_PANEL_COMMAND_H_
