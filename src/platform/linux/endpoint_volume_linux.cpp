// Linux endpoint volume: the mute state of the PulseAudio server's default sink.
//
// Implements: open_default_endpoint_volume through libpulse (a private, non-threaded main
// loop driven on the calling thread, each wait bounded by 2 s). The sink is named
// "@DEFAULT_SINK@" on every read, so an open interface follows a change of the default
// sink. A server that is not running is not started (no autospawn).
// Not implemented: PipeWire's own protocol (pipewire-pulse answers as a PulseAudio server).
// Packages: libpulse-dev.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <functional>

#include "platform/endpoint_volume.h"

namespace tavro::platform {
namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(2);

// Runs the loop until `done` or the limit passes; false on time-out or loop failure.
bool run_until(pa_mainloop* ml, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(ml, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(ml) < 0) return false;
    if (pa_mainloop_dispatch(ml) < 0) return false;
  }
  return true;
}

class PulseEndpointVolume final : public EndpointVolume {
 public:
  PulseEndpointVolume() {
    ml_ = pa_mainloop_new();
    if (ml_) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "Tavro");
  }
  ~PulseEndpointVolume() override {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }
  PulseEndpointVolume(const PulseEndpointVolume&) = delete;
  PulseEndpointVolume& operator=(const PulseEndpointVolume&) = delete;

  std::string connect() {
    if (!ctx_) return "PulseAudio: cannot create a client context";
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error_text();
    const bool settled = run_until(ml_, [&] {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return "PulseAudio: no answer from the sound server";
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return error_text();
    return {};
  }

  MuteRead get_mute() override {
    MuteRead out;
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      out.error = "PulseAudio: the connection to the sound server is lost";
      return out;
    }
    struct Query {
      bool done = false;
      bool found = false;
      bool muted = false;
    } q;
    pa_operation* op = pa_context_get_sink_info_by_name(
        ctx_, "@DEFAULT_SINK@",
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
      out.error = error_text();
      return out;
    }
    const bool finished = run_until(ml_, [&] { return q.done; });
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!finished) {
      out.error = "PulseAudio: no answer from the sound server";
    } else if (!q.found) {
      out.error = "PulseAudio: there is no default sink";
    } else {
      out.muted = q.muted;
    }
    return out;
  }

 private:
  std::string error_text() const {
    return std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx_));
  }

  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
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
