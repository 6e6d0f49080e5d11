// One open serial connection to a deck (or to a port being probed): 500000 baud, 8N1, no
// flow control, DTR and RTS de-asserted. Reads whole lines with a deadline, writes lines.
//
// Thread contract: read_line and close belong to the device link loop (one thread); write
// may be called from one other thread (the serial writer) at the same time. A write that
// races with close fails with an error value, it never crashes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tavro {

class SerialConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens and sets up the port. nullptr with `error` filled on failure.
  static std::unique_ptr<SerialConnection> open(const std::string& port, std::string* error);
  ~SerialConnection();

  const std::string& port() const { return port_; }

  // A partial line (no LF yet) is taken as a whole line once it has waited this long.
  void set_read_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }

  struct ReadResult {
    enum class Status { kLine, kTimeout, kFailed };
    Status status = Status::kTimeout;
    std::string line;   // raw bytes without the LF (kLine)
    std::string error;  // kFailed: the port vanished or could not be read
  };
  // Returns the next line as soon as it is complete, or kTimeout at `deadline`.
  ReadResult read_line(Clock::time_point deadline);
  // True when bytes are waiting in this object's buffer (read but not yet returned).
  bool has_buffered_bytes() const { return !buffer_.empty(); }

  // Writes `line` and one LF. Returns "" or the error text.
  std::string write_line(std::string_view line);

  // De-asserts DTR and RTS and closes the port; failures are ignored. Idempotent.
  void close();

 private:
  explicit SerialConnection(std::string port);

  std::string port_;
  boost::asio::io_context io_;
  boost::asio::serial_port serial_;
  boost::asio::steady_timer timer_;
  std::mutex write_mu_;  // write vs. close
  bool open_ = false;    // guarded by write_mu_ for writers; the loop thread owns changes
  std::string buffer_;
  Clock::time_point partial_since_{};
  std::chrono::milliseconds read_timeout_{800};
};

}  // namespace tavro
