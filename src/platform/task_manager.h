// Starting the system's task manager.
#pragma once

#include <memory>
#include <string>

namespace tavro::platform {

class TaskManagerLauncher {
 public:
  virtual ~TaskManagerLauncher() = default;
  // Starts it without waiting. Returns the failure's text, or empty.
  virtual std::string start_task_manager() = 0;
};

// Linux: gnome-system-monitor, else "xterm -e top". Windows: "taskmgr".
std::shared_ptr<TaskManagerLauncher> make_task_manager_launcher();

}  // namespace tavro::platform
