// The panel's request handling fed raw bytes, as a client could send them: the HTTP parser with
// the server's limits, the Host and Origin checks, the routes and their JSON validation, and
// the controls they reach on simulated device 0. Every input must get one whole HTTP reply
// with a status from 200 to 599, a refusal must be a JSON object naming its error, and no
// server error may come from the client's bytes alone.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "api.h"
#include "fuzz/fuzz_support.h"
#include "panel.h"

namespace vaxto::fuzz {
namespace {

struct Server {
  panel::Panel panel;
  panel::Api api;
  Server(const std::string &records)
      : panel(panel::PanelOptions{0, records}), api(panel, "127.0.0.1", 8765) {
    std::string error;
    VAXTO_REQUIRE(panel.Open(&error), "%s", error.c_str());
  }
};

Server &TheServer() {
  static Server *server = [] {
    QuietStdout();
    // Recordings a control may start go to a directory of this run's own.
    static char dir[] = "/tmp/vaxto-fuzz-panel-XXXXXX";
    VAXTO_REQUIRE(mkdtemp(dir) != nullptr, "mkdtemp");
    atexit([] { rmdir(dir); });  // empty: a recording needs a capture, which no input outlives
    return new Server(dir);
  }();
  return *server;
}

// `head`: the request was a HEAD, whose reply has the headers of the GET one and no body.
VAXTO_FUZZ_UNTRACED void CheckReply(const std::string &reply, bool head) {
  VAXTO_REQUIRE(reply.compare(0, 7, "HTTP/1.") == 0 && reply.size() >= 12, "no status line: %.40s",
                reply.c_str());
  const int status = atoi(reply.c_str() + 9);
  VAXTO_REQUIRE(status >= 200 && status <= 599, "status %d", status);
  const size_t head_end = reply.find("\r\n\r\n");
  VAXTO_REQUIRE(head_end != std::string::npos, "reply without an end of head");
  const std::string_view fields(reply.data(), head_end);
  if (status >= 400 && !head && fields.find("application/json") != std::string_view::npos) {
    const panel::Json body = panel::Json::parse(reply.substr(head_end + 4), nullptr, false);
    VAXTO_REQUIRE(body.is_object() && body.contains("error") && body["error"].is_string(),
                  "a refusal without its error: %s", reply.c_str());
  }
  // The simulated device does what it is asked; a 5xx would be the server's own fault.
  VAXTO_REQUIRE(status < 500, "server error %d: %s", status, reply.c_str());
}

}  // namespace
}  // namespace vaxto::fuzz

// The sanitizers' shared runtime (the library's) is loaded after the C++ runtime that libFuzzer
// pulls in first; neither replaces the other's allocator, so the order does not matter here.
extern "C" const char *__asan_default_options() { return "verify_asan_link_order=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vaxto::fuzz;
  Server &server = TheServer();
  const std::string reply =
      server.api.HandleBytes(std::string_view(reinterpret_cast<const char *>(data), size));
  CheckReply(reply, size >= 5 && memcmp(data, "HEAD ", 5) == 0);
  // Each input starts from a stopped device: a capture or recording it began ends here.
  server.panel.StopRecording();
  if (server.panel.capturing()) {
    server.panel.Stop();
    while (server.panel.capturing()) server.panel.Tick();
  }
  return 0;
}
