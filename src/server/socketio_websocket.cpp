// The WebSocket transport: the upgrade request, a connection's reads and batched writes,
// and the probe that moves a polling session over to WebSocket.
//
// Thread contract: handle_websocket runs on the request's own thread and returns once the
// socket is handed over; everything after that runs on the connection's strand. A session's
// fields are touched only under its lock.
#include <optional>

#include "http/http_util.h"
#include "server/engine_protocol.h"
#include "server/socketio.h"
#include "server/socketio_session.h"

namespace tavro {

namespace sio_detail {

// --- WsConnection ---------------------------------------------------------------------------

void WsConnection::start(bhttp::request<bhttp::string_body> req, std::string sid, bool raw) {
  req_ = std::move(req);
  net::post(executor(), [self = shared_from_this(), sid = std::move(sid), raw] {
    self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    self->ws_.read_message_max(self->server_->settings_.max_payload);
    self->ws_.async_accept(self->req_, [self, sid, raw](beast::error_code ec) {
      self->req_ = {};
      if (ec) return;
      self->server_->on_ws_accepted(self, sid, raw);
    });
  });
}

void WsConnection::read_loop() {
  ws_.async_read(
      buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void WsConnection::send_private(FramePtr p) {
  out_bytes_ += p->data.size();
  out_.push_back(std::move(p));
  write_next();
}

// Moves what the session queued into the write queue.
void WsConnection::on_wake() {
  auto s = session;
  if (!s || closed_) return;
  std::deque<FramePtr> taken;
  {
    MutexLock lock(s->mu);
    s->ws_wake_pending = false;
    if (s->ws.get() != this) return;
    taken.swap(s->queue);
    s->queued_bytes = 0;
  }
  for (auto& p : taken) {
    out_bytes_ += p->data.size();
    out_.push_back(std::move(p));
  }
  if (out_bytes_ > server_->settings_.max_queued_bytes) {
    server_->close_session(s, "1", "too far behind");
    return;
  }
  write_next();
}

void WsConnection::close_now() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close();
}

void WsConnection::arm_upgrade_timeout(std::chrono::milliseconds timeout) {
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->probe) self->close_now();
  });
}

void WsConnection::on_read(beast::error_code ec) {
  if (ec || closed_) {
    close_now();
    server_->on_ws_closed(shared_from_this());
    return;
  }
  std::string data = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  server_->on_ws_message(shared_from_this(), std::move(data), !ws_.got_text());
  if (!closed_) read_loop();
}

// Writes every queued frame (up to a batch) in one gather write of whole WebSocket
// messages built here: a server's frames are unmasked and, without permessage-deflate,
// uncompressed, so each is a 2- to 10-byte header and the payload. A burst of small events
// then costs one write, not one per event per client. The stream itself writes only the
// answer to a control frame during a read, which Engine.IO clients send only to close.
void WsConnection::write_next() {
  if (writing_ || closed_ || out_.empty()) return;
  writing_ = true;
  batch_ = 0;
  std::size_t bytes = 0;
  while (batch_ < out_.size() && batch_ < kMaxBatchFrames && bytes < kMaxBatchBytes)
    bytes += out_[batch_++]->data.size();
  headers_.resize(batch_);
  buffers_.clear();
  for (std::size_t i = 0; i < batch_; ++i) {
    const Frame& f = *out_[i];
    auto& h = headers_[i];
    const std::size_t n = f.data.size();
    std::size_t len = 2;
    h[0] = f.binary ? 0x82 : 0x81;  // FIN, binary or text
    if (n < 126) {
      h[1] = static_cast<unsigned char>(n);
    } else if (n <= 0xFFFF) {
      h[1] = 126;
      for (int k = 0; k < 2; ++k) h[2 + k] = static_cast<unsigned char>(n >> (8 * (1 - k)));
      len = 4;
    } else {
      h[1] = 127;
      for (int k = 0; k < 8; ++k)
        h[2 + k] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * (7 - k)));
      len = 10;
    }
    buffers_.emplace_back(h.data(), len);
    buffers_.emplace_back(f.data.data(), n);
  }
  net::async_write(beast::get_lowest_layer(ws_).socket(), buffers_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->writing_ = false;
                     if (ec) {
                       self->close_now();
                       return;  // the pending read reports the end
                     }
                     for (std::size_t i = 0; i < self->batch_; ++i) {
                       self->out_bytes_ -= self->out_.front()->data.size();
                       self->out_.pop_front();
                     }
                     self->write_next();
                   });
}

}  // namespace sio_detail

using sio_detail::engine_error;
using sio_detail::is_raw_path;
using sio_detail::Session;
using sio_detail::text_frame;
using sio_detail::Transport;
using sio_detail::WsConnection;

// --- SocketIoServer -------------------------------------------------------------------------

void SocketIoServer::handle_websocket(tcp::socket socket,
                                      bhttp::request<bhttp::string_body> request) {
  auto refuse = [&socket](HttpResponse r) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
    res.set(bhttp::field::content_type, r.content_type);
    res.set(bhttp::field::connection, "close");
    res.body() = r.body;
    res.prepare_payload();
    beast::error_code ec;
    bhttp::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  };
  auto target = http::split_target(request.target());
  if (!target) return refuse(engine_error(400, 3, "Bad request"));
  const auto eio_version = http::query_param(target->query, "EIO");
  if (!eio_version || *eio_version != "4")
    return refuse(engine_error(400, 5, "Unsupported protocol version"));
  const auto transport = http::query_param(target->query, "transport");
  if (!transport || *transport != "websocket") return refuse(engine_error(400, 3, "Bad request"));
  const auto origin = request[bhttp::field::origin];
  if (!admission_.origin_allowed(std::string_view(origin.data(), origin.size()))) {
    HttpResponse r;
    r.status = 400;
    r.content_type = "text/html";
    r.body = "Forbidden";
    return refuse(r);
  }
  const auto sid = http::query_param(target->query, "sid");
  if (sid && !find_session(*sid)) return refuse(engine_error(400, 1, "Session ID unknown"));
  if (!sid && sessions_full()) return refuse(engine_error(503, 3, "Too many sessions"));
  auto conn = std::make_shared<WsConnection>(std::move(socket), this);
  conn->start(std::move(request), sid.value_or(""), is_raw_path(target->path));
}

void SocketIoServer::on_ws_accepted(const ConnPtr& conn, const std::string& sid, bool raw) {
  if (sid.empty()) {
    auto s = new_session(raw, true);
    {
      MutexLock lock(s->mu);
      s->ws = conn;
    }
    conn->session = s;
    push(s, {text_frame(open_packet(*s))});
    start_timers(s);
    conn->read_loop();
    return;
  }
  auto s = find_session(sid);
  bool usable = false;
  if (s) {
    MutexLock lock(s->mu);
    usable = !s->closed && s->transport == Transport::kPolling && !s->upgrading && !s->probe.lock();
    if (usable) s->probe = conn;
  }
  if (!usable) {
    conn->close_now();  // upgraded already, or gone: 101 and an immediate close
    return;
  }
  conn->session = s;
  conn->probe = true;
  conn->arm_upgrade_timeout(settings_.upgrade_timeout);
  conn->read_loop();
}

void SocketIoServer::on_ws_message(const ConnPtr& conn, std::string data, bool binary) {
  auto s = conn->session;
  if (!s) return;
  auto p = binary ? std::optional<eio::Packet>(
                        eio::Packet{eio::PacketType::kMessage, std::move(data), true})
                  : eio::parse_packet(data);
  if (conn->probe) {
    if (p && !p->binary && p->type == eio::PacketType::kPing && p->data == "probe") {
      {
        MutexLock lock(s->mu);
        s->upgrading = true;
      }
      s->cv.notify_all();
      conn->send_private(text_frame("3probe"));
      return;
    }
    if (p && !p->binary && p->type == eio::PacketType::kUpgrade) {
      {
        MutexLock lock(s->mu);
        if (s->closed) {
          conn->close_now();
          return;
        }
        s->transport = Transport::kWebSocket;
        s->upgrading = false;
        s->probe.reset();
        s->ws = conn;
        s->ws_wake_pending = true;
      }
      conn->probe = false;
      conn->cancel_timer();
      s->cv.notify_all();
      conn->on_wake();
      return;
    }
    // Anything else on a probe: drop the probe, the session stays on polling.
    {
      MutexLock lock(s->mu);
      if (s->probe.lock() == conn) {
        s->upgrading = false;
        s->probe.reset();
      }
    }
    conn->session.reset();
    conn->close_now();
    return;
  }
  if (!p) {
    close_session(s, "1", "protocol error");
    return;
  }
  handle_packet(s, std::move(*p));
}

void SocketIoServer::on_ws_closed(const ConnPtr& conn) {
  auto s = std::move(conn->session);
  if (!s) return;
  if (conn->probe) {
    MutexLock lock(s->mu);
    if (s->probe.lock() == conn) {
      s->upgrading = false;
      s->probe.reset();
    }
    return;
  }
  close_session(s, "1", "transport close");
}

}  // namespace tavro
