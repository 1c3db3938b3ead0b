// The panel's request handlers on simulated device 0, without sockets: what is refused and
// why (parameters, Host and Origin, sizes, control), and where recordings go.
#include "api.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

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
    panel_ = std::make_unique<Panel>(PanelOptions{0, dir_});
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
  static int Status(const Answer &r) { return static_cast<int>(r.response.result_int()); }
  static Json Body(const Answer &r) { return Json::parse(r.response.body(), nullptr, false); }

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
      {"/api/record/start", R"({"format":"mp3"})", 400, "format: must be one of csv raw wav"},
      {"/api/record/start", R"({"format":"raw","seconds":0})", 400, "seconds: must be a number"},
      {"/api/record/start", R"({"format":"raw","name":"../x.raw"})", 400, "unknown field \"name\""},
      {"/api/record/start", R"({"format":"raw","dir":"/tmp"})", 400, "unknown field \"dir\""},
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
  EXPECT_NE(names[0], names[2]);  // the same second and format: a number keeps them apart
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(files, names);
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/" + names[0].substr(0)) % 2, 0u);
  EXPECT_EQ(Status(Post("/api/capture/stop", "{}")), 200);
  StepUntilStopped();
  EXPECT_EQ(Status(Post("/api/capture/stop", "{}")), 409);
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
