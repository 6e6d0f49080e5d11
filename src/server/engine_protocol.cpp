/*
 * Reads and writes the two packet layers of the event channel. Incoming text is first split by the
 * eio functions into Engine.IO packets, and the data of a text message then goes to sio's Decoder,
 * which runs parse_packet on it and holds a binary packet back until its announced attachments
 * have arrived. Outgoing values take the reverse path: the encoders lift binary values out into
 * attachments and write the Engine.IO message digit "4" themselves, so their text is a complete
 * Engine.IO packet, while attachments stay raw bytes that a polling payload must pass through
 * encode_binary_for_polling. Only Decoder keeps state between calls.
 */
#include "server/engine_protocol.h"

#include <array>

#include "base/text.h"

namespace tavro::eio {
namespace {

// Indexed by a 6-bit value; base64_value is the inverse and must change with it.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Packet> parse_packet(std::string_view text) {
  // The enum's values are the digit characters themselves, so the checked character casts straight
  // to a type.
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  return Packet{static_cast<PacketType>(text[0]), std::string(text.substr(1)), false};
}

// An empty part reaches parse_packet, which refuses it; so an empty body, a doubled separator and
// a trailing separator each fail the whole payload.
std::optional<std::vector<Packet>> parse_payload(std::string_view body) {
  std::vector<Packet> packets;
  size_t start = 0;
  while (true) {
    const size_t end = body.find(kRecordSeparator, start);
    const std::string_view part =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Tested before parse_packet, which would refuse 'b' because it is no type digit.
    if (!part.empty() && part[0] == 'b') {
      auto bytes = base64_decode(part.substr(1));
      if (!bytes) return std::nullopt;
      packets.push_back(Packet{PacketType::kMessage, std::move(*bytes), true});
    } else {
      auto p = parse_packet(part);
      if (!p) return std::nullopt;
      packets.push_back(std::move(*p));
    }
    if (end == std::string_view::npos) break;
    // After a trailing separator, start equals body.size(); substr still accepts that and yields
    // the empty part.
    start = end + 1;
  }
  return packets;
}

std::string encode_binary_for_polling(std::string_view bytes) {
  std::string out = "b";
  out += base64_encode(bytes);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes are left over; the missing ones count as zero bits and '=' marks them. "Ma"
  // gives v = 0x4D6100, whose 6-bit pieces 19, 22 and 4 are written "TWE", then "=".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only as the third or fourth character of the last group. Anywhere else
      // '=' falls through to base64_value, which returns -1, so "T===" is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Each '=' drops one output byte: "TWE=" has pad 1 and yields two bytes, "TQ==" has pad 2 and
    // yields one.
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace tavro::eio

namespace tavro::sio {
namespace {

// Nesting deeper than this is refused before parsing, so that no later dump or copy of a
// payload recurses without bound.
constexpr int kMaxDepth = 64;

// Counts brackets outside strings in a loop, so the check itself uses no stack per level: 64
// nested arrays pass, 65 fail. It does not match bracket kinds or require them to balance;
// Json::parse refuses such text afterwards.
bool depth_ok(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted.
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

// An object standing for attachment `num`, as the official parser recognises it.
bool is_placeholder(const Json& v) {
  // The flag must be the boolean true; an object with "_placeholder": 1 is ordinary data.
  if (!v.is_object()) return false;
  auto it = v.find("_placeholder");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Every placeholder names one of `count` attachments.
bool placeholders_ok(const Json& v, std::size_t count) {
  if (is_placeholder(v)) {
    auto it = v.find("num");
    if (it == v.end() || !it->is_number_integer()) return false;
    // Compared in the type it is stored as, so a huge unsigned number is not wrapped by a signed
    // read; the signed branch rules out negatives before its cast.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() < count;
    const auto n = it->get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) < count;
  }
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v)
      if (!placeholders_ok(e, count)) return false;
  }
  return true;
}

// The bytes that reconstruct() puts in: one attachment may be named by several placeholders.
std::size_t reconstructed_size(const Json& v, const std::vector<std::string>& attachments) {
  // Indexing needs no check here or in reconstruct(): parse_packet has passed the data through
  // placeholders_ok, and Decoder calls both only once the announced number of attachments is
  // there.
  if (is_placeholder(v)) return attachments[v["num"].get<std::size_t>()].size();
  std::size_t n = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) n += reconstructed_size(e, attachments);
  }
  return n;
}

void reconstruct(Json& v, const std::vector<std::string>& attachments) {
  if (is_placeholder(v)) {
    const std::string& bytes = attachments[v["num"].get<std::size_t>()];
    // Copies the bytes instead of moving them, since another placeholder may name the same
    // attachment.
    v = Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return;
  }
  if (v.is_array() || v.is_object()) {
    for (auto& e : v) reconstruct(e, attachments);
  }
}

void deconstruct(Json& v, std::vector<std::string>& attachments) {
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    // Appended in the order the walk meets them, so "num" is the attachment's position in the
    // sending order. The bytes are copied out before v is overwritten, because the reference
    // points into v.
    attachments.emplace_back(bytes.begin(), bytes.end());
    Json placeholder = Json::object();
    placeholder["_placeholder"] = true;
    placeholder["num"] = attachments.size() - 1;
    v = std::move(placeholder);
    return;
  }
  if (v.is_array() || v.is_object()) {
    for (auto& e : v) deconstruct(e, attachments);
  }
}

bool event_args_ok(const Json& data) {
  // The first element is the event name: a number, or a string that is not reserved.
  if (!data.is_array() || data.empty()) return false;
  const Json& first = data[0];
  if (first.is_number()) return true;
  return first.is_string() && !is_reserved_event(first.get_ref<const std::string&>());
}

// "4" + type digit + ["<n>-"] + [id] + JSON; binary values become attachments.
Encoded encode(int type, std::optional<std::uint64_t> id, const Json& args) {
  Encoded out;
  std::string json;
  // An ACK with id 7 and one binary argument becomes "461-7[{"_placeholder":true,"num":0}]": type
  // 3 + 3, count 1, the dash that keeps count and id apart, then the id. The array's '[' ends the
  // id's digits.
  if (has_binary(args)) {
    Json copy = args;
    deconstruct(copy, out.attachments);
    json = dump_json(copy);
    type += 3;  // EVENT -> BINARY_EVENT, ACK -> BINARY_ACK
  } else {
    json = dump_json(args);
  }
  out.text = "4" + std::to_string(type);
  if (!out.attachments.empty()) out.text += std::to_string(out.attachments.size()) + "-";
  if (id) out.text += std::to_string(*id);
  out.text += json;
  return out;
}

}  // namespace

bool is_reserved_event(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kReserved = {
      "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};
  for (auto r : kReserved)
    if (r == name) return true;
  return false;
}

// Walks the optional parts in their fixed order with i as the cursor. "51-/chat,12[...]" gives
// type 5, one attachment, namespace "/chat", ack id 12, and the rest as JSON.
std::optional<Packet> parse_packet(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  Packet p;
  p.type = static_cast<PacketType>(text[0] - '0');
  const bool binary = p.type == PacketType::kBinaryEvent || p.type == PacketType::kBinaryAck;
  size_t i = 1;
  if (binary) {
    const size_t dash = text.find('-', i);
    // At least one and at most two digits, enough for kMaxAttachments; a limit above 99 would need
    // this bound raised too. With the digit check it also ensures that parse_int has a value to
    // dereference.
    if (dash == std::string_view::npos || dash == i || dash - i > 2) return std::nullopt;
    for (size_t k = i; k < dash; ++k)
      if (!is_digit(text[k])) return std::nullopt;
    p.attachments = *text::parse_int<decltype(p.attachments)>(text.substr(i, dash - i));
    // Zero must be refused here, because Decoder::add_text takes a count of 0 to mean that the
    // packet is already complete.
    if (p.attachments == 0 || p.attachments > kMaxAttachments) return std::nullopt;
    i = dash + 1;
  }
  if (i < text.size() && text[i] == '/') {
    const size_t comma = text.find(',', i);
    // Without a comma the whole rest is the namespace, as in "1/chat".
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
    // The cap also keeps the number well within 64 bits, so the dereference below holds.
    if (j - i > 15) return std::nullopt;  // beyond what a JavaScript number holds exactly
    p.ack_id = *text::parse_int<std::uint64_t>(text.substr(i, j - i));
    i = j;
  }
  if (i < text.size()) {
    const std::string_view json = text.substr(i);
    if (!depth_ok(json)) return std::nullopt;
    // With exceptions off, a syntax error comes back as a discarded value.
    p.data = Json::parse(json, nullptr, false);
    if (p.data.is_discarded()) return std::nullopt;
  }
  // Checks the data's shape per type; absent data is null, which the two binary types refuse since
  // they need an array. An ack id is not required here: an ACK without one passes with ack_id
  // empty.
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
    case PacketType::kEvent:
      // A bare "2" is accepted by the official parser; it carries nothing.
      if (!p.data.is_null() && !event_args_ok(p.data)) return std::nullopt;
      break;
    case PacketType::kAck:
      if (!p.data.is_null() && !p.data.is_array()) return std::nullopt;
      break;
    case PacketType::kBinaryEvent:
      if (!event_args_ok(p.data) || !placeholders_ok(p.data, p.attachments)) return std::nullopt;
      break;
    case PacketType::kBinaryAck:
      if (!p.data.is_array() || !placeholders_ok(p.data, p.attachments)) return std::nullopt;
      break;
  }
  return p;
}

std::string dump_json(const Json& value) {
  // The replace handler matters: the default one throws on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool has_binary(const Json& value) {
  if (value.is_binary()) return true;
  if (value.is_array() || value.is_object()) {
    for (const auto& e : value)
      if (has_binary(e)) return true;
  }
  return false;
}

Encoded encode_event(std::string_view event, const Json* payload) {
  // Only a payload with binary data is copied into an argument array; otherwise the text is
  // assembled directly. A null pointer gives 42["tick"], while a pointer to a JSON null gives
  // 42["tick",null].
  if (payload && has_binary(*payload)) {
    return encode(2, std::nullopt, Json::array({std::string(event), *payload}));
  }
  Encoded out;
  out.text = "42[";
  out.text += dump_json(Json(std::string(event)));
  if (payload) {
    out.text += ',';
    out.text += dump_json(*payload);
  }
  out.text += ']';
  return out;
}

Encoded encode_event_args(const Json& args, std::optional<std::uint64_t> ack_id) {
  return encode(2, ack_id, args);
}

Encoded encode_ack(std::uint64_t id, const Json& args) { return encode(3, id, args); }

std::string encode_connect(std::string_view socket_id) {
  Json j = Json::object();
  j["sid"] = std::string(socket_id);
  return "40" + dump_json(j);
}

std::string encode_connect_error(std::string_view nsp, std::string_view message) {
  Json j = Json::object();
  j["message"] = std::string(message);
  std::string out = "44";
  // The comma ends the namespace, as parse_packet expects: "/x" gives 44/x,{"message":"..."}.
  if (nsp != "/") {
    out += nsp;
    out += ',';
  }
  return out + dump_json(j);
}

// --- Decoder --------------------------------------------------------------------------------

Decoder::Status Decoder::fail() {
  // Nothing resets failed_, so every later add_text or add_binary ends here again; a session that
  // goes on needs a new Decoder.
  failed_ = true;
  waiting_ = false;
  attachments_.clear();
  packet_ = Packet{};
  return Status::kError;
}

Decoder::Status Decoder::add_text(std::string_view text) {
  if (failed_ || waiting_) return fail();  // a text packet while attachments are pending
  auto p = parse_packet(text);
  if (!p) return fail();
  packet_ = std::move(*p);
  // A packet without attachments is ready for take() at once, and waiting_ stays false.
  if (packet_.attachments == 0) return Status::kPacket;
  waiting_ = true;
  attachments_.clear();
  bytes_ = 0;
  return Status::kNeedMore;
}

Decoder::Status Decoder::add_binary(std::string bytes) {
  if (failed_ || !waiting_) return fail();
  // Counted before the bytes are stored, so attachments_ never holds more than max_bytes_ in
  // total.
  bytes_ += bytes.size();
  if (bytes_ > max_bytes_) return fail();
  attachments_.push_back(std::move(bytes));
  if (attachments_.size() < packet_.attachments) return Status::kNeedMore;
  // Placeholders naming one large attachment over and over must not multiply it.
  if (reconstructed_size(packet_.data, attachments_) > max_bytes_) return fail();
  reconstruct(packet_.data, attachments_);
  attachments_.clear();
  // Cleared only after the last attachment is in place; from here add_text accepts the next
  // packet, which overwrites packet_, so take() must come first.
  waiting_ = false;
  return Status::kPacket;
}

}  // namespace tavro::sio
