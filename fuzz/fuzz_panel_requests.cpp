// The panel's request handling fed raw bytes, as clients could send them: the HTTP parser with
// the server's limits, the Host and Origin checks, the routes and their JSON validation, and
// the controls they reach on simulated device 0. An input is a short session against one
// panel: up to kMaxRequests requests separated by kSeparator, handled in order, with a step of
// the capture after each, so that a capture, a recording, several pages and the control policy
// between them are reached. An event stream stays open for the rest of the session as a page;
// "{page1}" to "{page3}" in a later request stand for the token of the first to third one.
// Every request must get one whole HTTP reply with a status from 200 to 599, a refusal must be
// a JSON object naming its error, and no server error may come from the client's bytes alone.
#include <stddef.h>
#include <stdint.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "panel/routes.h"
#include "fuzz/fuzz_checks.h"
#include "panel/panel.h"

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
    atexit([] { rmdir(dir); });  // emptied after every session
    return new Server(dir);
  }();
  return *server;
}

constexpr std::string_view kSeparator = "\n~~~\n";
constexpr int kMaxRequests = 8;
constexpr int kMaxPages = 3;

// The recordings a session made: each session starts from an empty directory.
void RemoveRecordings(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  VAXTO_REQUIRE(d != nullptr, "opendir");
  while (const dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
  }
  closedir(d);
}

// "{pageK}" replaced by the token of the K-th page of the session, while it has one.
std::string WithTokens(std::string request,
                       const std::vector<std::shared_ptr<panel::Page>> &pages) {
  for (size_t k = 0; k < pages.size(); ++k) {
    const std::string mark = "{page" + std::to_string(k + 1) + "}";
    for (size_t at = request.find(mark); at != std::string::npos; at = request.find(mark, at)) {
      request.replace(at, mark.size(), pages[k]->token());
      at += pages[k]->token().size();
    }
  }
  return request;
}

// One request as the server reads it from a connection (its parser and limits); an event
// stream's page is kept in `pages` (while there is room) instead of being closed.
std::string Handle(Server &server, std::string_view bytes,
                   std::vector<std::shared_ptr<panel::Page>> *pages) {
  panel::http::request_parser<panel::http::string_body> parser;
  parser.header_limit(panel::kHeaderLimit);
  parser.body_limit(panel::kBodyLimit);
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = 0;
  while (!ec && !parser.is_done() && used < bytes.size()) {
    used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == panel::http::error::need_more) {
      ec = {};
      break;
    }
  }
  if (!ec && !parser.is_done()) {
    parser.put_eof(ec);
    if (!ec && !parser.is_done()) ec = panel::http::error::partial_message;
  }
  if (ec) return panel::Serialize(server.api.ParseFailure(ec, 11));
  std::shared_ptr<panel::Page> stream;
  panel::Response response = server.api.Handle(parser.get(), &stream);
  if (stream == nullptr) return panel::Serialize(std::move(response));
  std::string out = panel::StreamHead(response) + stream->TakeOutgoing();
  if (static_cast<int>(pages->size()) < kMaxPages) {
    pages->push_back(stream);
  } else {
    server.panel.ClosePage(stream);
  }
  return out;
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
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::shared_ptr<vaxto::panel::Page>> pages;
  size_t from = 0;
  for (int n = 0; n < kMaxRequests && from <= input.size(); ++n) {
    size_t end = input.find(kSeparator, from);
    if (end == std::string_view::npos) end = input.size();
    const std::string request = WithTokens(std::string(input.substr(from, end - from)), pages);
    from = end + kSeparator.size();
    const std::string reply = Handle(server, request, &pages);
    CheckReply(reply, request.compare(0, 5, "HEAD ") == 0);
    // A step of the event loop: the capture, a recording's file, the pages' frames.
    server.panel.Tick();
    server.panel.Publish();
    for (const auto &page : pages) page->TakeOutgoing();
  }
  // Each session starts from no pages and a stopped device, its recordings gone.
  for (const auto &page : pages) server.panel.ClosePage(page);
  server.panel.StopRecording();
  if (server.panel.capturing()) {
    server.panel.Stop();
    while (server.panel.capturing()) server.panel.Tick();
  }
  // A recording's writer finishes on its own thread: its files are in place once it has.
  while (server.panel.writing_out()) server.panel.Tick();
  RemoveRecordings(server.panel.record_dir());
  return 0;
}
