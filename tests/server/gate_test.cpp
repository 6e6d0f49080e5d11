// The API token at the server's door: the token address and its cookie, the page that a
// visitor without the token sees, the channel's handshake, the headers of every answer, and
// the refusals that come before a body is read.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server_test_support.h"

namespace tavro {
namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
using testing::http_request;
using testing::kTestToken;
using testing::RunningServer;
using tcp = net::ip::tcp;

const std::string kBearer = std::string("Bearer ") + kTestToken;
const std::string kCookie = std::string("tavro_session=") + kTestToken;
// A token this server does not accept, tried below in the address, the header and the cookie.
const std::string kOldToken = "fedcba9876543210fedcba9876543210";

RouteTable page_routes() {
  RouteTable routes;
  routes.add("GET", "/", [](const HttpRequest&) {
    return HttpResponse{200, "text/html; charset=utf-8", "<html>the UI</html>", {}};
  });
  // This route exists so that a refused POST to it cannot be mistaken for an unknown path.
  routes.add("POST", "/api/x", [](const HttpRequest&) { return HttpResponse::json({{"ok", 1}}); });
  return routes;
}

TEST(ApiGate, TheTokenAddressSetsTheCookieThatOpensThePage) {
  const RouteTable routes = page_routes();
  RunningServer server(routes);
  // The helper sends the bearer token unless told otherwise; an empty Authorization value turns
  // that off, leaving the address as the only place with the token.
  auto entry = http_request(server.port(), "GET", std::string("/?token=") + kTestToken,
                            {{"Authorization", ""}});
  EXPECT_EQ(entry.status, 303);
  // The redirect goes to the bare path, so the token does not stay in the address of the page that
  // opens.
  EXPECT_EQ(entry.headers["Location"], "/");
  const std::string cookie = entry.headers["Set-Cookie"];
  // A search from position 0 that returns 0 is a prefix test. The semicolon in it rules out a
  // value that merely starts with the token.
  EXPECT_EQ(cookie.rfind(kCookie + ";", 0), 0u) << cookie;
  // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps the browser from sending it
  // with requests that other sites start.
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;

  // The session cookie comes second, so the server has to search the whole list and not just its
  // first entry.
  const auto page = http_request(server.port(), "GET", "/",
                                 {{"Authorization", ""}, {"Cookie", "a=b; " + kCookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>the UI</html>");

  // Without the token, or with a wrong one, the page says how to open Tavro and sets nothing.
  for (const std::string& target :
       std::vector<std::string>{"/", "/?token=", "/?token=" + kOldToken,
                                "/?token=" + std::string(kTestToken).substr(1)}) {
    // The targets carry no token, an empty one, a wrong one, and the right one without its first
    // character, so a partial match must not pass.
    const auto refused = http_request(server.port(), "GET", target, {{"Authorization", ""}});
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_NE(refused.body.find("tavro --open"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.headers.count("Set-Cookie"), 0u) << target;
  }
}

TEST(ApiGate, EveryAnswerForbidsFramingAndSniffing) {
  const RouteTable routes = page_routes();
  RunningServer server(routes);
  // The pairs mix an admitted page with refusals and an unknown route, because error answers need
  // the same headers as the page.
  for (const auto& [target, auth] : std::vector<std::pair<std::string, std::string>>{
           {"/", kBearer}, {"/", ""}, {"/api/ping", ""}, {"/api/missing", kBearer}}) {
    auto r = http_request(server.port(), "GET", target, {{"Authorization", auth}});
    EXPECT_EQ(r.headers["X-Frame-Options"], "DENY") << target;
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff") << target;
    EXPECT_EQ(r.headers["Referrer-Policy"], "no-referrer") << target;
    const std::string csp = r.headers["Content-Security-Policy"];
    // This says the same as X-Frame-Options for browsers that follow the policy header instead.
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_EQ(csp.rfind("default-src 'self';", 0), 0u) << csp;
  }
}

// The refusals come from the request head alone: the client sends a head that announces a
// body and no body, and still gets its answer.
TEST(ApiGate, RefusesOnTheHeadBeforeAnyBodyIsRead) {
  const RouteTable routes = page_routes();
  RunningServer server(routes);
  struct Case {
    const char* what;
    std::string extra_headers;
    int status;
  };
  // The second case carries the valid token, so its 403 can only come from the origin. Each extra
  // header must end with its own line break, since the text is spliced into the head.
  const Case cases[] = {
      {"no token", "", 401},
      {"a foreign origin", "Authorization: " + kBearer + "\r\nOrigin: http://evil.example\r\n",
       403},
  };
  for (const Case& c : cases) {
    // A raw socket is used because the request is left unfinished on purpose.
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
    const std::string head =
        "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" +
        c.extra_headers + "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    net::write(socket, net::buffer(head));
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::error_code ec;
    // A server that waited for the announced 1000 bytes would not answer here, as they are never
    // sent.
    beast::http::read(socket, buffer, res, ec);
    EXPECT_FALSE(ec) << c.what << ": " << ec.message();
    EXPECT_EQ(res.result_int(), static_cast<unsigned>(c.status)) << c.what;
  }
}

// The channel's handshake, on either transport, wants the token like any route.
TEST(ApiGate, TheChannelHandshakeWantsTheToken) {
  // The table is empty, so the channel's address is served without a route of its own.
  RouteTable routes;
  RunningServer server(routes);
  struct Way {
    const char* what;
    // These change the default request: with no Authorization entry the bearer token is sent, and
    // an empty value sends none.
    std::map<std::string, std::string> headers;
    bool admitted;
  };
  const Way ways[] = {
      {"none", {{"Authorization", ""}}, false},
      {"bearer", {}, true},
      {"cookie", {{"Authorization", ""}, {"Cookie", kCookie}}, true},
      {"old token", {{"Authorization", "Bearer " + kOldToken}}, false},
      {"old cookie", {{"Authorization", ""}, {"Cookie", "tavro_session=" + kOldToken}}, false},
  };
  for (const Way& way : ways) {
    const auto polling =
        http_request(server.port(), "GET", "/socket.io/?EIO=4&transport=polling", way.headers);
    EXPECT_EQ(polling.status, way.admitted ? 200 : 401) << way.what;
    // An admitted handshake answers with the Engine.IO open packet, type 0 followed by a JSON
    // object. The comparison works both ways, so a refusal must not contain one.
    EXPECT_EQ(polling.body.rfind("0{", 0) == 0, way.admitted) << way.what << ": " << polling.body;

    net::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server.port()});
    // The WebSocket client does not go through the helper, so the decorator repeats its rules:
    // empty values are skipped, and the bearer token is added when the case does not mention
    // Authorization.
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& r) {
      for (const auto& [name, value] : way.headers)
        if (!value.empty()) r.set(name, value);
      if (!way.headers.count("Authorization")) r.set(beast::http::field::authorization, kBearer);
    }));
    beast::websocket::response_type res;
    beast::error_code ec;
    // Any answer other than a switch of protocols sets the error code, while the response object
    // keeps what the server sent.
    ws.handshake(res, "127.0.0.1:" + std::to_string(server.port()),
                 "/socket.io/?EIO=4&transport=websocket", ec);
    EXPECT_EQ(!ec, way.admitted) << way.what << ": " << ec.message();
    if (!way.admitted) {
      // The status tells a refusal over the token from a handshake that failed for another reason,
      // such as a dropped connection.
      EXPECT_EQ(res.result_int(), 401u) << way.what;
    }
  }
}

}  // namespace
}  // namespace tavro
