// Outgoing HTTP and HTTPS over libcurl, opened at run time on the first request (so that
// start-up loads none of libcurl's TLS and protocol libraries).
//
// Implements: platform/http_client.h (GET and POST, extra headers, connect and whole-request
// time limits, streamed bodies, cancelling, direct connections past the proxy, certificate
// checks against the system's store plus an optional test authority). Does not implement:
// proxies' authentication, cookies. A machine without libcurl answers every request with "HTTP
// client unavailable: ...". Packages: libcurl4 at run time, libcurl4-openssl-dev (the header) to
// build.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/http_client.h"
#include "platform/shared_library.h"

namespace tavro::platform {
namespace {

// The few libcurl entry points used, resolved from the opened library.
struct Curl {
  std::unique_ptr<SharedLibrary> library;
  std::string error;  // why it could not be opened
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;

  template <typename F>
  bool bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(library->symbol(name));
    if (!fn) error = std::string("libcurl has no ") + name;
    return fn != nullptr;
  }
};

const Curl& curl_library() {
  static const Curl curl = [] {
    Curl c;
    c.library = open_shared_library("libcurl.so.4", &c.error);
    if (!c.library) return c;
    if (c.bind(c.global_init, "curl_global_init") && c.bind(c.easy_init, "curl_easy_init") &&
        c.bind(c.easy_setopt, "curl_easy_setopt") && c.bind(c.easy_perform, "curl_easy_perform") &&
        c.bind(c.easy_getinfo, "curl_easy_getinfo") &&
        c.bind(c.easy_cleanup, "curl_easy_cleanup") &&
        c.bind(c.easy_strerror, "curl_easy_strerror") &&
        c.bind(c.slist_append, "curl_slist_append") &&
        c.bind(c.slist_free_all, "curl_slist_free_all")) {
      if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "curl_global_init failed";
    }
    if (!c.error.empty()) c.library.reset();
    return c;
  }();
  return curl;
}

struct Transfer {
  HttpClientResponse* response;
  const HttpBodySink* sink;
  const std::function<bool()>* cancelled;
  bool aborted = false;
  bool was_cancelled = false;
};

// libcurl calls this often while data flows and about once a second while it connects or
// waits: the request's cancel test is asked here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if ((*t->cancelled)()) {
    t->was_cancelled = true;
    return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->sink && *t->sink) {
    if (!(*t->sink)(std::string_view(data, n))) {
      t->aborted = true;
      return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (after a redirect or a 100 Continue)
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  t->response->headers[name] = std::string(value);
  return n;
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  HttpClientResponse fetch(const HttpClientRequest& request, const HttpBodySink& sink) override {
    HttpClientResponse response;
    if (request.cancelled && request.cancelled()) {
      response.error = "cancelled";
      return response;
    }
    const Curl& lib = curl_library();
    if (!lib.library) {
      response.error = "HTTP client unavailable: " + lib.error;
      return response;
    }
    CURL* curl = lib.easy_init();
    if (!curl) {
      response.error = "could not start the HTTP client";
      return response;
    }
    Transfer transfer{&response, &sink, &request.cancelled};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = lib.slist_append(headers, (name + ": " + value).c_str());
    }
    lib.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(request.connect_timeout.count()));
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.idle_timeout.count() > 0) {
      lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      lib.easy_setopt(
          curl, CURLOPT_LOW_SPEED_TIME,
          static_cast<long>(std::max<long long>(1, request.idle_timeout.count() / 1000)));
    }
    // libcurl takes its proxy from http_proxy and friends unless told otherwise.
    if (request.direct) lib.easy_setopt(curl, CURLOPT_NOPROXY, "*");
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (request.cancelled) {
      lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
      lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }
    if (request.method == "POST") {
      lib.easy_setopt(curl, CURLOPT_POST, 1L);
      lib.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                      static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      lib.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!options_.extra_ca_file.empty()) {
      // The system's authorities stay trusted; the test authority joins them.
      lib.easy_setopt(curl, CURLOPT_CAINFO, options_.extra_ca_file.c_str());
    }
    char error_text[CURL_ERROR_SIZE] = {};
    lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode rc = lib.easy_perform(curl);
    long status = 0;
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      response.error = transfer.was_cancelled ? std::string("cancelled")
                       : transfer.aborted     ? std::string("aborted")
                       : error_text[0]        ? std::string(error_text)
                                              : std::string(lib.easy_strerror(rc));
      if (rc == CURLE_OPERATION_TIMEDOUT) response.error = "timed out: " + response.error;
    }
    response.status = response.error.empty() ? static_cast<int>(status) : 0;
    lib.slist_free_all(headers);
    lib.easy_cleanup(curl);
    return response;
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
  return std::make_shared<CurlHttpClient>(options);
}

}  // namespace tavro::platform
