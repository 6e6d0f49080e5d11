// Windows: the Discord client's IPC endpoint as the named pipe \\.\pipe\discord-ipc-N.
// Implements: open_discord_ipc (CreateFile, PeekNamedPipe, ReadFile, WriteFile,
// CloseHandle) and listen_discord_ipc (CreateNamedPipe, overlapped ConnectNamedPipe) for
// the stand-in. Reads only take bytes that PeekNamedPipe reports, so none blocks. A pipe
// that another account created is skipped.
#include <windows.h>

#include <thread>

#include "platform/local_ipc.h"
#include "platform/windows/owner_sid.h"

namespace tavro::platform {
namespace {

using Clock = std::chrono::steady_clock;

// System text for an error code. Windows ends these messages with a line break, so trailing CR, LF
// and spaces are cut: code 5 gives "Access is denied." on an English system. A code without a
// message gives "error N".
std::string win_error(DWORD code) {
  char buf[256] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, sizeof(buf), nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) buf[--n] = 0;
  return n ? std::string(buf) : "error " + std::to_string(code);
}

// The constant false lets a failing bool method store its text and return in one statement.
bool set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

std::wstring pipe_name(int index) { return L"\\\\.\\pipe\\discord-ipc-" + std::to_wstring(index); }

// Owns the pipe handle from construction on. A server handle does overlapped I/O and a client
// handle plain synchronous I/O. On the server side reads and writes share event_, so they must not
// run at the same time.
class PipeConnection final : public LocalIpcConnection {
 public:
  // `server`: the listening side's handle (overlapped; disconnected before closing).
  PipeConnection(HANDLE h, bool server) : h_(h), server_(server) {
    if (server_) event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeConnection() override {
    if (server_) {
      // The order matters: disconnecting discards whatever the client has not read yet, so the
      // flush first waits until it has read everything.
      FlushFileBuffers(h_);
      DisconnectNamedPipe(h_);
    }
    CloseHandle(h_);
    if (event_) CloseHandle(event_);
  }
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  long available(std::string* error) override {
    DWORD avail = 0;
    // With no buffer given, the peek only counts the waiting bytes and removes none. An empty pipe
    // gives 0, a failed peek -1, which read_exact treats differently: it waits on the first and
    // gives up on the second.
    if (!PeekNamedPipe(h_, nullptr, 0, nullptr, &avail, nullptr)) {
      set_error(error, win_error(GetLastError()));
      return -1;
    }
    return static_cast<long>(avail);
  }

  // The timeout covers the whole read but is tested only while the pipe is empty, so bytes already
  // waiting are taken even with a timeout of 0. After a failure the bytes read so far are gone
  // from the pipe, and their number is not reported.
  bool read_exact(char* buffer, size_t n, std::chrono::milliseconds timeout,
                  std::string* error) override {
    const auto end = Clock::now() + timeout;
    size_t got = 0;
    while (got < n) {
      const long avail = available(error);
      if (avail < 0) return false;
      if (avail == 0) {
        if (Clock::now() >= end) return set_error(error, "read timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // Asking for no more than is waiting keeps ReadFile from blocking. With 3 of 8 bytes read
      // and 20 waiting, it asks for 5 and leaves 15 for the next call.
      const DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, static_cast<size_t>(avail)));
      DWORD k = 0;
      if (!io(false, buffer + got, want, &k)) return set_error(error, win_error(GetLastError()));
      if (k == 0) return set_error(error, "connection closed by peer");
      got += k;
    }
    return true;
  }

  // Returns an empty string on success. There is no time limit: a peer that stops reading can hold
  // the call once the pipe's buffer is full.
  std::string write_all(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      DWORD k = 0;
      if (!io(true, const_cast<char*>(data.data()) + done, static_cast<DWORD>(data.size() - done),
              &k)) {
        return win_error(GetLastError());
      }
      done += k;
    }
    return {};
  }

 private:
  bool io(bool write, char* buf, DWORD n, DWORD* done) {
    if (!server_) {
      return write ? WriteFile(h_, buf, n, done, nullptr) : ReadFile(h_, buf, n, done, nullptr);
    }
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    BOOL ok = write ? WriteFile(h_, buf, n, nullptr, &ov) : ReadFile(h_, buf, n, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    // Waiting here makes the overlapped call behave like a synchronous one, and keeps ov and the
    // caller's buffer alive until the system has finished with them.
    return GetOverlappedResult(h_, &ov, done, TRUE);
  }

  HANDLE h_;
  bool server_;
  HANDLE event_ = nullptr;
};

// Keeps one unconnected pipe instance ready in pending_; accept hands it over once a client
// connects and prepares the next.
class PipeListener final : public LocalIpcListener {
 public:
  explicit PipeListener(int index) : name_(pipe_name(index)) {
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeListener() override {
    if (pending_ != INVALID_HANDLE_VALUE) {
      CancelIo(pending_);
      CloseHandle(pending_);
    }
    CloseHandle(event_);
  }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Creates the next pipe instance, so that the name exists while no client is connected.
  std::string prepare() {
    // An instance left by an earlier call, such as an accept that timed out, is kept and still
    // waits for its client.
    if (pending_ != INVALID_HANDLE_VALUE) return {};
    pending_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (pending_ == INVALID_HANDLE_VALUE) return win_error(GetLastError());
    ResetEvent(event_);
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_;
    connected_ = false;
    if (!ConnectNamedPipe(pending_, &ov_)) {
      const DWORD e = GetLastError();
      // A client got in between the creation and this call. The event is not signalled then, so
      // the flag tells accept to skip the wait.
      if (e == ERROR_PIPE_CONNECTED)
        connected_ = true;
      else if (e != ERROR_IO_PENDING)
        return win_error(e);
    }
    return {};
  }

  std::unique_ptr<LocalIpcConnection> accept(std::chrono::milliseconds timeout) override {
    if (!prepare().empty()) return nullptr;
    if (!connected_) {
      if (WaitForSingleObject(event_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return nullptr;
      }
      DWORD ignored = 0;
      if (!GetOverlappedResult(pending_, &ov_, &ignored, FALSE)) {
        CloseHandle(pending_);
        pending_ = INVALID_HANDLE_VALUE;
        return nullptr;
      }
    }
    HANDLE h = pending_;
    // The connection owns the handle now; clearing pending_ also lets prepare create a new
    // instance.
    pending_ = INVALID_HANDLE_VALUE;
    prepare();
    return std::make_unique<PipeConnection>(h, true);
  }

 private:
  std::wstring name_;
  HANDLE event_;
  HANDLE pending_ = INVALID_HANDLE_VALUE;
  // A member, not a local, because the connect stays pending between calls.
  OVERLAPPED ov_{};
  bool connected_ = false;
};

}  // namespace

// Returns nullptr both when the pipe cannot be opened and when it is refused; only a refusal adds
// a line to `skipped`.
std::unique_ptr<LocalIpcConnection> open_discord_ipc(int index, std::vector<std::string>* skipped) {
  HANDLE h = CreateFileW(pipe_name(index).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // Another account may create the pipe first and wait for Tavro's access token. The
  // pipe's owner tells; where it names none, or names the Administrators group for an
  // elevated Discord, the serving process's user does.
  std::string why = why_not_own_handle(h);
  if (!why.empty()) {
    ULONG server = 0;
    if (GetNamedPipeServerProcessId(h, &server) && why_not_own_process(server).empty()) {
      why.clear();
    }
  }
  if (!why.empty()) {
    if (skipped) skipped->push_back("discord-ipc-" + std::to_string(index) + ": " + why);
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<PipeConnection>(h, false);
}

std::unique_ptr<LocalIpcListener> listen_discord_ipc(int index, std::string* error) {
  auto listener = std::make_unique<PipeListener>(index);
  // Preparing here makes the pipe name exist before the first accept, and reports a failure at
  // once.
  if (std::string err = listener->prepare(); !err.empty()) {
    if (error) *error = err;
    return nullptr;
  }
  return listener;
}

}  // namespace tavro::platform
