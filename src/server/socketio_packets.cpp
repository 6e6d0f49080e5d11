// What arrives on a session, whichever transport carried it: Engine.IO packets, then the
// Socket.IO packets inside their messages (connect, disconnect, events, acknowledgements),
// and the hand-over of events and acknowledgements to the "ui-event" pool.
//
// Thread contract: runs on the thread that read the packet (a polling POST's request thread
// or a WebSocket's strand); handlers and acknowledgement callbacks run on the event pool,
// never here. The decoder is used under the session's decode lock, one message at a time.
#include <exception>
#include <mutex>

#include "core/log.h"
#include "server/engine_protocol.h"
#include "server/socketio.h"
#include "server/socketio_session.h"

namespace tavro {

using sio_detail::Frame;
using sio_detail::push_locked;
using sio_detail::random_id;
using sio_detail::text_frame;
using sio_detail::wake;
using sio_detail::WsConnection;

void SocketIoServer::handle_packet(const SessionPtr& s, eio::Packet packet) {
  switch (packet.type) {
    case eio::PacketType::kPong:
      on_pong(s);
      break;
    case eio::PacketType::kMessage:
      on_message(s, std::move(packet.data), packet.binary);
      break;
    case eio::PacketType::kClose:
      close_session(s, "6", "client close");
      break;
    case eio::PacketType::kNoop:
      break;
    default:  // open, ping (the server pings in v4), upgrade outside a probe
      close_session(s, "1", "protocol error");
      break;
  }
}

void SocketIoServer::on_message(const SessionPtr& s, std::string data, bool binary) {
  if (s->raw) {
    push(s, {binary ? std::make_shared<const Frame>(Frame{std::move(data), true})
                    : text_frame("4" + data)});
    return;
  }
  sio::Decoder::Status status;
  sio::Packet packet;
  {
    MutexLock lock(s->decode_mu);
    status = binary ? s->decoder.add_binary(std::move(data)) : s->decoder.add_text(data);
    if (status == sio::Decoder::Status::kPacket) packet = s->decoder.take();
  }
  if (status == sio::Decoder::Status::kError) {
    close_session(s, "1", "protocol error");
    return;
  }
  if (status == sio::Decoder::Status::kPacket) on_sio_packet(s, std::move(packet));
}

void SocketIoServer::on_sio_packet(const SessionPtr& s, sio::Packet packet) {
  switch (packet.type) {
    case sio::PacketType::kConnect: {
      if (packet.nsp != "/") {
        push(s, {text_frame(sio::encode_connect_error(packet.nsp, "Invalid namespace"))});
        return;
      }
      bool duplicate = false;
      bool drop = false;
      std::shared_ptr<WsConnection> conn;
      {
        MutexLock lock(s->mu);
        if (s->closed) return;
        if (s->sio_connected) {
          duplicate = true;
        } else {
          s->sio_id = random_id();
          conn = push_locked(*s, {text_frame(sio::encode_connect(s->sio_id))},
                             settings_.max_queued_bytes, &drop);
          s->sio_connected = true;
          s->sio_connected_once = true;
        }
      }
      if (conn) wake(conn);
      if (duplicate || drop) {
        close_session(s, "1", duplicate ? "protocol error" : "too far behind");
        return;
      }
      if (connect_hook_) {
        SocketClient client;
        client.session_ = s;
        client.server_ = this;
        connect_hook_(client, packet.data.is_object() ? packet.data : Json::object());
      }
      return;
    }
    case sio::PacketType::kDisconnect: {
      if (packet.nsp != "/") return;
      MutexLock lock(s->mu);
      s->sio_connected = false;
      s->acks.clear();
      return;
    }
    case sio::PacketType::kEvent:
    case sio::PacketType::kBinaryEvent: {
      bool connected;
      {
        MutexLock lock(s->mu);
        connected = s->sio_connected;
      }
      if (!connected || packet.nsp != "/") {
        close_session(s, "1", "protocol error");
        return;
      }
      if (packet.data.is_array()) dispatch_event(s, packet.data, packet.ack_id);
      return;
    }
    case sio::PacketType::kAck:
    case sio::PacketType::kBinaryAck:
      if (packet.ack_id && packet.nsp == "/") {
        dispatch_ack(s, *packet.ack_id,
                     packet.data.is_array() ? std::move(packet.data) : Json::array());
      }
      return;  // an answer nobody asked for is dropped
    default:
      close_session(s, "1", "protocol error");
      return;
  }
}

void SocketIoServer::dispatch_event(const SessionPtr& s, const Json& data,
                                    std::optional<std::uint64_t> ack) {
  if (!event_handler_) return;
  std::string name = data[0].is_string() ? data[0].get<std::string>() : sio::dump_json(data[0]);
  Json args = Json::array();
  for (std::size_t i = 1; i < data.size(); ++i) args.push_back(data[i]);
  SocketClient client;
  client.session_ = s;
  client.server_ = this;
  const bool queued = event_workers_.submit([this, client, name, args = std::move(args), ack] {
    try {
      event_handler_(client, name, args, ack);
    } catch (const std::exception& e) {
      log_line("[ERROR] Socket event '" + name + "' failed: " + e.what());
    }
  });
  // A flood is refused, not queued without end; one log line per thousand refusals.
  if (!queued && refused_events_.fetch_add(1) % 1000 == 0) {
    log_line("[WARNING] UI event '" + name + "' refused: too many events waiting");
  }
}

void SocketIoServer::dispatch_ack(const SessionPtr& s, std::uint64_t id, Json args) {
  std::function<void(const Json&)> fn;
  {
    MutexLock lock(s->mu);
    auto it = s->acks.find(id);
    if (it == s->acks.end()) return;
    fn = std::move(it->second);
    s->acks.erase(it);
  }
  if (!fn) return;
  const bool queued = event_workers_.submit([fn = std::move(fn), args = std::move(args)] {
    try {
      fn(args);
    } catch (const std::exception& e) {
      log_line(std::string("[ERROR] Socket acknowledgement failed: ") + e.what());
    }
  });
  if (!queued && refused_events_.fetch_add(1) % 1000 == 0) {
    log_line("[WARNING] UI acknowledgement refused: too many events waiting");
  }
}

}  // namespace tavro
