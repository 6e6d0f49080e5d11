// The long-polling transport: the handshake GET, the parked GET that takes what is queued,
// and the POST that carries packets in.
//
// Thread contract: runs on the HTTP request's own thread. A GET waits on the session's
// condition variable (never on the io_context) until data is queued, an upgrade starts, the
// session ends or the server stops.
#include <mutex>
#include <optional>

#include "base/text.h"
#include "http/http_util.h"
#include "server/engine_protocol.h"
#include "server/socketio.h"
#include "server/socketio_session.h"

namespace tavro {
namespace {

HttpResponse polling_text(std::string body, const char* type) {
  HttpResponse r;
  r.content_type = type;
  r.body = std::move(body);
  // Each poll has the same URL form but different content, so no cache may keep an answer.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace

using sio_detail::engine_error;
using sio_detail::is_raw_path;
using sio_detail::Session;
using sio_detail::Transport;

// Checks version, transport and origin before touching any session. Without a sid the request is a
// handshake; with one, GET takes queued frames out and POST brings packets in.
HttpResponse SocketIoServer::handle_polling(const HttpRequest& request) {
  const auto eio_version = http::query_param(request.query, "EIO");
  if (!eio_version || *eio_version != "4")
    return engine_error(400, 5, "Unsupported protocol version");
  const auto transport = http::query_param(request.query, "transport");
  if (!transport || (*transport != "polling" && *transport != "websocket"))
    return engine_error(400, 0, "Transport unknown");
  if (!admission_.origin_allowed(request.header("origin")))
    return engine_error(403, 4, "Forbidden");
  // "websocket" is a known transport, hence a different error from the one above, but it is served
  // by handle_websocket.
  if (*transport != "polling") return engine_error(400, 3, "Bad request");
  const auto sid = http::query_param(request.query, "sid");
  if (!sid) {
    if (request.method != "GET") return engine_error(400, 2, "Bad handshake method");
    if (sessions_full()) return engine_error(503, 3, "Too many sessions");
    auto s = new_session(is_raw_path(request.path), false);
    start_timers(s);
    return polling_text(open_packet(*s), "text/plain; charset=UTF-8");
  }
  auto s = find_session(*sid);
  if (!s) return engine_error(400, 1, "Session ID unknown");

  if (request.method == "GET") {
    MutexLock lock(s->mu);
    if (s->closed) return engine_error(400, 1, "Session ID unknown");
    if (s->transport != Transport::kPolling) return engine_error(400, 3, "Bad request");
    if (s->get_parked) {
      // Released first because close_session locks s->mu itself. The close also wakes the GET
      // already parked, which then returns "1".
      lock.unlock();
      close_session(s, "1", "protocol error");
      return engine_error(400, 3, "Bad request");
    }
    s->get_parked = true;
    // The wait releases s->mu while parked, so push can add frames. The condition is tested before
    // sleeping too: frames already queued are returned at once.
    s->cv.wait(s->mu, [&]() REQUIRES(s->mu) {
      return s->closed || !s->queue.empty() || s->upgrading || s->transport != Transport::kPolling;
    });
    s->get_parked = false;
    std::string body;
    if (!s->queue.empty()) {
      bool first = true;
      for (const auto& p : s->queue) {
        // The separator goes between packets only: frames "2" and "4x" give "2", separator, "4x".
        if (!first) body += eio::kRecordSeparator;
        first = false;
        body += p->binary ? eio::encode_binary_for_polling(p->data) : p->data;
      }
      s->queue.clear();
      s->queued_bytes = 0;
    } else if (s->closed) {
      body = s->close_packet;
    } else {
      // An Engine.IO noop, which carries nothing but completes the request.
      body = "6";  // an upgrade is under way: release the GET
    }
    return polling_text(std::move(body), "text/plain; charset=UTF-8");
  }

  if (request.method == "POST") {
    bool concurrent = false;
    {
      MutexLock lock(s->mu);
      if (s->closed) return engine_error(400, 1, "Session ID unknown");
      if (s->transport != Transport::kPolling) return engine_error(400, 3, "Bad request");
      // Read and set under one lock, so of two simultaneous POSTs exactly one sees false.
      concurrent = s->post_active;
      s->post_active = true;
    }
    if (concurrent) {
      close_session(s, "1", "protocol error");
      return engine_error(400, 3, "Bad request");
    }
    const std::string type = text::ascii_lower(request.header("content-type"));
    // A binary body is treated like an unparsable one: both end the session.
    auto packets = type.rfind("application/octet-stream", 0) == 0
                       ? std::nullopt
                       : eio::parse_payload(request.body);
    if (!packets) {
      close_session(s, "1", "protocol error");
      return engine_error(400, 3, "Bad request");
    }
    // Runs without s->mu, which the packet handlers take themselves. post_active stays set until
    // the last packet is done, so a second POST cannot mix its packets in.
    for (auto& p : *packets) handle_packet(s, std::move(p));
    {
      MutexLock lock(s->mu);
      s->post_active = false;
    }
    return polling_text("ok", "text/html");
  }
  return engine_error(400, 2, "Bad handshake method");
}

}  // namespace tavro
