// A control server on a free loopback port, and a small blocking HTTP client for the tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "server/control_server.h"

namespace tavro::testing {

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;
};

// The API token of every test server (RunningServer, and the Apps the tests build): the
// helpers below present it unless a test says otherwise.
inline constexpr const char* kTestToken = "0123456789abcdef0123456789abcdef";

// One request on its own connection, presenting kTestToken. `headers` may override Host and
// Authorization; an empty value removes it.
inline Reply http_request(unsigned short port, const std::string& method, const std::string& target,
                          std::map<std::string, std::string> headers = {},
                          const std::string& body = "") {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  if (!headers.count("Host")) headers["Host"] = "127.0.0.1:" + std::to_string(port);
  if (!headers.count("Authorization"))
    headers["Authorization"] = std::string("Bearer ") + kTestToken;
  for (const auto& [name, value] : headers)
    if (!value.empty()) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buffer, res);
  Reply r;
  r.status = res.result_int();
  r.content_type = std::string(res[bhttp::field::content_type]);
  r.body = res.body();
  for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

// A long-polling client speaking the raw protocol.
struct PollingClient {
  unsigned short port;
  std::string sid;
  std::string url(const std::string& extra = "") const {
    return "/socket.io/?EIO=4&transport=polling" + (sid.empty() ? "" : "&sid=" + sid) + extra;
  }
  testing::Reply get() { return http_request(port, "GET", url()); }
  testing::Reply post(const std::string& body) {
    return http_request(port, "POST", url(), {{"Content-Type", "text/plain;charset=UTF-8"}}, body);
  }
  void open() {
    auto r = get();
    EXPECT_EQ(r.status, 200);
    if (r.body.empty() || r.body[0] != '0') return;
    const Json open = Json::parse(r.body.substr(1));
    sid = open["sid"];
  }
};

// A server with the given routes on 127.0.0.1 and a free port, serving on its own thread.
// `setup` sets the channel's hooks before anything is served.
class RunningServer {
 public:
  using Setup = std::function<void(SocketIoServer&)>;
  explicit RunningServer(const RouteTable& routes, ChannelSettings channel = {}, Setup setup = {})
      : RunningServer(routes, ServerOptions{"127.0.0.1", 0, channel}, std::move(setup)) {}
  RunningServer(const RouteTable& routes, ServerOptions options, Setup setup = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    if (options.api_token.empty()) options.api_token = kTestToken;
    server_ = std::make_unique<ControlServer>(routes, std::move(options));
    if (setup) setup(*server_->channel());
    const std::string error = server_->listen();
    EXPECT_EQ(error, "");
    thread_ = std::jthread([this] { server_->serve(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  unsigned short port() const { return server_->port(); }
  ControlServer& server() { return *server_; }
  SocketIoServer& channel() { return *server_->channel(); }

 private:
  std::unique_ptr<ControlServer> server_;
  std::jthread thread_;
};

}  // namespace tavro::testing
