// Implements the pseudo-terminal serial port of the virtual deck (Linux: openpty, termios,
// poll). Needs libutil on older C libraries.
#include "pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tavro::sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto BYTE_TIME = std::chrono::microseconds(20);  // 10 bits at 500000 baud
constexpr size_t SLICE = 32;  // paced bytes are handed over in slices of this many

}  // namespace

PtyLink::PtyLink(Board& board, bool paced) : board_(board), paced_(paced) {}

PtyLink::~PtyLink() {
  stop();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool PtyLink::open(std::string& error) {
  char name[256] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  termios tio{};
  if (tcgetattr(slave_, &tio) == 0) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, B500000);
    cfsetospeed(&tio, B500000);
    tcsetattr(slave_, TCSANOW, &tio);
  }
  int flags = fcntl(master_, F_GETFL);
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  port_ = name;
  return true;
}

void PtyLink::start() {
  rx_thread_ = std::jthread([this](std::stop_token st) {
    pthread_setname_np(pthread_self(), "deck-pty-rx");
    receive_loop(st);
  });
  tx_thread_ = std::jthread([this](std::stop_token st) {
    pthread_setname_np(pthread_self(), "deck-pty-tx");
    send_loop(st);
  });
}

void PtyLink::stop() {
  rx_thread_.request_stop();
  tx_thread_.request_stop();
  if (rx_thread_.joinable()) rx_thread_.join();
  if (tx_thread_.joinable()) tx_thread_.join();
}

// Controller -> deck.
void PtyLink::receive_loop(std::stop_token st) {
  Clock::time_point line_free = Clock::now();
  char buf[4096];
  while (!st.stop_requested()) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
    ssize_t n = ::read(master_, buf, sizeof(buf));
    if (n <= 0) continue;
    if (!paced_) {
      board_.host_write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    // Each byte is in the UART once its 10 bits have passed on the line.
    line_free = std::max(line_free, Clock::now());
    for (size_t at = 0; at < static_cast<size_t>(n) && !st.stop_requested(); at += SLICE) {
      size_t len = std::min(SLICE, static_cast<size_t>(n) - at);
      line_free += BYTE_TIME * len;
      std::this_thread::sleep_until(line_free);
      board_.host_write(std::string_view(buf + at, len));
    }
  }
}

// Deck -> controller.
void PtyLink::send_loop(std::stop_token st) {
  Clock::time_point line_free = Clock::now();
  while (!st.stop_requested()) {
    std::string out = board_.host_read(std::chrono::milliseconds(50));
    if (out.empty()) continue;
    line_free = std::max(line_free, Clock::now());
    for (size_t at = 0; at < out.size() && !st.stop_requested();) {
      size_t len = paced_ ? std::min(SLICE, out.size() - at) : out.size() - at;
      if (paced_) {
        line_free += BYTE_TIME * len;
        std::this_thread::sleep_until(line_free);
      }
      ssize_t w = ::write(master_, out.data() + at, len);
      // A full terminal buffer (nobody reading) drops the bytes.
      at += len;
      (void)w;
    }
  }
}

}  // namespace tavro::sim
