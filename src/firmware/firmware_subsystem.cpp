/*
 * Exposes one FlashJob over HTTP: install creates the job before the routes, whose handlers keep a
 * reference to it and turn its answers into JSON, a refusal as success false with the reason.
 */
#include "firmware/firmware_subsystem.h"

#include "http/route_table.h"

namespace tavro {

void register_flash_routes(RouteTable& routes, FlashJob& job) {
  routes.add("POST", "/api/flash", [&job](const HttpRequest&) {
    if (std::string error = job.request(); !error.empty())
      return HttpResponse::json(Json{{"success", false}, {"error", error}});
    return HttpResponse::json(Json{{"success", true}});
  });
  routes.add("POST", "/api/flash/cancel", [&job](const HttpRequest&) {
    if (!job.cancel())
      return HttpResponse::json(Json{{"success", false}, {"error", FlashJob::kNotRunning}});
    return HttpResponse::json(Json{{"success", true}});
  });
  routes.add("GET", "/api/flash/status", [&job](const HttpRequest&) {
    return HttpResponse::json(Json{{"running", job.running()}});
  });
}

void FirmwareSubsystem::install(Runtime&, RouteTable& routes) {
  job_ = std::make_unique<FlashJob>(deck_);
  register_flash_routes(routes, *job_);
}

void FirmwareSubsystem::stop() {
  // Null until install has run. The job is stopped but kept, since the route handlers still refer
  // to it.
  if (job_) job_->stop();
}

}  // namespace tavro
