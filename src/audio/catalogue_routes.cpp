#include "audio/catalogue_routes.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/version.h"
#include "core/log.h"

namespace tavro {

namespace {

HttpResponse critical_error(const std::string& what, const std::string& where) {
  const std::string error = "Critical API Error in sound_info: " + what;
  const std::string traceback = "GET /api/sound_info, " + where + ": " + what;
  log_line(error);
  log_line(traceback);
  return HttpResponse::json({{"success", false}, {"error", error}, {"traceback", traceback}}, 500);
}

// The last catalogue read and when. Thread contract: request threads; mu is held while the
// source runs, so one child answers every request that waits meanwhile.
struct CatalogueCache {
  Mutex mu;
  std::optional<AudioCatalogue> last GUARDED_BY(mu);
  std::chrono::steady_clock::time_point read_at GUARDED_BY(mu);

  AudioCatalogue get(const CatalogueSource& source, std::chrono::milliseconds max_age) {
    MutexLock lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (!last || now - read_at >= max_age) {
      last = source();  // a failure throws and leaves nothing cached
      read_at = std::chrono::steady_clock::now();
    }
    return *last;
  }

  void forget() {
    MutexLock lock(mu);
    last.reset();
  }
};

}  // namespace

std::function<void()> register_catalogue_routes(RouteTable& routes, CatalogueSource source,
                                                std::chrono::milliseconds max_age) {
  if (!source) source = [] { return get_audio_devices_robust(); };
  auto cache = std::make_shared<CatalogueCache>();
  routes.add(
      "GET", "/api/sound_info", [source = std::move(source), cache, max_age](const HttpRequest&) {
        log_line("[DEBUG] API /api/sound_info hit!");
        const char* where = "reading the device catalogue";
        try {
          const AudioCatalogue catalogue = cache->get(source, max_age);
          where = "building the answer";
          Json devices = Json::array();
          for (const Json& d : catalogue.inputs) devices.push_back(d);
          for (const Json& d : catalogue.outputs) devices.push_back(d);
          Json body = {{"success", true}, {"devices", std::move(devices)}, {"version", VERSION}};
          // Names arrive as the child escaped them; a name that is no valid UTF-8 is replaced
          // rather than failing the whole answer.
          HttpResponse r;
          r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
          return r;
        } catch (const std::exception& e) {
          return critical_error(e.what(), where);
        } catch (...) {
          return critical_error("unknown error", where);
        }
      });
  return [cache] { cache->forget(); };
}

}  // namespace tavro
