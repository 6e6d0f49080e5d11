// Makes a running virtual deck discoverable: a file deck-<pid>.json in the registry
// directory with {"port", "description", "pid", "http_port"}. The registry directory is the
// one given, else $XDG_RUNTIME_DIR/tavro, else /tmp/tavro-run-<euid>; it is created owner
// only, and an existing one must be a directory of this user (not a link). A lister skips
// entries whose pid is no longer running.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::sim {

std::filesystem::path default_registry_dir();

class Registration {
 public:
  Registration() = default;
  ~Registration() { remove(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Writes the entry (through a temporary file and a rename); false with `error` on failure.
  // `parent_pid` is the process that started the simulator, so a later start can tell a
  // deck left behind by a program that is gone.
  bool write(const std::filesystem::path& dir, const std::string& port, int http_port,
             int parent_pid, std::string& error);
  void remove();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavro::sim
