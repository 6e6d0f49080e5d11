#include "monitors/monitors_subsystem.h"

#include "monitors/monitor_routes.h"
#include "monitors/monitor_schedule.h"
#include "monitors/smart_profiles.h"
#include "monitors/system_monitor.h"

namespace tavro {

MonitorsSubsystem::MonitorsSubsystem(Deck& deck, MonitorsOptions options)
    : deck_(deck), options_(std::move(options)) {}
MonitorsSubsystem::~MonitorsSubsystem() { stop(); }

void MonitorsSubsystem::install(Runtime& rt, RouteTable& routes) {
  SystemMonitorSeams seams;
  if (options_.seams) {
    seams = options_.seams();
  } else {
    seams.media = platform::make_media_sessions();
    seams.http = platform::make_http_client();
  }
  monitor_ = std::make_unique<SystemMonitor>(deck_, std::move(seams));
  MonitorSchedule::Blocks blocks;
  blocks.system = [m = monitor_.get()] { m->poll_system_monitors(); };
  blocks.weather = [m = monitor_.get()] { m->poll_weather(); };
  blocks.system_thread_exit = [m = monitor_.get()] { m->release_volume_control(); };
  schedule_ = std::make_shared<MonitorSchedule>(std::move(blocks), rt.services.clock());
  // The device link may still pass by after this subsystem is gone: the hook keeps the
  // (by then stopped) schedule alive, and a stopped schedule starts nothing.
  rt.on_link_pass = [s = schedule_] { s->on_link_pass(); };

  // The loop and the request threads each have a window-system connection of their own,
  // so a slow listing never holds the loop up.
  const auto app_windows = [this]() -> std::shared_ptr<platform::AppWindows> {
    return options_.app_windows ? options_.app_windows() : platform::make_app_windows();
  };
  SmartProfiles::Options options;
  options.active_window = [w = app_windows()] { return w->active_window_process(); };
  std::shared_ptr<platform::AppWindows> windows = app_windows();
  smart_ = std::make_unique<SmartProfiles>(deck_, std::move(options));
  register_monitor_routes(routes, rt, std::move(windows));
}

void MonitorsSubsystem::start() {
  if (smart_) smart_->start();
  if (schedule_) schedule_->start();
}

void MonitorsSubsystem::stop() {
  if (schedule_) schedule_->stop();
  if (smart_) smart_->stop();
}

}  // namespace tavro
