// The control server: HTTP (the route table) and the UI event channel on one port.
//
// Thread contract:
//  - listen() and serve() run on the server thread (run_server); serve() runs the I/O loop
//    (accepting, WebSocket I/O, heartbeat timers) until stop().
//  - Every accepted connection gets a thread of its own that reads its requests in turn
//    (keep-alive) and runs each handler there, so a handler that blocks for a minute holds
//    up only its own connection.
//  - stop() may be called from any thread; the owner joins the server thread before
//    destroying the server. The destructor stops and joins the connection threads.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/task_group.h"
#include "server/http_util.h"
#include "server/route_table.h"
#include "server/socketio.h"

namespace tavro {

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 5000;  // 0: any free port (tests)
  ChannelSettings channel;
};

// Answers one ordinary HTTP request (not the event channel's): refuses a foreign Host (403)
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
  void serve_connection(const std::shared_ptr<Connection>& c);

  const RouteTable& routes_;
  ServerOptions options_;
  std::shared_ptr<SocketIoServer> channel_;
  boost::asio::ip::tcp::acceptor acceptor_;
  http::Admission admission_{5000};
  std::atomic<unsigned short> bound_port_{0};
  std::atomic<bool> stopping_{false};
  std::string serve_error_;  // set on the server thread
  std::mutex conns_mu_;
  std::list<std::weak_ptr<Connection>> conns_;
  TaskGroup conn_threads_;
};

// Body of the server thread: listens on the server's endpoint and serves until stopped.
// When the port cannot be bound or serving fails, logs "[FATAL] SocketIO failed: {error}"
// and returns; nothing restarts it.
void run_server(ControlServer& server);

}  // namespace tavro
