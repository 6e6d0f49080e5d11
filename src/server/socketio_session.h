// What the files of the Socket.IO server share: the frames on their way out, the Engine.IO
// session, and the WebSocket connection that carries a session or probes for an upgrade.
// Only server/socketio*.cpp include it.
//
// Thread contract: a Session's fields marked GUARDED_BY(mu) are read and written only under
// `mu` (a parked polling GET waits on `cv`); its heartbeat timer is touched only on `strand`,
// its decoder only under `decode_mu`. A WsConnection runs on its own strand only.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "http/route_table.h"
#include "server/engine_protocol.h"
#include "server/socketio.h"

namespace tavro {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace sio_detail {

using Clock = std::chrono::steady_clock;

// One Engine.IO packet on its way out: a text packet ("4...", "2", ...) or the bytes of a
// binary message.
struct Frame {
  std::string data;
  bool binary = false;
};
using FramePtr = std::shared_ptr<const Frame>;
using Frames = std::vector<FramePtr>;

// 15 random bytes in base64url: 20 characters, the session's only credential.
std::string random_id();
// An Engine.IO error answer: {"code", "message"} with the HTTP status.
HttpResponse engine_error(int status, int code, const char* message);
// The raw Engine.IO echo endpoint's paths.
bool is_raw_path(std::string_view path);
FramePtr text_frame(std::string text);
// A Socket.IO packet as Engine.IO messages: its text, then its attachments.
Frames frames_of(sio::Encoded encoded);

enum class Transport { kPolling, kWebSocket };

struct Session {
  Session(net::io_context& io, std::size_t max_attachment_bytes, bool raw_echo,
          Transport first_transport)
      : raw(raw_echo),
        strand(net::make_strand(io)),
        ping_timer(strand),
        decoder(max_attachment_bytes),
        transport(first_transport) {}

  // Set before the session is published, then only read.
  std::string sid;
  const bool raw;  // the raw Engine.IO echo endpoint: no Socket.IO layer

  // Heartbeat timer: touched only on `strand`.
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer ping_timer;
  std::uint64_t ping_gen = 0;

  // Incoming Socket.IO packets, one Engine.IO message at a time.
  Mutex decode_mu;
  sio::Decoder decoder GUARDED_BY(decode_mu);

  Mutex mu;
  CondVar cv;  // wakes a parked polling GET
  Transport transport GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  // What a parked GET answers when the session ends.
  const char* close_packet GUARDED_BY(mu) = "1";
  bool get_parked GUARDED_BY(mu) = false;
  bool post_active GUARDED_BY(mu) = false;
  bool upgrading GUARDED_BY(mu) = false;  // a probe WebSocket answered "2probe"
  std::weak_ptr<WsConnection> probe GUARDED_BY(mu);
  std::deque<FramePtr> queue GUARDED_BY(mu);
  std::size_t queued_bytes GUARDED_BY(mu) = 0;
  // The WebSocket transport once upgraded.
  std::shared_ptr<WsConnection> ws GUARDED_BY(mu);
  bool ws_wake_pending GUARDED_BY(mu) = false;
  bool awaiting_pong GUARDED_BY(mu) = false;
  bool sio_connected GUARDED_BY(mu) = false;
  bool sio_connected_once GUARDED_BY(mu) = false;
  std::string sio_id GUARDED_BY(mu);
  // Acknowledgements this server asked the client for.
  std::uint64_t next_ack_id GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, std::function<void(const Json&)>> acks GUARDED_BY(mu);
};

// One WebSocket connection: either a session's transport or a probe during an upgrade.
// Everything here runs on the connection's strand.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(tcp::socket socket, SocketIoServer* server)
      : ws_(std::move(socket)), server_(server), timer_(ws_.get_executor()) {}

  auto executor() { return ws_.get_executor(); }

  void start(bhttp::request<bhttp::string_body> req, std::string sid, bool raw);
  void read_loop();
  void send_private(FramePtr p);
  // Moves what the session queued into the write queue.
  void on_wake();
  void close_now();
  void arm_upgrade_timeout(std::chrono::milliseconds timeout);
  void cancel_timer() { timer_.cancel(); }

  std::shared_ptr<Session> session;  // set once accepted
  bool probe = false;

 private:
  void on_read(beast::error_code ec);
  void write_next();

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

// Queues frames, all together; called with s.mu held. Returns the WebSocket to wake, if any;
// sets *drop when the client is too far behind.
std::shared_ptr<WsConnection> push_locked(Session& s, const Frames& frames, std::size_t cap,
                                          bool* drop) REQUIRES(s.mu);
// Has the connection take what its session queued, on its strand.
void wake(const std::shared_ptr<WsConnection>& c);

}  // namespace sio_detail
}  // namespace tavro
