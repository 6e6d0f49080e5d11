#include "update/update_subsystem.h"

#include "core/runtime.h"
#include "http/route_table.h"

namespace tavro {
namespace {

class UpdateSubsystem : public Subsystem {
 public:
  explicit UpdateSubsystem(std::optional<UpdateOptions> options) : options_(std::move(options)) {}
  const char* name() const override { return "update"; }

  void install(Runtime& rt, RouteTable& routes) override {
    UpdateOptions options = options_ ? std::move(*options_) : default_update_options();
    // The request threads are joined before any subsystem's stop(): a long download or
    // check ends on the program's stop signal instead.
    if (!options.stop_requested) options.stop_requested = [&rt] { return rt.stopping.is_set(); };
    service_ = std::make_unique<UpdateService>(rt.paths, std::move(options));
    UpdateService* service = service_.get();
    routes.add("GET", "/api/check_update", [service](const HttpRequest&) {
      return HttpResponse::json(service->check_update());
    });
    routes.add("POST", "/api/do_update", [service, &rt](const HttpRequest& request) {
      // No body counts as an empty object.
      const Json body = request.body.empty() ? Json::object() : json_body(request);
      // A new version may read the configuration differently: keep the one this one wrote.
      (void)rt.config.keep_backup("update");
      return HttpResponse::json(service->do_update(body));
    });
  }

  void stop() override {
    if (service_) service_->stop();
  }

 private:
  std::optional<UpdateOptions> options_;
  std::unique_ptr<UpdateService> service_;
};

}  // namespace

std::unique_ptr<Subsystem> make_update_subsystem(std::optional<UpdateOptions> options) {
  return std::make_unique<UpdateSubsystem>(std::move(options));
}

}  // namespace tavro
