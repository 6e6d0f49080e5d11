// Engine.IO v4 and Socket.IO v5 packets: parsing and encoding, binary attachments included.
//
// Binary data in a payload is a Json binary value (Json::binary); it never goes through the
// JSON text: the encoders replace each one with a placeholder and send its bytes as a
// separate binary message, and the Decoder puts the received bytes back in their place.
//
// Free functions are pure and safe from any thread; a Decoder belongs to one session and is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavro::eio {

// Engine.IO packet types ('0'..'6').
enum class PacketType : char {
  kOpen = '0',
  kClose = '1',
  kPing = '2',
  kPong = '3',
  kMessage = '4',
  kUpgrade = '5',
  kNoop = '6',
};

struct Packet {
  PacketType type = PacketType::kNoop;
  std::string data;     // text after the type digit, or the bytes of a binary message
  bool binary = false;  // a binary message (type kMessage)
};

// One text packet (a WebSocket text frame). Anything that does not start with a type digit
// is refused (nullopt); binary messages come as binary frames on a WebSocket.
std::optional<Packet> parse_packet(std::string_view text);

// A polling payload: packets joined by the record separator 0x1e, a binary message written
// as "b" + base64. Refused when any packet fails to parse or the payload is empty.
std::optional<std::vector<Packet>> parse_payload(std::string_view body);

// How a binary message goes into a polling payload: "b" + base64.
std::string encode_binary_for_polling(std::string_view bytes);

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

constexpr char kRecordSeparator = '\x1e';

}  // namespace tavro::eio

namespace tavro::sio {

enum class PacketType : int {
  kConnect = 0,
  kDisconnect = 1,
  kEvent = 2,
  kAck = 3,
  kConnectError = 4,
  kBinaryEvent = 5,
  kBinaryAck = 6,
};

// Attachments one binary packet may announce (the official decoder's default bound).
constexpr std::size_t kMaxAttachments = 10;

struct Packet {
  PacketType type = PacketType::kConnect;
  std::string nsp = "/";
  std::optional<std::uint64_t> ack_id;
  Json data;                    // null when absent
  std::size_t attachments = 0;  // binary messages that follow a BINARY_EVENT / BINARY_ACK
};

// Parses a Socket.IO packet (the data of an Engine.IO text message) the way the official
// parser does; nullopt for anything malformed. A BINARY_EVENT / BINARY_ACK needs 1 to
// kMaxAttachments attachments and placeholders numbered within them; its data still holds
// the placeholders.
std::optional<Packet> parse_packet(std::string_view text);

// Event names the protocol reserves; never sent either way.
bool is_reserved_event(std::string_view name);

// Compact JSON as the official server writes it: UTF-8 kept raw, control characters escaped,
// invalid UTF-8 replaced. For values without binary data (the encoders take care of that).
std::string dump_json(const Json& value);

// True when a Json binary value occurs anywhere in `value`.
bool has_binary(const Json& value);

// A Socket.IO packet ready for Engine.IO: one text message, then its attachments as binary
// messages, in this order and without anything in between.
struct Encoded {
  std::string text;
  std::vector<std::string> attachments;
};

// "42[\"name\",payload]" (no payload element when `payload` is null).
Encoded encode_event(std::string_view event, const Json* payload);
// "42[args...]" from a complete argument array (event name first); "42<id>[...]" when the
// client is asked to acknowledge.
Encoded encode_event_args(const Json& args, std::optional<std::uint64_t> ack_id = std::nullopt);
// "43<id>[args...]".
Encoded encode_ack(std::uint64_t id, const Json& args);
// With binary data the type becomes 5 / 6 and the text "45<n>-...", "46<n>-<id>...".

// "40{\"sid\":\"...\"}".
std::string encode_connect(std::string_view socket_id);
// "44/nsp,{\"message\":\"...\"}" (namespace omitted for "/").
std::string encode_connect_error(std::string_view nsp, std::string_view message);

// Turns a client's Engine.IO messages back into Socket.IO packets: a binary packet is
// complete once all its attachments have arrived, and only then handed out, with its
// placeholders replaced by the bytes. A malformed packet, a binary message nobody announced,
// a text packet while attachments are pending, or attachments beyond `max_bytes` in total
// (as received, and as put in place of the placeholders) are errors, and the decoder stays
// failed.
class Decoder {
 public:
  enum class Status { kNeedMore, kPacket, kError };

  explicit Decoder(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  Status add_text(std::string_view text);
  Status add_binary(std::string bytes);
  // The packet after kPacket.
  Packet take() { return std::move(packet_); }
  bool pending() const { return waiting_; }

 private:
  Status fail();

  std::size_t max_bytes_;
  bool failed_ = false;
  bool waiting_ = false;
  Packet packet_;
  std::vector<std::string> attachments_;
  std::size_t bytes_ = 0;
};

}  // namespace tavro::sio
