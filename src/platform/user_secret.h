// Keeping a small secret (a token file's text) protected for the current user.
//  - Windows: CryptProtectData / CryptUnprotectData in the current user's scope; the file
//    holds the protected blob.
//  - Linux: the Secret Service (libsecret, opened at run time) holds the text; the file
//    holds only a reference to the stored item. Where no Secret Service answers, protect
//    fails and the caller keeps the text in an owner-only file.
//
// Thread contract: every call may run on any thread; calls are independent.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

class UserSecretStore {
 public:
  virtual ~UserSecretStore() = default;
  // What to write to the file for `plain`; nullopt (with `error`) when it cannot be
  // protected here.
  virtual std::optional<std::string> protect(std::string_view plain, std::string* error) = 0;
  // The text back from what protect wrote; nullopt (with `error`) when it cannot.
  virtual std::optional<std::string> unprotect(std::string_view stored, std::string* error) = 0;
  // Drops what the store keeps outside the file for `stored`. Never fails.
  virtual void forget(std::string_view stored) = 0;
};

// The store of this OS.
std::shared_ptr<UserSecretStore> make_user_secret_store();

// Creates or replaces `path` with `data`, readable and writable by the current user only
// (Linux: mode 0600, also when the file existed with wider rights). The data goes to
// `path` + ".tmp", flushed to the disk, which then replaces `path` in one step: a crash
// leaves the old file or the new one. Returns the error's text, or empty.
std::string write_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tavro::platform
