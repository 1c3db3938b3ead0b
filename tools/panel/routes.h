// The panel's request handlers: HTTP request in, HTTP response out, no sockets. Every request
// passes the Host check (the served address, localhost, 127.0.0.1 or [::1] with the served
// port; a name that could be rebound to this machine is refused), the Origin check (absent, or
// this panel's own), then its route's own validation. Control bodies are JSON objects;
// unknown fields, wrong types and values out of range are refused with {"error": "..."}.
// Nothing a client sends names a file.
#ifndef VAXTO_TOOLS_PANEL_ROUTES_H_
#define VAXTO_TOOLS_PANEL_ROUTES_H_

#include <stddef.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "panel/panel.h"

namespace vaxto::panel {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr size_t kHeaderLimit = 8192;  // request line and headers
inline constexpr size_t kBodyLimit = 4096;    // a control body is a few small fields
inline constexpr const char *kClientHeader = "X-Vaxto-Client";

class Api {
 public:
  // `listen` is the address the server is bound to, as an IP literal.
  Api(Panel &panel, const std::string &listen, unsigned short port);
  void set_port(unsigned short port) { port_ = port; }

  // The response to one request. For the event stream, `stream` is set to the new page: the
  // response's head opens the stream (its body is left empty) and the page's events follow
  // for as long as the connection lasts.
  Response Handle(const Request &request, std::shared_ptr<Page> *stream);
  // The response to a request the parser refused (header or body too large, malformed).
  Response ParseFailure(const boost::beast::error_code &error, unsigned version) const;
  // Raw request bytes in, the bytes of the reply out: the same parser limits and handlers the
  // server uses. An event stream's reply is its head and first events; its page is closed.
  std::string HandleBytes(std::string_view bytes);

  // Whether a Host header value names this panel.
  bool HostAllowed(std::string_view host) const;
  bool OriginAllowed(std::string_view origin) const;

 private:
  Response Route(const Request &request, std::shared_ptr<Page> *stream);

  Panel &panel_;
  std::string listen_;
  bool listen_any_ = false;
  unsigned short port_;
};

// The HTTP head of a streaming reply as it goes on the wire.
std::string StreamHead(const Response &response);
// A whole response as it goes on the wire.
std::string Serialize(Response response);

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_ROUTES_H_
