// A stand-in for the Discord desktop client's local IPC endpoint, speaking the real frame
// format on "discord-ipc-3" only (so indexes 0 to 2 fail at once). It answers the
// handshake, AUTHENTICATE (accepting or with an ERROR event), SUBSCRIBE,
// GET_VOICE_SETTINGS and AUTHORIZE (a code after a delay, a denial, or never), pushes
// VOICE_SETTINGS_UPDATE on demand, and can send broken input.
//
// Thread contract: one accept thread and one thread per client; the public methods may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "discord/discord_ipc.h"
#include "platform/local_ipc.h"

namespace tavro::testing {

enum class FakeDiscordAuthorize { kCode, kDeny, kNever };

// Read as one snapshot per command by answer(), so a change made through set() takes effect from
// the next command on, not in the middle of a reply.
struct FakeDiscordSettings {
  bool accept_token = true;  // AUTHENTICATE answered with success, else an ERROR event
  std::string valid_token;   // when set, only this token is accepted
  // When false, AUTHENTICATE is recorded but gets no reply, and the connection stays open.
  bool answer_authenticate = true;
  FakeDiscordAuthorize authorize = FakeDiscordAuthorize::kCode;
  // Holds back a denial as well as a code; kNever sends nothing, so the delay does not matter
  // there.
  std::chrono::milliseconds code_delay{100};
  std::string code = "grant-code-1";
  bool mute = false;
  bool deaf = false;
};

class FakeDiscord {
 public:
  using Authorize = FakeDiscordAuthorize;
  using Settings = FakeDiscordSettings;

  FakeDiscord() : FakeDiscord(Settings{}) {}
  explicit FakeDiscord(Settings s) : settings_(std::move(s)) {
    std::string err;
    listener_ = platform::listen_discord_ipc(3, &err);
    if (!listener_) throw std::runtime_error("stand-in cannot listen: " + err);
    accept_thread_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  // The accept thread is joined first, so no client can be added once the list is taken. The list
  // is swapped out because client threads lock mu_ themselves: joining them while holding it would
  // deadlock.
  ~FakeDiscord() {
    accept_thread_.request_stop();
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<std::shared_ptr<Client>> clients;
    {
      std::lock_guard<std::mutex> lock(mu_);
      clients.swap(clients_);
    }
    for (auto& c : clients) {
      c->thread.request_stop();
      if (c->thread.joinable()) c->thread.join();
    }
  }

  // The callback runs under mu_, which is not recursive, so it must not call other methods of this
  // object that take the lock, such as settings().
  void set(const std::function<void(Settings&)>& change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(settings_);
  }

  // The user changes mute/deaf in the client: every subscribed connection hears of it.
  void push_voice(bool mute, bool deaf) {
    {
      // Stored before the push, so a client that reacts with GET_VOICE_SETTINGS reads the same
      // values as the event carries.
      std::lock_guard<std::mutex> lock(mu_);
      settings_.mute = mute;
      settings_.deaf = deaf;
    }
    for_each_client([&](Client& c) {
      if (c.subscribed) {
        c.send(frame(1, Json{{"cmd", "DISPATCH"},
                             {"evt", "VOICE_SETTINGS_UPDATE"},
                             {"data", {{"mute", mute}, {"deaf", deaf}}}}));
      }
    });
  }
  // Sends an unchanged settings message to every subscribed connection.
  void push_same_voice() {
    Settings s = settings();
    push_voice(s.mute, s.deaf);
  }

  // Raw bytes to the newest connection (broken frames), and optionally closes it after.
  void send_raw_to_newest(const std::string& bytes, bool close_after = false) {
    std::shared_ptr<Client> c = newest();
    if (!c) return;
    c->send(bytes);
    // Only a request: serve() sees it at its next pass, within about 5 ms when the connection is
    // idle, and does the closing on its own thread.
    if (close_after) c->close_requested = true;
  }

  static std::string frame(int32_t op, const Json& payload) {
    return encode_frame(op, payload.dump());
  }

  Settings settings() const {
    std::lock_guard<std::mutex> lock(mu_);
    return settings_;
  }
  // Commands received so far ("AUTHENTICATE", "SUBSCRIBE", ...), in order.
  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }
  std::vector<Json> received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // Counts every connection accepted so far, closed ones included, which makes reconnects visible.
  int connections() const { return connections_.load(); }
  // Connections still open.
  int open_connections() {
    int n = 0;
    for_each_client([&](Client& c) { n += c.open ? 1 : 0; });
    return n;
  }
  // The raw bytes of everything received on the newest connection.
  std::string raw_of_newest() {
    auto c = newest();
    if (!c) return {};
    std::lock_guard<std::mutex> lock(c->mu);
    return c->raw;
  }

 private:
  struct Client {
    std::unique_ptr<platform::LocalIpcConnection> conn;
    std::mutex mu;  // guards conn writes and raw
    std::string raw;
    std::atomic<bool> open{true};
    std::atomic<bool> subscribed{false};
    std::atomic<bool> close_requested{false};
    std::jthread thread;
    void send(const std::string& bytes) {
      std::lock_guard<std::mutex> lock(mu);
      // Checked under the lock under which serve() clears open and resets conn, so a late send to
      // a closed connection does nothing rather than use a null pointer.
      if (open) conn->write_all(bytes);
    }
  };

  std::shared_ptr<Client> newest() {
    std::lock_guard<std::mutex> lock(mu_);
    return clients_.empty() ? nullptr : clients_.back();
  }
  // Works on a copy of the list so that fn runs without mu_ and a slow write does not hold up
  // other threads. The shared pointers keep each client alive meanwhile.
  template <class Fn>
  void for_each_client(Fn fn) {
    std::list<std::shared_ptr<Client>> copy;
    {
      std::lock_guard<std::mutex> lock(mu_);
      copy = clients_;
    }
    for (auto& c : copy) fn(*c);
  }

  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The short wait lets the loop look at the stop flag about every 50 ms, which bounds how
      // long the destructor waits for this thread.
      auto conn = listener_->accept(std::chrono::milliseconds(50));
      if (!conn) continue;
      auto c = std::make_shared<Client>();
      c->conn = std::move(conn);
      ++connections_;
      {
        std::lock_guard<std::mutex> lock(mu_);
        clients_.push_back(c);
      }
      // The thread's function holds its own shared pointer, so the Client outlives serve()
      // whatever happens to the list.
      c->thread = std::jthread([this, c](std::stop_token st) { serve(st, *c); });
    }
  }

  // Runs one connection until stop, a close request or a read failure. Polling available() instead
  // of blocking in a read keeps the stop and close flags noticed while the client is silent; once
  // bytes have arrived, header and payload each get up to 2 s.
  void serve(std::stop_token stop, Client& c) {
    std::vector<std::jthread> delayed;
    while (!stop.stop_requested() && !c.close_requested) {
      std::string err;
      const long n = c.conn->available(&err);
      if (n < 0) break;
      if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      char header[8];
      if (!c.conn->read_exact(header, 8, std::chrono::seconds(2), &err)) break;
      const FrameHeader h = decode_frame_header(header);
      std::string payload(static_cast<size_t>(h.length), '\0');
      if (!c.conn->read_exact(payload.data(), payload.size(), std::chrono::seconds(2), &err)) break;
      {
        std::lock_guard<std::mutex> lock(c.mu);
        c.raw += std::string(header, 8) + payload;
      }
      // Parsing without exceptions turns bad JSON into a discarded value, which is not an object:
      // the message is skipped, though its bytes are already in raw.
      const Json msg = Json::parse(payload, nullptr, false);
      if (!msg.is_object()) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(msg);
        // Logged before the reply goes out, so a test that has seen the reply finds the command
        // here. The handshake (op 0) appears in received_ only.
        if (h.op == 1) commands_.push_back(msg.value("cmd", ""));
      }
      if (h.op == 0) {
        c.send(frame(1, Json{{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"v", 1}}}}));
        continue;
      }
      answer(c, msg, delayed);
    }
    {
      // Only this thread resets conn, so its reads above need no lock; the reset does, because
      // other threads may be in send().
      std::lock_guard<std::mutex> lock(c.mu);
      c.open = false;
      c.conn.reset();
    }
  }

  void answer(Client& c, const Json& msg, std::vector<std::jthread>& delayed) {
    const Settings s = settings();
    const std::string cmd = msg.value("cmd", "");
    const Json nonce = msg.value("nonce", Json());
    if (cmd == "AUTHENTICATE") {
      if (!s.answer_authenticate) return;
      const std::string token = msg["args"].value("access_token", "");
      // With valid_token "abc", a token "xyz" gets the ERROR reply; with valid_token empty, any
      // token passes. accept_token false refuses both.
      const bool ok = s.accept_token && (s.valid_token.empty() || token == s.valid_token);
      if (ok) {
        c.send(frame(1, Json{{"cmd", cmd}, {"data", {{"user", {{"id", "1"}}}}}, {"nonce", nonce}}));
      } else {
        c.send(frame(1, Json{{"cmd", cmd},
                             {"evt", "ERROR"},
                             {"data", {{"code", 4009}, {"message", "Invalid OAuth2 access token"}}},
                             {"nonce", nonce}}));
      }
    } else if (cmd == "SUBSCRIBE") {
      // Set before the reply, so a push made after the client has seen its confirmation reaches
      // it. The event name is not looked at: any SUBSCRIBE counts.
      c.subscribed = true;
      c.send(frame(
          1, Json{{"cmd", cmd}, {"data", {{"evt", msg.value("evt", "")}}}, {"nonce", nonce}}));
    } else if (cmd == "GET_VOICE_SETTINGS") {
      c.send(frame(
          1, Json{{"cmd", cmd}, {"data", {{"mute", s.mute}, {"deaf", s.deaf}}}, {"nonce", nonce}}));
    } else if (cmd == "AUTHORIZE") {
      if (s.authorize == Authorize::kNever) return;
      Json reply;
      if (s.authorize == Authorize::kDeny) {
        reply = Json{{"cmd", cmd},
                     {"evt", "ERROR"},
                     {"data", {{"code", 5000}, {"message", "OAuth2 Error: access_denied"}}},
                     {"nonce", nonce}};
      } else {
        reply = Json{{"cmd", cmd}, {"data", {{"code", s.code}}}, {"nonce", nonce}};
      }
      // A thread of its own keeps serve() answering other commands during the delay. The reference
      // to c holds because the threads live in a vector local to serve(), whose destruction stops
      // and joins them; the 5 ms steps keep that join short.
      delayed.emplace_back([&c, reply, delay = s.code_delay](std::stop_token st) {
        const auto end = std::chrono::steady_clock::now() + delay;
        while (!st.stop_requested() && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!st.stop_requested()) c.send(frame(1, reply));
      });
    }
  }

  mutable std::mutex mu_;
  Settings settings_;
  std::vector<std::string> commands_;
  std::vector<Json> received_;
  std::list<std::shared_ptr<Client>> clients_;
  std::atomic<int> connections_{0};
  std::unique_ptr<platform::LocalIpcListener> listener_;
  std::jthread accept_thread_;
};

}  // namespace tavro::testing
