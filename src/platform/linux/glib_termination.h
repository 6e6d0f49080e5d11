// Linux, for the GLib-based front-end modules: the termination requests (SIGINT, SIGTERM,
// SIGHUP; blocked in every thread since start-up) as a source on the default GLib main
// context, through a signalfd. Header-only: each module compiles its own copy.
#pragma once

#include <glib-unix.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "platform/linux/termination_signals.h"

namespace tavro::platform {

// Calls `on_request` on the main loop's thread at each termination request.
inline void watch_termination(std::function<void()> on_request) {
  const int fd = termination_signal_fd(SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return;
  auto* callback = new std::function<void()>(std::move(on_request));  // lives with the source
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](gint source_fd, GIOCondition, gpointer data) -> gboolean {
        signalfd_siginfo info;
        while (read(source_fd, &info, sizeof info) == sizeof info) {
        }
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      callback, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tavro::platform
