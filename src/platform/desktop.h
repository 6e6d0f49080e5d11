// The desktop facilities the actions use, gathered so a Runtime can carry them and a test
// can replace each with a fake. An empty member means "not available": the action that
// needs it does nothing.
#pragma once

#include <memory>

#include "platform/power.h"
#include "platform/process_launcher.h"
#include "platform/task_manager.h"
#include "platform/url_opener.h"

namespace tavro::platform {

struct DesktopServices {
  std::shared_ptr<UrlOpener> url_opener;
  std::shared_ptr<ProcessLauncher> process_launcher;
  std::shared_ptr<PowerControl> power;
  std::shared_ptr<TaskManagerLauncher> task_manager;
};

// The real facilities of this system.
inline DesktopServices make_desktop_services() {
  return {make_url_opener(), make_process_launcher(), make_power_control(),
          make_task_manager_launcher()};
}

}  // namespace tavro::platform
