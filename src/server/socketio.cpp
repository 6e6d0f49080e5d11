// The Socket.IO server's sessions: making and finding them, queueing frames for them, the
// broadcast, the end of a session, and each session's heartbeat. The other parts are
// socketio_packets.cpp (what arrives), socketio_polling.cpp and socketio_websocket.cpp (the
// two transports).
//
// Thread contract: as SocketIoServer (socketio.h). The session table is read under a shared
// lock and changed under an exclusive one; a session's own lock is taken after the table's,
// never the other way round. Heartbeat timers run on the session's strand.
#include "server/socketio.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <mutex>
#include <random>

#include "server/engine_protocol.h"
#include "server/socketio_session.h"

namespace tavro {

namespace sio_detail {
namespace {

std::size_t size_of(const Frames& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f->data.size();
  return n;
}

}  // namespace

// 15 random bytes in base64url: 20 characters, the session's only credential.
std::string random_id() {
  // One generator serves all threads; the mutex is needed because concurrent calls on a single
  // random_device are not guaranteed to be safe.
  static std::mutex mu;
  static std::random_device rd;
  unsigned char bytes[15];
  {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < sizeof bytes; i += 3) {
      // Three of the bytes in each draw are used, so five draws fill the 15.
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
    // Three bytes make 24 bits, cut into four 6-bit indexes: bytes 0, 0, 1 give indexes 0, 0, 0, 1
    // and so "AAAB". 15 is a multiple of 3, so no padding arises.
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

// rfind with position 0 can match only at the start, which makes it a prefix test.
bool is_raw_path(std::string_view path) { return path.rfind("/engine.io/", 0) == 0; }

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

// Queues frames, all together; called with s.mu held. Returns the WebSocket to wake, if any;
// sets *drop when the client is too far behind.
std::shared_ptr<WsConnection> push_locked(Session& s, const Frames& frames, std::size_t cap,
                                          bool* drop) {
  // Frames for a closed session vanish without setting *drop, as there is nothing left to close.
  if (s.closed) return nullptr;
  const std::size_t size = size_of(frames);
  // The batch goes in whole or not at all, so a packet is never queued without its attachments.
  // Exactly cap is still accepted: with a cap of 8388608 and 8388600 queued, 8 more bytes fit and
  // 9 do not.
  if (s.queued_bytes + size > cap) {
    *drop = true;
    return nullptr;
  }
  s.queued_bytes += size;
  s.queue.insert(s.queue.end(), frames.begin(), frames.end());
  if (s.transport == Transport::kWebSocket) {
    // One pending wake covers all frames queued before it runs, so a burst posts a single on_wake.
    // Without a connection the frames just stay queued.
    if (s.ws && !s.ws_wake_pending) {
      s.ws_wake_pending = true;
      return s.ws;
    }
    return nullptr;
  }
  // One waiter is enough to notify, since handle_polling allows a single parked GET per session.
  s.cv.notify_one();
  return nullptr;
}

// Posted to the connection's executor, never run on the caller's thread; the captured pointer
// keeps the connection alive until then.
void wake(const std::shared_ptr<WsConnection>& c) {
  net::post(c->executor(), [c] { c->on_wake(); });
}

}  // namespace sio_detail

using sio_detail::Clock;
using sio_detail::Frames;
using sio_detail::frames_of;
using sio_detail::is_raw_path;
using sio_detail::push_locked;
using sio_detail::random_id;
using sio_detail::Session;
using sio_detail::text_frame;
using sio_detail::Transport;
using sio_detail::wake;
using sio_detail::WsConnection;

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
    MutexLock lock(s->mu);
    if (s->closed) return;
    // The callback is stored before the event is sent, so even an immediate answer finds it in
    // dispatch_ack. The lock ends before push, which takes s->mu itself.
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

// The sessions end first, which releases parked GETs; then the event threads are joined while the
// members their handlers use still exist.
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
  auto s = std::make_shared<Session>(io_, settings_.max_payload, raw,
                                     websocket ? Transport::kWebSocket : Transport::kPolling);
  // Held from the uniqueness check through the insert, so two handshakes cannot claim the same
  // sid.
  WriterLock lock(sessions_mu_);
  do {
    s->sid = random_id();
  } while (sessions_.count(s->sid));
  sessions_.emplace(s->sid, s);
  return s;
}

bool SocketIoServer::sessions_full() const {
  ReaderLock lock(sessions_mu_);
  return sessions_.size() >= settings_.max_sessions;
}

// Null when the sid is unknown. The returned pointer keeps the session alive after its removal
// from the table, so callers still have to check `closed` under its lock.
SocketIoServer::SessionPtr SocketIoServer::find_session(const std::string& sid) const {
  ReaderLock lock(sessions_mu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

std::string SocketIoServer::open_packet(Session& s) const {
  bool polling;
  {
    MutexLock lock(s.mu);
    polling = s.transport == Transport::kPolling;
  }
  Json j = Json::object();
  j["sid"] = s.sid;
  // The upgrade is offered only to a session that began with polling; one already on WebSocket
  // gets an empty list.
  j["upgrades"] = polling ? Json::array({"websocket"}) : Json::array();
  j["pingInterval"] = settings_.ping_interval.count();
  j["pingTimeout"] = settings_.ping_timeout.count();
  j["maxPayload"] = settings_.max_payload;
  // Appended rather than "0" + text: gcc 12's -Wrestrict misreads that at -O3.
  std::string packet = "0";
  packet += sio::dump_json(j);
  return packet;
}

void SocketIoServer::push(const SessionPtr& s, Frames frames) {
  bool drop = false;
  std::shared_ptr<WsConnection> conn;
  {
    MutexLock lock(s->mu);
    conn = push_locked(*s, frames, settings_.max_queued_bytes, &drop);
  }
  // Both calls wait until s->mu is released, because close_session locks it again.
  if (conn) wake(conn);
  if (drop) close_session(s, "1", "too far behind");
}

void SocketIoServer::emit(std::string_view event, const Json* payload) {
  // Encoded once; the sessions' queues then share the same immutable frames through their
  // pointers.
  const Frames packet = frames_of(sio::encode_event(event, payload));
  std::vector<SessionPtr> drops;
  std::vector<std::shared_ptr<WsConnection>> wakes;
  {
    ReaderLock lock(sessions_mu_);
    for (const auto& entry : sessions_) {
      Session& s = *entry.second;
      if (s.raw) continue;
      bool drop = false;
      MutexLock slock(s.mu);
      if (!s.sio_connected) continue;
      if (auto c = push_locked(s, packet, settings_.max_queued_bytes, &drop)) wakes.push_back(c);
      // Only noted here: close_session takes the table lock exclusively and would deadlock under
      // the shared lock held by this loop.
      if (drop) drops.push_back(entry.second);
    }
  }
  for (const auto& c : wakes) wake(c);
  for (const auto& s : drops) close_session(s, "1", "too far behind");
}

// Ends a session once, whichever thread gets here first: `closed` is tested and set under the
// lock, so later callers return early and the close hook runs a single time. State is cleared
// under s->mu, and the table, timers and connections are dealt with after its release.
void SocketIoServer::close_session(const SessionPtr& s, const char* packet_for_parked_get,
                                   const char* reason) {
  std::shared_ptr<WsConnection> ws;
  std::shared_ptr<WsConnection> probe;
  {
    MutexLock lock(s->mu);
    if (s->closed) return;
    s->closed = true;
    // Becomes the body of the parked GET. The queue is emptied below so that this GET reports the
    // close instead of leftover frames.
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
    WriterLock lock(sessions_mu_);
    auto it = sessions_.find(s->sid);
    // Compares the pointer as well as the sid, so only this very session can be removed.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  // ping_gen and ping_timer belong to the strand. The new generation also disarms a timer handler
  // that had already been queued and that cancel() can no longer stop.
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
    // Copied first, since close_session erases from the table under the exclusive lock.
    ReaderLock lock(sessions_mu_);
    for (const auto& entry : sessions_) all.push_back(entry.second);
  }
  for (const auto& s : all) close_session(s, "1", "server shutdown");
}

std::size_t SocketIoServer::client_count() const {
  ReaderLock lock(sessions_mu_);
  std::size_t n = 0;
  for (const auto& entry : sessions_) {
    MutexLock slock(entry.second->mu);
    if (entry.second->sio_connected) ++n;
  }
  return n;
}

// --- heartbeat ------------------------------------------------------------------------------

void SocketIoServer::start_timers(const SessionPtr& s) {
  // Taken before posting, so a busy strand does not shift the first ping.
  const auto opened = Clock::now();
  net::post(s->strand, [this, s, opened] { schedule_ping(s, opened); });
  // A raw session has no Socket.IO CONNECT to wait for.
  if (s->raw) return;
  auto timer = std::make_shared<net::steady_timer>(s->strand, settings_.connect_timeout);
  // The handler owns its timer, which would otherwise be destroyed, and the wait cancelled, on
  // return. It holds the session only weakly, so a closed one is not kept alive.
  timer->async_wait([this, w = std::weak_ptr<Session>(s), timer](beast::error_code ec) {
    auto session = w.lock();
    if (!session || ec) return;
    bool never_connected;
    {
      MutexLock lock(session->mu);
      // Tests whether it ever connected: a client that connected and then left the namespace is
      // not closed here.
      never_connected = !session->sio_connected_once;
    }
    if (never_connected) close_session(session, "1", "connect timeout");
  });
}

// On the session's strand: the ping at `from` + pingInterval, then the end of the session at
// `from` + pingInterval + pingTimeout unless the pong came first. Both instants are fixed in
// advance, so a late wake-up for the ping does not push the deadline back.
void SocketIoServer::schedule_ping(const SessionPtr& s, Clock::time_point from) {
  // Each schedule takes a new number, and a handler whose number is outdated does nothing. That
  // covers a wait that completed just before being replaced.
  const std::uint64_t gen = ++s->ping_gen;
  s->ping_timer.expires_at(from + settings_.ping_interval);
  s->ping_timer.async_wait([this, w = std::weak_ptr<Session>(s), gen, from](beast::error_code ec) {
    auto session = w.lock();
    if (!session || ec || session->ping_gen != gen) return;
    {
      MutexLock lock(session->mu);
      if (session->closed) return;
      // Set before the ping is queued, or a fast pong would be ignored by on_pong and the session
      // would time out.
      session->awaiting_pong = true;
    }
    push(session, {text_frame("2")});
    const std::uint64_t gen2 = ++session->ping_gen;
    // With the default settings, a start at 0 s means the ping at 25 s and the deadline at 45 s.
    session->ping_timer.expires_at(from + settings_.ping_interval + settings_.ping_timeout);
    session->ping_timer.async_wait([this, w, gen2](beast::error_code ec2) {
      auto s2 = w.lock();
      if (!s2 || ec2 || s2->ping_gen != gen2) return;
      bool timed_out;
      {
        MutexLock lock(s2->mu);
        timed_out = s2->awaiting_pong;
      }
      if (timed_out) close_session(s2, "1", "ping timeout");
    });
  });
}

void SocketIoServer::on_pong(const SessionPtr& s) {
  {
    MutexLock lock(s->mu);
    // An unrequested pong is ignored, so a client cannot postpone its deadline by sending them.
    if (!s->awaiting_pong || s->closed) return;
    s->awaiting_pong = false;
  }
  const auto now = Clock::now();
  // The cycle restarts from the pong's arrival: by default a pong at 26 s puts the next ping at 51
  // s and its deadline at 71 s. The new schedule replaces the pending timeout.
  net::post(s->strand, [this, s, now] { schedule_ping(s, now); });
}

}  // namespace tavro
