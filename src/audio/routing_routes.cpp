/*
 * Carries the audio page's choices into the deck state, the running mixer and the configuration
 * file. save_routing does all three in that order, save_settings only changes the state and saves,
 * and status reads back the state together with the mixer's running flag. The mixer is optional
 * throughout: without one the settings are still stored. Values are normalised on the way in, so
 * number-like text is kept as an integer wherever it reads as one.
 */
#include "audio/routing_routes.h"

#include <exception>
#include <string>

#include "audio/audio_engine.h"
#include "audio/mixing.h"
#include "audio/sound_tools.h"
#include "core/log.h"

namespace tavro {
namespace {

HttpResponse failure(const std::string& error) {
  return HttpResponse::json(Json{{"success", false}, {"error", error}});
}

// The change stays in memory; the configuration file could not take it.
HttpResponse save_failure(const std::string& error) {
  return HttpResponse::json(
      Json{{"success", false}, {"error", "Could not save the configuration: " + error}}, 500);
}

// `when_absent` stands in only for a missing key; a key sent as null gives null.
Json member(const Json& body, const char* key, Json when_absent = nullptr) {
  const auto it = body.find(key);
  return it == body.end() ? when_absent : *it;
}

// An integer when the value reads as one, else the value as sent.
Json as_integer_if_possible(const Json& value) {
  // Never refuses: a device name passes through untouched, so the caller needs no error path.
  if (const auto v = read_integer(value)) return Json(*v);
  return value;
}

std::string not_a_number(const char* what, const Json& value) {
  return std::string(what) +
         " is not a number: " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The deck state as one document for the log: the current page, the pages and the settings.
std::string state_text(Runtime& rt) {
  Json doc = rt.state.config_document();
  doc["current_page"] = rt.state.get(&StateFields::current_page);
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpResponse save_routing(Runtime& rt, const HttpRequest& req) {
  const Json body = json_body(req);
  try {
    Json mic_in = member(body, "mic_in");
    Json virtual_out = member(body, "virtual_out");
    // Null, the empty text and "None" mean no choice and are stored just as sent.
    if (!mic_in.is_null() && mic_in != "" && mic_in != "None")
      mic_in = as_integer_if_possible(mic_in);
    if (!virtual_out.is_null() && virtual_out != "" && virtual_out != "None" &&
        virtual_out != "none" && virtual_out != "default") {
      virtual_out = as_integer_if_possible(virtual_out);
    }
    const Json enabled = member(body, "enabled", false);
    // A value that is no boolean counts as on unless json_empty() finds it empty.
    const bool passthrough = enabled.is_boolean() ? enabled.get<bool>() : !json_empty(enabled);
    rt.state.set(&StateFields::mic_in_id, mic_in);
    rt.state.set(&StateFields::virtual_out_id, virtual_out);
    rt.state.set(&StateFields::mic_passthrough, passthrough);
    // Here an absent or null device keeps the stored one, whereas save_settings replaces an absent
    // one with "default".
    if (const Json device = member(body, "sound_device"); !device.is_null()) {
      rt.state.set(&StateFields::sound_device, device);
    }
    if (const Json volume = member(body, "master_volume"); !volume.is_null()) {
      // A volume that does not read as an integer is passed over and the old one stays;
      // save_settings refuses it instead.
      if (const auto v = read_integer(volume)) rt.state.set(&StateFields::master_volume, Json(*v));
    }
    log_line("[DEBUG] save_audio_routing: state=" + state_text(rt));

    // The local shared_ptr keeps the mixer alive until the handler is done with it.
    if (const std::shared_ptr<AudioEngine> mixer = rt.audio_manager) {
      // Set before start(), so a mixer that starts now does so with the new choice.
      mixer->passthrough_enabled = passthrough;
      if (!is_no_device(virtual_out)) {
        // -1 is the host's default input; the result is not the client's concern.
        mixer->start(mic_in == Json(-1) ? Json() : mic_in, virtual_out);
      } else {
        // Without a virtual output there is nowhere to send the mix, so a running mixer is ended.
        mixer->stop();
      }
    }
    // Saving comes after the mixer change, so a failed save is reported while the new routing is
    // already in use. An exception from the mixer goes to the catch below and skips the save.
    if (std::string error = rt.save_config(); !error.empty()) return save_failure(error);
    return HttpResponse::json(Json{{"success", true}});
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

HttpResponse status(Runtime& rt) {
  // The settings come from a single read of the state; is_running is asked of the mixer afterwards
  // and may reflect a later moment.
  const StateFields s = rt.state.fields();
  const std::shared_ptr<AudioEngine> mixer = rt.audio_manager;
  return HttpResponse::json(Json{{"enabled", s.mic_passthrough},
                                 {"mic_in", s.mic_in_id},
                                 {"virtual_out", s.virtual_out_id},
                                 {"sound_device", s.sound_device},
                                 {"master_volume", s.master_volume},
                                 // Beyond the mixer's own fields: the page shows the
                                 // secondary device it saves alongside.
                                 {"secondary_sound_device", s.secondary_sound_device},
                                 {"is_running", mixer && mixer->is_running()}});
}

HttpResponse save_settings(Runtime& rt, const HttpRequest& req) {
  const Json body = json_body(req);
  try {
    rt.state.set(&StateFields::sound_device, member(body, "sound_device", "default"));
    rt.state.set(&StateFields::secondary_sound_device,
                 member(body, "secondary_sound_device", "none"));
    // A missing volume means 100, but one that is sent must read as an integer or the request is
    // refused before anything is saved.
    const Json volume = member(body, "master_volume", 100);
    const auto v = read_integer(volume);
    if (!v) return failure(not_a_number("master_volume", volume));
    rt.state.set(&StateFields::master_volume, Json(*v));
    if (std::string error = rt.save_config(); !error.empty()) return save_failure(error);
    return HttpResponse::json(Json{{"success", true}});
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace

// The handlers hold `rt` by reference, so the runtime must outlive the route table's use of them.
void register_routing_routes(RouteTable& routes, Runtime& rt) {
  routes.add("POST", "/api/audio/save_routing",
             [&rt](const HttpRequest& req) { return save_routing(rt, req); });
  routes.add("GET", "/api/audio/status", [&rt](const HttpRequest&) { return status(rt); });
  routes.add("POST", "/api/save_audio_settings",
             [&rt](const HttpRequest& req) { return save_settings(rt, req); });
}

}  // namespace tavro
