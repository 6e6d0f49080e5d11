// A loopback stand-in for the OAuth2 token endpoint: POST /api/oauth2/token on 127.0.0.1
// and a free port, answering 200 with a token, 400, 401, or stalling for 20 s.
//
// Thread contract: one server thread serving one request at a time; the methods may be
// called from any thread.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"

namespace tavro::testing {

// One thread accepts, reads, records and answers requests in turn. The path and method are
// recorded or ignored but not checked: the mode alone picks the answer, so a test has to compare
// last_target() itself.
class FakeTokenEndpoint {
 public:
  enum class Mode { kGrant, kBadRequest, kUnauthorized, kStall };

  FakeTokenEndpoint() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Port 0 lets the system choose, so the real port is read back here. It is set before the
    // thread starts and does not change after, so base() needs no lock.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The stop request must come before the wake-up connection: serve() tests the flag right after
  // accept returns, and would otherwise take the wake-up for a request and wait in accept again.
  ~FakeTokenEndpoint() {
    thread_.request_stop();
    {  // wakes the blocking accept
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket wake(io);
      boost::system::error_code ec;
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    if (thread_.joinable()) thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_mode(Mode m) { mode_ = m; }
  int requests() const { return requests_.load(); }
  std::string last_body() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_body_;
  }
  std::string last_target() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_target_;
  }
  std::string last_content_type() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_content_type_;
  }
  // The token the grant answers with.
  static constexpr const char* ACCESS_TOKEN = "tok-live-0123456789";

 private:
  void serve(std::stop_token stop) {
    namespace http = boost::beast::http;
    while (!stop.stop_requested()) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop.stop_requested()) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      // A connection that closes or sends a malformed request is dropped without being counted.
      if (ec) continue;
      // Counted and recorded before the answer is written, so a caller holding its response finds
      // its own request here. Stalled requests count too.
      ++requests_;
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_body_ = req.body();
        last_target_ = std::string(req.target());
        last_content_type_ = std::string(req[http::field::content_type]);
      }
      http::response<http::string_body> res;
      res.version(11);
      res.set(http::field::content_type, "application/json");
      // Read once per request, after the request has arrived: set_mode() does not cut short a
      // stall already under way.
      switch (mode_.load()) {
        case Mode::kGrant:
          res.result(http::status::ok);
          // OAuth2 gives expires_in in seconds: 604800 / 86400 is 7 days.
          res.body() = Json{{"access_token", ACCESS_TOKEN},
                            {"token_type", "Bearer"},
                            {"expires_in", 604800},
                            {"refresh_token", "refresh-1"},
                            {"scope", "rpc rpc.voice.read rpc.voice.write"}}
                           .dump();
          break;
        case Mode::kBadRequest:
          res.result(http::status::bad_request);
          res.body() = R"({"error":"invalid_grant"})";
          break;
        case Mode::kUnauthorized:
          res.result(http::status::unauthorized);
          res.body() = R"({"error":"invalid_client"})";
          break;
        case Mode::kStall:
          // 2000 steps of 10 ms make the 20 s, and each step checks the stop flag so that the
          // destructor need not sit out the stall.
          for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          // Goes on with the outer accept loop, closing the socket without any response.
          continue;
      }
      // Sets Content-Length from the body, which must therefore be complete by now.
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<Mode> mode_{Mode::kGrant};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string last_body_, last_target_, last_content_type_;
  // Started in the constructor's body, when all the members it uses exist.
  std::jthread thread_;
};

}  // namespace tavro::testing
