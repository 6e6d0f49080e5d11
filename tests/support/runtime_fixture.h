// A Runtime and its Deck in a private temporary directory, with the UI events it emits
// (RecordingSink of test_support.h) and the device lines the deck queues kept for the test
// to look at. Its platform services are fakes (fake_services.h), on the steady clock unless
// asked for the fake one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "device/deck.h"
#include "fake_services.h"
#include "test_support.h"

namespace tavro::testing {

class RuntimeFixture {
 public:
  explicit RuntimeFixture(FakeServices::Time time = FakeServices::Time::kSystem)
      : services(time),
        rt(Paths::with(dir.path(), dir.path() / "data"), services),
        sink(std::make_shared<RecordingSink>()) {
    std::filesystem::create_directories(dir.path() / "data");
    rt.events.attach(sink);
  }

  // Every line queued so far, in the order the writer would send them.
  std::vector<std::string> sent() {
    std::vector<std::string> lines;
    while (auto e = deck.queue().pop_for(std::chrono::milliseconds(0))) {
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
  FakeServices services;
  Runtime rt;
  Deck deck{rt};
  std::shared_ptr<RecordingSink> sink;
};

}  // namespace tavro::testing
