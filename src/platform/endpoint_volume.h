// The volume interface of the default playback endpoint (Windows: the default render
// endpoint's IAudioEndpointVolume; Linux: the PulseAudio server's default sink).
//
// An EndpointVolume can be opened once and read many times (the monitor keeps one and
// drops it after a failed read), or opened for a single read (the mute key action).
//
// Thread contract: open, use and destroy an EndpointVolume on one thread. On Windows the
// opening thread is initialised for COM (multithreaded apartment) when it is not already;
// the initialisation lasts until the thread ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tavro::platform {

struct MuteRead {
  std::optional<bool> muted;  // set on success
  std::string error;          // set on failure
};

class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  // The endpoint's current mute state.
  virtual MuteRead get_mute() = 0;
};

struct EndpointOpen {
  std::unique_ptr<EndpointVolume> volume;  // set on success
  std::string error;                       // set on failure
};

// Opens the interface of the default playback endpoint as it is now. A later change of
// the default endpoint is not followed by an interface already open.
EndpointOpen open_default_endpoint_volume();

}  // namespace tavro::platform
