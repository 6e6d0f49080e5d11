// The live values the deck shows: CPU and memory load, the current media item, the system
// mute state (the 2 s block) and the outside temperature (the 300 s block). Each block
// writes the deck state, redraws the slots that show a changed value and tells the UI
// (system_update). When the blocks run is MonitorSchedule's business.
//
// Thread contract: poll_system_monitors is called by one thread at a time, and so is
// poll_weather (the two may run at once, on different threads). The endpoint volume
// interface (`volume_control`) is opened, used and released on the thread that runs
// poll_system_monitors; release_volume_control must be called on that thread before it ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "device/deck.h"
#include "platform/endpoint_volume.h"
#include "platform/http_client.h"
#include "platform/media_session.h"
#include "platform/system_load.h"

namespace tavro {

struct SystemMonitorSeams {
  std::function<std::optional<platform::CpuTimes>(std::string*)> read_cpu_times =
      platform::read_cpu_times;
  std::function<std::optional<platform::MemoryUse>(std::string*)> read_memory_use =
      platform::read_memory_use;
  std::unique_ptr<platform::MediaSessions> media;  // nullptr: the media query gives nothing
  std::function<platform::EndpointOpen()> open_volume = platform::open_default_endpoint_volume;
  std::shared_ptr<platform::HttpClient> http;  // nullptr: no weather
  // Scheme and host of the forecast service. Tests point it at a local server.
  std::string forecast_base = "https://api.open-meteo.com";
};

// The forecast request: fixed coordinates, 2 s limit.
constexpr const char* FORECAST_PATH =
    "/v1/forecast?latitude=50.08&longitude=14.43&current_weather=true";

class SystemMonitor {
 public:
  SystemMonitor(Deck& deck, SystemMonitorSeams seams);

  void poll_system_monitors();
  void poll_weather();
  void release_volume_control() { volume_control_.reset(); }

  // Artist, title and source id of the current media item; empty values on any failure.
  platform::MediaInfo get_current_media();

 private:
  void read_load();
  bool compare_media(const platform::MediaInfo& media);
  void poll_mute();

  Deck& deck_;
  Runtime& rt_;
  SystemMonitorSeams seams_;
  std::optional<platform::CpuTimes> last_cpu_;
  std::unique_ptr<platform::EndpointVolume> volume_control_;
  // The reason the interface last failed to open, while it keeps failing.
  std::optional<std::string> last_open_error_;
};

// A temperature as the program stores it: the number as it reads in the answer (21.4,
// 21.0, 21), followed by "C". nullopt when the value is not a number.
std::optional<std::string> format_temperature(const Json& value);

}  // namespace tavro
