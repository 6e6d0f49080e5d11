/*
 * Byte-level text routines that keep no state and ignore the locale. Case folding goes through one
 * ASCII mapping, so bytes from 0x80 up must match exactly. Both UTF-8 walkers advance by the
 * length decode_utf8 reports, where 0 means malformed: is_valid_utf8 stops there, while
 * drop_invalid_utf8 skips a byte and resumes.
 */
#include "base/text.h"

namespace tavro::text {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trim(std::string_view s, std::string_view drop) {
  const size_t b = s.find_first_not_of(drop);
  if (b == std::string_view::npos) return {};
  // The check above guarantees a character to keep, so the last position is never npos: " ab "
  // gives b = 1, last = 2, length 2.
  return s.substr(b, s.find_last_not_of(drop) - b + 1);
}

bool is_blank(std::string_view s, std::string_view drop) {
  return s.find_first_not_of(drop) == std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must exist before they are read: "%4" has size 2, so 0 + 2 >= 2 rejects it.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Utf8Char decode_utf8(std::string_view s) {
  if (s.empty()) return {};
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the length and the range its first continuation byte must fall in
  // (narrower after E0, ED, F0 and F4: no overlong forms, surrogates or values past U+10FFFF).
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // The size test must come first, because byte() does no bounds check of its own.
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return {};
  for (size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {};
    // Each continuation byte adds six low bits: E2 82 AC takes cp from 0x2 through 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  return {cp, len};
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const size_t n = decode_utf8(s).length;
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t n = decode_utf8(s).length;
    if (n == 0) {
      // Only one byte goes, so a good character right after a broken lead survives: E2 41 leaves
      // "A".
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace tavro::text
