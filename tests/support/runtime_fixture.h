// A Runtime in a private temporary directory, with the UI events it emits and the device
// lines it queues recorded for the test to look at.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "test_support.h"

namespace tavro::testing {

struct EmittedEvent {
  std::string name;
  std::optional<Json> payload;  // nullopt for an event without payload
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const Json* payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({std::string(event), payload ? std::optional<Json>(*payload) : std::nullopt});
  }
  std::vector<EmittedEvent> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<EmittedEvent> events_;
};

class RuntimeFixture {
 public:
  RuntimeFixture()
      : rt(Paths::with(dir.path(), dir.path() / "data")), sink(std::make_shared<RecordingSink>()) {
    std::filesystem::create_directories(dir.path() / "data");
    rt.events.attach(sink);
  }

  // Every line queued so far, in the order the writer would send them.
  std::vector<std::string> sent() {
    std::vector<std::string> lines;
    while (auto e = rt.serial_queue.pop_for(std::chrono::milliseconds(0))) {
      lines.push_back(e->line);
    }
    return lines;
  }

  Json saved_config() const { return Json::parse(read_file(rt.paths.CONFIG_FILE), nullptr, false); }

  TempDir dir;
  Runtime rt;
  std::shared_ptr<RecordingSink> sink;
};

}  // namespace tavro::testing
