// Windows: LoadLibraryExW searching the application's folder and System32 only (never the
// current directory), and GetProcAddress.
#include <windows.h>

#include "platform/shared_library.h"

namespace tavro::platform {
namespace {

// Owns one loaded module and frees it on destruction, so pointers from `symbol` must not be used
// after the object is gone. Copying is deleted because two owners would free the same module
// twice.
class DllLibrary final : public SharedLibrary {
 public:
  explicit DllLibrary(HMODULE module) : module_(module) {}
  ~DllLibrary() override { FreeLibrary(module_); }
  DllLibrary(const DllLibrary&) = delete;
  DllLibrary& operator=(const DllLibrary&) = delete;

  void* symbol(const char* name) const override {
    // Null when the library exports no such name, so callers test before they cast and call.
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_;
};

// Empty text and a failed conversion both give n = 0 and so an empty string.
std::wstring widen(const std::string& text) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

std::unique_ptr<SharedLibrary> open_shared_library(const std::string& name, std::string* error) {
  if (name.empty()) {
    if (error) *error = "no library name";
    return nullptr;
  }
  const std::wstring wide = widen(name);
  // The flags replace the default search order, so a library in another folder on PATH is not
  // found by its bare name.
  HMODULE module = LoadLibraryExW(
      wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    if (error) *error = "cannot open " + name + " (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  // From here the returned object owns the module reference.
  return std::make_unique<DllLibrary>(module);
}

}  // namespace tavro::platform
