#include "server/engine_protocol.h"

#include <array>
#include <charconv>

namespace tavro::eio {

std::optional<Packet> parse_packet(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  return Packet{static_cast<PacketType>(text[0]), text.substr(1)};
}

std::optional<std::vector<Packet>> parse_payload(std::string_view body) {
  std::vector<Packet> packets;
  size_t start = 0;
  while (true) {
    const size_t end = body.find(kRecordSeparator, start);
    const std::string_view part =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto p = parse_packet(part);
    if (!p) return std::nullopt;
    packets.push_back(*p);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return packets;
}

}  // namespace tavro::eio

namespace tavro::sio {
namespace {

// Nesting deeper than this is refused before parsing, so that no later dump or copy of a
// payload recurses without bound.
constexpr int kMaxDepth = 64;

bool depth_ok(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_reserved_event(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kReserved = {
      "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};
  for (auto r : kReserved)
    if (r == name) return true;
  return false;
}

std::optional<Packet> parse_packet(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  Packet p;
  p.type = static_cast<PacketType>(text[0] - '0');
  // Binary packets need attachments, which this server never negotiates.
  if (p.type == PacketType::kBinaryEvent || p.type == PacketType::kBinaryAck) return std::nullopt;
  size_t i = 1;
  if (i < text.size() && text[i] == '/') {
    const size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) {
      p.nsp = std::string(text.substr(i));
      i = text.size();
    } else {
      p.nsp = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }
  if (i < text.size() && is_digit(text[i])) {
    size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    if (j - i > 15) return std::nullopt;  // beyond what a JavaScript number holds exactly
    std::uint64_t id = 0;
    std::from_chars(text.data() + i, text.data() + j, id);
    p.ack_id = id;
    i = j;
  }
  if (i < text.size()) {
    const std::string_view json = text.substr(i);
    if (!depth_ok(json)) return std::nullopt;
    p.data = Json::parse(json, nullptr, false);
    if (p.data.is_discarded()) return std::nullopt;
  }
  switch (p.type) {
    case PacketType::kConnect:
      if (!p.data.is_null() && !p.data.is_object()) return std::nullopt;
      break;
    case PacketType::kDisconnect:
      if (i < text.size()) return std::nullopt;
      break;
    case PacketType::kConnectError:
      if (!p.data.is_null() && !p.data.is_object() && !p.data.is_string()) return std::nullopt;
      break;
    case PacketType::kEvent: {
      if (p.data.is_null()) break;  // accepted by the official parser; carries nothing
      if (!p.data.is_array() || p.data.empty()) return std::nullopt;
      const Json& first = p.data[0];
      if (first.is_number()) break;
      if (!first.is_string() || is_reserved_event(first.get_ref<const std::string&>()))
        return std::nullopt;
      break;
    }
    case PacketType::kAck:
      if (!p.data.is_null() && !p.data.is_array()) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return p;
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_event(std::string_view event, const Json* payload) {
  std::string out = "42[";
  out += dump_json(Json(std::string(event)));
  if (payload) {
    out += ',';
    out += dump_json(*payload);
  }
  out += ']';
  return out;
}

std::string encode_event_args(const Json& args) { return "42" + dump_json(args); }

std::string encode_ack(std::uint64_t id, const Json& args) {
  return "43" + std::to_string(id) + dump_json(args);
}

std::string encode_connect(std::string_view socket_id) {
  Json j = Json::object();
  j["sid"] = std::string(socket_id);
  return "40" + dump_json(j);
}

std::string encode_connect_error(std::string_view nsp, std::string_view message) {
  Json j = Json::object();
  j["message"] = std::string(message);
  std::string out = "44";
  if (nsp != "/") {
    out += nsp;
    out += ',';
  }
  return out + dump_json(j);
}

}  // namespace tavro::sio
