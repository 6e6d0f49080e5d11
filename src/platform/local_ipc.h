// The local IPC endpoint of the Discord desktop client: a Unix socket on Linux, a named pipe
// on Windows. The client side is what the program uses; the listening side exists for the
// stand-in client of the tests.
//
// Thread contract: one thread at a time per connection or listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

class LocalIpcConnection {
 public:
  virtual ~LocalIpcConnection() = default;
  // Bytes waiting to be read; 0 when none; -1 when the connection is broken or the peer
  // has closed it (`error` says which).
  virtual long available(std::string* error) = 0;
  // Reads exactly `n` bytes, waiting at most `timeout` for them. False when the peer
  // closed, a read failed or the time ran out (`error` says which).
  virtual bool read_exact(char* buffer, size_t n, std::chrono::milliseconds timeout,
                          std::string* error) = 0;
  // Writes all of `data`. Returns the error's text, or empty.
  virtual std::string write_all(std::string_view data) = 0;
};

// Opens "discord-ipc-{index}". nullptr when no endpoint of that name accepts (none exists,
// or every instance is busy). An endpoint that is not the user's own (another account
// created it or listens on it) is skipped, and why is added to `skipped` for the log.
//  - Windows: \\.\pipe\discord-ipc-{index}; the pipe's owner must be the user.
//  - Linux: a socket of that name in $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, tried
//    directly in that folder and in the subfolders that the Flatpak and Snap packages of
//    the client use; the socket file and the listening process must be the user's.
std::unique_ptr<LocalIpcConnection> open_discord_ipc(int index,
                                                     std::vector<std::string>* skipped = nullptr);

class LocalIpcListener {
 public:
  virtual ~LocalIpcListener() = default;
  // The next client, or nullptr when none came within `timeout`.
  virtual std::unique_ptr<LocalIpcConnection> accept(std::chrono::milliseconds timeout) = 0;
};

// Listens as "discord-ipc-{index}" where open_discord_ipc looks first (Linux: directly in
// the first folder). nullptr with `error` filled on failure.
std::unique_ptr<LocalIpcListener> listen_discord_ipc(int index, std::string* error);

}  // namespace tavro::platform
