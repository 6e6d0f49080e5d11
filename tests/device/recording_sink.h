// An event sink that keeps every emitted UI event, for assertions.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"

namespace tavro::testing {

// The mutex lets one thread emit while the test reads from another.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const Json* payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    // An event without a payload is kept with a null Json, so it still counts by name.
    events_.emplace_back(std::string(event), payload ? *payload : Json());
  }
  std::vector<std::pair<std::string, Json>> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<Json> named(const std::string& name) const {
    std::vector<Json> out;
    // Filters a copy: all() has released the lock by then, and this method must not hold it when
    // calling all().
    for (auto& [n, p] : all())
      if (n == name) out.push_back(p);
    return out;
  }
  size_t count(const std::string& name, const Json& payload) const {
    size_t n = 0;
    for (auto& p : named(name)) n += p == payload;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace tavro::testing
