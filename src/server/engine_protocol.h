// Engine.IO v4 and Socket.IO v5 packets: parsing and encoding of the text forms.
//
// Pure functions without state; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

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
  PacketType type;
  std::string_view data;  // text after the type digit
};

// One text packet. Binary packets ("b..." in a polling payload) and anything that does not
// start with a type digit are refused (nullopt).
std::optional<Packet> parse_packet(std::string_view text);

// A polling payload: packets joined by the record separator 0x1e. Refused when any packet
// fails to parse or the payload is empty.
std::optional<std::vector<Packet>> parse_payload(std::string_view body);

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

struct Packet {
  PacketType type = PacketType::kConnect;
  std::string nsp = "/";
  std::optional<std::uint64_t> ack_id;
  Json data;  // null when absent
};

// Parses a Socket.IO packet (the data of an Engine.IO message) the way the official parser
// does; nullopt for anything malformed, binary packets included (we never negotiate binary).
std::optional<Packet> parse_packet(std::string_view text);

// Event names the protocol reserves; never sent either way.
bool is_reserved_event(std::string_view name);

// Compact JSON as the official server writes it: UTF-8 kept raw, control characters escaped,
// invalid UTF-8 replaced.
std::string dump_json(const Json& value);

// "42[\"name\",payload]" (no payload element when `payload` is null), ready for Engine.IO.
std::string encode_event(std::string_view event, const Json* payload);
// "42[args...]" from a complete argument array (event name first).
std::string encode_event_args(const Json& args);
// "43<id>[args...]".
std::string encode_ack(std::uint64_t id, const Json& args);
// "40{\"sid\":\"...\"}".
std::string encode_connect(std::string_view socket_id);
// "44/nsp,{\"message\":\"...\"}" (namespace omitted for "/").
std::string encode_connect_error(std::string_view nsp, std::string_view message);

}  // namespace tavro::sio
