// Outgoing HTTP and HTTPS requests: the forecast, the OAuth token exchange, the update
// manifest and downloads all go through this one client.
//
// Thread contract: an HttpClient may be used from several threads at once; each call is
// independent and blocks its caller until the answer is in, the time limit runs out or the
// body callback stops the transfer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::platform {

struct HttpClientRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST, as it stands (see form_encode)
  // Time to connect (including TLS), and the limit on the whole exchange.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // When set, a transfer that receives nothing for this long fails (whole seconds).
  std::chrono::milliseconds idle_timeout{0};
  // Connect straight to the host, past any proxy the machine names (a peer on this machine).
  bool direct = false;
  // When set, asked while the request runs (at least about once a second, also while it
  // connects or waits for data): true ends it at once with error "cancelled". Called on the
  // fetching thread or a watcher thread of the client; it must be quick and thread-safe.
  std::function<bool()> cancelled;
};

struct HttpClientResponse {
  int status = 0;  // 0 when no answer came (see error)
  // Response header names in lower case; the last one wins when a name repeats.
  std::map<std::string, std::string> headers;
  std::string body;   // empty when a body callback took it
  std::string error;  // transport failure (refused, timed out, TLS); empty when answered

  bool ok() const { return error.empty() && status >= 200 && status < 300; }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Called with each piece of the body as it arrives; returning false stops the transfer
// (the response then has error "aborted").
using HttpBodySink = std::function<bool(std::string_view chunk)>;

struct HttpClientOptions {
  // For tests only: one more certificate authority (PEM file) trusted beside the system's
  // store. Production never sets it.
  std::filesystem::path extra_ca_file;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request. With a sink, the body goes to it instead of the response.
  virtual HttpClientResponse fetch(const HttpClientRequest& request,
                                   const HttpBodySink& sink = {}) = 0;
};

// Linux: libcurl. Windows: WinHTTP. TLS certificates are verified against the system's
// store, and against options.extra_ca_file where it is set.
std::shared_ptr<HttpClient> make_http_client(const HttpClientOptions& options = {});

// application/x-www-form-urlencoded text of the fields, in their order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tavro::platform
