#include "server/socketio.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

#include "base/text.h"
#include "core/log.h"
#include "server/engine_protocol.h"

namespace tavro {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// 15 random bytes in base64url: 20 characters, the session's only credential.
std::string random_id() {
  static std::mutex mu;
  static std::random_device rd;
  unsigned char bytes[15];
  {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < sizeof bytes; i += 3) {
      const unsigned v = rd();
      bytes[i] = static_cast<unsigned char>(v);
      bytes[i + 1] = static_cast<unsigned char>(v >> 8);
      bytes[i + 2] = static_cast<unsigned char>(v >> 16);
    }
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  return out;
}

HttpResponse engine_error(int status, int code, const char* message) {
  Json j = Json::object();
  j["code"] = code;
  j["message"] = message;
  return HttpResponse::json(j, status);
}

HttpResponse polling_text(std::string body, const char* type) {
  HttpResponse r;
  r.content_type = type;
  r.body = std::move(body);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

bool is_raw_path(std::string_view path) { return path.rfind("/engine.io/", 0) == 0; }

}  // namespace

namespace sio_detail {

// One Engine.IO packet on its way out: a text packet ("4...", "2", ...) or the bytes of a
// binary message.
struct Frame {
  std::string data;
  bool binary = false;
};

}  // namespace sio_detail

namespace {

using sio_detail::Frame;
using FramePtr = std::shared_ptr<const Frame>;
using Frames = std::vector<FramePtr>;

FramePtr text_frame(std::string text) {
  return std::make_shared<const Frame>(Frame{std::move(text), false});
}

// A Socket.IO packet as Engine.IO messages: its text, then its attachments.
Frames frames_of(sio::Encoded encoded) {
  Frames out;
  out.reserve(1 + encoded.attachments.size());
  out.push_back(text_frame(std::move(encoded.text)));
  for (auto& a : encoded.attachments)
    out.push_back(std::make_shared<const Frame>(Frame{std::move(a), true}));
  return out;
}

std::size_t size_of(const Frames& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f->data.size();
  return n;
}

}  // namespace

namespace sio_detail {

enum class Transport { kPolling, kWebSocket };

struct Session {
  Session(net::io_context& io, std::size_t max_attachment_bytes)
      : strand(net::make_strand(io)), ping_timer(strand), decoder(max_attachment_bytes) {}

  std::string sid;
  bool raw = false;  // the raw Engine.IO echo endpoint: no Socket.IO layer

  // Heartbeat timer: touched only on `strand`.
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer ping_timer;
  std::uint64_t ping_gen = 0;

  // Incoming Socket.IO packets, one Engine.IO message at a time.
  std::mutex decode_mu;
  sio::Decoder decoder;

  std::mutex mu;               // guards everything below
  std::condition_variable cv;  // wakes a parked polling GET
  Transport transport = Transport::kPolling;
  bool closed = false;
  const char* close_packet = "1";  // what a parked GET answers when the session ends
  bool get_parked = false;
  bool post_active = false;
  bool upgrading = false;  // a probe WebSocket answered "2probe"
  std::weak_ptr<WsConnection> probe;
  std::deque<FramePtr> queue;
  std::size_t queued_bytes = 0;
  std::shared_ptr<WsConnection> ws;  // the WebSocket transport once upgraded
  bool ws_wake_pending = false;
  bool awaiting_pong = false;
  bool sio_connected = false;
  bool sio_connected_once = false;
  std::string sio_id;
  // Acknowledgements this server asked the client for.
  std::uint64_t next_ack_id = 0;
  std::map<std::uint64_t, std::function<void(const Json&)>> acks;
};

// One WebSocket connection: either a session's transport or a probe during an upgrade.
// Everything here runs on the connection's strand.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(tcp::socket socket, SocketIoServer* server)
      : ws_(std::move(socket)), server_(server), timer_(ws_.get_executor()) {}

  auto executor() { return ws_.get_executor(); }

  void start(bhttp::request<bhttp::string_body> req, std::string sid, bool raw) {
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

  void read_loop() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void send_private(FramePtr p) {
    out_bytes_ += p->data.size();
    out_.push_back(std::move(p));
    write_next();
  }

  // Moves what the session queued into the write queue.
  void on_wake() {
    auto s = session;
    if (!s || closed_) return;
    std::deque<FramePtr> taken;
    {
      std::lock_guard<std::mutex> lock(s->mu);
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

  void close_now() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  void arm_upgrade_timeout(std::chrono::milliseconds timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->probe) self->close_now();
    });
  }
  void cancel_timer() { timer_.cancel(); }

  std::shared_ptr<Session> session;  // set once accepted
  bool probe = false;

 private:
  void on_read(beast::error_code ec) {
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
  void write_next() {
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

  static constexpr std::size_t kMaxBatchFrames = 512;
  static constexpr std::size_t kMaxBatchBytes = 256 * 1024;

  websocket::stream<beast::tcp_stream> ws_;
  SocketIoServer* server_;
  net::steady_timer timer_;
  bhttp::request<bhttp::string_body> req_;
  beast::flat_buffer buf_;
  std::deque<FramePtr> out_;
  std::size_t batch_ = 0;  // frames at the front of out_ being written
  std::vector<std::array<unsigned char, 10>> headers_;
  std::vector<net::const_buffer> buffers_;
  std::size_t out_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace sio_detail

using sio_detail::Session;
using sio_detail::Transport;
using sio_detail::WsConnection;

namespace {

// Queues frames, all together; called with s.mu held. Returns the WebSocket to wake, if any;
// sets *drop when the client is too far behind.
std::shared_ptr<WsConnection> push_locked(Session& s, const Frames& frames, std::size_t cap,
                                          bool* drop) {
  if (s.closed) return nullptr;
  const std::size_t size = size_of(frames);
  if (s.queued_bytes + size > cap) {
    *drop = true;
    return nullptr;
  }
  s.queued_bytes += size;
  s.queue.insert(s.queue.end(), frames.begin(), frames.end());
  if (s.transport == Transport::kWebSocket) {
    if (s.ws && !s.ws_wake_pending) {
      s.ws_wake_pending = true;
      return s.ws;
    }
    return nullptr;
  }
  s.cv.notify_one();
  return nullptr;
}

void wake(const std::shared_ptr<WsConnection>& c) {
  net::post(c->executor(), [c] { c->on_wake(); });
}

}  // namespace

// --- SocketClient ---------------------------------------------------------------------------

void SocketClient::emit(const Json& args) const {
  auto s = session_.lock();
  if (s && server_) server_->push(s, frames_of(sio::encode_event_args(args)));
}

void SocketClient::ack(std::uint64_t id, const Json& args) const {
  auto s = session_.lock();
  if (s && server_) server_->push(s, frames_of(sio::encode_ack(id, args)));
}

void SocketClient::emit_with_ack(const Json& args,
                                 std::function<void(const Json& args)> on_ack) const {
  auto s = session_.lock();
  if (!s || !server_) return;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->closed) return;
    id = s->next_ack_id++;
    s->acks.emplace(id, std::move(on_ack));
  }
  server_->push(s, frames_of(sio::encode_event_args(args, id)));
}

// --- SocketIoServer -------------------------------------------------------------------------

SocketIoServer::SocketIoServer(ChannelSettings settings)
    : settings_(settings),
      event_workers_("ui-event",
                     BoundedExecutor::Limits{settings.event_threads, settings.event_queue}) {}

SocketIoServer::~SocketIoServer() {
  close_all();
  event_workers_.stop();
  io_.stop();
}

void SocketIoServer::set_admission(const http::Admission& admission) { admission_ = admission; }

bool SocketIoServer::handles_path(std::string_view path) const {
  return path.rfind("/socket.io/", 0) == 0 || (settings_.raw_engine_echo && is_raw_path(path));
}

SocketIoServer::SessionPtr SocketIoServer::new_session(bool raw, bool websocket) {
  auto s = std::make_shared<Session>(io_, settings_.max_payload);
  s->raw = raw;
  s->transport = websocket ? Transport::kWebSocket : Transport::kPolling;
  std::unique_lock<std::shared_mutex> lock(sessions_mu_);
  do {
    s->sid = random_id();
  } while (sessions_.count(s->sid));
  sessions_.emplace(s->sid, s);
  return s;
}

SocketIoServer::SessionPtr SocketIoServer::find_session(const std::string& sid) const {
  std::shared_lock<std::shared_mutex> lock(sessions_mu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

std::string SocketIoServer::open_packet(const Session& s) const {
  Json j = Json::object();
  j["sid"] = s.sid;
  j["upgrades"] = s.transport == Transport::kPolling ? Json::array({"websocket"}) : Json::array();
  j["pingInterval"] = settings_.ping_interval.count();
  j["pingTimeout"] = settings_.ping_timeout.count();
  j["maxPayload"] = settings_.max_payload;
  return "0" + sio::dump_json(j);
}

void SocketIoServer::push(const SessionPtr& s, Frames frames) {
  bool drop = false;
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    conn = push_locked(*s, frames, settings_.max_queued_bytes, &drop);
  }
  if (conn) wake(conn);
  if (drop) close_session(s, "1", "too far behind");
}

void SocketIoServer::emit(std::string_view event, const Json* payload) {
  const Frames packet = frames_of(sio::encode_event(event, payload));
  std::vector<SessionPtr> drops;
  std::vector<std::shared_ptr<WsConnection>> wakes;
  {
    std::shared_lock<std::shared_mutex> lock(sessions_mu_);
    for (const auto& entry : sessions_) {
      Session& s = *entry.second;
      if (s.raw) continue;
      bool drop = false;
      std::lock_guard<std::mutex> slock(s.mu);
      if (!s.sio_connected) continue;
      if (auto c = push_locked(s, packet, settings_.max_queued_bytes, &drop)) wakes.push_back(c);
      if (drop) drops.push_back(entry.second);
    }
  }
  for (const auto& c : wakes) wake(c);
  for (const auto& s : drops) close_session(s, "1", "too far behind");
}

void SocketIoServer::close_session(const SessionPtr& s, const char* packet_for_parked_get,
                                   const char* reason) {
  std::shared_ptr<WsConnection> ws;
  std::shared_ptr<WsConnection> probe;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->closed) return;
    s->closed = true;
    s->close_packet = packet_for_parked_get;
    s->queue.clear();
    s->queued_bytes = 0;
    s->sio_connected = false;
    s->acks.clear();
    ws = std::move(s->ws);
    probe = s->probe.lock();
    s->probe.reset();
  }
  s->cv.notify_all();
  {
    std::unique_lock<std::shared_mutex> lock(sessions_mu_);
    auto it = sessions_.find(s->sid);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  net::post(s->strand, [s] {
    ++s->ping_gen;
    s->ping_timer.cancel();
  });
  for (const auto& c : {ws, probe}) {
    if (c) net::post(c->executor(), [c] { c->close_now(); });
  }
  if (close_hook_) close_hook_(s->sid, reason);
}

void SocketIoServer::close_all() {
  std::vector<SessionPtr> all;
  {
    std::shared_lock<std::shared_mutex> lock(sessions_mu_);
    for (const auto& entry : sessions_) all.push_back(entry.second);
  }
  for (const auto& s : all) close_session(s, "1", "server shutdown");
}

std::size_t SocketIoServer::client_count() const {
  std::shared_lock<std::shared_mutex> lock(sessions_mu_);
  std::size_t n = 0;
  for (const auto& entry : sessions_) {
    std::lock_guard<std::mutex> slock(entry.second->mu);
    if (entry.second->sio_connected) ++n;
  }
  return n;
}

// --- heartbeat ------------------------------------------------------------------------------

void SocketIoServer::start_timers(const SessionPtr& s) {
  const auto opened = Clock::now();
  net::post(s->strand, [this, s, opened] { schedule_ping(s, opened); });
  if (s->raw) return;
  auto timer = std::make_shared<net::steady_timer>(s->strand, settings_.connect_timeout);
  timer->async_wait([this, w = std::weak_ptr<Session>(s), timer](beast::error_code ec) {
    auto session = w.lock();
    if (!session || ec) return;
    bool never_connected;
    {
      std::lock_guard<std::mutex> lock(session->mu);
      never_connected = !session->sio_connected_once;
    }
    if (never_connected) close_session(session, "1", "connect timeout");
  });
}

// On the session's strand: the ping at `from` + pingInterval, then the end of the session at
// `from` + pingInterval + pingTimeout unless the pong came first. Both instants are fixed in
// advance, so a late wake-up for the ping does not push the deadline back.
void SocketIoServer::schedule_ping(const SessionPtr& s, Clock::time_point from) {
  const std::uint64_t gen = ++s->ping_gen;
  s->ping_timer.expires_at(from + settings_.ping_interval);
  s->ping_timer.async_wait([this, w = std::weak_ptr<Session>(s), gen, from](beast::error_code ec) {
    auto session = w.lock();
    if (!session || ec || session->ping_gen != gen) return;
    {
      std::lock_guard<std::mutex> lock(session->mu);
      if (session->closed) return;
      session->awaiting_pong = true;
    }
    push(session, {text_frame("2")});
    const std::uint64_t gen2 = ++session->ping_gen;
    session->ping_timer.expires_at(from + settings_.ping_interval + settings_.ping_timeout);
    session->ping_timer.async_wait([this, w, gen2](beast::error_code ec2) {
      auto s2 = w.lock();
      if (!s2 || ec2 || s2->ping_gen != gen2) return;
      bool timed_out;
      {
        std::lock_guard<std::mutex> lock(s2->mu);
        timed_out = s2->awaiting_pong;
      }
      if (timed_out) close_session(s2, "1", "ping timeout");
    });
  });
}

void SocketIoServer::on_pong(const SessionPtr& s) {
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->awaiting_pong || s->closed) return;
    s->awaiting_pong = false;
  }
  const auto now = Clock::now();
  net::post(s->strand, [this, s, now] { schedule_ping(s, now); });
}

// --- packets --------------------------------------------------------------------------------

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
    std::lock_guard<std::mutex> lock(s->decode_mu);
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
        std::lock_guard<std::mutex> lock(s->mu);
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
      std::lock_guard<std::mutex> lock(s->mu);
      s->sio_connected = false;
      s->acks.clear();
      return;
    }
    case sio::PacketType::kEvent:
    case sio::PacketType::kBinaryEvent: {
      bool connected;
      {
        std::lock_guard<std::mutex> lock(s->mu);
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
    std::lock_guard<std::mutex> lock(s->mu);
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

// --- long-polling ---------------------------------------------------------------------------

HttpResponse SocketIoServer::handle_polling(const HttpRequest& request) {
  const auto eio_version = http::query_param(request.query, "EIO");
  if (!eio_version || *eio_version != "4")
    return engine_error(400, 5, "Unsupported protocol version");
  const auto transport = http::query_param(request.query, "transport");
  if (!transport || (*transport != "polling" && *transport != "websocket"))
    return engine_error(400, 0, "Transport unknown");
  if (!admission_.origin_allowed(request.header("origin")))
    return engine_error(403, 4, "Forbidden");
  if (*transport != "polling") return engine_error(400, 3, "Bad request");
  const auto sid = http::query_param(request.query, "sid");
  if (!sid) {
    if (request.method != "GET") return engine_error(400, 2, "Bad handshake method");
    auto s = new_session(is_raw_path(request.path), false);
    start_timers(s);
    return polling_text(open_packet(*s), "text/plain; charset=UTF-8");
  }
  auto s = find_session(*sid);
  if (!s) return engine_error(400, 1, "Session ID unknown");

  if (request.method == "GET") {
    std::unique_lock<std::mutex> lock(s->mu);
    if (s->closed) return engine_error(400, 1, "Session ID unknown");
    if (s->transport != Transport::kPolling) return engine_error(400, 3, "Bad request");
    if (s->get_parked) {
      lock.unlock();
      close_session(s, "1", "protocol error");
      return engine_error(400, 3, "Bad request");
    }
    s->get_parked = true;
    s->cv.wait(lock, [&] {
      return s->closed || !s->queue.empty() || s->upgrading || s->transport != Transport::kPolling;
    });
    s->get_parked = false;
    std::string body;
    if (!s->queue.empty()) {
      bool first = true;
      for (const auto& p : s->queue) {
        if (!first) body += eio::kRecordSeparator;
        first = false;
        body += p->binary ? eio::encode_binary_for_polling(p->data) : p->data;
      }
      s->queue.clear();
      s->queued_bytes = 0;
    } else if (s->closed) {
      body = s->close_packet;
    } else {
      body = "6";  // an upgrade is under way: release the GET
    }
    return polling_text(std::move(body), "text/plain; charset=UTF-8");
  }

  if (request.method == "POST") {
    bool concurrent = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->closed) return engine_error(400, 1, "Session ID unknown");
      if (s->transport != Transport::kPolling) return engine_error(400, 3, "Bad request");
      concurrent = s->post_active;
      s->post_active = true;
    }
    if (concurrent) {
      close_session(s, "1", "protocol error");
      return engine_error(400, 3, "Bad request");
    }
    const std::string type = text::ascii_lower(request.header("content-type"));
    auto packets = type.rfind("application/octet-stream", 0) == 0
                       ? std::nullopt
                       : eio::parse_payload(request.body);
    if (!packets) {
      close_session(s, "1", "protocol error");
      return engine_error(400, 3, "Bad request");
    }
    for (auto& p : *packets) handle_packet(s, std::move(p));
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->post_active = false;
    }
    return polling_text("ok", "text/html");
  }
  return engine_error(400, 2, "Bad handshake method");
}

// --- WebSocket ------------------------------------------------------------------------------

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
  auto conn = std::make_shared<WsConnection>(std::move(socket), this);
  conn->start(std::move(request), sid.value_or(""), is_raw_path(target->path));
}

void SocketIoServer::on_ws_accepted(const ConnPtr& conn, const std::string& sid, bool raw) {
  if (sid.empty()) {
    auto s = new_session(raw, true);
    {
      std::lock_guard<std::mutex> lock(s->mu);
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
    std::lock_guard<std::mutex> lock(s->mu);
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
        std::lock_guard<std::mutex> lock(s->mu);
        s->upgrading = true;
      }
      s->cv.notify_all();
      conn->send_private(text_frame("3probe"));
      return;
    }
    if (p && !p->binary && p->type == eio::PacketType::kUpgrade) {
      {
        std::lock_guard<std::mutex> lock(s->mu);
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
      std::lock_guard<std::mutex> lock(s->mu);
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
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->probe.lock() == conn) {
      s->upgrading = false;
      s->probe.reset();
    }
    return;
  }
  close_session(s, "1", "transport close");
}

}  // namespace tavro
