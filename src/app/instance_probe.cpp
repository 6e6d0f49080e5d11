/*
 * Decides who holds a TCP port by asking it for its version twice, each time on a new connection.
 * The first request carries a freshly made token and must be refused with 401; the second carries
 * the caller's token and must bring 200 and a JSON object with a version string. The verdict
 * starts as kNone, turns to kOther once a connection is accepted, and reaches kTavro only after
 * both answers fit.
 */
#include "app/instance_probe.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

#include "base/json.h"
#include "platform/api_token.h"

namespace tavro {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

// Read in order: without connected nothing else is set, and with an error status and body keep
// their defaults.
struct Answer {
  bool connected = false;
  std::string error;  // no HTTP answer
  int status = 0;
  std::string body;
};

// GET /api/version presenting `token`, on a connection of its own.
Answer ask(const std::string& host, unsigned short port, const std::string& token) {
  Answer a;
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(2));
  // The host must be a numeric address: make_address throws on a name, and check_port_holder's
  // catch then reports kOther.
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address(host), port), ec);
  if (ec) return a;
  a.connected = true;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/version", 11};
  req.set(bhttp::field::host, host + ":" + std::to_string(port));
  req.set(bhttp::field::authorization, "Bearer " + token);
  req.keep_alive(false);
  stream.expires_after(std::chrono::seconds(2));
  bhttp::write(stream, req, ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A body above 65536 bytes makes the read fail, so it ends up in error.
  parser.body_limit(64 * 1024);
  // Skipped after a failed write, so ec still holds that write's error.
  if (!ec) bhttp::read(stream, buffer, parser, ec);
  if (ec) {
    a.error = ec.message();
    return a;
  }
  a.status = parser.get().result_int();
  a.body = parser.get().body();
  return a;
}

}  // namespace

PortCheck check_port_holder(const std::string& host, unsigned short port, const std::string& token,
                            const std::string& why_no_token) {
  PortCheck check;
  try {
    // A token of no run first: Tavro refuses it, a stand-in that admits anyone does not.
    const Answer stranger = ask(host, port, platform::new_api_token());
    if (!stranger.connected) return check;  // nothing there
    // Set before the tests, so each early return below needs to fill in only why.
    check.holder = PortHolder::kOther;
    if (!stranger.error.empty()) {
      check.why = "no HTTP answer (" + stranger.error + ")";
      return check;
    }
    if (stranger.status != 401) {
      check.why = "it admits a request without Tavro's token (HTTP " +
                  std::to_string(stranger.status) + ")";
      return check;
    }
    if (token.empty()) {
      check.why = "no token to ask it with: " + why_no_token;
      return check;
    }
    const Answer own = ask(host, port, token);
    // A failed second connection leaves error empty but status 0, so the status test catches it.
    if (!own.error.empty() || own.status != 200) {
      check.why = own.error.empty()
                      ? "it refuses this user's token (HTTP " + std::to_string(own.status) + ")"
                      : "no HTTP answer (" + own.error + ")";
      return check;
    }
    // With exceptions off, malformed text gives a discarded value, which is_object rejects.
    const Json body = Json::parse(own.body, nullptr, false);
    if (!body.is_object() || !body.contains("version") || !body["version"].is_string()) {
      check.why = "its answer is not Tavro's";
      return check;
    }
    check.holder = PortHolder::kTavro;
    check.token = token;
  } catch (const std::exception& e) {
    check.holder = PortHolder::kOther;
    check.why = e.what();
  }
  return check;
}

}  // namespace tavro
