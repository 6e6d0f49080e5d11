/*
 * Turns raw bytes from the deck into a typed record in two steps: decode_device_line cleans the
 * text, and classify_device_line matches its prefix and reads the numbers after it. Nothing throws
 * on malformed numbers; depending on the prefix, they give a "bad" kind or leave the line as
 * kOther.
 */
#include "device/line_protocol.h"

#include <climits>

#include "base/text.h"

namespace tavro {

namespace {

// The text after the first ":" up to any further ":".
std::string_view field_after_colon(std::string_view line) {
  // "TOUCH:3:x" gives "3"; a line without a colon gives an empty field, which is not a number.
  size_t colon = line.find(':');
  std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  size_t next = rest.find(':');
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

}  // namespace

std::string decode_device_line(std::string_view raw) {
  // Invalid bytes go first, so that white space next to them is at the edge when the trim runs.
  return std::string(text::trim(text::drop_invalid_utf8(raw), text::kLineSpace));
}

std::optional<long long> parse_whole_number(std::string_view number) {
  return text::parse_int<long long>(number, {text::kLineSpace, true}).optional();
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
    // The bounds let a caller narrow the slot to int without loss.
    if (!slot || *slot < INT_MIN || *slot > INT_MAX) {
      out.kind = DeviceLine::Kind::kBadImageRequest;
      return out;
    }
    // The slot was read, so there is a comma. "REQ_IMG:3,ab,x" gives slot 3 and id "ab"; the id
    // may be empty.
    std::string_view id = payload.substr(comma + 1);
    id = id.substr(0, id.find(','));
    out.kind = DeviceLine::Kind::kImageRequest;
    out.slot = *slot;
    out.image_id = std::string(id);
  } else if (line.rfind("TOUCH:", 0) == 0) {
    std::optional<long long> slot = parse_whole_number(field_after_colon(line));
    out.kind = slot ? DeviceLine::Kind::kTouch : DeviceLine::Kind::kBadTouch;
    if (slot) out.slot = *slot;
  } else if (line.rfind("RELEASE:", 0) == 0) {
    // A release that cannot be read is only logged: the touch it ends was already taken.
    std::string_view payload = field_after_colon(line);
    const size_t comma = payload.find(',');
    // Without a comma this takes the whole payload, but `ms` then stays empty and the line remains
    // kOther.
    std::optional<long long> slot = parse_whole_number(payload.substr(0, comma));
    std::optional<long long> ms;
    if (comma != std::string_view::npos) ms = parse_whole_number(payload.substr(comma + 1));
    if (slot && ms) {
      out.kind = DeviceLine::Kind::kRelease;
      out.slot = *slot;
      out.held_ms = *ms;
    }
  } else if (line.rfind("VERSION:", 0) == 0) {
    // A version that cannot be read leaves the line as any other: logged only.
    std::optional<long long> v = parse_whole_number(field_after_colon(line));
    if (v && *v >= 1 && *v <= 9999) {
      out.kind = DeviceLine::Kind::kVersion;
      out.version = static_cast<int>(*v);
    }
  }
  return out;
}

}  // namespace tavro
