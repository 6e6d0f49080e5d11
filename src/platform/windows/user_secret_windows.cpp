// Windows: CryptProtectData / CryptUnprotectData in the current user's scope; the file holds
// the protected blob. Files under the user's profile inherit its owner-only access; each is
// written to a temporary file and moved over the old one.
// Implements: make_user_secret_store, write_private_file. Needs crypt32.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include "platform/durable_file.h"
#include "platform/user_secret.h"

namespace tavro::platform {
namespace {

std::string win_error(DWORD code) { return "Windows error " + std::to_string(code); }

class DpapiStore final : public UserSecretStore {
 public:
  std::optional<std::string> protect(std::string_view plain, std::string* error) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Tavro", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
      if (error) *error = win_error(GetLastError());
      return std::nullopt;
    }
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return blob;
  }

  std::optional<std::string> unprotect(std::string_view stored, std::string* error) override {
    DATA_BLOB in{static_cast<DWORD>(stored.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(stored.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      if (error) *error = win_error(GetLastError());
      return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return text;
  }

  void forget(std::string_view) override {}
};

}  // namespace

std::shared_ptr<UserSecretStore> make_user_secret_store() { return std::make_shared<DpapiStore>(); }

std::string write_private_file(const std::filesystem::path& path, std::string_view data) {
  // Written beside the file and moved over it, so a crash leaves the old file or the new
  // one, never a part of either.
  std::filesystem::path temp = path;
  temp += ".tmp";
  std::string err = write_file_synced(temp, data);
  if (err.empty()) err = replace_file(temp, path);
  if (!err.empty()) DeleteFileW(temp.wstring().c_str());
  return err;
}

}  // namespace tavro::platform
