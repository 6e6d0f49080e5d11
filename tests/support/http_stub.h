// A loopback HTTP server for the tests, standing in for an outside service (the forecast,
// the token endpoint, the update server). Each test sets a handler that answers requests,
// or misbehaves: stall before answering, close without answering, send garbage.
// https_stub.h adds TLS with a test certificate authority.
//
// Thread contract: the handler runs on the connection's own thread; requests() may be read
// from any thread. The destructor closes the listener and every connection and joins them.
// A connection's socket is closed by stop() alone, after its thread has been joined: its
// thread and stop() only shut it down (under mu_), since two closes of one socket at once
// leave Asio's reactor following a descriptor the other close has cleared.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

struct StubRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool close_without_answer = false;
  std::string raw;  // when set, sent as it stands instead of a response (garbage)
  // When set, overrides the Content-Length header (the body sent stays `body`), and the
  // connection is closed after the body: a transfer that ends short.
  std::optional<size_t> content_length;
};

class HttpStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  explicit HttpStub(Handler handler = {}) : handler_(std::move(handler)) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  virtual ~HttpStub() { stop(); }

  void set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
  }
  // Starts accepting (call once, after construction and any TLS set-up).
  void start() {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  unsigned short port() const { return port_; }
  virtual std::string scheme() const { return "http"; }
  std::string url(const std::string& path = "/") const {
    return scheme() + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<StubRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    boost::system::error_code ec;
    {
      // A blocked accept does not wake when its acceptor closes: connect once to end it.
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket wake(io);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    acceptor_.close(ec);
    io_.stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : sockets_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : connections_) t.join();
    // No connection thread is left to touch a socket.
    for (auto& s : sockets_) s->close(ec);
  }

 protected:
  // Serves one connection; the TLS stub wraps the socket first.
  virtual void serve(boost::asio::ip::tcp::socket& socket) { serve_stream(socket); }

  template <class Stream>
  void serve_stream(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      StubRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = req.body();
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        handler = handler_;
      }
      StubReply reply = handler ? handler(r) : StubReply{404, "no handler"};
      if (reply.delay.count() > 0) {
        const auto end = std::chrono::steady_clock::now() + reply.delay;
        while (!stopped_ && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (stopped_ || reply.close_without_answer) return;
      if (!reply.raw.empty()) {
        boost::asio::write(stream, boost::asio::buffer(reply.raw), ec);
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      if (reply.content_length) {
        http::response<http::empty_body> head{static_cast<http::status>(reply.status),
                                              req.version()};
        for (const auto& [name, value] : reply.headers) head.set(name, value);
        head.content_length(*reply.content_length);
        http::response_serializer<http::empty_body> sr{head};
        http::write_header(stream, sr, ec);
        boost::asio::write(stream, boost::asio::buffer(reply.body), ec);
        return;
      }
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

 private:
  void accept_loop() {
    while (!stopped_) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopped_) return;
      std::lock_guard<std::mutex> lock(mu_);
      sockets_.push_back(socket);
      connections_.emplace_back([this, socket] {
        try {
          serve(*socket);
        } catch (const std::exception&) {
        }
        // Shut down only: stop() closes it once this thread has been joined.
        std::lock_guard<std::mutex> socket_lock(mu_);
        boost::system::error_code ignored;
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      });
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<StubRequest> requests_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::list<std::thread> connections_;
  std::thread accept_thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tavro::testing
