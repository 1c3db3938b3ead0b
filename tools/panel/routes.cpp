/*
 * Turns HTTP requests into calls on the panel and its replies into HTTP responses. Handle checks
 * the Host header, the Origin and the body size, then Route picks a static asset, the state, the
 * event stream or a JSON control request. Control bodies go through Fields, which collects the
 * first refusal, so the panel is called only after the whole body has been accepted. HandleBytes
 * takes the same path from raw bytes to raw bytes. An event stream differs from the other answers:
 * its page is handed to the caller, who sends the events and closes it.
 */
#include "panel/routes.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <cmath>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "panel/assets.h"
#include "host/pacing.h"
#include "host/signal_names.h"
#include "pipeline/block.h"

namespace vaxto::panel {

namespace {

namespace beast = boost::beast;

// With this policy a browser loads scripts, styles and data from the panel's own origin only and
// ignores inline scripts and styles, so the page's assets must be separate files.
const char *kContentSecurityPolicy = "default-src 'self'";

// JSON answers, assets and the event stream all pass through here. Because of nosniff the browser
// keeps to the declared content type, so each response must also set the right one.
void Secure(Response *r) {
  r->set("Content-Security-Policy", kContentSecurityPolicy);
  r->set("X-Content-Type-Options", "nosniff");
  r->set("X-Frame-Options", "DENY");
  r->set("Referrer-Policy", "no-referrer");
  r->set(http::field::server, "vaxto-panel");
}

Response JsonResponse(int status, const Json &body, unsigned version, bool keep_alive) {
  Response r{static_cast<http::status>(status), version};
  Secure(&r);
  r.set(http::field::content_type, "application/json");
  r.set(http::field::cache_control, "no-store");
  r.body() = body.dump() + "\n";
  r.keep_alive(keep_alive);
  // Content-Length is worked out from the body, so this has to follow the body's assignment.
  r.prepare_payload();
  return r;
}

Response Error(int status, const std::string &why, const Request &request) {
  return JsonResponse(status, Json{{"error", why}}, request.version(), request.keep_alive());
}

Response Answer(const Reply &reply, const Request &request) {
  return JsonResponse(reply.status, reply.body, request.version(), request.keep_alive());
}

// The fields of one JSON body, each taken once with its type and range; CheckUnknown then
// refuses any field no handler asked for. The first refusal is kept.
class Fields {
 public:
  // Keeps a reference, not a copy: the parsed body must outlive this object.
  explicit Fields(const Json &object) : object_(object) {}
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  bool Has(const char *name) const { return object_.contains(name); }

  // An empty result means either an absent optional field or a refusal, and ok() tells them apart.
  // A number written as 3.0 is refused, since JSON parsing makes it a float.
  std::optional<int> Whole(const char *name, int min, int max, bool required) {
    const Json *v = Take(name, required);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number_integer() || v->get<int64_t>() < min || v->get<int64_t>() > max) {
      Refuse(std::string(name) + ": must be a whole number from " + std::to_string(min) + " to " +
             std::to_string(max));
      return std::nullopt;
    }
    return static_cast<int>(v->get<int64_t>());
  }

  std::optional<double> Number(const char *name, double min, double max, bool required,
                               const char *unit) {
    const Json *v = Take(name, required);
    if (v == nullptr) return std::nullopt;
    // A value of the wrong type becomes NAN, which fails the finite test below, so one message
    // covers wrong type and wrong range alike.
    const double x = v->is_number() ? v->get<double>() : NAN;
    if (!std::isfinite(x) || x < min || x > max) {
      std::ostringstream why;
      why << name << ": must be a number from " << min << " to " << max << " " << unit;
      Refuse(why.str());
      return std::nullopt;
    }
    return x;
  }

  std::optional<std::string> Choice(const char *name, const std::vector<std::string> &options,
                                    bool required) {
    const Json *v = Take(name, required);
    if (v == nullptr) return std::nullopt;
    // A value that is not a string drops through to the same refusal as an unknown word.
    if (v->is_string()) {
      for (const std::string &o : options) {
        if (v->get<std::string>() == o) return o;
      }
    }
    std::string why = std::string(name) + ": must be one of";
    for (const std::string &o : options) why += " " + o;
    Refuse(why);
    return std::nullopt;
  }

  // Refuses the first field that no Take asked for: a client cannot slip in a file name or a
  // misspelt option and have it ignored.
  void CheckUnknown() {
    // Call this after the last read: a field counts as known only once a read has named it,
    // whether or not it was present.
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (!taken_.count(it.key())) {
        Refuse("unknown field \"" + it.key().substr(0, 40) + "\"");
        return;
      }
    }
  }

  void Refuse(const std::string &why) {
    // Later refusals are dropped, so the client hears of the first problem in the order the
    // handler reads its fields.
    if (error_.empty()) error_ = why;
  }

 private:
  const Json *Take(const char *name, bool required) {
    taken_.insert(name);
    // After a refusal every further read comes back empty, even for a required field. Handlers can
    // therefore read all their fields in a row, but may dereference a required one only after
    // checking ok().
    if (!ok()) return nullptr;
    auto it = object_.find(name);
    if (it == object_.end()) {
      if (required) Refuse(std::string(name) + ": required");
      return nullptr;
    }
    // Points into the body itself, so it is valid as long as the body is.
    return &*it;
  }

  const Json &object_;
  std::set<std::string> taken_;
  std::string error_;
};

// A page's view: span and width required, the rest optional (the defaults of ViewChoice).
void ReadViewChoice(Fields *fields, ViewChoice *c) {
  // Each setting is written only when its field was given and accepted; otherwise the value
  // already in the choice stays.
  if (const auto span = fields->Number("span", 0.001, 10, true, "seconds")) c->span_s = *span;
  if (const auto width = fields->Whole("width", 16, 4096, true)) c->width = *width;
  if (const auto view = fields->Choice("view", {"scroll", "triggered", "spectrum"}, false)) {
    c->kind = *view == "triggered"  ? ViewKind::kTriggered
              : *view == "spectrum" ? ViewKind::kSpectrum
                                    : ViewKind::kScroll;
  }
  if (const auto mode = fields->Choice("mode", {"auto", "normal", "single"}, false)) {
    c->mode = *mode == "normal"   ? instrument::TriggerMode::kNormal
              : *mode == "single" ? instrument::TriggerMode::kSingle
                                  : instrument::TriggerMode::kAuto;
  }
  if (const auto edge = fields->Choice("edge", {"rising", "falling"}, false)) {
    c->edge = *edge == "falling" ? tool::pipeline::Edge::kFalling : tool::pipeline::Edge::kRising;
  }
  if (const auto level = fields->Whole("level", 0, tool::pipeline::kFullScale, false))
    c->level = *level;
  if (const auto h = fields->Whole("hysteresis", 0, tool::pipeline::kFullScale, false))
    c->hysteresis = *h;
  if (const auto pre = fields->Number("pre", 0, 1, false, "(share of the span)")) {
    c->pre_share = *pre;
  }
  if (const auto points = fields->Whole("points", 1024, 1048576, false)) {
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 4096 & 4095 is
    // 0, while 3000 & 2999 is 2992 and is refused.
    if ((*points & (*points - 1)) != 0) {
      fields->Refuse("points: must be a power of two from 1024 to 1048576");
    }
    // Stored even after the refusal above, which does no harm because Route checks ok() before it
    // uses the choice.
    c->points = static_cast<size_t>(*points);
  }
  if (const auto window =
          fields->Choice("window", {"rectangular", "hann", "blackman-harris", "flat-top"}, false)) {
    // The outcome is not looked at here, so the names offered above must stay within those
    // ParseWindow knows. The same goes for the averaging names below.
    instrument::ParseWindow(*window, &c->window);
  }
  if (const auto averaging =
          fields->Choice("averaging", {"off", "4", "16", "exponential"}, false)) {
    instrument::ParseAveraging(*averaging, &c->averaging);
  }
  if (const auto per_second = fields->Number("per_second", 0.1, 10, false, "a second")) {
    c->per_second = *per_second;
  }
}

// Copies nothing: the result is valid only as long as the text it was made from.
std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the cast to unsigned char first.
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "host:port" or "[v6]:port" into the host (brackets removed) and the port text.
bool SplitHostPort(std::string_view value, std::string *host, std::string *port) {
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    // A port must follow the bracket. In "[::1]:8080" the bracket closes at index 4, so the host
    // is the 3 characters from index 1 and the port starts at index 6; "[::1]" alone is refused.
    if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') {
      return false;
    }
    *host = std::string(value.substr(1, close - 1));
    *port = std::string(value.substr(close + 2));
    return true;
  }
  const size_t colon = value.rfind(':');
  // Exactly one colon is accepted. A host without a port has none, and an IPv6 address without
  // brackets has several, which leaves no telling where its port begins.
  if (colon == std::string_view::npos || value.find(':') != colon) return false;
  *host = std::string(value.substr(0, colon));
  *port = std::string(value.substr(colon + 1));
  return true;
}

}  // namespace

// Keeps a reference to the panel, which must outlive this object.
Api::Api(Panel &panel, const std::string &listen, unsigned short port)
    : panel_(panel), listen_(listen), port_(port) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(listen, ec);
  listen_any_ = !ec && address.is_unspecified();
  // Stored in the library's own spelling, because HostAllowed compares text: "0:0:0:0:0:0:0:1"
  // becomes "::1". A listen value that is no address literal stays as given.
  if (!ec) listen_ = address.to_string();
}

// Decides whether a "host:port" names this panel. The port must match, and the host must be
// localhost, a loopback address or the address listened on.
bool Api::HostAllowed(std::string_view value) const {
  std::string host, port;
  if (!SplitHostPort(value, &host, &port)) return false;
  // Compared as text, so a port with leading zeros does not match.
  if (port != std::to_string(port_)) return false;
  if (Lower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;  // a name: it could be made to point here (DNS rebinding)
  if (address.is_loopback()) return true;
  // Listening on every interface, the machine's own addresses are not known here; an address
  // literal cannot be rebound, so any is taken.
  return listen_any_ || address.to_string() == listen_;
}

bool Api::OriginAllowed(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  if (origin.substr(0, kScheme.size()) != kScheme) return false;
  return HostAllowed(origin.substr(kScheme.size()));
}

Response Api::ParseFailure(const boost::beast::error_code &error, unsigned version) const {
  int status = 400;
  std::string why = "malformed request: " + error.message();
  // The two size limits get their own status; the other parse errors stay a 400 with the parser's
  // message.
  if (error == http::error::header_limit) {
    status = 431;
    why = "request headers larger than " + std::to_string(kHeaderLimit) + " bytes";
  } else if (error == http::error::body_limit) {
    status = 413;
    why = "request body larger than " + std::to_string(kBodyLimit) + " bytes";
  }
  // The connection is not kept: after a failed parse there is no knowing where a next request
  // would begin. A version of 0 means none was read, and HTTP/1.1 is used.
  return JsonResponse(status, Json{{"error", why}}, version ? version : 11, false);
}

// Sets `stream` only when the request opened an event stream. The caller then owns that page: it
// sends the head, then the page's events, and must give the page back through ClosePage. In the
// other cases `stream` is left as it was.
Response Api::Handle(const Request &request, std::shared_ptr<Page> *stream) {
  const auto host = request.find(http::field::host);
  // A missing Host is refused like a foreign one, and this comes before anything that could reach
  // the panel.
  if (host == request.end() || !HostAllowed(View(host->value()))) {
    return Error(
        403,
        "Host header is not this panel's address (use localhost:" + std::to_string(port_) + ")",
        request);
  }
  const auto origin = request.find(http::field::origin);
  // An absent Origin passes, since browsers leave it out of plain same-origin GETs and other
  // clients need not send one.
  if (origin != request.end() && !OriginAllowed(View(origin->value()))) {
    return Error(403, "requests from another origin are refused", request);
  }
  // HandleBytes sets the same limit on its parser; this covers a request passed straight to
  // Handle.
  if (request.body().size() > kBodyLimit) {
    return Error(413, "request body larger than " + std::to_string(kBodyLimit) + " bytes", request);
  }
  Response response = Route(request, stream);
  // A HEAD reply keeps the headers of the GET one, Content-Length included, without a body.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

Response Api::Route(const Request &request, std::shared_ptr<Page> *stream) {
  // The whole target is compared, query included, so "/api/state?x=1" matches no request and ends
  // in a 404.
  const std::string_view target(request.target().data(), request.target().size());
  // HEAD is routed as GET; Handle drops the body afterwards.
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  const bool post = request.method() == http::verb::post;

  if (target.substr(0, 5) != "/api/") {
    const Asset *asset = FindAsset(target);
    if (asset == nullptr) return Error(404, "no such page", request);
    if (!get) return Error(405, "only GET is allowed here", request);
    Response r{http::status::ok, request.version()};
    Secure(&r);
    r.set(http::field::content_type, asset->content_type);
    // The browser may store the asset but has to check with the panel before using it again.
    r.set(http::field::cache_control, "no-cache");
    r.body().assign(reinterpret_cast<const char *>(asset->data), asset->size);
    r.keep_alive(request.keep_alive());
    r.prepare_payload();
    return r;
  }

  if (target == "/api/state") {
    if (!get) return Error(405, "only GET is allowed here", request);
    return Answer(Reply{200, panel_.State()}, request);
  }
  if (target == "/api/events") {
    // HEAD is refused here, unlike elsewhere: opening a page takes one of the limited places, and
    // no stream would follow to use it.
    if (request.method() != http::verb::get) return Error(405, "only GET is allowed here", request);
    std::shared_ptr<Page> page = panel_.OpenPage();
    if (page == nullptr) {
      return Error(503,
                   "the panel serves at most " + std::to_string(Pages::kMaxPages) +
                       " pages at once: close one, then reload",
                   request);
    }
    // There is no prepare_payload for this response: the stream has no length known in advance, so
    // no Content-Length may be sent.
    Response r{http::status::ok, request.version()};
    Secure(&r);
    r.set(http::field::content_type, "text/event-stream");
    r.set(http::field::cache_control, "no-store");
    r.keep_alive(false);  // the stream ends with the connection
    *stream = std::move(page);
    return r;
  }

  static const std::set<std::string_view> kControls = {
      "/api/view",         "/api/control",    "/api/capture/start", "/api/capture/stop",
      "/api/dio",          "/api/port/read",  "/api/port/write",    "/api/reset",
      "/api/record/start", "/api/record/stop"};
  // Unknown names are sorted out before the method is checked, so a GET of "/api/reset" gives 405
  // and a POST to a name not listed gives 404.
  if (!kControls.count(target)) return Error(404, "no such request", request);
  if (!post) return Error(405, "only POST is allowed here", request);
  const auto type = request.find(http::field::content_type);
  // Compares the 16 characters of the type, so "application/json; charset=utf-8" passes too. HTML
  // forms cannot send this type, and a script on another origin can do so only after a preflight
  // request.
  if (type == request.end() || Lower(View(type->value())).substr(0, 16) != "application/json") {
    return Error(415, "the body must be JSON (Content-Type: application/json)", request);
  }
  // The last argument turns exceptions off: malformed text, an empty body included, yields a
  // discarded value that the next line refuses.
  const Json body = Json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Error(400, "the body must be one JSON object", request);
  }
  Fields fields(body);
  // The header carries the token that tells which open page is asking. Without it the token is
  // empty, and only the first 64 characters are used.
  const auto token_field = request.find(kClientHeader);
  const std::string token =
      token_field == request.end() ? "" : std::string(token_field->value().substr(0, 64));

  // Requests about one page's own view or role need that page.
  if (target == "/api/view" || target == "/api/control") {
    const std::shared_ptr<Page> page = panel_.pages().Find(token);
    ViewChoice choice;
    if (target == "/api/view") ReadViewChoice(&fields, &choice);
    fields.CheckUnknown();
    // Bad fields are answered before a missing page, so a faulty body gets 400 even without the
    // header.
    if (!fields.ok()) return Error(400, fields.error(), request);
    if (page == nullptr) {
      return Error(
          403, "this request needs the " + std::string(kClientHeader) + " header of an open page",
          request);
    }
    if (target == "/api/view") return Answer(panel_.SetView(page, choice), request);
    return Answer(panel_.TakeControl(page), request);
  }

  // Reading a port changes nothing on the device, so watchers may; the rest needs control.
  Reply allowed = panel_.pages().MayControl(token);
  // The control check has been made by now, but its refusal is kept back until each branch has
  // read its fields.
  if (target == "/api/port/read") {
    const std::optional<int> port = fields.Whole("port", 0, 255, true);
    fields.CheckUnknown();
    if (!fields.ok()) return Error(400, fields.error(), request);
    // A read without a token goes ahead. A token that matches no open page gets the answer of the
    // control check instead.
    if (!token.empty() && panel_.pages().Find(token) == nullptr) return Answer(allowed, request);
    return Answer(panel_.ReadPort(*port), request);
  }

  // Each branch below keeps one order: read the fields, refuse unknown ones, answer 400 for a bad
  // body, then answer the control refusal, and only then call the panel. Values are dereferenced
  // after the ok() check, when required ones are sure to be there.
  Reply result;
  if (target == "/api/capture/start") {
    // Fields left out keep the defaults of SourceSettings, so each start describes a complete
    // set-up and not a change to the running one.
    SourceSettings s;
    const auto mode = fields.Choice("mode", {"timer", "polled"}, false);
    s.polled = mode && *mode == "polled";  // timer-driven by default, as `vaxto capture`
    // The tool's rule: a pacing of 1-65535 kept as asked (below the floor it runs at the
    // floor), or the pacing nearest to a rate; never both.
    const auto pacing = fields.Whole("pacing", 1, tool::kPacingMax, false);
    const auto rate = fields.Number("rate", 1, 1e9, false, "Hz");
    // A pacing or rate already refused arrives here as absent. Whatever this then decides, the
    // message of that first refusal is the one kept.
    switch (tool::ChoosePacing(pacing, rate, &s.pacing)) {
      case tool::PacingChoice::kBothGiven:
        fields.Refuse("give pacing or rate, not both");
        break;
      case tool::PacingChoice::kRateOutOfReach:
        fields.Refuse("rate: out of reach: " + tool::DeviceReach());
        break;
      case tool::PacingChoice::kChosen:
        break;
    }
    const auto signal = fields.Choice("signal", tool::SignalNames(), false);
    // The name came from SignalNames, so the dereference relies on SignalCode knowing every name
    // in that list.
    if (signal) s.signal = *tool::SignalCode(*signal);
    const auto amplitude = fields.Whole("amplitude", 0, VAXTO_AMPLITUDE_MAX, false);
    if (amplitude) s.amplitude = *amplitude;
    const auto period = fields.Whole("period", 0, VAXTO_PERIOD_MAX, false);
    if (period) s.period = *period;
    fields.CheckUnknown();
    if (!fields.ok()) return Error(400, fields.error(), request);
    if (!allowed.ok()) return Answer(allowed, request);
    result = panel_.Start(s);
  } else if (target == "/api/dio") {
    // One 16-bit value for the digital outputs; unlike a port write, it names no port.
    const auto value = fields.Whole("value", 0, 65535, true);
    fields.CheckUnknown();
    if (!fields.ok()) return Error(400, fields.error(), request);
    // A watcher's well-formed request stops here, before anything is written.
    if (!allowed.ok()) return Answer(allowed, request);
    result = panel_.WriteDigital(*value);
  } else if (target == "/api/port/write") {
    const auto port = fields.Whole("port", 0, 255, true);
    const auto value = fields.Whole("value", 0, 255, true);
    fields.CheckUnknown();
    if (!fields.ok()) return Error(400, fields.error(), request);
    if (!allowed.ok()) return Answer(allowed, request);
    result = panel_.WritePort(*port, *value);
  } else if (target == "/api/record/start") {
    // The choices are the formats this build can write, so one that is unavailable gets a 400
    // naming the others.
    const auto format = fields.Choice("format", Panel::RecordFormats(), true);
    // To record until stopped, leave the field out: an explicit 0 is below the minimum and
    // refused.
    const auto seconds = fields.Number("seconds", 0.001, 86400, false, "seconds");
    // A new file every so many seconds: at most one a second, at least one a day.
    const auto rotate =
        fields.Number("rotate_seconds", Panel::kMinRotateSeconds, 86400, false, "seconds");
    fields.CheckUnknown();
    if (!fields.ok()) return Error(400, fields.error(), request);
    if (!allowed.ok()) return Answer(allowed, request);
    // Absent times become 0, which the recording takes as no end and no timed rotation.
    result =
        panel_.StartRecording(*tool::ParseFormat(*format), seconds.value_or(0), rotate.value_or(0));
  } else {
    // Requests without fields: capture/stop, reset, record/stop.
    fields.CheckUnknown();
    // These requests still need a JSON object as body, and it must be empty: {} passes,
    // {"now":true} is an unknown field.
    if (!fields.ok()) return Error(400, fields.error(), request);
    if (!allowed.ok()) return Answer(allowed, request);
    if (target == "/api/capture/stop") {
      result = panel_.Stop();
    } else if (target == "/api/reset") {
      result = panel_.Reset();
    } else {
      result = panel_.StopRecording();
    }
  }
  return Answer(result, request);
}

// Gives the header part alone, for a stream whose events are sent after it.
std::string StreamHead(const Response &response) {
  std::ostringstream out;
  out << response.base();
  return out.str();
}

// Writes the fields as they stand, so a HEAD answer keeps its Content-Length although its body has
// been cleared.
std::string Serialize(Response response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

// Answers one complete request held in memory; bytes after its end are ignored. An event stream
// cannot stay open here, so it yields its head and the events queued so far.
std::string Api::HandleBytes(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  // Lets one put go on from the header into the body; otherwise it would stop after the header.
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = 0;
  while (!ec && !parser.is_done() && used < bytes.size()) {
    used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    // Wanting more input is no failure of the request, but all the bytes there are have been
    // offered, so the loop ends and the end-of-input step decides.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
  }
  if (!ec && !parser.is_done()) {
    // Tells the parser that the input is over. A body shorter than its Content-Length then ends as
    // partial_message and is answered with a 400.
    parser.put_eof(ec);
    if (!ec && !parser.is_done()) ec = http::error::partial_message;
  }
  if (ec) return Serialize(ParseFailure(ec, 11));
  std::shared_ptr<Page> stream;
  Response response = Handle(parser.get(), &stream);
  if (stream == nullptr) return Serialize(std::move(response));
  std::string out = StreamHead(response) + stream->TakeOutgoing();
  // The queued events are taken first, then the page is closed so that it does not go on holding
  // one of the limited places.
  panel_.ClosePage(stream);
  return out;
}

}  // namespace vaxto::panel
