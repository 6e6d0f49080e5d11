// One open serial connection to a deck (or to a port being probed): 500000 baud, 8N1, no
// flow control, DTR and RTS de-asserted. Reads whole lines with a deadline, writes lines
// with a deadline.
//
// Thread contract: every operation on the port itself runs on this object's own I/O thread
// ("serial_io"), so the port is never touched by two threads at once. read_line and
// has_buffered_bytes belong to one caller thread (the device link loop); write_line may be
// called from any thread (writes are serialised); close may be called from any thread and
// never waits for a write. A write that does not complete within the write deadline marks
// the connection lost: that write and every later one fail, and read_line reports kFailed,
// so the owner drops it and looks for the deck again.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace tavro {

class SerialConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // A write still waiting for the port after this long means the port stopped draining.
  static constexpr std::chrono::milliseconds kDefaultWriteDeadline{2000};

  // Opens and sets up the port. nullptr with `error` filled on failure.
  static std::unique_ptr<SerialConnection> open(const std::string& port, std::string* error);
  ~SerialConnection();
  SerialConnection(const SerialConnection&) = delete;
  SerialConnection& operator=(const SerialConnection&) = delete;

  const std::string& port() const { return port_; }

  // A partial line (no LF yet) is taken as a whole line once it has waited this long.
  void set_read_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }
  void set_write_deadline(std::chrono::milliseconds deadline) { write_deadline_ = deadline; }

  struct ReadResult {
    enum class Status { kLine, kTimeout, kFailed };
    Status status = Status::kTimeout;
    std::string line;   // raw bytes without the LF (kLine)
    std::string error;  // kFailed: the port vanished, could not be read, or stopped draining
  };
  // Returns the next line as soon as it is complete, or kTimeout at `deadline`.
  ReadResult read_line(Clock::time_point deadline);
  // True when bytes are waiting in this object's buffer (read but not yet returned).
  bool has_buffered_bytes();

  // Writes `line` and one LF. Returns "" or the error text.
  std::string write_line(std::string_view line);

  // De-asserts DTR and RTS and closes the port; failures are ignored. Idempotent.
  void close();

 private:
  explicit SerialConnection(std::string port);
  void start_io();
  void read_more();              // on the I/O thread
  void fail(std::string error);  // any thread; the first failure wins

  std::string port_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::serial_port serial_;  // used on the I/O thread only (and before it starts)
  std::array<char, 4096> chunk_{};   // the I/O thread's read buffer
  std::thread io_thread_;

  Mutex mu_;  // never held while the port is used
  CondVar cv_;
  std::string inbox_ GUARDED_BY(mu_);  // bytes read by the I/O thread, not yet taken
  // Set once: read error, write deadline, close.
  std::optional<std::string> failed_ GUARDED_BY(mu_);
  bool write_done_ GUARDED_BY(mu_) = false;
  std::string write_error_ GUARDED_BY(mu_);

  std::mutex write_mu_;  // one write at a time; held at most for the write deadline
  std::atomic<bool> closed_{false};

  // The caller thread's own values.
  std::string buffer_;
  Clock::time_point partial_since_{};
  std::chrono::milliseconds read_timeout_{800};
  std::chrono::milliseconds write_deadline_{kDefaultWriteDeadline};
};

}  // namespace tavro
