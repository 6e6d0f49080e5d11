// An owned registration (an action handler, a hook): dropping the handle, by reset or by
// its destruction, undoes the registration. A subsystem keeps its handles and drops them in
// stop, so nothing reaches it once it has stopped.
//
// Thread contract: a handle is used by one thread at a time; what the undo does is the
// registry's to make thread-safe.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace tavro {

class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> undo) : undo_(std::move(undo)) {}
  Registration(Registration&& other) noexcept : undo_(std::exchange(other.undo_, {})) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      reset();
      undo_ = std::exchange(other.undo_, {});
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  // Whether dropping the handle undoes anything (an empty handle: nothing was registered).
  bool active() const { return static_cast<bool>(undo_); }

  void reset() {
    if (auto undo = std::exchange(undo_, {})) undo();
  }

 private:
  std::function<void()> undo_;
};

using Registrations = std::vector<Registration>;

}  // namespace tavro
