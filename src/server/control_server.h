// The control server: HTTP (the route table) and the UI event channel on one port.
//
// Thread contract:
//  - listen() and serve() run on the server thread (run_server); serve() runs the I/O loop
//    (accepting, WebSocket I/O, heartbeat timers, with fine OS timers) until stop().
//  - Every accepted connection is served by one thread of a bounded pool ("http-request"),
//    which reads its requests in turn (keep-alive) and runs each handler there, so a handler
//    that blocks for a minute holds up only its own connection. When every thread is busy
//    and the waiting line is full, a new connection is answered 503 and closed. A connection
//    that sends no complete request within the idle timeout (also while it waits for a
//    thread) is closed by a sweep on the I/O loop.
//  - stop() may be called from any thread; the owner joins the server thread before
//    destroying the server. The destructor stops and joins the connection threads.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "core/bounded_executor.h"
#include "http/http_util.h"
#include "http/route_table.h"
#include "server/api_gate.h"
#include "server/socketio.h"

namespace tavro {

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 5000;  // 0: any free port (tests)
  ChannelSettings channel;
  std::size_t connection_threads = 32;   // connections served at once
  std::size_t waiting_connections = 64;  // accepted connections waiting for a thread
  std::chrono::milliseconds idle_timeout{15000};
  // The run's API token that every request but the liveness check presents (api_gate.h);
  // empty: the server makes a new random one.
  std::string api_token;
};

// Request body limits: a multipart upload, anything else (JSON and forms).
constexpr std::size_t kMaxUploadBodyBytes = 64u << 20;
constexpr std::size_t kMaxBodyBytes = 1u << 20;

// Answers one ordinary HTTP request (not the event channel's) that passed the API gate:
// refuses a foreign Host (403)
// and a state-changing request from a foreign Origin (403), decodes the target (a path that
// no route can serve is a 404), routes (404 / 405) and turns exceptions into the generic
// error answers (BadRequest's status, else 500), which carry no JSON.
HttpResponse handle_request(const RouteTable& routes, const http::Admission& admission,
                            HttpRequest& request, std::string_view target);

// The generic error answer for a status: a short text, no JSON.
HttpResponse generic_error(int status);

class ControlServer {
 public:
  ControlServer(const RouteTable& routes, ServerOptions options);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // The UI event channel (attach it to Runtime::events).
  const std::shared_ptr<SocketIoServer>& channel() const { return channel_; }

  // The token that requests present (ServerOptions::api_token, or the one made for it).
  const std::string& api_token() const { return gate_.token(); }

  // Binds and listens. Returns the error text, or empty.
  std::string listen();
  // The bound port (after listen()).
  unsigned short port() const { return bound_port_.load(); }
  // Serves until stop(). Returns the error that ended serving, or empty.
  std::string serve();
  void stop();

 private:
  struct Connection;
  void do_accept();
  void refuse_busy(const std::shared_ptr<Connection>& c);
  void sweep_idle();
  void serve_connection(const std::shared_ptr<Connection>& c);

  const RouteTable& routes_;
  ServerOptions options_;
  ApiGate gate_;
  std::shared_ptr<SocketIoServer> channel_;
  boost::asio::ip::tcp::acceptor acceptor_;
  http::Admission admission_{5000};
  std::atomic<unsigned short> bound_port_{0};
  std::atomic<bool> stopping_{false};
  std::string serve_error_;  // set on the server thread
  Mutex conns_mu_;
  std::list<std::weak_ptr<Connection>> conns_ GUARDED_BY(conns_mu_);
  BoundedExecutor conn_workers_;
  boost::asio::steady_timer sweep_timer_;
};

// Body of the server thread: listens on the server's endpoint and serves until stopped;
// `on_listening`, when given, runs once the port is the server's, before serving. When the
// port cannot be bound or serving fails, logs "[FATAL] SocketIO failed: {error}" and
// returns; nothing restarts it.
void run_server(ControlServer& server, const std::function<void()>& on_listening = {});

}  // namespace tavro
