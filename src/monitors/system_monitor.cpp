/*
 * Samples the system and writes the results into the shared state, from which the deck's faces and
 * the UI events are fed. One poll covers load, media and mute, and redraws or announces just what
 * changed; the other fetches the temperature. They run on different worker threads and meet in the
 * state, so each keeps its working data to itself. A reading that fails leaves the last stored
 * value in place, except for media, which falls back to a placeholder.
 */
#include "monitors/system_monitor.h"

#include <charconv>
#include <exception>

#include "core/log.h"
#include "device/deck.h"

namespace tavro {
namespace {

Json system_update(const StateFields& f) {
  return Json{{"sys_mute", f.sys_muted}, {"song", f.current_song}, {"artist", f.current_artist}};
}

}  // namespace

std::optional<std::string> format_temperature(const Json& value) {
  // Integers keep their exact digits: 21 becomes "21C", while the float 21.0 becomes "21.0C"
  // below.
  if (value.is_number_integer()) return value.dump() + "C";
  if (!value.is_number_float()) return std::nullopt;
  char buf[64];
  const double d = value.get<double>();
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return std::nullopt;
  std::string text(buf, end);
  // The shortest form of 21.0 is "21", which needs the ".0" added. Text with a point, an exponent
  // ("1e+20"), "inf" or "nan" is left alone.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text + "C";
}

SystemMonitor::SystemMonitor(Deck& deck, SystemMonitorSeams seams)
    : deck_(deck), rt_(deck.runtime()), seams_(std::move(seams)) {
  // The first block then measures the load since start-up.
  std::string ignored;
  if (seams_.read_cpu_times) last_cpu_ = seams_.read_cpu_times(&ignored);
}

platform::MediaInfo SystemMonitor::get_current_media() {
  if (!seams_.media) return {};
  try {
    return seams_.media->current();
  } catch (const std::exception&) {
    return {};
  }
}

void SystemMonitor::read_load() {
  std::string err;
  if (std::optional<platform::CpuTimes> now = seams_.read_cpu_times(&err)) {
    // The load is the share of busy time between two samples: busy 300 to 350 and total 1000 to
    // 1200 give 50 * 100 / 200 = 25. Requiring the total to grow prevents a division by zero, and
    // both tests keep the unsigned differences from wrapping.
    if (last_cpu_ && now->total > last_cpu_->total && now->busy >= last_cpu_->busy) {
      const uint64_t busy = now->busy - last_cpu_->busy;
      const uint64_t total = now->total - last_cpu_->total;
      rt_.state.set(&StateFields::cpu, static_cast<int>(busy * 100 / total));
    }
    // Moves on even when the sample was not usable, so counters that went backwards cost one
    // reading. After a failed read the old sample stays, and the next load covers the longer span.
    last_cpu_ = now;
  } else {
    log_line("DEBUG Error: CPU load unavailable: " + err);
  }
  if (std::optional<platform::MemoryUse> m = seams_.read_memory_use(&err); m && m->total > 0) {
    // Clamped to 0 when more is reported available than exists, since the unsigned subtraction
    // would wrap.
    const uint64_t used = m->total > m->available ? m->total - m->available : 0;
    rt_.state.set(&StateFields::ram, static_cast<int>(used * 100 / m->total));
  } else {
    log_line("DEBUG Error: Memory load unavailable: " + err);
  }
}

// Compares and stores in one state update, so no reader sees a new title with the old artist.
// Returns true when something changed. Media lacking a title or an artist counts as nothing
// playing.
bool SystemMonitor::compare_media(const platform::MediaInfo& media) {
  return rt_.state.update([&](StateFields& f) {
    if (!media.title.empty() && !media.artist.empty()) {
      if (f.current_song == media.title && f.current_artist == media.artist &&
          f.media_source == media.source) {
        return false;
      }
      f.current_song = media.title;
      f.current_artist = media.artist;
      f.media_source = media.source;
      return true;
    }
    if (f.current_song != "Spotify" || f.current_artist != "Not Playing") {
      f.current_song = "Spotify";
      f.current_artist = "Not Playing";
      f.media_source.reset();
      return true;
    }
    return false;
  });
}

void SystemMonitor::poll_mute() {
  // The opened control is kept between runs and opened again only after a failure has dropped it.
  if (!volume_control_) {
    platform::EndpointOpen opened = seams_.open_volume();
    if (!opened.volume) {
      // Without a sound server this fails on every run: the line once, and again only
      // when the reason changes.
      if (opened.error != last_open_error_) {
        log_line("DEBUG Error: Volume interface init failed: " + opened.error);
        last_open_error_ = opened.error;
      }
      return;
    }
    last_open_error_.reset();
    volume_control_ = std::move(opened.volume);
  }
  const platform::MuteRead read = volume_control_->get_mute();
  if (!read.muted) {
    log_line("DEBUG Warning: Volume polling failed: " + read.error);
    // Dropping the control makes the next run open a new one; sys_muted keeps its last value until
    // then.
    volume_control_.reset();
    return;
  }
  const bool muted = *read.muted;
  // The event is built inside the update, so its song and artist belong to the same moment as the
  // new mute value.
  const std::optional<Json> event = rt_.state.update([&](StateFields& f) -> std::optional<Json> {
    if (f.sys_muted == muted) return std::nullopt;
    f.sys_muted = muted;
    return system_update(f);
  });
  if (!event) return;
  log_line(std::string("DEBUG: System Mute changed to ") + (muted ? "True" : "False") +
           ". Updating deck...");
  rt_.events.emit("system_update", *event);
  for (int slot : deck_.refresh({"sys_muted"}))
    log_line("DEBUG: Updating hardware mute button at " + std::to_string(slot));
}

void SystemMonitor::poll_system_monitors() {
  read_load();
  const bool media_changed = compare_media(get_current_media());
  // The media keys' faces are drawn again with the faces that show the media.
  if (media_changed)
    deck_.refresh({"current_song", "current_artist", "media_source"}, {"spot_next", "spot_prev"});
  // Runs after the media are stored, so a mute event already carries the new song. The media event
  // below reads the fields again and thus includes the mute state just polled.
  poll_mute();
  if (media_changed) rt_.events.emit("system_update", system_update(rt_.state.fields()));
}

void SystemMonitor::poll_weather() {
  if (!seams_.http) return;
  platform::HttpClientRequest request;
  request.url = seams_.forecast_base + FORECAST_PATH;
  request.connect_timeout = std::chrono::seconds(2);
  request.timeout = std::chrono::seconds(2);
  const platform::HttpClientResponse response = seams_.http->fetch(request);
  // Each early return here keeps the previous temperature; the next due run is the retry.
  if (!response.error.empty() || response.status != 200) return;
  // A body that is not JSON gives a discarded value, which fails the object test instead of
  // throwing.
  const Json doc = Json::parse(response.body, nullptr, false);
  if (!doc.is_object()) return;
  auto cw = doc.find("current_weather");
  if (cw == doc.end() || !cw->is_object()) return;
  auto t = cw->find("temperature");
  if (t == cw->end()) return;
  if (std::optional<std::string> temp = format_temperature(*t)) {
    rt_.state.set(&StateFields::temp, *temp);
  }
}

}  // namespace tavro
