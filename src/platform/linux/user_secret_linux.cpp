// Linux: the Secret Service through libsecret, opened at run time, so that a desktop without
// it (or without libsecret) still runs. The stored file holds "tavro-secret-service:<id>";
// the text itself is the Secret Service item with that id. Owner-only files by mode 0600,
// written to a temporary file and renamed over the old one.
// Implements: make_user_secret_store, write_private_file. Needs libsecret-1 at run time
// (optional) and its headers at build time.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/durable_file.h"
#include "platform/shared_library.h"
#include "platform/user_secret.h"

namespace tavro::platform {
namespace {

constexpr std::string_view kPrefix = "tavro-secret-service:";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.tavro.Secret",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

struct Libsecret {
  std::unique_ptr<SharedLibrary> lib;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&g_error_free) free_error = nullptr;
  std::string error;
};

// Opened once; nullptr members when it is missing.
const Libsecret& libsecret() {
  static Libsecret ls = [] {
    Libsecret l;
    l.lib = open_shared_library("libsecret-1.so.0", &l.error);
    if (!l.lib) return l;
    l.store = reinterpret_cast<decltype(l.store)>(l.lib->symbol("secret_password_store_sync"));
    l.lookup = reinterpret_cast<decltype(l.lookup)>(l.lib->symbol("secret_password_lookup_sync"));
    l.clear = reinterpret_cast<decltype(l.clear)>(l.lib->symbol("secret_password_clear_sync"));
    l.free_password =
        reinterpret_cast<decltype(l.free_password)>(l.lib->symbol("secret_password_free"));
    l.free_error = reinterpret_cast<decltype(l.free_error)>(l.lib->symbol("g_error_free"));
    if (!l.store || !l.lookup || !l.clear || !l.free_password || !l.free_error) {
      l.error = "libsecret lacks the password functions";
      l.lib.reset();
    }
    return l;
  }();
  return ls;
}

// Without a session bus, GLib would try to start one (dbus-launch); there is no Secret
// Service to find then anyway.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

std::string take_error(const Libsecret& ls, GError* e, const char* fallback) {
  std::string text = e && e->message ? e->message : fallback;
  if (e) ls.free_error(e);
  return text;
}

// 32 hexadecimal digits: a random UUID without its hyphens.
std::string new_item_id() {
  std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  std::erase(id, '-');
  return id;
}

std::optional<std::string> item_id(std::string_view stored) {
  while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r'))
    stored.remove_suffix(1);
  if (stored.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string id(stored.substr(kPrefix.size()));
  if (id.empty()) return std::nullopt;
  return id;
}

class SecretServiceStore final : public UserSecretStore {
 public:
  std::optional<std::string> protect(std::string_view plain, std::string* error) override {
    const Libsecret* ls = usable(error);
    if (!ls) return std::nullopt;
    const std::string id = new_item_id();
    const std::string text(plain);
    GError* e = nullptr;
    const gboolean ok = ls->store(schema(), SECRET_COLLECTION_DEFAULT, "Tavro Discord token",
                                  text.c_str(), nullptr, &e, "item", id.c_str(), nullptr);
    if (!ok || e) {
      if (error) *error = take_error(*ls, e, "the Secret Service refused the item");
      return std::nullopt;
    }
    return std::string(kPrefix) + id + "\n";
  }

  std::optional<std::string> unprotect(std::string_view stored, std::string* error) override {
    const auto id = item_id(stored);
    if (!id) {
      if (error) *error = "not a protected token file";
      return std::nullopt;
    }
    const Libsecret* ls = usable(error);
    if (!ls) return std::nullopt;
    GError* e = nullptr;
    gchar* text = ls->lookup(schema(), nullptr, &e, "item", id->c_str(), nullptr);
    if (e || !text) {
      if (error) *error = take_error(*ls, e, "the Secret Service holds no such item");
      if (text) ls->free_password(text);
      return std::nullopt;
    }
    std::string out(text);
    ls->free_password(text);
    return out;
  }

  void forget(std::string_view stored) override {
    const auto id = item_id(stored);
    if (!id) return;
    const Libsecret* ls = usable(nullptr);
    if (!ls) return;
    GError* e = nullptr;
    ls->clear(schema(), nullptr, &e, "item", id->c_str(), nullptr);
    if (e) ls->free_error(e);
  }

 private:
  static const Libsecret* usable(std::string* error) {
    if (!session_bus_present()) {
      if (error) *error = "no session bus";
      return nullptr;
    }
    const Libsecret& ls = libsecret();
    if (!ls.lib) {
      if (error) *error = ls.error;
      return nullptr;
    }
    return &ls;
  }
};

}  // namespace

std::shared_ptr<UserSecretStore> make_user_secret_store() {
  return std::make_shared<SecretServiceStore>();
}

std::string write_private_file(const std::filesystem::path& path, std::string_view data) {
  // Written beside the file and renamed over it, so a crash leaves the old file or the new
  // one, never a part of either.
  std::filesystem::path temp = path;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  std::string err;
  if (::fchmod(fd, 0600) != 0) err = std::strerror(errno);
  size_t done = 0;
  while (err.empty() && done < data.size()) {
    ssize_t k = ::write(fd, data.data() + done, data.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0)
      err = std::strerror(errno);
    else
      done += static_cast<size_t>(k);
  }
  if (err.empty() && ::fsync(fd) != 0) err = std::strerror(errno);
  if (::close(fd) != 0 && err.empty()) err = std::strerror(errno);
  if (err.empty()) err = replace_file(temp, path);
  if (!err.empty()) ::unlink(temp.c_str());
  return err;
}

}  // namespace tavro::platform
