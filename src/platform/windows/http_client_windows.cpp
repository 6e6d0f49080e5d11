// Outgoing HTTP and HTTPS over WinHTTP.
//
// Implements: platform/http_client.h (GET and POST, extra headers, connect and whole-request
// time limits, streamed bodies, cancelling, direct connections past the proxy, certificates
// checked against the Windows store). Does not implement: HttpClientOptions::extra_ca_file (a
// test authority is installed in the store instead; the Windows tests use plain HTTP on
// loopback). Links winhttp.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/http_client.h"
#include "platform/thread_name.h"
#include "platform/windows/wide_text.h"

namespace tavro::platform {
namespace {

std::string last_error(const char* what) {
  const DWORD code = GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT) return std::string("timed out: ") + what;
  return std::string(what) + " failed (error " + std::to_string(code) + ")";
}

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// Asks the request's cancel test every 100 ms on a thread of its own ("http-cancel") and,
// once it answers true, closes the request handle: WinHTTP then ends the call blocked on it.
// The handle is the watch's from then on (it clears `request.h`), so while the watch lives
// the fetching thread uses its own copy of the handle and never `request.h`. Destroyed
// before `request`: its destructor joins the thread.
class CancelWatch {
 public:
  CancelWatch(const std::function<bool()>& cancelled, Handle& request) {
    if (!cancelled) return;
    thread_ = std::jthread([this, &cancelled, &request](std::stop_token stop) {
      set_thread_name("http-cancel");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(mu);
      while (!stop.stop_requested()) {
        if (cancelled()) {
          fired_ = true;
          WinHttpCloseHandle(std::exchange(request.h, nullptr));
          return;
        }
        cv.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
      }
    });
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

// Splits "Name: value\r\n..." into lower-case names and values.
void parse_headers(const std::wstring& raw, HttpClientResponse& response) {
  size_t start = raw.find(L"\r\n");  // skip the status line
  while (start != std::wstring::npos && start + 2 < raw.size()) {
    const size_t end = raw.find(L"\r\n", start + 2);
    const std::wstring line = raw.substr(start + 2, end - start - 2);
    start = end;
    const size_t colon = line.find(L':');
    if (colon == std::wstring::npos) continue;
    std::wstring name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == L' ' || line[v] == L'\t')) ++v;
    response.headers[narrow(name)] = narrow(line.substr(v));
  }
}

class WinHttpClient : public HttpClient {
 public:
  HttpClientResponse fetch(const HttpClientRequest& request, const HttpBodySink& sink) override {
    HttpClientResponse response;
    response.error = perform(request, sink, response);
    if (!response.error.empty()) response.status = 0;
    return response;
  }

 private:
  static std::string perform(const HttpClientRequest& request, const HttpBodySink& sink,
                             HttpClientResponse& response) {
    const std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    wchar_t host[256] = {};
    wchar_t path[4096] = {};
    wchar_t extra[4096] = {};
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 4096;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = 4096;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return "not a valid address";
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return "only http and https addresses are fetched";

    Handle session{WinHttpOpen(
        L"Tavro",
        request.direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.h && !request.direct) {
      // Windows before 8.1 has no automatic proxy type.
      session.h = WinHttpOpen(L"Tavro", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (!session.h) return last_error("WinHttpOpen");
    const int connect_ms = static_cast<int>(request.connect_timeout.count());
    const int total_ms = static_cast<int>(request.timeout.count());
    const int receive_ms = request.idle_timeout.count() > 0
                               ? static_cast<int>(request.idle_timeout.count())
                               : total_ms;
    WinHttpSetTimeouts(session.h, connect_ms, connect_ms, total_ms, receive_ms);
    Handle connection{WinHttpConnect(session.h, host, parts.nPort, 0)};
    if (!connection.h) return last_error("WinHttpConnect");
    // The extra part is the query and the fragment; a fragment is never sent.
    std::wstring query(extra);
    if (const auto hash = query.find(L'#'); hash != std::wstring::npos) query.resize(hash);
    const std::wstring object = std::wstring(path) + query;
    const std::wstring verb = widen(request.method);
    Handle req{
        WinHttpOpenRequest(connection.h, verb.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
    if (!req.h) return last_error("WinHttpOpenRequest");
    WinHttpSetTimeouts(req.h, connect_ms, connect_ms, total_ms, receive_ms);
    DWORD response_ms = static_cast<DWORD>(receive_ms);
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                     sizeof(response_ms));
    // Each request has a session of its own, so a kept-alive connection is never reused: ask
    // the server to close it rather than leave it open in the pool until it times out.
    DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof(no_keep_alive));
    std::wstring header_text;
    for (const auto& [name, value] : request.headers)
      header_text += widen(name + ": " + value + "\r\n");
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    if (request.cancelled && request.cancelled()) return "cancelled";
    // From here on the handle is `r`: the watch may close it and clear `req.h`.
    const HINTERNET r = req.h;
    CancelWatch watch(request.cancelled, req);
    std::string err = exchange(r, watch, request, sink, deadline, header_text, response);
    return watch.fired() ? std::string("cancelled") : err;
  }

  // Sends the request on `r` and reads the answer. Each call on `r` first looks whether the
  // watch has closed it.
  static std::string exchange(HINTERNET r, const CancelWatch& watch,
                              const HttpClientRequest& request, const HttpBodySink& sink,
                              std::chrono::steady_clock::time_point deadline,
                              const std::wstring& header_text, HttpClientResponse& response) {
    if (watch.fired()) return "cancelled";
    if (!WinHttpSendRequest(
            r, header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str(),
            static_cast<DWORD>(-1),
            request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
            static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0)) {
      return last_error("sending the request");
    }
    if (watch.fired()) return "cancelled";
    if (!WinHttpReceiveResponse(r, nullptr)) return last_error("receiving the response");
    if (watch.fired()) return "cancelled";
    // WinHTTP takes anything without a status line for an HTTP/0.9 answer: refuse it.
    wchar_t version[16] = {};
    DWORD version_size = sizeof(version);
    if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_VERSION, WINHTTP_HEADER_NAME_BY_INDEX, version,
                             &version_size, WINHTTP_NO_HEADER_INDEX) ||
        std::wstring(version).rfind(L"HTTP/1.", 0) != 0) {
      return "not an HTTP answer";
    }

    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<int>(status);
    DWORD raw_size = 0;
    WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &raw_size, WINHTTP_NO_HEADER_INDEX);
    if (raw_size > 0) {
      std::wstring raw(raw_size / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              raw.data(), &raw_size, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(raw_size / sizeof(wchar_t));
        parse_headers(raw, response);
      }
    }

    std::string chunk(8192, '\0');
    unsigned long long received = 0;
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) return "timed out: reading the body";
      if (watch.fired()) return "cancelled";
      DWORD got = 0;
      if (!WinHttpReadData(r, chunk.data(), static_cast<DWORD>(chunk.size()), &got))
        return last_error("reading the body");
      if (got == 0) break;
      received += got;
      if (sink) {
        if (!sink(std::string_view(chunk.data(), got))) return "aborted";
      } else {
        response.body.append(chunk.data(), got);
      }
    }
    // WinHTTP takes a connection closed early for the end of the body.
    const std::string length = response.header("content-length");
    if (!length.empty() && length != std::to_string(received)) return "the transfer ended short";
    return {};
  }
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(const HttpClientOptions&) {
  return std::make_shared<WinHttpClient>();
}

}  // namespace tavro::platform
