// Small fixtures shared by the tests: a temporary directory and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"

namespace tavro::testing {

// Gives tests scratch directories, whole-file reads and writes, captured log lines, recorded
// events and a polling wait. LogCapture and RecordingSink each append under their own mutex and
// hand out copies, so a test can look at the results while other threads still add to them.
// wait_until connects the two sides: it evaluates a test's condition repeatedly until another
// thread or process has made it true.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tavro-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload does not report a failed removal by throwing, which would end the
    // process from a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Captures every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds `this`, and the sink it replaces is put back by the destructor, so nested
    // captures must end in reverse order.
    previous_ = set_log_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { set_log_sink(std::move(previous_)); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool contains(const std::string& line) const {
    // lines() locks and copies; holding mu_ around this call would deadlock, as std::mutex is not
    // recursive.
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool contains_prefix(const std::string& prefix) const {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

// Polls `pred` until it is true or `timeout` passes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline: a condition met during the final sleep still counts, and a
  // zero timeout still tests once.
  return pred();
}

}  // namespace tavro::testing

#include "core/events.h"

namespace tavro::testing {

// An EventSink that keeps every emitted event (name, payload or null for none).
class RecordingSink : public EventSink {
 public:
  struct Emitted {
    std::string event;
    std::optional<Json> payload;
  };
  void emit(std::string_view event, const Json* payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A null pointer becomes nullopt, which stays distinct from a payload holding a JSON null.
    events_.push_back({std::string(event), payload ? std::optional<Json>(*payload) : std::nullopt});
  }
  std::vector<Emitted> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<Emitted> named(const std::string& name) const {
    std::vector<Emitted> out;
    for (auto& e : events())
      if (e.event == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Emitted> events_;
};

}  // namespace tavro::testing
