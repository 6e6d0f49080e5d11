// A runtime in a temporary directory with recorded UI events, for the image tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "test_support.h"

namespace tavro::testing {

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const Json* payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.emplace_back(std::string(event), payload ? *payload : Json());
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<Json> named(const std::string& name) const {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

struct ImageRuntime {
  TempDir dir;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  ImageRuntime() {
    Paths paths = Paths::with(dir / "base", dir / "data");
    create_data_folders(paths);
    std::filesystem::create_directories(paths.BASE_DIR / "static" / "uploads");
    rt = std::make_unique<Runtime>(paths);
    rt->events.attach(sink);
  }
  const Paths& paths() const { return rt->paths; }
};

}  // namespace tavro::testing
