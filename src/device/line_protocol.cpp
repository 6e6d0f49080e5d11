#include "device/line_protocol.h"

#include <charconv>
#include <climits>
#include <vector>

namespace tavro {

namespace {

bool is_space(unsigned char c) {
  // The ASCII white space a line may carry, and the separators a text trim also removes.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

// The text after the first ":" up to any further ":".
std::string_view field_after_colon(std::string_view line) {
  size_t colon = line.find(':');
  std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  size_t next = rest.find(':');
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

}  // namespace

std::string decode_device_line(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t len = utf8_sequence_length(raw, i);
    if (len == 0) {
      ++i;  // undecodable byte: dropped
      continue;
    }
    out.append(raw.substr(i, len));
    i += len;
  }
  return std::string(trim(out));
}

std::optional<long long> parse_whole_number(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr unsigned long long kMax = 9223372036854775807ULL;
  if (value > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return value == kMax + 1 ? (-static_cast<long long>(kMax) - 1) : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

DeviceLine classify_device_line(std::string_view line) {
  DeviceLine out;
  if (line.rfind("ACK_IMG_", 0) == 0) {
    out.kind = DeviceLine::Kind::kAck;
  } else if (line.rfind("REQ_IMG:", 0) == 0) {
    std::string_view payload = field_after_colon(line);
    size_t comma = payload.find(',');
    std::optional<long long> slot;
    if (comma != std::string_view::npos) slot = parse_whole_number(payload.substr(0, comma));
    if (!slot || *slot < INT_MIN || *slot > INT_MAX) {
      out.kind = DeviceLine::Kind::kBadImageRequest;
      return out;
    }
    std::string_view id = payload.substr(comma + 1);
    id = id.substr(0, id.find(','));
    out.kind = DeviceLine::Kind::kImageRequest;
    out.slot = *slot;
    out.image_id = std::string(id);
  } else if (line.rfind("TOUCH:", 0) == 0) {
    std::optional<long long> slot = parse_whole_number(field_after_colon(line));
    out.kind = slot ? DeviceLine::Kind::kTouch : DeviceLine::Kind::kBadTouch;
    if (slot) out.slot = *slot;
  }
  return out;
}

}  // namespace tavro
