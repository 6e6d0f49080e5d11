// The loopback stand-in itself: stopped while its connections are live and while they end,
// round after round, it must neither crash nor leave a client without the end of its
// connection.
#include "http_stub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::HttpStub;
using testing::StubReply;
using testing::StubRequest;

TEST(HttpStub, StopsCleanlyWhileItsConnectionsEnd) {
  constexpr int kRounds = 300;
  constexpr int kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    HttpStub stub([](const StubRequest& r) { return StubReply{200, r.target}; });
    stub.start();
    asio::io_context io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < kClients; ++i) {
      tcp::socket& c = clients.emplace_back(io);
      c.connect({asio::ip::make_address("127.0.0.1"), stub.port()});
      // One answered request each: every connection thread then waits for the next one.
      const std::string target = "/" + std::to_string(i);
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1");
      http::write(c, req);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(c, buffer, res);
      ASSERT_EQ(res.body(), target) << "round " << round;
    }
    // Half the clients hang up, so their connection threads end while stop() runs; the
    // others are ended by stop() itself.
    for (int i = 0; i < kClients; i += 2) clients[i].close();
    stub.stop();
    for (int i = 1; i < kClients; i += 2) {
      char byte = 0;
      boost::system::error_code ec;
      clients[i].read_some(asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, asio::error::eof) << "round " << round << ", client " << i;
    }
    ASSERT_EQ(stub.requests().size(), static_cast<size_t>(kClients));
  }
}

}  // namespace
}  // namespace tavro
