#include "update/update_subsystem.h"

#include "core/runtime.h"
#include "server/route_table.h"

namespace tavro {
namespace {

class UpdateSubsystem : public Subsystem {
 public:
  explicit UpdateSubsystem(std::optional<UpdateOptions> options) : options_(std::move(options)) {}
  const char* name() const override { return "update"; }

  void install(Runtime& rt, RouteTable& routes) override {
    service_ = std::make_unique<UpdateService>(
        rt.paths, options_ ? std::move(*options_) : default_update_options());
    UpdateService* service = service_.get();
    routes.add("GET", "/api/check_update", [service](const HttpRequest&) {
      return HttpResponse::json(service->check_update());
    });
    routes.add("POST", "/api/do_update", [service](const HttpRequest& request) {
      // No body counts as an empty object.
      const Json body = request.body.empty() ? Json::object() : json_body(request);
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
