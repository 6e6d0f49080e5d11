// Starting a program from a command line, directly: no command interpreter, no file-type
// association, no elevation. The caller neither waits for it nor keeps a handle.
#pragma once

#include <memory>
#include <string>

namespace tavro::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Returns the failure's text (program not found, not startable), or empty.
  virtual std::string start(const std::string& command_line) = 0;
};

// Linux: the line is split into words as a POSIX shell would split it (quotes and
// backslashes, no expansions; see command_words.h) and started with posix_spawnp.
// Windows: CreateProcessW with the line as it stands (the program's own parsing rule).
std::shared_ptr<ProcessLauncher> make_process_launcher();

}  // namespace tavro::platform
