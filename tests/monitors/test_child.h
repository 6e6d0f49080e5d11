// Linux test helper: a child program with pipes on its standard input and output, ended
// (SIGTERM, then reaped) on destruction.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tavro::testing {

class TestChild {
 public:
  explicit TestChild(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; dup2 clears the flag on the
    // copies at 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The pid is unspecified when spawning fails; -1 makes ok() false and lets end() skip the
    // kill.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends: while it held out[1], a read would never report the
    // end of output.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~TestChild() { end(); }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    if (in_ >= 0 && write(in_, l.data(), l.size()) < 0) {
    }
  }

  // Gives nullopt on timeout, end of output or a read error; text without a newline then stays in
  // the buffer.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // One read may bring several lines: from "ok\nab" this returns "ok" and keeps "ab" for the
      // next call.
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check above, which decides
      // whether to stop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends a command and waits for the child's "ok".
  bool command(const std::string& line) {
    send(line);
    return read_line() == std::optional<std::string>("ok");
  }

  // Resets each handle as it goes, so a second call, such as the destructor's, does nothing.
  // waitpid blocks until the child has exited.
  void end() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace tavro::testing
