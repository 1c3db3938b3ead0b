// vaxto: the command-line tool for the acquisition device, written on the public library
// header alone. Exit status: 0 success, 1 device failure, lost data or a write that failed,
// 2 bad input refused before anything is captured, 130 a capture interrupted short.
#include <limits.h>
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "cli/capture_command.h"
#include "cli/command.h"
#include "cli/device_commands.h"
#include "cli/panel_command.h"
#include "cli/record.h"
#include "cli/usage_error.h"
#include "cli/formats_command.h"
#include "cli/verify.h"
#include "host/os.h"
#include "host/output_file.h"
#include "host/report.h"

namespace vaxto::tool {
namespace {

int Main(int argc, char **argv) {
  // Before descriptor 1 is pointed at the null device: data must never go to either stream.
  NoteStandardStreams();
  IgnoreOutputSignals();
  CLI::App app{"vaxto: drive the USB data-acquisition device (16-bit ADC, 16-bit digital I/O)",
               "vaxto"};
  app.fallthrough();
  app.footer(kExitStatusHelp);
  app.set_version_flag("--version", std::string("vaxto ") + VAXTO_VERSION);
  GlobalOptions global;
  // -d goes before the command or after it: `vaxto -d 1 info` and `vaxto info -d 1`.
  AddDevice(&app, &global.device);
  app.add_flag("--trace", global.trace,
               "show the library's \"BULK read Length:N\" lines on standard output");

  std::vector<std::unique_ptr<Command>> commands;
  std::vector<CommandGroup> groups;
  AddDeviceCommands(&app, &global, &commands, &groups);
  commands.push_back(std::make_unique<CaptureCommand>(&app, &global));
  commands.push_back(std::make_unique<RecordCommand>(&app, &global));
  commands.push_back(std::make_unique<VerifyCommand>(&app));
  commands.push_back(std::make_unique<FormatsCommand>(&app));
  commands.push_back(std::make_unique<PanelCommand>(&app, &global));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    Say(UsageError(app, e, argc, argv));
    return kExitUsage;
  }

  if (app.get_subcommands().empty()) {
    Say("a command is required: info, port, dio, reset, bulk, capture, record, verify or panel "
        "(see vaxto --help)");
    return kExitUsage;
  }
  for (const CommandGroup &group : groups) {
    if (group.app->parsed() && group.app->get_subcommands().empty()) {
      const std::string name = group.app->get_name();
      Say(name + " needs " + group.needs + " (see vaxto " + name + " --help)");
      return kExitUsage;
    }
  }
  Command *command = nullptr;
  for (const std::unique_ptr<Command> &c : commands) {
    if (c->parsed()) command = c.get();
  }
  // -d before the command is refused first, whichever command follows.
  TypedValueChecker check;
  check.Int(global.device, "device", 0, INT_MAX);
  if (command != nullptr) command->Check(&check);
  if (!check.ok()) {
    Say(check.error());
    return kExitUsage;
  }
  TraceSilencer silencer(!global.trace);
  return command != nullptr ? command->Run(silencer.results()) : kExitUsage;
}

}  // namespace
}  // namespace vaxto::tool

int main(int argc, char **argv) { return vaxto::tool::Main(argc, argv); }
