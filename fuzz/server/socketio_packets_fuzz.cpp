// Engine.IO payloads and the Socket.IO packets inside them, as a client may send them: parse,
// and re-encode what parsed (the fixture echoes arguments back the same way).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/engine_protocol.h"
#include "server/http_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto packets = tavro::eio::parse_payload(text)) {
    for (const auto& p : *packets) {
      if (p.type != tavro::eio::PacketType::kMessage) continue;
      auto packet = tavro::sio::parse_packet(p.data);
      if (!packet) continue;
      if (packet->data.is_array()) {
        (void)tavro::sio::encode_event_args(packet->data);
        if (packet->ack_id) (void)tavro::sio::encode_ack(*packet->ack_id, packet->data);
      }
      (void)tavro::sio::encode_connect_error(packet->nsp, "Invalid namespace");
    }
  }
  // The same bytes as a query string and a request target.
  (void)tavro::http::query_param(text, "sid");
  (void)tavro::http::split_target(text);
  return 0;
}
