#include "panel/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "panel/routes.h"
#include "panel/frame_schedule.h"
#include "panel/panel.h"
#include "host/os.h"
#include "host/report.h"

namespace vaxto::panel {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 30s;          // to send one whole request
constexpr auto kWriteTimeout = 10s;            // for a page to take one write of its stream
constexpr auto kFramePeriod = 25ms;            // 40 frames a second at most
constexpr int kStreamSendBuffer = 256 * 1024;  // a few of the widest frames
// Connections served at once besides the pages' event streams (which Pages bounds). Past it,
// the one that has waited longest for a request is closed to make room: idle or slow clients
// cannot lock a page out for the request time.
constexpr int kMaxConnections = 64;
// After refusing a request it could not parse, the server stops sending and reads what the
// client still sends, for up to this long and this much, before it closes: closing with
// unread bytes would reset the connection and could destroy the reply before it is read.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 1 << 20;

class Connection;

// What every connection shares: the panel, its request handlers and the table of connections.
struct Connections {
  Panel &panel;
  Api &api;
  int count = 0;  // connections that are not event streams
  // Every connection, for making room; expired ones are dropped as new ones arrive.
  std::vector<std::weak_ptr<Connection>> all;
  // Open event streams; a stream lives here until it closes.
  std::vector<std::shared_ptr<Connection>> streams;
  // Called after every request: the server steps the panel at once when the request asked for
  // it (a capture it started must be read from its first moment).
  std::function<void()> after_request;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Connections> connections)
      : stream_(std::move(socket)), connections_(std::move(connections)) {
    ++connections_->count;
  }
  ~Connection() {
    if (page_ == nullptr) --connections_->count;
    if (page_ != nullptr) connections_->panel.ClosePage(page_);
  }

  void Read() {
    waiting_ = true;
    waiting_since_ = std::chrono::steady_clock::now();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // Sends what the page has waiting, unless a write is still under way (then the
  // next frame replaces this one: frames are views, never data).
  void Pump() {
    if (page_ == nullptr || writing_ || closed_) return;
    if (page_->overflowed()) return Close();
    out_ = page_->TakeOutgoing();
    if (out_.empty()) return;
    Write();
  }

  bool closed() const { return closed_; }
  // Waiting for a request (not a stream, not writing a reply): may be closed to make room.
  bool waiting() const { return waiting_ && !closed_; }
  std::chrono::steady_clock::time_point waiting_since() const { return waiting_since_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void OnRead(beast::error_code ec) {
    waiting_ = false;
    if (ec == http::error::end_of_stream || ec == net::error::eof || closed_) return Close();
    if (ec == beast::error::timeout || ec == net::error::operation_aborted) return Close();
    if (ec) {
      // A request the parser refused gets its reason, then the connection ends.
      keep_alive_ = false;
      linger_ = true;
      out_ = Serialize(connections_->api.ParseFailure(ec, 11));
      return Write();
    }
    std::shared_ptr<Page> stream;
    Response response = connections_->api.Handle(parser_->get(), &stream);
    if (connections_->after_request) connections_->after_request();
    keep_alive_ = response.keep_alive();
    if (stream != nullptr) {
      page_ = std::move(stream);
      --connections_->count;  // counted among the pages from now on
      // A page that stops reading must fill its socket soon, so that its write times out: the
      // send buffer is fixed (the kernel would otherwise keep growing it, and each write that
      // fits starts the time again). Closed, what the socket still holds for the page is
      // dropped (the connection is reset) rather than kept until a page that may never read
      // takes it.
      beast::error_code ignored;
      stream_.socket().set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
      stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
      out_ = StreamHead(response) + page_->TakeOutgoing();
      connections_->streams.push_back(shared_from_this());
      WatchForClose();
      return Write();
    }
    out_ = Serialize(std::move(response));
    Write();
  }

  // A page sends nothing more on its stream: whatever arrives, or the end, closes it.
  void WatchForClose() {
    stream_.expires_never();
    stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](
                                                    beast::error_code, size_t) { self->Close(); });
  }

  void Write() {
    writing_ = true;
    stream_.expires_after(page_ != nullptr ? kWriteTimeout : kRequestTimeout);
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) return self->Close();
                       if (self->page_ != nullptr) {
                         self->stream_.expires_never();
                         return self->Pump();
                       }
                       if (!self->keep_alive_)
                         return self->linger_ ? self->Linger() : self->Close();
                       self->Read();
                     });
  }

  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(sink_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Connections> connections_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;
  std::shared_ptr<Page> page_;
  bool writing_ = false;
  bool keep_alive_ = false;
  bool closed_ = false;
  bool waiting_ = false;
  bool linger_ = false;
  size_t drained_ = 0;
  std::chrono::steady_clock::time_point waiting_since_;
  char sink_[4096];
};

class Server {
 public:
  Server(net::io_context &io, tcp::acceptor &acceptor, std::shared_ptr<Connections> connections)
      : io_(io),
        acceptor_(acceptor),
        connections_(std::move(connections)),
        tick_(io),
        frame_(io),
        signals_(io, SIGINT, SIGTERM) {}

  void Start() {
    connections_->after_request = [this] {
      if (connections_->panel.TakeStepNow() && tick_.expiry() > std::chrono::steady_clock::now()) {
        tick_.expires_at(std::chrono::steady_clock::now());  // cancels the pending step
        Wait();
      }
    };
    Accept();
    Tick();
    Frame();
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) Stop();
    });
  }

 private:
  // The loop ends here; the panel's capture is ended after it (RunPanel), where waiting for
  // the device's tail holds up no client.
  void Stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    tick_.cancel();
    frame_.cancel();
    for (const auto &c : connections_->streams) c->Close();
    connections_->streams.clear();
    io_.stop();
  }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        // A weak pointer keeps its connection's memory (made with make_shared): drop the ended.
        auto &all = connections_->all;
        all.erase(std::remove_if(all.begin(), all.end(), [](const auto &w) { return w.expired(); }),
                  all.end());
        if (connections_->count >= kMaxConnections && !MakeRoom(all)) {
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          auto connection = std::make_shared<Connection>(std::move(socket), connections_);
          connections_->all.push_back(connection);
          connection->Read();
        }
      }
      Accept();
    });
  }

  // Closes the connection that has waited longest for a request; false when every one is a
  // stream or busy replying.
  bool MakeRoom(const std::vector<std::weak_ptr<Connection>> &all) {
    std::shared_ptr<Connection> oldest;
    for (const auto &w : all) {
      const auto c = w.lock();
      if (c != nullptr && c->waiting() &&
          (oldest == nullptr || c->waiting_since() < oldest->waiting_since())) {
        oldest = c;
      }
    }
    if (oldest == nullptr) return false;
    oldest->Close();
    return true;
  }

  void Tick() {
    const int ms = connections_->panel.Tick();
    tick_.expires_after(std::chrono::milliseconds(ms));
    Wait();
  }

  void Wait() {
    tick_.async_wait([this](beast::error_code ec) {
      if (!ec) Tick();
    });
  }

  void Frame() {
    connections_->panel.Publish();
    auto &streams = connections_->streams;
    for (size_t i = 0; i < streams.size();) {
      if (!streams[i]->closed()) {
        streams[i]->Pump();
        ++i;
      } else {
        streams[i] = streams.back();
        streams.pop_back();
      }
    }
    frame_.expires_at(frames_.Next(std::chrono::steady_clock::now()));
    frame_.async_wait([this](beast::error_code ec) {
      if (!ec) Frame();
    });
  }

  net::io_context &io_;
  tcp::acceptor &acceptor_;
  std::shared_ptr<Connections> connections_;
  net::steady_timer tick_;
  net::steady_timer frame_;
  FrameSchedule frames_{kFramePeriod, std::chrono::steady_clock::now()};
  net::signal_set signals_;
};

}  // namespace

int RunPanel(const ServerOptions &options, FILE *results) {
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(options.listen, ec);
  if (ec) {
    tool::Say("--listen " + options.listen + " is not an IP address (for example 127.0.0.1)");
    return tool::kExitUsage;
  }
  Panel panel(PanelOptions{options.instance, options.record_dir});
  std::string error;
  if (!panel.Open(&error)) {
    tool::Say(error);
    return tool::kExitUsage;
  }
  Api api(panel, address.to_string(), static_cast<unsigned short>(options.port));

  net::io_context io(1);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    tool::Say("cannot listen on " + options.listen + " port " + std::to_string(options.port) +
              ": " + ec.message());
    return tool::kExitUsage;
  }
  const unsigned short port = acceptor.local_endpoint().port();
  api.set_port(port);

  // Ctrl-C is caught from before the address is shown: a client that reads the address and
  // interrupts at once still gets a clean end.
  auto connections = std::make_shared<Connections>(Connections{panel, api, 0, {}, {}, {}});
  Server server(io, acceptor, connections);

  std::string shown =
      address.is_unspecified() ? (address.is_v6() ? "::1" : "127.0.0.1") : address.to_string();
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  const std::string url = "http://" + shown + ":" + std::to_string(port) + "/";
  if (!address.is_loopback()) {
    tool::Say("warning: listening on " + address.to_string() +
              ": anyone who can reach this machine on port " + std::to_string(port) +
              " can drive the device; an SSH tunnel to the default 127.0.0.1 is safer");
  }
  tool::Say("panel for device " + std::to_string(options.instance) + " at " + url +
            " (Ctrl-C ends)");
  fprintf(results, "%s\n", url.c_str());
  fflush(results);

  server.Start();
  std::string why;
  const auto cannot = [url](const std::string &what) {
    tool::Say("cannot start a browser (" + what + "); open " + url + " yourself");
  };
  if (options.open_browser && !tool::StartBrowser(url, &why, cannot)) cannot(why);
  io.run();
  panel.Shutdown();
  tool::Say("panel closed: capture stopped, device closed");
  return tool::kExitOk;
}

}  // namespace vaxto::panel
