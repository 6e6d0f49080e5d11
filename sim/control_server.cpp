/*
 * Serves the board's control routes over HTTP, driven by callbacks on one io_context.
 * ControlServer accepts connections and gives each its own Session, which reads a request, passes
 * it to handle_control_request(), writes the reply and reads again while the connection is kept
 * alive. Route handling touches no sockets: it maps method, path and body to an HttpReply, so it
 * can be called directly. A quit request merely marks its reply, and the session calls on_quit_
 * once the write has ended.
 */
#include "control_server.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "png.h"

namespace tavro::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

HttpReply json_reply(int status, const json& body) {
  return {status, "application/json", body.dump()};
}

HttpReply error_reply(int status, const std::string& error) {
  return json_reply(status, {{"success", false}, {"error", error}});
}

// A pending operation holds a shared_ptr to the session; when a callback starts nothing new, the
// last reference goes and the socket closes with it. Reads and writes take turns, so one request,
// one response and one buffer are enough.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Board& board, std::function<void()> on_quit)
      : stream_(std::move(socket)), board_(board), on_quit_(std::move(on_quit)) {}

  void run() { read(); }

 private:
  void read() {
    req_ = {};
    // The deadline also covers the write that follows, as respond() sets no new one, and it ends a
    // kept-alive connection that stays idle for 30 seconds.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->respond();
                     });
  }

  void respond() {
    HttpReply r = handle_control_request(board_, std::string(req_.method_string()),
                                         std::string(req_.target()), req_.body());
    res_ = {};
    // The version has to be set before keep_alive(), which chooses the Connection header by
    // version, and the body before prepare_payload(), which works out its length.
    res_.version(req_.version());
    res_.result(static_cast<http::status>(r.status));
    res_.set(http::field::content_type, r.content_type);
    res_.set(http::field::cache_control, "no-store");
    res_.keep_alive(req_.keep_alive());
    res_.body() = std::move(r.body);
    res_.prepare_payload();
    if (r.quit) res_.keep_alive(false);
    http::async_write(stream_, res_,
                      [self = shared_from_this(), quit = r.quit](beast::error_code ec, size_t) {
                        // Runs before the error test, so the simulator still ends when the client
                        // has gone without reading its answer.
                        if (quit && self->on_quit_) self->on_quit_();
                        if (ec) return;
                        if (self->res_.keep_alive()) {
                          self->read();
                        } else {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        }
                      });
  }

  beast::tcp_stream stream_;
  Board& board_;
  std::function<void()> on_quit_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

std::optional<int> int_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // The bound keeps the cast within int, as converting an out-of-range double is undefined.
  // Fractions are cut towards zero: 12.9 becomes 12.
  if (v < -1e6 || v > 1e6) return std::nullopt;
  return static_cast<int>(v);
}

// The panel as it looks under the backlight: every colour scaled by duty / 255, so a dimmed
// deck looks dim and a dark one black. Before the backlight is attached, as it is drawn.
std::vector<uint16_t> lit_pixels(std::vector<uint16_t> pixels, int duty) {
  if (duty < 0 || duty >= 255) return pixels;
  // Scales the RGB565 channels separately, rounding down: white (31, 63, 31) at duty 128 becomes
  // (15, 31, 15).
  for (uint16_t& p : pixels) {
    const unsigned r = ((p >> 11) & 0x1F) * duty / 255;
    const unsigned g = ((p >> 5) & 0x3F) * duty / 255;
    const unsigned b = (p & 0x1F) * duty / 255;
    p = static_cast<uint16_t>((r << 11) | (g << 5) | b);
  }
  return pixels;
}

}  // namespace

HttpReply handle_control_request(Board& board, const std::string& method, const std::string& target,
                                 const std::string& body) {
  std::string path = target.substr(0, target.find('?'));
  if (path == "/screen.png") {
    if (method != "GET") return error_reply(405, "method not allowed");
    return {200, "image/png",
            encode_png_rgb565(lit_pixels(board.screen().pixels(), board.status().backlight),
                              SCREEN_W, SCREEN_H)};
  }
  if (path == "/state") {
    if (method != "GET") return error_reply(405, "method not allowed");
    Board::Status s = board.status();
    json cells = json::array();
    for (const auto& c : s.cells) cells.push_back(c ? json(*c) : json(nullptr));
    json files = json::array();
    for (const auto& e : board.flash().list())
      files.push_back({{"name", e.path}, {"size", e.size}});
    return json_reply(200, {{"cells", cells},
                            {"files", files},
                            {"booted", s.booted},
                            {"boots", s.boots},
                            {"loop_passes", s.loop_passes},
                            {"backlight", s.backlight}});
  }
  if (path == "/touch") {
    if (method != "POST") return error_reply(405, "method not allowed");
    // With exceptions turned off, bad JSON yields a discarded value, answered with 400 just like a
    // body that is not an object.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return error_reply(400, "body must be a JSON object");
    auto x = int_field(j, "x");
    auto y = int_field(j, "y");
    if (!x || !y) return error_reply(400, "x and y must be numbers");
    if (*x < 0 || *y < 0 || *x >= SCREEN_W || *y >= SCREEN_H)
      return error_reply(400, "point outside the 480 x 320 screen");
    board.touch(*x, *y);
    return json_reply(200, {{"success", true}});
  }
  if (path == "/quit") {
    if (method != "POST") return error_reply(405, "method not allowed");
    HttpReply r = json_reply(200, {{"success", true}});
    r.quit = true;
    return r;
  }
  if (path == "/release") {
    if (method != "POST") return error_reply(405, "method not allowed");
    board.release();
    return json_reply(200, {{"success", true}});
  }
  return error_reply(404, "not found");
}

ControlServer::ControlServer(asio::io_context& io, Board& board, std::function<void()> on_quit)
    : board_(board), on_quit_(std::move(on_quit)), acceptor_(io) {}

bool ControlServer::listen(uint16_t port, std::string& error) {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so the error reported is the first one.
  // Address reuse has to be set before bind() to affect it.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  accept();
  return true;
}

// Asks the socket itself, so after listening on port 0 it gives the port the system chose; a
// closed acceptor gives 0.
uint16_t ControlServer::port() const {
  beast::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void ControlServer::close() {
  beast::error_code ec;
  acceptor_.close(ec);
}

void ControlServer::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // close() ends the pending accept with this code, and the handler returns before touching any
    // member, since the server may be gone by then. After other errors accepting goes on.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), board_, on_quit_)->run();
    if (acceptor_.is_open()) accept();
  });
}

}  // namespace tavro::sim
