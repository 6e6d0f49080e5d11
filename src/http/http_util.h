// Request-path helpers of the control server: URL decoding, query parameters, the safe
// resolution of a path below a folder, content types, and the admission of a request by its
// Host and Origin headers.
//
// Pure functions (safe_join reads the file system); safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::http {

// Splits a request target into the decoded path and the raw query. The path is refused
// (nullopt) when it is not absolute, has invalid percent escapes, or encodes a slash, a
// backslash or a NUL ("%2F", "%5C", "%00"): such a path is served by no route.
struct Target {
  std::string path;
  std::string query;
};
std::optional<Target> split_target(std::string_view target);

// The decoded value of the first `name` parameter of a query; nullopt when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// `root / rest` when `rest` names an existing regular file below `root`, nullopt otherwise:
// empty, absolute or drive-qualified paths, backslashes, NUL, "." and ".." segments, empty
// segments, and symbolic links that resolve outside `root` are all refused.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                               std::string_view rest);

// Content type by file extension (case-insensitive); application/octet-stream when unknown.
std::string content_type_for(const std::filesystem::path& file);

// Who may talk to the server: the Host values and Origins of the UI's own address.
class Admission {
 public:
  explicit Admission(unsigned short port);
  // Host must name the server itself (127.0.0.1 or localhost with its port), against DNS
  // rebinding.
  bool host_allowed(std::string_view host) const;
  // An absent Origin (empty) is allowed; otherwise it must be one of the UI's own origins.
  bool origin_allowed(std::string_view origin) const;
  unsigned short port() const { return port_; }

 private:
  unsigned short port_;
  std::vector<std::string> hosts_;
  std::vector<std::string> origins_;
};

}  // namespace tavro::http
