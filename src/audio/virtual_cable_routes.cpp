/*
 * Completes a set of options with the system's own functions and uses it in two places: a POST
 * handler that installs the driver or sets up the virtual microphone on request, and a start-up
 * call that makes the microphone again. Both choose their path by the platform's kind. The handler
 * keeps its own copy of the completed options, so they live as long as the route does.
 */
#include "audio/virtual_cable_routes.h"

#include <exception>
#include <string>

#include "core/log.h"

namespace tavro {

namespace {

// Members the caller set are kept. Afterwards `kind` holds a value and the three work functions
// can be called without a test; `devices_changed` may still be empty.
VirtualCableOptions with_defaults(VirtualCableOptions o) {
  if (!o.kind) o.kind = platform::virtual_cable_kind();
  if (!o.install_driver) {
    o.install_driver = [] {
      VbcableDownload download;
      // The client is made when the installer runs, so registering the route creates none.
      download.http = platform::make_http_client();
      return install_vbcable(system_vbcable_steps(std::move(download)));
    };
  }
  if (!o.ensure_microphone)
    o.ensure_microphone = [] { return platform::ensure_virtual_microphone(); };
  if (!o.microphone_configured) {
    o.microphone_configured = [] { return platform::virtual_microphone_configured(); };
  }
  return o;
}

Json microphone_reply(const platform::VirtualMicResult& result) {
  if (!result.setup) return Json{{"success", false}, {"error", result.error}};
  const platform::VirtualMicSetup& s = *result.setup;
  return Json{{"success", true},
              {"sink", s.sink},
              {"sink_created", s.loaded_sink},
              {"source", s.source},
              {"source_created", s.loaded_source},
              {"output_device", s.output_device}};
}

std::string shown(const std::string& name, bool created) {
  return name + (created ? " (created)" : " (present)");
}

}  // namespace

void register_virtual_cable_routes(RouteTable& routes, VirtualCableOptions options) {
  options = with_defaults(std::move(options));
  routes.add("POST", "/api/install_vbcable", [options](const HttpRequest&) {
    // The destructor reports the change on each way out of the handler: both replies of the driver
    // branch, the microphone's reply, and an exception. The reference points into the handler's
    // captured options, which outlive the call.
    struct Changed {
      const std::function<void()>& fn;
      ~Changed() {
        if (fn) fn();
      }
    } changed{options.devices_changed};
    if (*options.kind == platform::VirtualCableKind::kDriverInstaller) {
      const InstallOutcome outcome = options.install_driver();
      if (outcome.success) return HttpResponse::json(Json{{"success", true}});
      return HttpResponse::json(Json{{"success", false}, {"error", outcome.error}});
    }
    const platform::VirtualMicResult result = options.ensure_microphone();
    if (result.setup) {
      log_line("[AUDIO] Virtual microphone set up: sink " +
               shown(result.setup->sink, result.setup->loaded_sink) + ", source " +
               shown(result.setup->source, result.setup->loaded_source) + ", output device " +
               result.setup->output_device);
    } else {
      log_line("[DEBUG] Virtual microphone set-up failed: " + result.error);
    }
    return HttpResponse::json(microphone_reply(result));
  });
}

void restore_virtual_microphone(const StateFields& fields, VirtualCableOptions options) {
  try {
    options = with_defaults(std::move(options));
    if (*options.kind != platform::VirtualCableKind::kSoundServerObjects) return;
    const bool named = fields.virtual_out_id.is_string() &&
                       fields.virtual_out_id.get<std::string>() == platform::VIRTUAL_MIC_PCM;
    // Either sign is enough. The saved output device is tested first, so the system is asked only
    // when the state does not name it.
    if (!named && !options.microphone_configured()) return;
    const platform::VirtualMicResult result = options.ensure_microphone();
    if (!result.setup) {
      log_line("[WARNING] Virtual microphone could not be restored: " + result.error);
      return;
    }
    log_line("[AUDIO] Virtual microphone restored: sink " +
             shown(result.setup->sink, result.setup->loaded_sink) + ", source " +
             shown(result.setup->source, result.setup->loaded_source));
  } catch (const std::exception& e) {
    log_line(std::string("[WARNING] Virtual microphone could not be restored: ") + e.what());
  }
}

}  // namespace tavro
