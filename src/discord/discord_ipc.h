// The client for the Discord desktop client's local IPC endpoint: frames, the handshake, and
// sending and receiving messages. It knows nothing of commands or tokens (discord_voice.h).
//
// Frame (both directions): op (int32, little-endian), length (int32, little-endian), then
// `length` bytes of UTF-8 JSON. We send op 0 for the handshake and op 1 for commands;
// received ops are not interpreted.
//
// Thread contract: one thread at a time per instance (the voice loop's own, or an
// authorisation's request thread). No locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/mutex.h"
#include "platform/local_ipc.h"

namespace tavro {

// A header announcing more payload than this (or a negative length) ends the connection.
constexpr int32_t MAX_FRAME_LENGTH = 1 << 20;

// The 8-byte header and the payload.
std::string encode_frame(int32_t op, std::string_view payload);

struct FrameHeader {
  int32_t op = 0;
  int32_t length = 0;
};
FrameHeader decode_frame_header(const char (&bytes)[8]);

// A random version-4 UUID in its 36-character hyphenated form.
std::string new_nonce();

class DiscordIPC {
 public:
  explicit DiscordIPC(std::string client_id) : client_id(std::move(client_id)) {}
  ~DiscordIPC() { close(); }
  DiscordIPC(const DiscordIPC&) = delete;
  DiscordIPC& operator=(const DiscordIPC&) = delete;

  // Closes any current connection, then tries discord-ipc-0 to -9 in turn; true when one
  // answered the handshake within 5 s.
  bool connect();
  // Writes one frame. Nothing without a connection; a write failure throws
  // std::runtime_error.
  void send(const Json& data, int32_t op = 1);
  // One message, or nothing: when not connected, on timeout (the connection stays), and
  // after a failure (the connection is closed, so connected() tells the two apart).
  std::optional<Json> recv(double timeout = 2.0);
  void close();
  bool connected() const { return handle != nullptr; }
  // Uses an already open connection from here on, in place of one that connect() opens
  // (for in-memory peers).
  void adopt(std::unique_ptr<platform::LocalIpcConnection> connection) {
    close();
    handle = std::move(connection);
  }

  const std::string client_id;

 private:
  std::unique_ptr<platform::LocalIpcConnection> handle;
};

// The process-wide command pipe of the Discord actions' second path. Nothing in the program
// hands it a connection, so it stays empty and the actions use the shortcuts.
//
// Thread contract: set and send_to_discord_ipc from any thread; one frame at a time.
class DiscordCommandPipe {
 public:
  void set(std::shared_ptr<DiscordIPC> pipe) {
    MutexLock lock(mu_);
    pipe_ = std::move(pipe);
  }
  bool is_set() const {
    MutexLock lock(mu_);
    return pipe_ != nullptr;
  }
  // Writes one op-1 frame carrying `command`; nothing when empty; every failure ignored.
  void send_to_discord_ipc(const Json& command);

 private:
  mutable Mutex mu_;
  std::shared_ptr<DiscordIPC> pipe_ GUARDED_BY(mu_);
};

}  // namespace tavro
