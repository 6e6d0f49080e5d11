// Which addresses a web view keeps and which it hands to the default browser. Header-only,
// so the front-end modules share it without linking the program.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tavro::platform {

// "scheme://host[:port]" of an absolute http(s) address, lower-cased, with the scheme's
// default port made explicit; empty for anything else.
inline std::string web_origin(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(address.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = address.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return {};  // user info: never ours
  std::string host(rest);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.empty() || host.front() == ':') return {};
  if (host.find(':') == std::string::npos) host += scheme == "http" ? ":80" : ":443";
  return scheme + "://" + host;
}

// True when a web view showing `home` should open `address` itself: same origin, or an
// in-page address (about:, data:, blob: of the same origin). Everything else leaves.
inline bool stays_in_view(std::string_view home, std::string_view address) {
  if (address.rfind("about:", 0) == 0 || address.rfind("data:", 0) == 0) return true;
  if (address.rfind("blob:", 0) == 0) address.remove_prefix(5);
  const std::string origin = web_origin(address);
  return !origin.empty() && origin == web_origin(home);
}

}  // namespace tavro::platform
