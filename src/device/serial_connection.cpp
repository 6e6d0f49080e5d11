/*
 * Gives callers blocking, line-based access to a serial port that a private thread drives through
 * asio. Received bytes pass from chunk_ to inbox_ under mu_, then to buffer_, where read_line cuts
 * them into lines. A write travels the other way as a posted handler, and its caller sleeps on cv_
 * until the result is set. failed_ is the shared end state: once filled, it wakes both sides and
 * stays. The port is configured before the thread starts, and close posts the shutdown to that
 * thread before joining it.
 */
#include "device/serial_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/inherit.h"
#include "platform/serial_port_controls.h"
#include "platform/thread_name.h"

namespace tavro {

namespace asio = boost::asio;

// The work guard keeps io_.run() from returning when no operation is pending, for instance after a
// read error. Without it, the shutdown that close posts would have no thread to run on.
SerialConnection::SerialConnection(std::string port)
    : port_(std::move(port)), work_(asio::make_work_guard(io_)), serial_(io_) {}

SerialConnection::~SerialConnection() { close(); }

std::unique_ptr<SerialConnection> SerialConnection::open(const std::string& port,
                                                         std::string* error) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<SerialConnection> c(new SerialConnection(port));
  // One error code runs through the whole setup. A step is skipped once an earlier one has failed,
  // so the first error is the one reported.
  boost::system::error_code ec;
  c->serial_.open(port, ec);
  if (!ec) platform::keep_native_from_children(c->serial_.native_handle());
  if (!ec) c->serial_.set_option(asio::serial_port_base::baud_rate(500000), ec);
  if (!ec) c->serial_.set_option(asio::serial_port_base::character_size(8), ec);
  if (!ec)
    c->serial_.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none), ec);
  if (!ec)
    c->serial_.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one),
                          ec);
  if (!ec)
    c->serial_.set_option(
        asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none), ec);
  std::string err = ec ? ec.message() : std::string();
  if (err.empty()) err = platform::clear_modem_lines(c->serial_.native_handle());
  if (!err.empty()) {
    boost::system::error_code ignored;
    c->serial_.close(ignored);
    // Makes the destructor's close() return at once: the port is already shut, and no I/O thread
    // exists to run a posted shutdown.
    c->closed_ = true;
    c->work_.reset();
    if (error) *error = err;
    return nullptr;
  }
  platform::discard_serial_buffers(c->serial_.native_handle());
  c->start_io();
  return c;
}

void SerialConnection::start_io() {
  // Queued before the thread starts, so run() finds the read waiting.
  read_more();
  io_thread_ = std::thread([this] {
    platform::set_thread_name("serial_io");
    io_.run();
  });
}

void SerialConnection::read_more() {
  // The next read starts only after this one's bytes are copied out, so a single chunk_ is enough.
  serial_.async_read_some(asio::buffer(chunk_),
                          [this](const boost::system::error_code& ec, size_t n) {
                            // Bytes that arrive together with an error are kept before the error
                            // is handled.
                            if (n > 0) {
                              {
                                MutexLock lock(mu_);
                                inbox_.append(chunk_.data(), n);
                              }
                              cv_.notify_all();
                            }
                            if (ec) {
                              // An aborted read comes from the cancel in close or in a timed-out
                              // write. Both have set failed_ by then, so there is nothing to
                              // record.
                              if (ec != asio::error::operation_aborted) fail(ec.message());
                              return;
                            }
                            read_more();
                          });
}

void SerialConnection::fail(std::string error) {
  {
    MutexLock lock(mu_);
    if (!failed_) failed_ = std::move(error);
  }
  cv_.notify_all();
}

bool SerialConnection::has_buffered_bytes() {
  MutexLock lock(mu_);
  return !buffer_.empty() || !inbox_.empty();
}

SerialConnection::ReadResult SerialConnection::read_line(Clock::time_point deadline) {
  ReadResult result;
  for (;;) {
    {
      MutexLock lock(mu_);
      if (!inbox_.empty()) {
        // The wait counts from the first byte of a partial line, and later bytes do not restart
        // it. With 800 ms, "AB" at 0 and "C" at 700 come back as "ABC" at 800.
        if (buffer_.empty()) partial_since_ = Clock::now();
        buffer_ += inbox_;
        inbox_.clear();
      }
    }
    // Looked for before failure and deadline, so a complete line already received is returned even
    // when the deadline has passed.
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      result.status = ReadResult::Status::kLine;
      result.line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      partial_since_ = Clock::now();
      return result;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point wait_until = deadline;
    if (!buffer_.empty()) {
      const Clock::time_point partial_end = partial_since_ + read_timeout_;
      if (now >= partial_end) {  // no LF within the read timeout: take what came
        result.status = ReadResult::Status::kLine;
        result.line.swap(buffer_);
        return result;
      }
      wait_until = std::min(wait_until, partial_end);
    }

    // Wait for bytes, a failure, or wait_until, whichever comes first.
    MutexLock lock(mu_);
    // Reported only once inbox_ is empty, so lines that arrived before the failure come out first.
    if (inbox_.empty() && failed_) {
      result.status = ReadResult::Status::kFailed;
      result.error = *failed_;
      return result;
    }
    if (inbox_.empty() && now >= wait_until) return result;  // kTimeout
    cv_.wait_until(mu_, wait_until,
                   [this]() REQUIRES(mu_) { return !inbox_.empty() || failed_.has_value(); });
    // If the partial line's end was the earlier limit, the loop goes round and returns that text
    // instead of a timeout.
    if (inbox_.empty() && !failed_ && Clock::now() >= wait_until && wait_until == deadline) {
      return result;  // kTimeout
    }
  }
}

std::string SerialConnection::write_line(std::string_view line) {
  // Held for the whole call, because write_done_ and write_error_ have room for one write's
  // result.
  std::lock_guard<std::mutex> writing(write_mu_);
  // Shared with the handlers, since after a timeout this call returns while the write may still be
  // using the bytes.
  auto data = std::make_shared<std::string>(line);
  data->push_back('\n');
  {
    MutexLock lock(mu_);
    if (failed_) return *failed_;
    write_done_ = false;
    write_error_.clear();
  }
  asio::post(io_, [this, data] {
    asio::async_write(serial_, asio::buffer(*data),
                      [this, data](const boost::system::error_code& ec, size_t) {
                        {
                          MutexLock lock(mu_);
                          write_done_ = true;
                          write_error_ = ec ? ec.message() : std::string();
                        }
                        cv_.notify_all();
                      });
  });
  MutexLock lock(mu_);
  const bool done = cv_.wait_for(
      mu_, write_deadline_, [this]() REQUIRES(mu_) { return write_done_ || failed_.has_value(); });
  // Checked before failed_, so a write that did finish reports its own result.
  if (write_done_) return write_error_;
  if (done) return *failed_;  // closed or failed meanwhile
  const std::string error = "write timed out after " + std::to_string(write_deadline_.count()) +
                            " ms: the port stopped draining";
  if (!failed_) failed_ = error;
  lock.unlock();
  cv_.notify_all();
  // The pending write is cancelled; the buffer lives in its handler until then.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    serial_.cancel(ignored);
  });
  return error;
}

void SerialConnection::close() {
  if (closed_.exchange(true)) return;
  // Comes first so that a blocked reader or writer wakes now, not after the port is shut.
  fail("port closed");
  asio::post(io_, [this] {
    platform::clear_modem_lines(serial_.native_handle());
    boost::system::error_code ignored;
    serial_.cancel(ignored);
    serial_.close(ignored);
    // With the guard gone, run() returns once the cancelled handlers have run, which lets the join
    // below finish.
    work_.reset();
  });
  if (io_thread_.joinable()) {
    if (io_thread_.get_id() == std::this_thread::get_id()) {
      io_thread_.detach();  // not expected: close from inside a handler
    } else {
      io_thread_.join();
    }
  }
}

}  // namespace tavro
