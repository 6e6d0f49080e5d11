/*
 * Matches devices across host APIs by base name, and at every step that finds nothing hands back
 * the caller's own index.
 */
#include "audio/device_twin.h"

#include "core/log.h"

namespace tavro {

int resolve_wasapi_device(platform::AudioHost* host, int index, bool is_input) {
  if (!host) return index;
  const auto device = host->device(index);
  if (!device) return index;
  // "Mic (USB)" is cut to "Mic"; a name without " (" is kept whole, because substr accepts the
  // npos that find returns.
  const std::string base = device->name.substr(0, device->name.find(" ("));
  int wasapi = -1;
  for (const auto& api : host->host_apis()) {
    if (api.type == platform::HostApiType::kWasapi) {
      wasapi = api.index;
      break;
    }
  }
  if (wasapi < 0) return index;
  for (const auto& d : host->devices()) {
    const int channels = is_input ? d.max_input_channels : d.max_output_channels;
    if (d.host_api == wasapi && channels > 0 && d.name.find(base) != std::string::npos) {
      log_line("[AUDIO] Resolved WASAPI device: '" + d.name + "' (Index " +
               std::to_string(d.index) + ")");
      return d.index;
    }
  }
  return index;
}

}  // namespace tavro
