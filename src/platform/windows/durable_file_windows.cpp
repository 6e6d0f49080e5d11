// Windows: CreateFileW/WriteFile/FlushFileBuffers and MoveFileExW with REPLACE_EXISTING and
// WRITE_THROUGH (the rename is durable when it returns), tried again while a reader holds the
// file it replaces.
#include <windows.h>

#include "platform/durable_file.h"

namespace tavro::platform {
namespace {
std::string last_error_text(const char* what, const std::filesystem::path& path) {
  DWORD code = GetLastError();
  char buf[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, sizeof(buf), nullptr);
  std::string msg(buf, n);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  return "[WinError " + std::to_string(code) + "] " + msg + ": '" + path.string() + "' (" + what +
         ")";
}
}  // namespace

std::string write_file_synced(const std::filesystem::path& path, std::string_view data) {
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error_text("open", path);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > 1u << 30 ? 1u << 30 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr)) {
      std::string err = last_error_text("write", path);
      CloseHandle(h);
      return err;
    }
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(h)) {
    std::string err = last_error_text("flush", path);
    CloseHandle(h);
    return err;
  }
  CloseHandle(h);
  return {};
}

std::string replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A reader that has the old file open (another thread of ours, a virus scanner, a backup
  // tool) makes the replacement fail with access denied or a sharing violation until it
  // closes it: such a failure is tried again for about half a second.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD code = GetLastError();
    if (attempt >= 20 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) {
      SetLastError(code);
      return last_error_text("rename", from);
    }
    Sleep(25);
  }
}

}  // namespace tavro::platform
