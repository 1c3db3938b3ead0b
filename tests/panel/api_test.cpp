// The panel's request handlers on simulated device 0, without sockets: what is refused and
// why (parameters, Host and Origin, sizes, control), and where recordings go.
#include "panel/routes.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "formats/ledger.h"
#include "verify_run.h"
#if defined(VAXTO_TOOL_HAVE_H5)
#include <hdf5.h>
#endif

extern "C" char **environ;

namespace vaxto::panel {
namespace {

constexpr unsigned short kPort = 8765;
const std::string kHost = "127.0.0.1:8765";

class PanelApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vaxto-panel-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A clock that stands still: names made in "the same second" whatever the test's speed.
    panel_ = std::make_unique<Panel>(PanelOptions{0, dir_, [] { return time_t{1700000000}; }});
    std::string error;
    ASSERT_TRUE(panel_->Open(&error)) << error;
    api_ = std::make_unique<Api>(*panel_, "127.0.0.1", kPort);
  }
  void TearDown() override {
    api_.reset();
    panel_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A response, and the page it opened when it opened an event stream.
  struct Answer {
    Response response;
    std::shared_ptr<Page> stream;
  };

  Answer Send(http::verb verb, const std::string &target, const std::string &body = "",
              const std::vector<std::pair<std::string, std::string>> &headers = {},
              const std::string &host = kHost) {
    Request r{verb, target, 11};
    if (!host.empty()) r.set(http::field::host, host);
    if (verb == http::verb::post) r.set(http::field::content_type, "application/json");
    for (const auto &[name, value] : headers) r.set(name, value);
    r.body() = body;
    r.prepare_payload();
    Answer a;
    a.response = api_->Handle(r, &a.stream);
    return a;
  }
  Answer Post(const std::string &target, const std::string &body, const std::string &client = "") {
    if (client.empty()) return Send(http::verb::post, target, body);
    return Send(http::verb::post, target, body, {{kClientHeader, client}});
  }
  // A page watching the panel: its token, and every event it has been sent so far.
  struct Watcher {
    std::shared_ptr<Page> stream;
    std::string token;
    std::string events;
  };
  Watcher Watch() {
    const Answer a = Send(http::verb::get, "/api/events");
    return Watcher{a.stream, a.stream->token(), ""};
  }
  // The panel's state once it has published, what the watcher was sent collected.
  Json StateSeenBy(Watcher *w) {
    panel_->Publish();
    w->events += w->stream->TakeOutgoing();
    return panel_->State();
  }
  static int Status(const Answer &r) { return static_cast<int>(r.response.result_int()); }
  static Json Body(const Answer &r) { return Json::parse(r.response.body(), nullptr, false); }

  static std::vector<uint16_t> ReadRaw(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint16_t> v(bytes.size() / 2);
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                   static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return v;
  }

  // Steps the panel as the event loop would until `done` holds (at most 5 s, or `seconds`).
  template <typename Condition>
  bool StepUntil(Condition done, double seconds = 5) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      usleep(1000);
      panel_->Tick();
    }
    return done();
  }

  // Steps the panel until the recordings that ended have been written out (their files and
  // ledgers complete).
  bool StepUntilWrittenOut() {
    return StepUntil([this] { return !panel_->writing_out(); });
  }
  // The files the recording NAME.EXT (as the state names it) holds, from its ledger's list.
  std::vector<std::string> FilesOf(const std::string &name) {
    const Json state = panel_->State();
    for (const Json &r : state["record"]["recordings"]) {
      if (r["name"] == name) return r["files"].get<std::vector<std::string>>();
    }
    return {};
  }
  std::vector<std::string> DirectoryListing() const {
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
      files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // Steps the panel as the event loop would until its capture has ended.
  void StepUntilStopped() {
    for (int i = 0; i < 5000 && panel_->capturing(); ++i) {
      usleep(1000);
      panel_->Tick();
    }
    ASSERT_FALSE(panel_->capturing());
  }

  std::string dir_;
  std::unique_ptr<Panel> panel_;
  std::unique_ptr<Api> api_;
};

struct BadRequest {
  const char *target;
  const char *body;
  int status;
  const char *error;  // a part of the reason given
};

TEST_F(PanelApi, RefusesBadParametersWithAReason) {
  const BadRequest cases[] = {
      {"/api/capture/start", R"({"pacing":0})", 400, "pacing: must be a whole number from 1"},
      {"/api/capture/start", R"({"pacing":65536})", 400, "to 65535"},
      {"/api/capture/start", R"({"pacing":"40"})", 400, "pacing: must be a whole number"},
      {"/api/capture/start", R"({"pacing":40.5})", 400, "pacing: must be a whole number"},
      {"/api/capture/start", R"({"rate":100})", 400, "rate: out of reach"},
      {"/api/capture/start", R"({"rate":4e6})", 400, "rate: out of reach"},
      {"/api/capture/start", R"({"pacing":40,"rate":1e6})", 400, "pacing or rate, not both"},
      {"/api/capture/start", R"({"mode":"fast"})", 400, "mode: must be one of timer polled"},
      {"/api/capture/start", R"({"signal":"square"})", 400, "signal: must be one of"},
      {"/api/capture/start", R"({"amplitude":4})", 400, "amplitude: must be a whole number"},
      {"/api/capture/start", R"({"period":-1})", 400, "period: must be a whole number"},
      {"/api/capture/start", R"({"pacing":40,"output":"/etc/x"})", 400, "unknown field \"output\""},
      {"/api/dio", R"({})", 400, "value: required"},
      {"/api/dio", R"({"value":65536})", 400, "value: must be a whole number from 0 to 65535"},
      {"/api/dio", R"({"value":null})", 400, "value: must be a whole number"},
      {"/api/port/read", R"({"port":256})", 400, "port: must be a whole number from 0 to 255"},
      {"/api/port/write", R"({"port":20,"value":-1})", 400, "value: must be a whole number"},
      {"/api/port/write", R"({"port":20})", 400, "value: required"},
      {"/api/record/start", R"({"format":"mp3"})", 400, "format: must be one of raw csv wav npy"},
      {"/api/record/start", R"({"format":"raw","seconds":0})", 400, "seconds: must be a number"},
      {"/api/record/start", R"({"format":"raw","name":"../x.raw"})", 400, "unknown field \"name\""},
      {"/api/record/start", R"({"format":"raw","dir":"/tmp"})", 400, "unknown field \"dir\""},
      {"/api/record/start", R"({"format":"raw","rotate_seconds":0.5})", 400,
       "rotate_seconds: must be a number from 1 to 86400"},
      {"/api/record/start", R"({"format":"raw","rotate_seconds":86401})", 400,
       "rotate_seconds: must be a number from 1 to 86400"},
      {"/api/record/start", R"({"format":"raw","rotate_seconds":"10"})", 400,
       "rotate_seconds: must be a number"},
      {"/api/record/start", R"({"format":"raw","rotate_seconds":null})", 400,
       "rotate_seconds: must be a number"},
      {"/api/record/start", R"({"format":"raw","rotate_bytes":1000})", 400,
       "unknown field \"rotate_bytes\""},
      {"/api/record/start", R"({"format":"hdf5"})", 400, "format: must be one of"},
      {"/api/view", R"({"span":0.0001,"width":800})", 400, "span: must be a number"},
      {"/api/view", R"({"span":1,"width":8})", 400, "width: must be a whole number from 16"},
      {"/api/reset", R"({"now":true})", 400, "unknown field \"now\""},
      {"/api/reset", R"([1,2])", 400, "one JSON object"},
      {"/api/reset", R"({"a":)", 400, "one JSON object"},
      {"/api/reset", "", 400, "one JSON object"},
      {"/api/nothing", R"({})", 404, "no such request"},
      {"/etc/passwd", "", 404, "no such page"},
      {"/../../etc/passwd", "", 404, "no such page"},
  };
  for (const BadRequest &c : cases) {
    const Answer r = Post(c.target, c.body);
    EXPECT_EQ(Status(r), c.status) << c.target << " " << c.body;
    const Json body = Body(r);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << r.response.body();
    EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos)
        << c.target << " " << c.body << ": " << body["error"];
    EXPECT_EQ(r.response[http::field::content_type], "application/json");
  }
  // Nothing refused reached the device.
  EXPECT_FALSE(panel_->capturing());
  EXPECT_TRUE(panel_->State()["outputs"].is_null());
}

TEST_F(PanelApi, RefusesWrongMethodsAndBodiesThatAreNotJson) {
  EXPECT_EQ(Status(Send(http::verb::get, "/api/capture/start")), 405);
  EXPECT_EQ(Status(Send(http::verb::post, "/api/state", "{}")), 405);
  EXPECT_EQ(Status(Send(http::verb::delete_, "/")), 405);
  const Answer form = Send(http::verb::post, "/api/dio", "value=1",
                           {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(Status(form), 415);
  EXPECT_EQ(Status(Send(http::verb::get, "/api/state")), 200);
  // HEAD: the GET reply's headers without its body.
  const Answer head = Send(http::verb::head, "/");
  EXPECT_EQ(Status(head), 200);
  EXPECT_TRUE(head.response.body().empty());
  EXPECT_EQ(head.response[http::field::content_length],
            std::to_string(Send(http::verb::get, "/").response.body().size()));
}

TEST_F(PanelApi, HostMustNameThisPanel) {
  const struct {
    const char *host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8765", true},
      {"localhost:8765", true},
      {"LocalHost:8765", true},
      {"[::1]:8765", true},
      {"127.0.0.1:8766", false},
      {"127.0.0.1", false},
      {"evil.example:8765", false},
      {"localhost.evil:8765", false},
      {"192.168.1.5:8765", false},
      {"[::1]", false},
      {"", false},
  };
  for (const auto &c : cases) {
    const Answer r = Send(http::verb::get, "/api/state", "", {}, c.host);
    EXPECT_EQ(Status(r), c.allowed ? 200 : 403) << "Host: " << c.host;
    if (!c.allowed) {
      EXPECT_NE(Body(r)["error"].get<std::string>().find("Host"), std::string::npos);
    }
  }
  // Listening on one address of this machine: that address and loopback, no other.
  Api one(*panel_, "192.168.1.5", kPort);
  const struct {
    const char *host;
    unsigned status;
  } specific[] = {{"192.168.1.5:8765", 200}, {"127.0.0.1:8765", 200}, {"localhost:8765", 200},
                  {"192.168.1.6:8765", 403}, {"10.0.0.1:8765", 403},  {"0.0.0.0:8765", 403},
                  {"192.168.1.5:8766", 403}};
  for (const auto &c : specific) {
    Request q{http::verb::get, "/api/state", 11};
    q.set(http::field::host, c.host);
    std::shared_ptr<Page> no_page;
    EXPECT_EQ(one.Handle(q, &no_page).result_int(), c.status) << "Host: " << c.host;
  }
  // Listening on every interface, an address literal is taken (the machine's own addresses are
  // not known), a name still is not.
  Api any(*panel_, "0.0.0.0", kPort);
  Request r{http::verb::get, "/api/state", 11};
  std::shared_ptr<Page> none;
  r.set(http::field::host, "192.168.1.5:8765");
  EXPECT_EQ(any.Handle(r, &none).result_int(), 200u);
  r.set(http::field::host, "panel.example:8765");
  EXPECT_EQ(any.Handle(r, &none).result_int(), 403u);
}

TEST_F(PanelApi, RequestsFromAnotherOriginAreRefusedAndNoOriginIsAllowed) {
  const struct {
    const char *origin;
    int status;
  } cases[] = {
      {"http://127.0.0.1:8765", 200}, {"http://localhost:8765", 200},  {"http://evil.example", 403},
      {"http://127.0.0.1:9999", 403}, {"https://127.0.0.1:8765", 403}, {"null", 403},
  };
  for (const auto &c : cases) {
    const Answer r = Send(http::verb::post, "/api/dio", R"({"value":1})", {{"Origin", c.origin}});
    EXPECT_EQ(Status(r), c.status) << "Origin: " << c.origin;
  }
  EXPECT_EQ(Status(Post("/api/dio", R"({"value":2})")), 200);
  EXPECT_EQ(panel_->State()["outputs"], 2);
}

TEST_F(PanelApi, HeaderAndBodySizesAreBounded) {
  const std::string head =
      "POST /api/dio HTTP/1.1\r\nHost: " + kHost + "\r\nContent-Type: application/json\r\n";
  const std::string big_header =
      head + "X-Pad: " + std::string(kHeaderLimit, 'a') + "\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_EQ(api_->HandleBytes(big_header).substr(0, 12), "HTTP/1.1 431");
  const std::string big_body = head + "Content-Length: 5000\r\n\r\n" + std::string(5000, ' ');
  EXPECT_EQ(api_->HandleBytes(big_body).substr(0, 12), "HTTP/1.1 413");
  const std::string cut = head + "Content-Length: 20\r\n\r\n{\"value\":";
  EXPECT_EQ(api_->HandleBytes(cut).substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(api_->HandleBytes("\x16\x03\x01 junk\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  const std::string fits = head + "Content-Length: 13\r\n\r\n{\"value\":258}";
  const std::string reply = api_->HandleBytes(fits);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  EXPECT_EQ(panel_->State()["outputs"], 258);
  EXPECT_EQ(panel_->State()["inputs"], 258 ^ 0x5AA5);
}

TEST_F(PanelApi, EveryReplyCarriesTheContentSecurityPolicy) {
  for (const char *target : {"/", "/panel.js", "/uPlot.iife.min.js", "/api/state", "/nope"}) {
    const Answer r = Send(http::verb::get, target);
    EXPECT_EQ(r.response["Content-Security-Policy"], "default-src 'self'") << target;
  }
  const Answer page = Send(http::verb::get, "/");
  EXPECT_EQ(Status(page), 200);
  EXPECT_NE(page.response.body().find("<script src=\"/panel.js\">"), std::string::npos);
  const std::string stream =
      api_->HandleBytes("GET /api/events HTTP/1.1\r\nHost: " + kHost + "\r\n\r\n");
  EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos) << stream;
  EXPECT_NE(stream.find("data: {\"client\":"), std::string::npos) << stream;
  EXPECT_TRUE(panel_->pages().all().empty());  // the raw path closes the stream it opened
}

TEST_F(PanelApi, OnePageControlsAndTheOthersWatch) {
  const Answer a = Send(http::verb::get, "/api/events");
  const Answer b = Send(http::verb::get, "/api/events");
  ASSERT_NE(a.stream, nullptr);
  ASSERT_NE(b.stream, nullptr);
  const std::string ta = a.stream->token(), tb = b.stream->token();
  EXPECT_EQ(panel_->State()["controller"], a.stream->id());

  EXPECT_EQ(Status(Post("/api/dio", R"({"value":1})", ta)), 200);
  EXPECT_EQ(Status(Post("/api/dio", R"({"value":2})", tb)), 409);
  EXPECT_EQ(Status(Post("/api/dio", R"({"value":3})")), 409);  // a script, while a page controls
  EXPECT_EQ(Status(Post("/api/dio", R"({"value":4})", "not-a-client")), 403);
  EXPECT_EQ(panel_->State()["outputs"], 1);
  // Watching pages may look: read a port, set their own view.
  EXPECT_EQ(Status(Post("/api/port/read", R"({"port":14})", tb)), 200);
  EXPECT_EQ(Status(Post("/api/view", R"({"span":0.1,"width":640})", tb)), 200);
  EXPECT_EQ(Status(Post("/api/view", R"({"span":0.1,"width":640})")), 403);

  EXPECT_EQ(Status(Post("/api/control", "{}", tb)), 200);
  EXPECT_EQ(Status(Post("/api/dio", R"({"value":5})", ta)), 409);
  EXPECT_EQ(Status(Post("/api/dio", R"({"value":6})", tb)), 200);
  // The controlling page leaves: the one still watching takes over; when none is left, a
  // script may control.
  panel_->ClosePage(b.stream);
  EXPECT_EQ(Status(Post("/api/dio", R"({"value":7})", ta)), 200);
  panel_->ClosePage(a.stream);
  EXPECT_EQ(Status(Post("/api/dio", R"({"value":8})")), 200);
  EXPECT_EQ(panel_->State()["outputs"], 8);
}

// Every route that changes the device, from each kind of client while a page controls: only
// the controlling page is served, and a refused request changes nothing.
TEST_F(PanelApi, EveryStateChangingRouteServesOnlyTheController) {
  const Answer a = Send(http::verb::get, "/api/events");
  const Answer b = Send(http::verb::get, "/api/events");
  ASSERT_NE(a.stream, nullptr);
  ASSERT_NE(b.stream, nullptr);
  const std::string controller = a.stream->token();
  const struct {
    const char *who;
    std::string token;
    int status;
    const char *error;
  } others[] = {
      {"watcher", b.stream->token(), 409, "another page controls the panel"},
      {"script", "", 409, "a page controls the panel"},
      {"unknown", std::string(32, '0'), 403, "unknown client"},
  };
  // In an order in which each of the controller's requests is served.
  const struct {
    const char *target;
    const char *body;
  } routes[] = {
      {"/api/capture/start", R"({"mode":"polled","pacing":400})"},
      {"/api/capture/start", R"({"mode":"polled","pacing":400,"signal":"sine"})"},
      {"/api/record/start", R"({"format":"raw"})"},
      {"/api/record/stop", "{}"},
      {"/api/dio", R"({"value":5})"},
      {"/api/port/write", R"({"port":20,"value":9})"},
      {"/api/capture/stop", "{}"},
      {"/api/reset", "{}"},
  };
  const auto observable = [this] {
    const Json s = panel_->State();
    return Json{s["capture"]["running"], s["capture"]["signal"], s["record"]["active"],
                s["record"]["last"],     s["outputs"],           s["controller"]};
  };
  for (const auto &route : routes) {
    const Json before = observable();
    for (const auto &other : others) {
      const Answer r = Post(route.target, route.body, other.token);
      EXPECT_EQ(Status(r), other.status) << route.target << " from the " << other.who;
      EXPECT_NE(Body(r)["error"].get<std::string>().find(other.error), std::string::npos)
          << route.target << " from the " << other.who << ": " << r.response.body();
    }
    EXPECT_EQ(observable(), before) << route.target;
    const Answer served = Post(route.target, route.body, controller);
    EXPECT_EQ(Status(served), 200) << route.target << ": " << served.response.body();
    StepUntil([this] { return !panel_->stopping(); });
  }
  EXPECT_EQ(panel_->State()["outputs"], 5);
  // Looking is not changing: every page may read a port and set its own view; a client without
  // a page has no view to set.
  const struct {
    const char *target;
    const char *body;
    int controller, watcher, script, unknown;
  } looks[] = {
      {"/api/port/read", R"({"port":20})", 200, 200, 200, 403},
      {"/api/view", R"({"span":1,"width":100})", 200, 200, 403, 403},
  };
  for (const auto &look : looks) {
    EXPECT_EQ(Status(Post(look.target, look.body, controller)), look.controller) << look.target;
    EXPECT_EQ(Status(Post(look.target, look.body, others[0].token)), look.watcher) << look.target;
    EXPECT_EQ(Status(Post(look.target, look.body, others[1].token)), look.script) << look.target;
    EXPECT_EQ(Status(Post(look.target, look.body, others[2].token)), look.unknown) << look.target;
  }
}

TEST_F(PanelApi, APagePastTheLimitGets503WhileTheOthersStay) {
  std::vector<std::shared_ptr<Page>> pages;
  for (size_t i = 0; i < Pages::kMaxPages; ++i) {
    const Answer r = Send(http::verb::get, "/api/events");
    ASSERT_EQ(Status(r), 200);
    pages.push_back(r.stream);
  }
  const Answer refused = Send(http::verb::get, "/api/events");
  EXPECT_EQ(Status(refused), 503);
  EXPECT_EQ(refused.stream, nullptr);
  EXPECT_EQ(Body(refused)["error"],
            "the panel serves at most 64 pages at once: close one, then reload");
  EXPECT_EQ(panel_->pages().all().size(), Pages::kMaxPages);
  panel_->ClosePage(pages.back());
  EXPECT_EQ(Status(Send(http::verb::get, "/api/events")), 200);
}

TEST_F(PanelApi, RecordingsGetServerMadeNamesInsideTheRecordDirectory) {
  EXPECT_EQ(Status(Post("/api/record/start", R"({"format":"raw"})")), 409);  // nothing runs
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"mode":"polled","pacing":400})")), 200);
  std::vector<std::string> names;
  for (const char *format : {"raw", "csv", "raw"}) {
    const Answer r =
        Post("/api/record/start", std::string(R"({"format":")") + format + R"(","seconds":0.01})");
    ASSERT_EQ(Status(r), 200) << r.response.body();
    EXPECT_EQ(Status(Post("/api/record/start", R"({"format":"raw"})")), 409);  // one at a time
    names.push_back(Body(r)["name"]);
    EXPECT_EQ(Body(r)["samples"], 1000);
    for (int i = 0; i < 2000 && panel_->State()["record"]["active"]; ++i) {
      usleep(1000);
      panel_->Tick();
    }
    EXPECT_FALSE(panel_->State()["record"]["active"]);
  }
  const std::regex form(R"(vaxto-\d{8}-\d{6}-counter(-\d+)?\.(raw|csv))");
  for (const std::string &name : names) EXPECT_TRUE(std::regex_match(name, form)) << name;
  // The same second: a number keeps them apart, since a name's ledger is one whatever the
  // format.
  const std::string stem = names[0].substr(0, names[0].size() - 4);
  EXPECT_EQ(names[1], stem + "-2.csv");
  EXPECT_EQ(names[2], stem + "-3.raw");
  ASSERT_TRUE(StepUntilWrittenOut());
  // Each recording is its ledger and its one file, and nothing else is there.
  std::vector<std::string> expected;
  for (const std::string &s : {stem, stem + "-2", stem + "-3"}) {
    expected.push_back(s + ".ledger.jsonl");
    expected.push_back(s + "-000001." + (s == stem + "-2" ? "csv" : "raw"));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(DirectoryListing(), expected);
  // Each raw recording holds exactly its length of the counter, unbroken.
  for (const std::string &name : {names[0], names[2]}) {
    ASSERT_EQ(FilesOf(name).size(), 1u) << name;
    const std::vector<uint16_t> samples = ReadRaw(dir_ + "/" + FilesOf(name)[0]);
    ASSERT_EQ(samples.size(), 1000u) << name;
    for (size_t i = 1; i < samples.size(); ++i) {
      ASSERT_EQ(static_cast<uint16_t>(samples[i] - samples[i - 1]), 1) << name << " at " << i;
    }
  }
  EXPECT_EQ(Status(Post("/api/capture/stop", "{}")), 200);
  StepUntilStopped();
  EXPECT_EQ(Status(Post("/api/capture/stop", "{}")), 409);
}

// The WAV header's sample rate (bytes 24-27).
uint32_t WavRate(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[28] = {};
  in.read(reinterpret_cast<char *>(header), sizeof(header));
  return header[24] | header[25] << 8 | header[26] << 16 | static_cast<uint32_t>(header[27]) << 24;
}

// The page takes its default pacing and the samples' full scale from the state's facts: they
// must be what the server does with a start that names no pacing and what it accepts as a
// trigger level.
TEST_F(PanelApi, TheFactsGiveThePageTheDefaultPacingAndTheFullScaleTheServerUses) {
  const Answer page = Send(http::verb::get, "/api/events");
  const std::string token = page.stream->token();
  const Json facts = panel_->State()["facts"];
  ASSERT_TRUE(facts["pacing_default"].is_number_integer() &&
              facts["full_scale"].is_number_integer())
      << facts;
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"mode":"polled"})", token)), 200);
  EXPECT_EQ(panel_->State()["capture"]["pacing"], facts["pacing_default"]);
  const int top = facts["full_scale"];
  const auto view = [&](int level, int hysteresis) {
    return Status(Post("/api/view",
                       R"({"span":0.1,"width":640,"view":"triggered","edge":"falling","level":)" +
                           std::to_string(level) + R"(,"hysteresis":)" +
                           std::to_string(hysteresis) + "}",
                       token));
  };
  EXPECT_EQ(view(top - 1, 1), 200);  // armed at full scale, so it can fall through top - 1
  EXPECT_EQ(view(top, 1), 400);      // would have to be above full scale first
  EXPECT_EQ(view(top + 1, 0), 400);
  EXPECT_EQ(view(0, top + 1), 400);
}

TEST_F(PanelApi, ARecordingGoesOnInANewFileWhenThePacingChanges) {
  const Answer page = Send(http::verb::get, "/api/events");
  const std::string token = page.stream->token();
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"mode":"polled","pacing":400})", token)), 200);
  const Answer first = Post("/api/record/start", R"({"format":"wav"})", token);
  ASSERT_EQ(Status(first), 200);
  ASSERT_TRUE(StepUntil([this] { return panel_->State()["record"]["samples"] > 1000; }));
  const Answer restart = Post("/api/capture/start", R"({"mode":"polled","pacing":800})", token);
  EXPECT_EQ(Body(restart)["restarting"], true);
  ASSERT_TRUE(StepUntil([this] {
    const Json s = panel_->State();
    return s["capture"]["pacing"] == 800 && s["record"]["active"] == true &&
           s["record"]["samples"] > 1000;
  }));
  const std::string old_name = Body(first)["name"];
  const std::string new_name = panel_->State()["record"]["name"];
  EXPECT_NE(new_name, old_name);
  const Answer stopped = Post("/api/record/stop", "{}", token);
  ASSERT_EQ(Status(stopped), 200);
  ASSERT_TRUE(StepUntilWrittenOut());
  // Each is a recording of its own, with its ledger: the old file was committed with its own
  // rate, the new one has the new rate.
  ASSERT_EQ(FilesOf(old_name).size(), 1u);
  ASSERT_EQ(FilesOf(new_name).size(), 1u);
  EXPECT_EQ(WavRate(dir_ + "/" + FilesOf(old_name)[0]), 100000u);
  EXPECT_EQ(WavRate(dir_ + "/" + FilesOf(new_name)[0]), 50000u);
  const std::string events = page.stream->TakeOutgoing();
  EXPECT_NE(events.find("the pacing changed: the recording continues in " + new_name + "; " +
                        old_name + " holds what came before"),
            std::string::npos)
      << events;
}

// A panel recording's ledger states the set-up it was recorded with, as `vaxto record` states
// its own: the running capture's mode, pacing and rate, its signal, the device and the tool.
TEST_F(PanelApi, ARecordingsLedgerStatesTheCapturesSetUp) {
  ASSERT_EQ(Status(Post("/api/capture/start",
                        R"({"mode":"polled","pacing":400,"signal":"sine","amplitude":2,)"
                        R"("period":7})")),
            200);
  const Answer started = Post("/api/record/start", R"({"format":"wav"})");
  ASSERT_EQ(Status(started), 200) << started.response.body();
  ASSERT_TRUE(StepUntil([this] { return panel_->State()["record"]["samples"] > 1000; }));
  ASSERT_EQ(Status(Post("/api/record/stop", "{}")), 200);
  ASSERT_TRUE(StepUntilWrittenOut());
  std::ifstream ledger(dir_ + "/" + Body(started)["ledger"].get<std::string>());
  int recordings = 0, files = 0;
  for (std::string line; std::getline(ledger, line);) {
    tool::JsonObject o;
    ASSERT_TRUE(tool::ParseJsonObject(line, &o)) << line;
    if (o["type"].text == "recording") {
      ++recordings;
      EXPECT_EQ(o["format"].text, "wav") << line;
      EXPECT_EQ(o["tool"].text, VAXTO_TOOL_VERSION) << line;
      EXPECT_FALSE(o["device"].text.empty()) << "the device's identity: " << line;
    } else if (o["type"].text == "file") {
      ++files;
      EXPECT_EQ(o["rate_hz"].number, 100000) << line;
      EXPECT_EQ(o["pacing"].number, 400) << line;
      EXPECT_EQ(o["mode"].text, "polled") << line;
      EXPECT_EQ(o["signal"].text, "sine") << line;
      EXPECT_EQ(o["amplitude"].number, 2) << line;
      EXPECT_EQ(o["period"].number, 7) << line;
    }
  }
  EXPECT_EQ(recordings, 1);
  EXPECT_GE(files, 1);
}

TEST_F(PanelApi, ASetUpChangeInFlightKeepsTheCaptureAndChecksTheCounterAgain) {
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"mode":"polled","pacing":400})")), 200);
  ASSERT_EQ(Status(Post("/api/record/start", R"({"format":"raw"})")), 200);
  ASSERT_TRUE(StepUntil([this] { return panel_->State()["capture"]["samples"] > 20000; }));
  const Answer sine =
      Post("/api/capture/start", R"({"mode":"polled","pacing":400,"signal":"sine"})");
  EXPECT_EQ(Body(sine)["in_flight"], true);
  EXPECT_FALSE(panel_->stopping());
  EXPECT_TRUE(panel_->State()["capture"]["lost"].is_null());  // only the counter is checked
  const uint64_t at = panel_->State()["capture"]["samples"];
  ASSERT_TRUE(StepUntil([&] { return panel_->State()["capture"]["samples"] > at + 20000; }));
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"mode":"polled","pacing":400})")), 200);
  // Back to the counter: after a new stretch begins the check counts again, and finds nothing
  // lost (the sine samples still on their way are not counted as breaks).
  ASSERT_TRUE(StepUntil([this] { return panel_->State()["capture"]["checked"] > 60000; }));
  const Json c = panel_->State()["capture"];
  EXPECT_EQ(c["lost"], 0) << c;
  EXPECT_EQ(c["breaks"], 0) << c;
  EXPECT_EQ(c["samples"].get<uint64_t>() > at, true);  // one capture all along
  ASSERT_EQ(Status(Post("/api/record/stop", "{}")), 200);
  ASSERT_TRUE(StepUntilWrittenOut());
  std::vector<std::string> ledgers;
  for (const std::string &f : DirectoryListing()) {
    if (f.find(".ledger.jsonl") != std::string::npos) ledgers.push_back(f);
  }
  ASSERT_EQ(ledgers.size(), 3u);  // counter, sine, counter again
  EXPECT_NE(ledgers[0].find("-counter-2.ledger"), std::string::npos);
  EXPECT_NE(ledgers[1].find("-counter.ledger"), std::string::npos);
  EXPECT_NE(ledgers[2].find("-sine.ledger"), std::string::npos);
}

// An overrun restarts the capture instead of ending it: the page gets a gap mark and a notice,
// the state shows the capture running, and a recording goes on across the gap (rotating on
// the way) with the gap in its ledger; `vaxto verify` agrees with its files.
TEST_F(PanelApi, AnOverrunRestartsTheCaptureAndARecordingCarriesTheGap) {
  Watcher page = Watch();
  const std::string &token = page.token;
  const std::string &events = page.events;
  const auto state = [&] { return StateSeenBy(&page); };
  ASSERT_EQ(Status(Post("/api/view", R"({"span":1,"width":100})", token)), 200);
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"mode":"polled","pacing":40})", token)), 200);
  const Answer started = Post("/api/record/start", R"({"format":"raw","rotate_seconds":1})", token);
  ASSERT_EQ(Status(started), 200) << started.response.body();
  const std::string name = Body(started)["name"];
  ASSERT_TRUE(StepUntil([&] { return state()["record"]["samples"] > 200000; }));
  // Not read for half a second, the device's buffer (0.13 s at 1 MS/s) overflows.
  usleep(500000);
  bool restarting = false;  // seen between the overrun and the first block after it
  ASSERT_TRUE(StepUntil([&] {
    const Json c = state()["capture"];
    restarting = restarting || (c["in_gap"] && c["running"]);
    return c["gaps"] >= 1;
  }));
  EXPECT_TRUE(restarting);
  const uint64_t at = state()["capture"]["samples"];
  ASSERT_TRUE(StepUntil([&] { return state()["capture"]["samples"] > at + 1100000; }));
  const Json s = state();
  EXPECT_TRUE(s["capture"]["running"]) << s;
  EXPECT_GE(s["capture"]["overruns"], 1) << s;
  EXPECT_GT(s["capture"]["missing"], 0) << s;
  EXPECT_EQ(s["capture"]["lost"], 0) << "the counter is unbroken between the gaps: " << s;
  EXPECT_TRUE(s["record"]["active"]) << s;
  EXPECT_GE(s["record"]["gaps"], 1) << s;
  EXPECT_NE(events.find(R"("type":"gap")"), std::string::npos);
  EXPECT_NE(events.find(R"("cause":"overrun")"), std::string::npos);
  EXPECT_NE(events.find("overrun on device 0"), std::string::npos) << events;
  EXPECT_NE(events.find("the capture went on"), std::string::npos) << events;

  ASSERT_EQ(Status(Post("/api/record/stop", "{}", token)), 200);
  ASSERT_TRUE(StepUntilWrittenOut());
  const Json listed = state()["record"]["recordings"].back();
  EXPECT_EQ(listed["name"], name);
  EXPECT_GE(listed["gaps"], 1) << listed;
  EXPECT_GE(listed["files"].size(), 2u) << listed;  // more than a second: rotated
  EXPECT_NE(events.find(" gap"), std::string::npos);
  std::ifstream ledger(dir_ + "/" + listed["ledger"].get<std::string>());
  int overruns = 0;
  for (std::string line; std::getline(ledger, line);) {
    tool::JsonObject o;
    ASSERT_TRUE(tool::ParseJsonObject(line, &o)) << line;
    if (o["type"].text == "gap" && o["cause"].text == "overrun") ++overruns;
  }
  EXPECT_GE(overruns, 1);
  std::string report;
  const int status = RunVerify(dir_ + "/" + name, &report);
  if (status == kNoTool) GTEST_SKIP() << "no vaxto tool in this build to verify with";
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("verify: consistent"), std::string::npos) << report;
}

#if defined(VAXTO_TOOL_HAVE_H5)
// The samples of an HDF5 file the recorder wrote, read through libhdf5 as any reader would,
// and how many gaps it holds; false when it does not open as a closed HDF5 file.
bool ReadH5(const std::string &path, std::vector<uint16_t> *samples, hsize_t *gaps, double *rate) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return false;
  const hid_t set = H5Dopen2(file, "samples", H5P_DEFAULT);
  const hid_t space = H5Dget_space(set);
  hsize_t n = 0;
  H5Sget_simple_extent_dims(space, &n, nullptr);
  samples->resize(n);
  if (n > 0) H5Dread(set, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, samples->data());
  H5Sclose(space);
  H5Dclose(set);
  const hid_t gap_set = H5Dopen2(file, "gaps", H5P_DEFAULT);
  const hid_t gap_space = H5Dget_space(gap_set);
  H5Sget_simple_extent_dims(gap_space, gaps, nullptr);
  H5Sclose(gap_space);
  H5Dclose(gap_set);
  const hid_t a = H5Aopen(file, "rate_hz", H5P_DEFAULT);
  H5Aread(a, H5T_NATIVE_DOUBLE, rate);
  H5Aclose(a);
  H5Fclose(file);
  return true;
}

// A panel recording in HDF5, rotated every second: one closed HDF5 file per rotation, as its
// ledger lists them, each holding its stretch of the counter, unbroken across the files.
TEST_F(PanelApi, AnH5RecordingIsOneHdf5FilePerRotationWithTheCounterUnbroken) {
  const std::vector<std::string> offered = panel_->State()["formats"];
  EXPECT_NE(std::find(offered.begin(), offered.end(), "h5"), offered.end());
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"mode":"polled","pacing":400})")), 200);
  const Answer started = Post("/api/record/start", R"({"format":"h5","rotate_seconds":1})");
  ASSERT_EQ(Status(started), 200) << started.response.body();
  const std::string name = Body(started)["name"];
  EXPECT_EQ(name.substr(name.size() - 3), ".h5");
  ASSERT_TRUE(StepUntil([&] { return panel_->State()["record"]["samples"] > 250000; }));
  ASSERT_EQ(Status(Post("/api/record/stop", "{}")), 200);
  ASSERT_TRUE(StepUntilWrittenOut());
  const std::vector<std::string> files = FilesOf(name);
  ASSERT_GE(files.size(), 3u);
  std::ifstream ledger(dir_ + "/" + name.substr(0, name.size() - 3) + ".ledger.jsonl");
  std::vector<std::pair<std::string, uint64_t>> closed;  // file and its first position
  std::vector<uint64_t> lengths;
  for (std::string line; std::getline(ledger, line);) {
    tool::JsonObject o;
    ASSERT_TRUE(tool::ParseJsonObject(line, &o)) << line;
    if (o["type"].text == "file" && o["state"].text == "closed") {
      closed.emplace_back(o["file"].text, static_cast<uint64_t>(o["first"].number));
      lengths.push_back(static_cast<uint64_t>(o["samples"].number));
    }
  }
  ASSERT_EQ(closed.size(), files.size());
  uint64_t next = 0;
  std::optional<uint16_t> last;
  for (size_t k = 0; k < closed.size(); ++k) {
    const auto &[file, first] = closed[k];
    EXPECT_EQ(file, files[k]);
    EXPECT_EQ(first, next) << file << ": the files follow each other";
    std::vector<uint16_t> samples;
    hsize_t gaps = 99;
    double rate = 0;
    ASSERT_TRUE(ReadH5(dir_ + "/" + file, &samples, &gaps, &rate)) << file;
    EXPECT_EQ(samples.size(), lengths[k]) << file;
    EXPECT_EQ(gaps, 0u) << file;
    EXPECT_EQ(rate, 100000) << file;
    for (uint16_t v : samples) {
      if (last) {
        ASSERT_EQ(v, static_cast<uint16_t>(*last + 1)) << file;
      }
      last = v;
    }
    next += samples.size();
  }
  EXPECT_EQ(next, panel_->State()["record"]["samples"]);
  std::string report;
  const int status = RunVerify(dir_ + "/" + name, &report);
  if (status == kNoTool) GTEST_SKIP() << "no vaxto tool in this build to verify with";
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("verify: consistent"), std::string::npos) << report;
}
#endif

// Runs this program's tests that `filter` names in a fresh process with `variable` set (the
// simulated devices read VAXTO_SIM when they power on, at the first open in a process); its
// report goes to ours. Its exit status, -1 when it did not run.
int RunInAFreshProcess(const std::string &filter, const std::string &variable) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter};
  std::vector<std::string> env = {variable};
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const auto pointers = [](std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &text : strings) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char *> argv = pointers(args), envp = pointers(env);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The device unplugged for 2.5 s and plugged in again (the simulator's timed removal; a
// handle opened before it stays dead, as a real device's does). The panel opens the device
// again (a new handle, every second) and the capture goes on with a "device-reopened" gap; a
// running recording carries the gap in its ledger and verifies; the controls refuse requests
// while the device is away and work on the new handle once it is back.
TEST_F(PanelApi, ARemovedDeviceIsOpenedAgainAndTheCaptureAndRecordingGoOn) {
  if (getenv("VAXTO_SIM") == nullptr) {
    EXPECT_EQ(
        RunInAFreshProcess("PanelApi.ARemovedDeviceIsOpenedAgainAndTheCaptureAndRecordingGoOn",
                           "VAXTO_SIM=remove_at_ms=1500,remove_for_ms=2500"),
        0);
    return;
  }
  Watcher page = Watch();
  const std::string &token = page.token;
  const std::string &events = page.events;
  const auto state = [&] { return StateSeenBy(&page); };
  ASSERT_EQ(Status(Post("/api/view", R"({"span":1,"width":100})", token)), 200);
  ASSERT_EQ(Status(Post("/api/dio", R"({"value":4660})", token)), 200);
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"mode":"polled","pacing":400})", token)), 200);
  const Answer started = Post("/api/record/start", R"({"format":"raw","rotate_seconds":1})", token);
  ASSERT_EQ(Status(started), 200) << started.response.body();
  const std::string name = Body(started)["name"];
  ASSERT_TRUE(StepUntil([&] { return state()["record"]["samples"] > 50000; }));
  ASSERT_FALSE(state()["device_away"]) << "removed too early for this test";

  // Gone: the capture waits in its gap, and the controls say why they cannot act.
  ASSERT_TRUE(StepUntil([&] { return state()["device_away"] == true; }, 5)) << state();
  EXPECT_TRUE(state()["capture"]["running"]);
  EXPECT_TRUE(state()["capture"]["in_gap"]);
  for (const auto &[target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/port/read", R"({"port":20})"},
           {"/api/port/write", R"({"port":20,"value":1})"},
           {"/api/dio", R"({"value":1})"},
           {"/api/reset", "{}"},
           {"/api/capture/start", R"({"mode":"polled","pacing":800})"}}) {
    const Answer refused = Post(target, body, token);
    EXPECT_EQ(Status(refused), 503) << target;
    EXPECT_NE(Body(refused)["error"].get<std::string>().find("device 0 is gone"), std::string::npos)
        << target << ": " << refused.response.body();
  }
  EXPECT_TRUE(state()["capture"]["running"]) << "a refused restart leaves the capture as it was";

  // Back: the capture goes on from a new handle, the set-up applied again.
  ASSERT_TRUE(StepUntil([&] { return state()["capture"]["gaps"] >= 1; }, 8)) << state();
  const uint64_t at = state()["capture"]["samples"];
  ASSERT_TRUE(StepUntil([&] { return state()["capture"]["samples"] > at + 100000; }));
  const Json s = state();
  EXPECT_FALSE(s["device_away"]);
  EXPECT_TRUE(s["capture"]["running"]) << s;
  EXPECT_EQ(s["capture"]["gaps"], 1) << s;
  EXPECT_GT(s["capture"]["missing"], 100000) << "2.5 s at 100 kS/s: " << s;
  EXPECT_EQ(s["capture"]["lost"], 0) << "the counter is unbroken on both sides: " << s;
  EXPECT_EQ(s["outputs"], 4660) << "the outputs written again";
  EXPECT_EQ(s["inputs"], 4660 ^ 0x5AA5) << s;
  EXPECT_NE(events.find(R"("cause":"device-reopened")"), std::string::npos) << events;
  EXPECT_NE(events.find("device-reopened on device 0"), std::string::npos) << events;
  EXPECT_NE(events.find("device 0 opened again"), std::string::npos) << events;
  const Answer read = Post("/api/port/read", R"({"port":20})", token);
  EXPECT_EQ(Status(read), 200) << read.response.body();

  ASSERT_EQ(Status(Post("/api/record/stop", "{}", token)), 200);
  ASSERT_TRUE(StepUntilWrittenOut());
  std::ifstream ledger(dir_ + "/" +
                       state()["record"]["recordings"].back()["ledger"].get<std::string>());
  std::vector<std::string> causes;
  for (std::string line; std::getline(ledger, line);) {
    tool::JsonObject o;
    ASSERT_TRUE(tool::ParseJsonObject(line, &o)) << line;
    if (o["type"].text == "gap") causes.push_back(o["cause"].text);
  }
  EXPECT_EQ(causes, std::vector<std::string>{"device-reopened"});
  std::string report;
  const int status = RunVerify(dir_ + "/" + name, &report);
  if (status == kNoTool) GTEST_SKIP() << "no vaxto tool in this build to verify with";
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("in 2 stretches, 0 breaks"), std::string::npos) << report;
}

// With no capture running the panel finds the device gone by its input reads and opens it
// again itself: requests are refused meanwhile, and work on the new handle once it is back.
TEST_F(PanelApi, AnIdleDeviceRemovedAndBackIsOpenedAgainForTheControls) {
  if (getenv("VAXTO_SIM") == nullptr) {
    EXPECT_EQ(RunInAFreshProcess("PanelApi.AnIdleDeviceRemovedAndBackIsOpenedAgainForTheControls",
                                 "VAXTO_SIM=remove_at_ms=500,remove_for_ms=1000"),
              0);
    return;
  }
  ASSERT_EQ(Status(Post("/api/dio", R"({"value":17})")), 200);
  ASSERT_TRUE(StepUntil([&] { return panel_->State()["device_away"] == true; }));
  const Answer refused = Post("/api/port/read", R"({"port":20})");
  EXPECT_EQ(Status(refused), 503);
  EXPECT_NE(Body(refused)["error"].get<std::string>().find("device 0 is gone"), std::string::npos)
      << refused.response.body();
  EXPECT_EQ(Status(Post("/api/capture/start", R"({"pacing":4000})")), 503);
  ASSERT_TRUE(StepUntil([&] { return panel_->State()["device_ok"] == true; }));
  const Json s = panel_->State();
  EXPECT_FALSE(s["device_away"]);
  EXPECT_EQ(s["error"], "") << s;
  EXPECT_EQ(s["inputs"], 17 ^ 0x5AA5) << "the outputs written again: " << s;
  const Answer written = Post("/api/port/write", R"({"port":20,"value":171})");
  EXPECT_EQ(Status(written), 200) << written.response.body();
  EXPECT_EQ(Body(written)["value"], 171);
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"mode":"polled","pacing":400})")), 200);
  ASSERT_TRUE(StepUntil([&] { return panel_->State()["capture"]["samples"] > 10000; }));
}

TEST_F(PanelApi, PortsThatProgramARunningCaptureAreRefusedUntilItStops) {
  ASSERT_EQ(Status(Post("/api/capture/start", R"({"pacing":4000})")), 200);
  const Answer refused = Post("/api/port/write", R"({"port":4,"value":0})");
  EXPECT_EQ(Status(refused), 409);
  EXPECT_NE(Body(refused)["error"].get<std::string>().find("stop the capture"), std::string::npos);
  EXPECT_TRUE(panel_->capturing());
  const Answer latch = Post("/api/port/write", R"({"port":20,"value":171})");
  EXPECT_EQ(Status(latch), 200);
  EXPECT_EQ(Body(latch)["value"], 171);
  // Reset stops the capture first.
  EXPECT_EQ(Status(Post("/api/reset", "{}")), 200);
  EXPECT_FALSE(panel_->capturing());
}

}  // namespace
}  // namespace vaxto::panel
