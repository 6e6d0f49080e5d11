// A deck played by the test on a pseudo-terminal: the device link opens `port()` like a
// real serial port; the test reads what the link wrote and writes the deck's lines. By
// default it answers "PING" with "PONG_TAVRO" as the firmware does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

class PtyDeck {
 public:
  explicit PtyDeck(bool answer_ping = true) : answer_ping_(answer_ping) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    port_ = name;
    reader_ = std::thread([this] { read_loop(); });
  }
  ~PtyDeck() {
    stop_ = true;
    reader_.join();
    unplug();
    if (slave_ >= 0) ::close(slave_);
  }

  const std::string& port() const { return port_; }

  // Writes one deck line with the deck's CR LF.
  void send(const std::string& line) { write_raw(line + "\r\n"); }
  void write_raw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (master_ >= 0) (void)!::write(master_, bytes.data(), bytes.size());
  }

  // The lines the link wrote, in order.
  std::vector<std::string> received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : received()) n += l == line;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  void set_answer_ping(bool on) { answer_ping_ = on; }
  // A deck that stops reading: what the link writes piles up until the port stops draining.
  void set_reading(bool on) { reading_ = on; }

  // The deck goes away: the link's next read fails.
  void unplug() {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  void read_loop() {
    std::string partial;
    while (!stop_) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(write_mu_);
        fd = master_;
      }
      if (fd < 0) return;
      if (!reading_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        // Kept before the answer: a test that sees Tavro connected finds the PING here.
        {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(line);
        }
        if (line == "PING" && answer_ping_) send("PONG_TAVRO");
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string port_;
  std::atomic<bool> answer_ping_;
  std::atomic<bool> reading_{true};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::mutex write_mu_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

}  // namespace tavro::testing
