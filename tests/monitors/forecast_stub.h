// A stand-in for the forecast service on a loopback port of its own: answers each HTTP
// request with what the test set (a status and a body, after an optional delay), and
// records the request targets it saw. Linux sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

// One background thread serves connections one after another, while the test thread calls answer()
// and targets(). The mutex guards what both sides touch: the reply settings and the recorded
// targets. The socket and port are set before the thread starts.
class ForecastStub {
 public:
  ForecastStub() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it was,
    // for base().
    a.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForecastStub() {
    // The flag must be set before the join, because serve() ends when it sees it, and the socket
    // is closed after the join, because serve() still polls it until then.
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[1024];
      // Reads up to the blank line that ends the headers and does not wait for a body. A client
      // that closes, or stays silent for 2 s, ends the loop too, and what has arrived by then is
      // still recorded and answered.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      int status;
      std::string body;
      std::chrono::milliseconds delay;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const size_t sp = request.find(' ');
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 6 characters from position 4
        // are kept: "/a?b=1". With no space, sp + 1 wraps to 0 and the whole text is recorded, so
        // an empty request adds an empty string.
        targets_.push_back(request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1));
        status = status_;
        body = body_;
        delay = delay_;
      }
      // The delay runs on copies taken under the lock, so a test can read targets() or set the
      // next answer while this reply is held back. It is slept in 10 ms slices so that the
      // destructor need not wait out a long delay.
      const auto end = std::chrono::steady_clock::now() + delay;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const std::string reply =
          "HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace tavro::testing
