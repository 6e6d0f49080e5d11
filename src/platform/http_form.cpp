/*
 * Turns name/value pairs into an application/x-www-form-urlencoded text.
 */
#include <cctype>
#include <cstdio>

#include "platform/http_client.h"

namespace tavro::platform {
namespace {

void append_encoded(std::string& out, const std::string& text) {
  for (unsigned char c : text) {
    // The loop variable is unsigned because std::isalnum is undefined for negative values, which
    // UTF-8 bytes would otherwise give.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Three characters and the terminator: byte 0xE9 becomes "%E9".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

}  // namespace tavro::platform
