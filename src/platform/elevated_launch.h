// Starting an installer with administrator rights: the user is asked to allow it, and the
// program does not follow it afterwards.
//
// Thread contract: free function, callable from any thread; it returns once the system
// has answered (the installer then runs on its own).
#pragma once

#include <filesystem>
#include <string>

namespace tavro::platform {

struct ElevatedLaunch {
  long code = 0;      // the shell's result; above 32 means started
  std::string error;  // set when elevation is not available here at all (code is then 0)
};

// Windows: ShellExecuteW with the verb "runas", `parameters`, no working directory, hidden.
// Linux: not available; `error` says so and nothing is started.
ElevatedLaunch launch_elevated(const std::filesystem::path& program, const std::string& parameters);

}  // namespace tavro::platform
