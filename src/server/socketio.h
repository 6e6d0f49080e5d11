// The UI event channel: an Engine.IO v4 / Socket.IO v5 server (default namespace) carried by
// the control server's port, with long-polling, WebSocket and the upgrade between them.
//
// Thread contract:
//  - emit() (the EventSink) may be called from any thread; it encodes the event once, queues
//    it for every connected client and returns at once. A client whose queue grows beyond
//    max_queued_bytes is dropped, never waited for.
//  - handle_polling() runs on the HTTP request's own thread and may block (a parked GET)
//    until data is queued, the session ends or the server stops.
//  - handle_websocket() takes over an upgraded connection; WebSocket I/O and the heartbeat
//    timers run on the io_context (the server thread), one strand per connection/session.
//    Each session's heartbeat is one timer armed at its absolute deadlines (next ping, pong
//    due), so a silent client is closed when pingInterval + pingTimeout have passed, not at
//    some later sweep.
//  - Binary data travels as Json binary values: an emit or ack whose payload holds some is
//    sent as a binary packet with its attachments, and incoming binary packets reach the
//    handlers only once complete, with the bytes in place of the placeholders.
//  - Incoming events are handled on a bounded pool of "ui-event" threads (owned by this
//    object, joined by stop_events() or the destructor); when every thread is busy and the
//    queue is full, an event is refused with a log line and never handled. Acknowledgement
//    callbacks (SocketClient::emit_with_ack) run on the same pool.
//  - The close hook runs on whichever thread ended the session, after it is gone.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "core/bounded_executor.h"
#include "core/events.h"
#include "http/http_util.h"
#include "http/route_table.h"
#include "server/engine_protocol.h"

namespace tavro {

struct ChannelSettings {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::chrono::milliseconds upgrade_timeout{10000};
  std::chrono::milliseconds connect_timeout{45000};
  std::size_t max_payload = 1000000;        // one POST body or WebSocket message
  std::size_t max_queued_bytes = 8u << 20;  // a client further behind than this is dropped
  bool raw_engine_echo = false;             // also serve a raw Engine.IO echo at /engine.io/
  std::size_t event_threads = 16;           // incoming events handled at once
  std::size_t event_queue = 1000;           // incoming events waiting; beyond that refused
  std::size_t max_sessions = 64;            // open sessions; a handshake beyond that gets 503
};

namespace sio_detail {
struct Frame;
struct Session;
class WsConnection;
}  // namespace sio_detail

class SocketIoServer;

// A connected client as an event handler sees it. Stays usable after the client has gone
// (answers are then dropped).
class SocketClient {
 public:
  // Sends an event to this client only; `args` is the array [name, arg...].
  void emit(const Json& args) const;
  // Answers an event that asked for an acknowledgement.
  void ack(std::uint64_t id, const Json& args) const;
  // Sends an event and asks the client to acknowledge it; `on_ack` gets the client's answer
  // (the array of its arguments) on an event thread, or is never called if the client goes
  // first.
  void emit_with_ack(const Json& args, std::function<void(const Json& args)> on_ack) const;

 private:
  friend class SocketIoServer;
  std::weak_ptr<sio_detail::Session> session_;
  SocketIoServer* server_ = nullptr;
};

class SocketIoServer : public EventSink {
 public:
  using EventHandlerFn = std::function<void(const SocketClient& client, const std::string& event,
                                            const Json& args, std::optional<std::uint64_t> ack)>;
  using ConnectHookFn = std::function<void(const SocketClient& client, const Json& auth)>;
  using CloseHookFn = std::function<void(const std::string& sid, std::string_view reason)>;

  explicit SocketIoServer(ChannelSettings settings);
  ~SocketIoServer() override;
  SocketIoServer(const SocketIoServer&) = delete;
  SocketIoServer& operator=(const SocketIoServer&) = delete;

  boost::asio::io_context& io() { return io_; }
  const ChannelSettings& settings() const { return settings_; }

  // Set before serving: the admitted origins follow the bound port.
  void set_admission(const http::Admission& admission);
  // Incoming events: called on a new thread each; `args` holds the arguments after the name.
  void set_event_handler(EventHandlerFn fn) { event_handler_ = std::move(fn); }
  // Called on each completed CONNECT with its payload ({} when none), before any event.
  void set_connect_hook(ConnectHookFn fn) { connect_hook_ = std::move(fn); }
  // Called once for every Engine.IO session that ends, with its sid and why: "ping timeout",
  // "transport close", "client close", "protocol error", "connect timeout", "too far behind",
  // "server shutdown".
  void set_close_hook(CloseHookFn fn) { close_hook_ = std::move(fn); }

  // True for the request paths this server answers ("/socket.io/...", "/engine.io/...").
  bool handles_path(std::string_view path) const;

  // A long-polling request (handshake GET, GET, POST) on the request's own thread.
  HttpResponse handle_polling(const HttpRequest& request);
  // A WebSocket upgrade request: takes the connection over and returns at once.
  void handle_websocket(boost::asio::ip::tcp::socket socket,
                        boost::beast::http::request<boost::beast::http::string_body> request);

  // EventSink: broadcast to every connected client.
  void emit(std::string_view event, const Json* payload) override;

  // Ends every session (server stopping).
  void close_all();
  // Refuses further incoming events and joins the event threads after their current event
  // (a part of the ordered stop: before what the handlers use goes away).
  void stop_events() { event_workers_.stop(); }
  // Connected Socket.IO clients (tests and benchmarks).
  std::size_t client_count() const;
  // Incoming events refused so far because the event queue was full.
  std::uint64_t refused_events() const { return refused_events_.load(); }

 private:
  friend class SocketClient;
  friend class sio_detail::WsConnection;
  using SessionPtr = std::shared_ptr<sio_detail::Session>;
  using ConnPtr = std::shared_ptr<sio_detail::WsConnection>;
  using Frames = std::vector<std::shared_ptr<const sio_detail::Frame>>;

  SessionPtr new_session(bool raw, bool websocket);
  SessionPtr find_session(const std::string& sid) const;
  bool sessions_full() const;
  std::string open_packet(sio_detail::Session& s) const;
  void push(const SessionPtr& s, Frames frames);
  void close_session(const SessionPtr& s, const char* packet_for_parked_get, const char* reason);
  void handle_packet(const SessionPtr& s, eio::Packet packet);
  void on_message(const SessionPtr& s, std::string data, bool binary);
  void on_sio_packet(const SessionPtr& s, sio::Packet packet);
  void on_pong(const SessionPtr& s);
  void schedule_ping(const SessionPtr& s, std::chrono::steady_clock::time_point from);
  void start_timers(const SessionPtr& s);
  void dispatch_event(const SessionPtr& s, const Json& data, std::optional<std::uint64_t> ack);
  void dispatch_ack(const SessionPtr& s, std::uint64_t id, Json args);

  // WebSocket side, on the connection's strand.
  void on_ws_accepted(const ConnPtr& conn, const std::string& sid, bool raw);
  void on_ws_message(const ConnPtr& conn, std::string data, bool binary);
  void on_ws_closed(const ConnPtr& conn);

  ChannelSettings settings_;
  http::Admission admission_{5000};
  boost::asio::io_context io_;
  mutable SharedMutex sessions_mu_;
  std::map<std::string, SessionPtr> sessions_ GUARDED_BY(sessions_mu_);
  EventHandlerFn event_handler_;
  ConnectHookFn connect_hook_;
  CloseHookFn close_hook_;
  BoundedExecutor event_workers_;
  std::atomic<std::uint64_t> refused_events_{0};
};

}  // namespace tavro
