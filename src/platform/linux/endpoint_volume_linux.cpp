// Linux endpoint volume: the mute state of the PulseAudio server's default sink.
//
// Implements: open_default_endpoint_volume through libpulse (a private, non-threaded main
// loop driven on the calling thread, each wait bounded by 2 s). The sink is named
// "@DEFAULT_SINK@" on every read, so an open interface follows a change of the default
// sink. A server that is not running is not started (no autospawn).
// Not implemented: PipeWire's own protocol (pipewire-pulse answers as a PulseAudio server).
// Packages: libpulse-dev (headers; libpulse is opened at run time).

#include <chrono>
#include <functional>

#include "platform/endpoint_volume.h"
#include "platform/linux/pulse_session.h"

namespace tavro::platform {
namespace {

class PulseEndpointVolume final : public EndpointVolume {
 public:
  std::string connect() { return session_.connect(); }

  MuteRead get_mute() override {
    MuteRead out;
    if (!session_.ready()) {
      out.error = "PulseAudio: the connection to the sound server is lost";
      return out;
    }
    struct Query {
      bool done = false;
      bool found = false;
      bool muted = false;
    } q;
    pa_operation* op = session_.api().context_get_sink_info_by_name(
        session_.context(), "@DEFAULT_SINK@",
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* query = static_cast<Query*>(user);
          if (info) {
            query->found = true;
            query->muted = info->mute != 0;
          }
          if (eol != 0) query->done = true;
        },
        &q);
    if (!op) {
      out.error = session_.error_text();
      return out;
    }
    if (!session_.finish(op, [&] { return q.done; })) {
      out.error = "PulseAudio: no answer from the sound server";
    } else if (!q.found) {
      out.error = "PulseAudio: there is no default sink";
    } else {
      out.muted = q.muted;
    }
    return out;
  }

 private:
  PulseSession session_;
};

}  // namespace

EndpointOpen open_default_endpoint_volume() {
  EndpointOpen out;
  auto vol = std::make_unique<PulseEndpointVolume>();
  if (std::string err = vol->connect(); !err.empty()) {
    out.error = std::move(err);
  } else {
    out.volume = std::move(vol);
  }
  return out;
}

}  // namespace tavro::platform
