#include "monitors/monitor_routes.h"

#include <string>

#include "base/text.h"

namespace tavro {
namespace {

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// The answer after a change and its save: `answer`, or (the change staying in memory until
// the next save that succeeds) the save's failure.
HttpResponse saved(Runtime& rt, Json answer = Json{{"success", true}}) {
  const std::string error = rt.save_config();
  if (!error.empty()) {
    return HttpResponse::json(failure("Could not save the configuration: " + error), 500);
  }
  return HttpResponse::json(answer);
}

// The feature switch from a request member: booleans as they are; other values by the
// program's emptiness test (0, "", null, [] and {} are false).
bool switch_value(const Json& value) {
  return value.is_boolean() ? value.get<bool>() : !json_empty(value);
}

}  // namespace

void register_monitor_routes(RouteTable& routes, Runtime& rt,
                             std::shared_ptr<platform::AppWindows> windows) {
  routes.add("GET", "/api/list_running_apps", [windows](const HttpRequest&) {
    if (!windows) return HttpResponse::json(failure("no window system"));
    const platform::WindowApps apps = windows->running_apps();
    if (!apps.ok) return HttpResponse::json(failure(apps.error));
    return HttpResponse::json(Json{{"success", true}, {"apps", apps.names}});
  });

  // The values the stats, weather and media cells show. Song, artist and mute also travel
  // with system_update; cpu, ram and the temperature only here.
  routes.add("GET", "/api/monitors/live", [&rt](const HttpRequest&) {
    const StateFields f = rt.state.fields();
    return HttpResponse::json(Json{{"success", true},
                                   {"cpu", f.cpu},
                                   {"ram", f.ram},
                                   {"temp", f.temp},
                                   {"song", f.current_song},
                                   {"artist", f.current_artist},
                                   {"source", f.media_source ? Json(*f.media_source) : Json()},
                                   {"sys_mute", f.sys_muted}});
  });

  routes.add("GET", "/api/auto_profiles/list", [&rt](const HttpRequest&) {
    return HttpResponse::json(
        Json{{"success", true}, {"profiles", rt.state.get(&StateFields::auto_profiles)}});
  });

  routes.add("POST", "/api/auto_profiles/toggle", [&rt](const HttpRequest& request) {
    const Json body = json_body(request);
    const bool enabled = body.contains("enabled") ? switch_value(body["enabled"]) : true;
    rt.state.set(&StateFields::auto_switch_enabled, enabled);
    return saved(rt, Json{{"success", true}, {"enabled", enabled}});
  });

  routes.add("POST", "/api/auto_profiles/delete", [&rt](const HttpRequest& request) {
    const Json body = json_body(request);
    const std::string process = json_text(body.value("process", Json()));
    const bool removed = rt.state.update([&](StateFields& f) {
      return f.auto_profiles.is_object() && f.auto_profiles.erase(process) > 0;
    });
    if (!removed) return HttpResponse::json(failure("Process not found"));
    return saved(rt);
  });

  routes.add("POST", "/api/page_process", [&rt](const HttpRequest& request) {
    const Json body = json_body(request);
    const Json page = body.value("page", Json());
    if (json_empty(page)) return HttpResponse::json(failure("No page ID"));
    const std::string process = std::string(text::trim(json_text(body.value("process", Json()))));
    if (process.empty()) return HttpResponse::json(failure("No process name"));
    rt.state.update([&](StateFields& f) {
      if (!f.auto_profiles.is_object()) f.auto_profiles = Json::object();
      f.auto_profiles[process] = page;
    });
    return saved(rt);
  });
}

}  // namespace tavro
