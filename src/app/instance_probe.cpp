#include "app/instance_probe.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "base/json.h"

namespace tavro {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

PortCheck check_port_holder(const std::string& host, unsigned short port, const std::string& token,
                            const std::string& why_no_token) {
  PortCheck check;
  try {
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.expires_after(std::chrono::seconds(2));
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address(host), port), ec);
    if (ec) return check;  // nothing there
    check.holder = PortHolder::kOther;
    if (token.empty()) {
      check.why = "no token to ask it with (" + why_no_token + ")";
      return check;
    }
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/version", 11};
    req.set(bhttp::field::host, host + ":" + std::to_string(port));
    req.set(bhttp::field::authorization, "Bearer " + token);
    req.keep_alive(false);
    stream.expires_after(std::chrono::seconds(2));
    bhttp::write(stream, req, ec);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024);
    if (!ec) bhttp::read(stream, buffer, parser, ec);
    if (ec) {
      check.why = "no HTTP answer (" + ec.message() + ")";
      return check;
    }
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      check.why = "it answered HTTP " + std::to_string(res.result_int()) + " to Tavro's token";
      return check;
    }
    const Json body = Json::parse(res.body(), nullptr, false);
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
