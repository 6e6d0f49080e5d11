// Linux: the Unicode operations of platform/unicode.h on utf8proc.
// Implements: NFKD with combining marks dropped, simple upper and lower case.
// Needs: libutf8proc-dev.
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "platform/unicode.h"

namespace tavro::platform {
namespace {

// Decodes `utf8`, drops invalid bytes, maps each code point through `fn` and encodes again.
template <class Fn>
std::string map_code_points(std::string_view utf8, Fn fn) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const text::Utf8Char ch = text::decode_utf8(utf8);
    if (ch.length == 0) {  // an invalid byte: skip it
      utf8.remove_prefix(1);
      continue;
    }
    utf8.remove_prefix(ch.length);
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t len =
        utf8proc_encode_char(fn(static_cast<utf8proc_int32_t>(ch.code_point)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

}  // namespace

std::string strip_diacritics(std::string_view utf8) {
  // Drop invalid bytes first: utf8proc_map refuses a string that holds any.
  const std::string valid = text::drop_invalid_utf8(utf8);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
  if (n < 0 || mapped == nullptr) return valid;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  const utf8proc_uint8_t* p = mapped;
  utf8proc_ssize_t left = n;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0) break;
    if (utf8proc_get_property(cp)->combining_class == 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    }
    p += len;
    left -= len;
  }
  return out;
}

std::string to_upper(std::string_view utf8) {
  return map_code_points(utf8, [](utf8proc_int32_t c) { return utf8proc_toupper(c); });
}

std::string to_lower(std::string_view utf8) {
  return map_code_points(utf8, [](utf8proc_int32_t c) { return utf8proc_tolower(c); });
}

}  // namespace tavro::platform
