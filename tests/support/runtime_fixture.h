// A Runtime in a private temporary directory, with the UI events it emits (RecordingSink of
// test_support.h) and the device lines it queues recorded for the test to look at.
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

  // The names of the events emitted so far, in order.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : sink->events()) names.push_back(e.event);
    return names;
  }

  Json saved_config() const { return Json::parse(read_file(rt.paths.CONFIG_FILE), nullptr, false); }

  TempDir dir;
  Runtime rt;
  std::shared_ptr<RecordingSink> sink;
};

}  // namespace tavro::testing
