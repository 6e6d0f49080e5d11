// Linux: dlopen with RTLD_NOW | RTLD_LOCAL, so a missing symbol shows at open and the
// library's names do not leak into later lookups.
#include <dlfcn.h>

#include "platform/shared_library.h"

namespace tavro::platform {
namespace {

class DlLibrary final : public SharedLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { dlclose(handle_); }
  DlLibrary(const DlLibrary&) = delete;
  DlLibrary& operator=(const DlLibrary&) = delete;

  void* symbol(const char* name) const override { return dlsym(handle_, name); }

 private:
  void* handle_;
};

}  // namespace

std::unique_ptr<SharedLibrary> open_shared_library(const std::string& name, std::string* error) {
  if (name.empty()) {  // dlopen would hand back the program itself
    if (error) *error = "no library name";
    return nullptr;
  }
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    if (error) *error = why ? why : ("cannot open " + name);
    return nullptr;
  }
  return std::make_unique<DlLibrary>(handle);
}

}  // namespace tavro::platform
