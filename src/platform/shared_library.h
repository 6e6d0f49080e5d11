// Shared libraries opened at run time. Tavro links its heavy, rarely used dependencies this
// way, so that they cost neither start-up time nor memory until the first time they are
// needed.
//
// Thread contract: open and symbol may be called from any thread; a SharedLibrary is not
// closed while it lives (the handle is released by its destructor).
#pragma once

#include <memory>
#include <string>

namespace tavro::platform {

class SharedLibrary {
 public:
  virtual ~SharedLibrary() = default;

  // The address of an exported symbol, or nullptr when the library has none by that name.
  virtual void* symbol(const char* name) const = 0;
};

// Opens a library by the name the system's loader searches for ("libvips.so.42",
// "foo.dll"), with every symbol it needs resolved now. Returns nullptr and sets `error` when
// it cannot be opened or the name is empty.
std::unique_ptr<SharedLibrary> open_shared_library(const std::string& name, std::string* error);

// Sets the function pointer `fn` to the library's symbol `name`; false when it has none.
template <class Fn>
bool take_symbol(const SharedLibrary& library, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(library.symbol(name));
  return fn != nullptr;
}

}  // namespace tavro::platform
