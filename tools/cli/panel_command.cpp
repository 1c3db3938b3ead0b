/*
 * Turns the typed panel options into settings for the panel server and runs it. The constructor
 * binds each option to a string or flag, Check turns the strings into numbers, and Run copies both
 * into the server's options, so Check must come before Run. A build without VAXTO_WITH_PANEL still
 * takes and checks the same options, and refuses only in Run.
 */
#include "cli/panel_command.h"

#include <limits.h>

#include "host/os.h"
#include "host/report.h"
#if defined(VAXTO_WITH_PANEL)
#include "panel/server.h"
#endif

namespace vaxto::tool {

PanelCommand::PanelCommand(CLI::App *app, GlobalOptions *global)
    : Command(app->add_subcommand(
          "panel", "serve the live test panel: watch the signal, drive every control, record")),
      global_(global) {
  AddDevice(app_, &global->device);
  app_->add_option("--port", port_, "TCP port, 0-65535 (0 picks a free one)")
      ->type_name("P")
      ->capture_default_str();
  app_->add_option("--listen", listen_, "IP address to listen on (loopback only by default)")
      ->type_name("ADDR")
      ->capture_default_str();
  app_->add_option("--record-dir", record_dir_, "directory the recordings go to")
      ->type_name("DIR")
      ->capture_default_str();
  app_->add_flag("--open", open_, "start the system's browser on the panel's address");
  app_->footer(
      "Prints the panel's address on standard output. To reach it from another machine, use an "
      "SSH tunnel (ssh -L 8765:127.0.0.1:8765 HOST) rather than --listen.\n" +
      std::string(kExitStatusHelp));
}

void PanelCommand::Check(TypedValueChecker *check) {
  instance_ = check->Int(global_->device, "device", 0, INT_MAX);
  port_number_ = check->Int(port_, "--port", 0, 65535);
  // The directory is looked at only while nothing has been refused, so a port of 70000 is reported
  // without a second complaint about the directory.
  if (check->ok() && !IsDirectory(record_dir_)) {
    check->Refuse("--record-dir " + record_dir_ + " is not a directory");
  }
}

int PanelCommand::Run(FILE *results) {
#if defined(VAXTO_WITH_PANEL)
  panel::ServerOptions options;
  options.instance = instance_;
  options.port = port_number_;
  options.listen = listen_;
  options.record_dir = record_dir_;
  options.open_browser = open_;
  return panel::RunPanel(options, results);
#else
  (void)results;
  Say(std::string("this vaxto was built without the panel: ") + VAXTO_PANEL_WHY);
  return kExitUsage;
#endif
}

}  // namespace vaxto::tool
