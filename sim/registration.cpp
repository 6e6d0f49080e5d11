// Implements the registry file of a virtual deck (Linux: getpid, geteuid, lstat).
#include "registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tavro::sim {

// An empty XDG_RUNTIME_DIR counts as unset. The fallback carries the effective user id, so users
// sharing /tmp get separate directories.
std::filesystem::path default_registry_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::filesystem::path(runtime) / "tavro";
  return "/tmp/tavro-run-" + std::to_string(geteuid());
}

namespace {

bool ensure_private_dir(const std::filesystem::path& dir, std::string& error) {
  std::error_code ec;
  // The error code is ignored because the mkdir below also fails when the parent is missing, and
  // reports it.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = dir.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat does not follow links, so a link to a directory fails S_ISDIR. The check matters when
  // mkdir found the name already taken.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    error = dir.string() + ": not a directory of this user";
    return false;
  }
  return true;
}

}  // namespace

bool Registration::write(const std::filesystem::path& dir, const std::string& port, int http_port,
                         int parent_pid, std::string& error) {
  if (!ensure_private_dir(dir, error)) return false;
  int pid = static_cast<int>(getpid());
  using nlohmann::json;
  std::string text = "{\"port\": " + json(port).dump() +
                     ", \"description\": " + json("Tavro Virtual Deck (" + port + ")").dump() +
                     ", \"pid\": " + std::to_string(pid) +
                     ", \"http_port\": " + std::to_string(http_port) +
                     ", \"parent_pid\": " + std::to_string(parent_pid) + "}";
  std::filesystem::path final_path = dir / ("deck-" + std::to_string(pid) + ".json");
  // Placed in the same directory so the rename stays within one filesystem and a lister does not
  // find a half-written entry under the final name.
  std::filesystem::path tmp = dir / (".deck-" + std::to_string(pid) + ".json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text << "\n";
    if (!out) {
      error = tmp.string() + ": write failed";
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, final_path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    error = final_path.string() + ": " + ec.message();
    return false;
  }
  // Set only on success, so remove() after a failed first write touches no file.
  path_ = final_path;
  return true;
}

// Clearing path_ makes a second call do nothing, as when main removes the entry and the destructor
// runs later. Deletion errors are ignored.
void Registration::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  path_.clear();
}

}  // namespace tavro::sim
