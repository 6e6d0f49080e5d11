// Engine.IO payloads and the Socket.IO packets inside them, as a client may send them: parse
// the payload, feed its messages (text and "b"+base64 binary) through a session's decoder, and
// check that every packet it completes survives being encoded and decoded again (the fixture
// echoes arguments back the same way).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_util.h"
#include "server/engine_protocol.h"

namespace {

using tavro::sio::Decoder;

void check_round_trip(const tavro::sio::Packet& packet) {
  if (!packet.data.is_array()) return;
  const bool ack = packet.type == tavro::sio::PacketType::kAck ||
                   packet.type == tavro::sio::PacketType::kBinaryAck;
  if (ack && !packet.ack_id) return;  // an answer to nothing; never sent back
  const auto encoded = ack ? tavro::sio::encode_ack(*packet.ack_id, packet.data)
                           : tavro::sio::encode_event_args(packet.data, packet.ack_id);
  // One attachment may be referenced more than once; the copies may then exceed the bound.
  if (encoded.attachments.size() > tavro::sio::kMaxAttachments) return;
  if (!ack && packet.data.empty()) return;
  Decoder again(SIZE_MAX);
  auto status = again.add_text(std::string_view(encoded.text).substr(1));
  for (const auto& a : encoded.attachments) status = again.add_binary(a);
  if (status != Decoder::Status::kPacket || again.take().data != packet.data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto packets = tavro::eio::parse_payload(text)) {
    Decoder decoder(1 << 16);
    for (auto& p : *packets) {
      if (p.type != tavro::eio::PacketType::kMessage) continue;
      const auto status =
          p.binary ? decoder.add_binary(std::move(p.data)) : decoder.add_text(p.data);
      if (status == Decoder::Status::kError) break;
      if (status != Decoder::Status::kPacket) continue;
      const auto packet = decoder.take();
      check_round_trip(packet);
      (void)tavro::sio::encode_connect_error(packet.nsp, "Invalid namespace");
    }
  }
  // The same bytes as a query string and a request target.
  (void)tavro::http::query_param(text, "sid");
  (void)tavro::http::split_target(text);
  return 0;
}
