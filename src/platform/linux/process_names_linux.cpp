// Linux: process names from /proc/<pid>/comm (the kernel's name, up to 15 characters).
// Implements: running_process_names. Needs only libc.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process_names.h"

namespace tavro::platform {

std::vector<std::string> running_process_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream in(it->path() / "comm");
    std::string name;
    if (in && std::getline(in, name) && !name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace tavro::platform
