// The names of the running processes (Linux: /proc/<pid>/comm; Windows: the executable's
// file name from a Toolhelp snapshot). Processes that cannot be read are skipped.
#pragma once

#include <string>
#include <vector>

namespace tavro::platform {

std::vector<std::string> running_process_names();

}  // namespace tavro::platform
