#include "device/serial_connection.h"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/inherit.h"
#include "platform/serial_ports.h"

namespace tavro {

namespace asio = boost::asio;

SerialConnection::SerialConnection(std::string port)
    : port_(std::move(port)), serial_(io_), timer_(io_) {}

SerialConnection::~SerialConnection() { close(); }

std::unique_ptr<SerialConnection> SerialConnection::open(const std::string& port,
                                                         std::string* error) {
  std::unique_ptr<SerialConnection> c(new SerialConnection(port));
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
    if (error) *error = err;
    return nullptr;
  }
  platform::discard_serial_buffers(c->serial_.native_handle());
  c->open_ = true;
  return c;
}

SerialConnection::ReadResult SerialConnection::read_line(Clock::time_point deadline) {
  ReadResult result;
  std::array<char, 4096> chunk;
  bool looked = false;  // bytes already waiting are taken even when the deadline has passed
  for (;;) {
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
    if (now >= wait_until && looked) return result;  // kTimeout
    if (!open_) {
      result.status = ReadResult::Status::kFailed;
      result.error = "port closed";
      return result;
    }

    // Wait for bytes or for wait_until, whichever comes first.
    bool read_done = false;
    boost::system::error_code read_ec;
    size_t got = 0;
    serial_.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& e, size_t n) {
      read_done = true;
      read_ec = e;
      got = n;
      timer_.cancel();
    });
    timer_.expires_at(wait_until);
    timer_.async_wait([&](const boost::system::error_code& e) {
      if (!e && !read_done) {
        boost::system::error_code ignored;
        serial_.cancel(ignored);
      }
    });
    io_.restart();
    io_.run();
    looked = true;

    if (got > 0) {
      if (buffer_.empty()) partial_since_ = Clock::now();
      buffer_.append(chunk.data(), got);
      continue;
    }
    if (read_ec && read_ec != asio::error::operation_aborted) {
      result.status = ReadResult::Status::kFailed;
      result.error = read_ec.message();
      return result;
    }
  }
}

std::string SerialConnection::write_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (!open_) return "port closed";
  std::string data(line);
  data.push_back('\n');
  boost::system::error_code ec;
  asio::write(serial_, asio::buffer(data), ec);
  return ec ? ec.message() : std::string();
}

void SerialConnection::close() {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (!open_) return;
  open_ = false;
  platform::clear_modem_lines(serial_.native_handle());
  boost::system::error_code ignored;
  serial_.close(ignored);
}

}  // namespace tavro
