// `vaxto panel`: the HTTP server around the panel. One thread runs one event loop: timers
// drive the capture reads and the frames, the network is asynchronous, and the pages get
// their live data as server-sent events over plain HTTP.
#ifndef VAXTO_TOOLS_PANEL_SERVER_H_
#define VAXTO_TOOLS_PANEL_SERVER_H_

#include <stdio.h>

#include <string>

namespace vaxto::panel {

struct ServerOptions {
  int instance = 0;
  int port = 8765;  // 0 picks a free port
  std::string listen = "127.0.0.1";
  std::string record_dir = ".";
  bool open_browser = false;
};

// Runs until SIGINT or SIGTERM, then stops the capture, finishes the recording and closes the
// device. Prints the panel's address as one line on `results`. Returns the exit status.
int RunPanel(const ServerOptions &options, FILE *results);

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_SERVER_H_
