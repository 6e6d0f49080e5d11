// The desktop's application windows: the process behind the foreground window, and the
// processes of the visible top-level windows.
//
// A process name is the executable's file name as the system reports it (Windows:
// "notepad.exe"; Linux: the file name of /proc/<pid>/exe, which has no extension).
//
// Thread contract: an AppWindows object may be used from several threads; calls are
// serialised inside it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tavro::platform {

struct ActiveProcess {
  enum class Kind {
    kFound,      // `name` holds the process name
    kNone,       // no foreground window, or its process is gone or may not be inspected
    kNoDisplay,  // no desktop to ask (Linux: no X display); `error` says why
    kFailed,     // any other failure; `error` says what
  };
  Kind kind = Kind::kNone;
  std::string name;
  std::string error;
};

struct WindowApps {
  bool ok = false;
  std::vector<std::string> names;  // distinct and sorted when ok
  std::string error;               // when not ok
};

class AppWindows {
 public:
  virtual ~AppWindows() = default;
  virtual ActiveProcess active_window_process() = 0;
  // The distinct process names of the visible (or minimised) top-level windows that have a
  // non-empty title, in ascending byte order. Windows whose process cannot be read are
  // skipped.
  virtual WindowApps running_apps() = 0;
};

// Opens nothing until the first call (Linux: connects to $DISPLAY then, and again after the
// connection is lost).
std::unique_ptr<AppWindows> make_app_windows();

}  // namespace tavro::platform
