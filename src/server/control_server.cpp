/*
 * Accepts connections on the io loop that serve() runs, and gives each one to a worker thread that
 * reads, checks and answers its requests with blocking calls. WebSocket upgrades leave that thread
 * for the channel, which takes over the socket. A timer on the loop shuts connections that wait
 * too long for a request, and stop() shuts all of them; both only wake the worker, which does the
 * closing. listen() has to succeed before serve(), as it sets the port and the host and origin
 * rules that the workers read.
 */
#include "server/control_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.h"
#include "core/log.h"
#include "platform/api_token.h"
#include "platform/inherit.h"
#include "platform/listen.h"
#include "platform/timer_resolution.h"

namespace tavro {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMaxHeaderBytes = 32u << 10;
using Clock = std::chrono::steady_clock;

// Raw steady_clock ticks, the unit of waiting_since; sweep_idle converts its limit to the same
// unit.
std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

bool changes_state(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

// The body is the status line's text, so 404 gives "404 Not Found" and a line end.
HttpResponse generic_error(int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  r.body = std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\n";
  return r;
}

// Answers one complete request that is not for the channel. The host and origin tests repeat those
// of serve_connection, so they also hold for a direct caller; the token is not tested here.
HttpResponse handle_request(const RouteTable& routes, const http::Admission& admission,
                            HttpRequest& request, std::string_view target) {
  if (!admission.host_allowed(request.header("host"))) return generic_error(403);
  if (changes_state(request.method) && !admission.origin_allowed(request.header("origin")))
    return generic_error(403);
  auto decoded = http::split_target(target);
  if (!decoded) return generic_error(404);
  request.path = std::move(decoded->path);
  request.query = std::move(decoded->query);
  HttpHandler handler;
  switch (routes.find(request, &handler)) {
    case RouteTable::Match::kNoPath:
      return generic_error(404);
    case RouteTable::Match::kWrongMethod:
      return generic_error(405);
    case RouteTable::Match::kFound:
      break;
  }
  try {
    return handler(request);
  } catch (const BadRequest& e) {
    // A status outside 400 to 499 is replaced, so a BadRequest carrying 500 is answered as 400.
    return generic_error(e.status >= 400 && e.status < 500 ? e.status : 400);
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets the plain 500.
    log_line("[ERROR] Exception on " + request.path + " [" + request.method + "]: " + e.what());
    return generic_error(500);
  } catch (...) {
    log_line("[ERROR] Exception on " + request.path + " [" + request.method + "]");
    return generic_error(500);
  }
}

struct ControlServer::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  // Taken to close or hand over `socket`, against stop() and the sweep. The serving thread
  // reads and writes the socket without it.
  Mutex mu;
  tcp::socket socket;
  // True once the socket is closed or handed over. Whoever finds it true must leave the socket
  // alone.
  bool released GUARDED_BY(mu) = false;
  // When the connection began waiting for its next request (clock ticks), 0 while a
  // request is being handled.
  std::atomic<std::int64_t> waiting_since{now_ticks()};
};

// acceptor_ and sweep_timer_ use the channel's io context, so channel_ has to be declared before
// them in the class. An empty api_token is replaced with a new one, since ApiGate refuses
// everything when its token is empty. routes is kept by reference and must outlive the server.
ControlServer::ControlServer(const RouteTable& routes, ServerOptions options)
    : routes_(routes),
      options_(std::move(options)),
      gate_(options_.api_token.empty() ? platform::new_api_token() : options_.api_token),
      channel_(std::make_shared<SocketIoServer>(options_.channel)),
      acceptor_(channel_->io()),
      conn_workers_("http-request", BoundedExecutor::Limits{options_.connection_threads,
                                                            options_.waiting_connections}),
      sweep_timer_(channel_->io()) {
  // An event that asks for an acknowledgement gets an empty one once its handler has run, so
  // a client can tell its event was handled, not only sent.
  channel_->set_event_handler([&routes](const SocketClient& client, const std::string& event,
                                        const Json& args, std::optional<std::uint64_t> ack) {
    // Only the first argument reaches the handler, or an empty Json when there is none. An event
    // without a handler is still acknowledged.
    if (const EventHandler* handler = routes.event(event)) {
      (*handler)(args.empty() ? Json() : args[0]);
    }
    if (ack) client.ack(*ack, Json::array());
  });
}

ControlServer::~ControlServer() {
  // stop() comes first because workers may be blocked reading a socket, and shutting the sockets
  // lets them return. The workers use this object, so they are stopped before its members go.
  stop();
  conn_workers_.stop();
  channel_->stop_events();
}

// Returns an empty string on success, else the reason.
std::string ControlServer::listen() {
  beast::error_code ec;
  const auto address = net::ip::make_address(options_.address, ec);
  if (ec) return ec.message();
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return ec.message();
  // A child process that inherited the listening socket could keep the port occupied after this
  // process ends.
  platform::keep_native_from_children(acceptor_.native_handle());
  // Left to the platform because the option differs: on Linux it allows binding again soon after a
  // restart, on Windows it lets a second socket share a port in use. bind overwrites ec, so a
  // failure to set it is not fatal.
  if (platform::listen_reuses_address())
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return ec.message();
  }
  // Read back from the socket, because with port 0 the system chooses one. The admission rules
  // depend on the real number, so they are built only now.
  bound_port_ = acceptor_.local_endpoint(ec).port();
  admission_ = http::Admission(bound_port_);
  channel_->set_admission(admission_);
  return {};
}

std::string ControlServer::serve() {
  if (stopping_) return {};
  // Keeps run() from returning when nothing is pending; stop() therefore ends it with io().stop().
  auto guard = net::make_work_guard(channel_->io());
  // The heartbeat closes silent sessions on time, not at the OS's next coarse tick.
  const platform::FineTimers fine_timers;
  do_accept();
  sweep_idle();
  try {
    channel_->io().run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return serve_error_;
}

void ControlServer::do_accept() {
  acceptor_.async_accept(
      net::any_io_executor(net::make_strand(channel_->io())),
      [this](beast::error_code ec, tcp::socket socket) {
        // Returning without another do_accept is what ends the accepting.
        if (stopping_ || ec == net::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors and the like: keep serving the connections that exist.
          do_accept();
          return;
        }
        platform::keep_native_from_children(socket.native_handle());
        // The worker's task owns the connection, while conns_ holds weak references, so being
        // listed does not keep a finished connection alive.
        auto c = std::make_shared<Connection>(std::move(socket));
        {
          MutexLock lock(conns_mu_);
          conns_.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
          conns_.push_back(c);
        }
        // A refused submit means no worker will take this connection, so it is answered from the
        // loop instead.
        if (!conn_workers_.submit([this, c] { serve_connection(c); })) refuse_busy(c);
        do_accept();
      });
}

// Runs on the io loop, so it writes asynchronously; a blocking write to a slow client would hold
// up all accepting. The text is static and the callback holds c, so both outlive the write.
void ControlServer::refuse_busy(const std::shared_ptr<Connection>& c) {
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nConnection: close\r\nContent-Length: 24\r\n\r\n"
      "503 Service Unavailable\n";
  net::async_write(c->socket, net::buffer(kBusy), [c](beast::error_code, std::size_t) {
    MutexLock lock(c->mu);
    beast::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->released = true;
  });
}

void ControlServer::sweep_idle() {
  if (stopping_) return;
  // A quarter of the timeout, but at least 20 ms. With a timeout of 60 s the sweep runs every 15
  // s, so an idle connection is shut after roughly 60 to 75 s.
  const auto period = std::max(options_.idle_timeout / 4, std::chrono::milliseconds(20));
  sweep_timer_.expires_after(period);
  sweep_timer_.async_wait([this](beast::error_code ec) {
    if (ec || stopping_) return;
    const std::int64_t limit =
        std::chrono::duration_cast<Clock::duration>(options_.idle_timeout).count();
    const std::int64_t now = now_ticks();
    MutexLock lock(conns_mu_);
    conns_.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
    for (const auto& w : conns_) {
      auto c = w.lock();
      if (!c) continue;
      const std::int64_t since = c->waiting_since.load();
      // 0 marks a request being handled, which may run for any length of time.
      if (since == 0 || now - since < limit) continue;
      // conns_mu_ is taken before a connection's mu, here and in stop(); the opposite order
      // elsewhere could deadlock.
      MutexLock clock(c->mu);
      beast::error_code ignored;
      // Shutdown makes the worker's blocking read return. Closing here instead would free the
      // descriptor while that thread still uses it.
      if (!c->released) c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    // conns_mu_ is still held, which works because sweep_idle takes no lock and async_wait never
    // runs its handler before returning.
    sweep_idle();
  });
}

void ControlServer::stop() {
  // Set before the connections are walked: one that is listed after the walk finds stopping_ true
  // in serve_connection and reads nothing. Later calls return at once.
  if (stopping_.exchange(true)) return;
  // Posted because the acceptor and the timer are used on the loop's thread.
  net::post(channel_->io(), [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    sweep_timer_.cancel();
  });
  channel_->close_all();
  {
    MutexLock lock(conns_mu_);
    for (const auto& w : conns_) {
      auto c = w.lock();
      if (!c) continue;
      MutexLock clock(c->mu);
      beast::error_code ec;
      if (!c->released) c->socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  // Posted last, so the closing of the acceptor queued above runs before the loop ends.
  net::post(channel_->io(), [this] { channel_->io().stop(); });
}

// Serves one connection on a worker thread until the client closes, a request is refused, an error
// occurs or the server stops. Cheap checks on the header come before the body is read, and each
// refusal closes the connection, so an unread body is not mistaken for the next request.
void ControlServer::serve_connection(const std::shared_ptr<Connection>& c) {
  tcp::socket& socket = c->socket;
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto send = [&](HttpResponse r, unsigned version, bool keep_alive) {
    add_security_headers(r);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
    res.set(bhttp::field::content_type, r.content_type);
    // set replaces a header of the same name, so if r.headers names one twice only the last value
    // is sent.
    for (const auto& [name, value] : r.headers) res.set(name, value);
    res.keep_alive(keep_alive);
    res.body() = std::move(r.body);
    res.prepare_payload();
    bhttp::write(socket, res, ec);
    return !ec;
  };

  while (!stopping_) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxUploadBodyBytes);  // the largest; the request's own is set below
    // The clock starts here and is cleared only once the whole request has arrived, so a slow
    // header or body counts against the idle timeout too. A first request counts from the moment
    // of acceptance, time in the queue included.
    if (c->waiting_since.load() == 0) c->waiting_since = now_ticks();
    bhttp::read_header(socket, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        // 11 stands for HTTP/1.1, as no request version can be relied on yet.
        send(generic_error(413), 11, false);
      } else if (ec != bhttp::error::end_of_stream && ec != net::error::eof &&
                 ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        send(generic_error(400), 11, false);  // a request that cannot be parsed
      }
      break;
    }
    auto& req = parser.get();
    const unsigned version = req.version();
    HttpRequest request;
    request.method = std::string(req.method_string());
    for (const auto& field : req) {
      std::string name = text::ascii_lower(
          std::string_view(field.name_string().data(), field.name_string().size()));
      std::string value(field.value());
      // Repeated headers are joined in order: Cookie lines "a=1" and "b=2" become "a=1, b=2",
      // which the gate splits again. value is copied, not moved, because it is still needed when
      // the name exists.
      auto [it, fresh] = request.headers.emplace(std::move(name), value);
      if (!fresh) it->second += ", " + value;
    }
    const std::string target(req.target());
    if (!admission_.host_allowed(request.header("host"))) {
      send(generic_error(403), version, false);  // DNS rebinding and other foreign names
      break;
    }
    const auto decoded = http::split_target(target);
    // Before anything else is read: the token, and the Origin of a request that changes
    // something.
    request.path = decoded ? decoded->path : std::string();
    // A target that cannot be decoded goes on with an empty path, so without the token it gets the
    // gate's 401, and only with it the 404 from handle_request.
    request.query = decoded ? decoded->query : std::string();
    if (auto refused = gate_.check(request)) {
      send(std::move(*refused), version, false);
      break;
    }
    // Polling requests do not pass through handle_request, so for them this is the only origin
    // test.
    if (changes_state(request.method) && !admission_.origin_allowed(request.header("origin"))) {
      send(generic_error(403), version, false);
      break;
    }
    const bool to_channel = decoded && channel_->handles_path(decoded->path);
    if (to_channel && beast::websocket::is_upgrade(req)) {
      tcp::socket taken(channel_->io());
      {
        MutexLock lock(c->mu);
        // Tested under mu, which stop() also takes: either stop() came first and the socket stays
        // here to be closed, or the move did and stop() finds it released. The break frees the
        // lock before it is taken again at the end.
        if (stopping_) break;
        taken = std::move(c->socket);
        c->released = true;
      }
      channel_->handle_websocket(std::move(taken), parser.release());
      return;
    }
    // The body limit of this kind of request: a declared length above it is refused before
    // any of the body is read, a chunked body as soon as it passes it.
    std::size_t body_limit = kMaxBodyBytes;
    if (to_channel) {
      body_limit = options_.channel.max_payload;
    } else if (text::ascii_lower(request.header("content-type")).rfind("multipart/form-data", 0) ==
               0) {
      body_limit = kMaxUploadBodyBytes;
    }
    parser.body_limit(body_limit);
    if (parser.content_length() && *parser.content_length() > body_limit) {
      send(generic_error(413), version, false);
      break;
    }
    // Sent only after the token, origin and declared size have passed, so a client that waits for
    // it does not upload a body that would be refused.
    if (text::ascii_lower(request.header("expect")) == "100-continue") {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      bhttp::write(socket, cont, ec);
      if (ec) break;
    }
    if (!parser.is_done()) bhttp::read(socket, buffer, parser, ec);
    if (ec == bhttp::error::body_limit) {
      send(generic_error(413), version, false);
      break;
    }
    if (ec) break;
    c->waiting_since = 0;  // a whole request: its handler may take as long as it needs
    const bool keep_alive = req.keep_alive();
    request.body = std::move(req.body());
    HttpResponse response;
    if (to_channel) {
      response = channel_->handle_polling(request);
    } else {
      response = handle_request(routes_, admission_, request, target);
    }
    if (!send(std::move(response), version, keep_alive) || !keep_alive) break;
  }
  // Every way out of the loop except the handover ends here. The lock keeps the close apart from a
  // shutdown by the sweep or stop().
  MutexLock lock(c->mu);
  if (!c->released) {
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    c->released = true;
  }
}

// Blocks until the server stops. on_listening runs when the port is already bound but before
// anything is accepted, so clients that connect meanwhile wait in the system's queue until it
// returns.
void run_server(ControlServer& server, const std::function<void()>& on_listening) {
  std::string error = server.listen();
  if (error.empty()) {
    if (on_listening) on_listening();
    error = server.serve();
  }
  if (!error.empty()) log_line("[FATAL] SocketIO failed: " + error);
}

}  // namespace tavro
