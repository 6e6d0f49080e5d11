// A plain-HTTP client for loopback stand-ins (Beast, synchronous, with the request's time
// limit), implementing the program's HttpClient interface.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <regex>

#include "platform/http_client.h"

namespace tavro::testing {

class LoopbackHttpClient : public platform::HttpClient {
 public:
  // Failures come back in error, not as exceptions. An HTTP status such as 400 is no failure: it
  // arrives in status with its body. The sink is ignored, and the whole body is returned in the
  // response.
  platform::HttpClientResponse fetch(const platform::HttpClientRequest& request,
                                     const platform::HttpBodySink& = {}) override {
    namespace http = boost::beast::http;
    platform::HttpClientResponse out;
    std::smatch m;
    static const std::regex url(R"(http://([0-9.]+):([0-9]+)(/.*))");
    if (!std::regex_match(request.url, m, url)) {
      out.error = "unsupported url";
      return out;
    }
    try {
      boost::asio::io_context io;
      boost::beast::tcp_stream stream(io);
      http::request<http::string_body> req(
          request.method == "POST" ? http::verb::post : http::verb::get, m[3].str(), 11);
      req.set(http::field::host, m[1].str() + ":" + m[2].str());
      for (const auto& [k, v] : request.headers) req.set(k, v);
      req.body() = request.body;
      req.prepare_payload();
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> res;
      boost::system::error_code failure;
      bool done = false;
      const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address(m[1].str()),
                                              static_cast<unsigned short>(std::stoi(m[2].str())));
      // Connect, write and read are chained, each started by the one before. The handlers use
      // locals by reference, which works because they run only inside run_for() below.
      stream.async_connect(to, [&](boost::system::error_code ec) {
        if (ec) {
          failure = ec;
          done = true;
          return;
        }
        http::async_write(stream, req, [&](boost::system::error_code wec, size_t) {
          if (wec) {
            failure = wec;
            done = true;
            return;
          }
          http::async_read(stream, buffer, res, [&](boost::system::error_code rec, size_t) {
            failure = rec;
            done = true;
          });
        });
      });
      // One limit covers the whole chain. With a 2 s timeout against a server that stalls for 20
      // s, done is still false on return, which is reported as a timeout.
      io.run_for(request.timeout);
      if (!done) {
        out.error = "Operation timed out";
      } else if (failure) {
        out.error = failure.message();
      } else {
        out.status = static_cast<int>(res.result_int());
        out.body = res.body();
      }
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }
};

}  // namespace tavro::testing
