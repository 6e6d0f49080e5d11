// An AudioHost over fixed lists of host APIs and devices, for the catalogue's pure parts.
// Opening streams is refused.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace tavro::testing {

// Serves whatever a test puts in its public fields, with no locking and no sound. Tests fill list
// through add(), set apis to give the devices' host API numbers a meaning, and hand the host to
// the code under test. Both default devices start at -1, meaning none, and throw_on_devices turns
// the listing into a failure.
class FakeAudioHost : public platform::AudioHost {
 public:
  std::vector<platform::AudioHostApi> apis;
  std::vector<platform::AudioDeviceInfo> list;
  int default_in = -1;
  int default_out = -1;
  bool throw_on_devices = false;

  // Appends a device with the next index.
  FakeAudioHost& add(const std::string& name, int host_api, int in, int out) {
    platform::AudioDeviceInfo d;
    // The index equals the position in list, which device() relies on; entries should therefore be
    // appended here and not reordered.
    d.index = static_cast<int>(list.size());
    d.name = name;
    d.host_api = host_api;
    d.max_input_channels = in;
    d.max_output_channels = out;
    d.default_sample_rate = 48000;
    list.push_back(d);
    return *this;
  }

  std::vector<platform::AudioHostApi> host_apis() override { return apis; }
  std::vector<platform::AudioDeviceInfo> devices() override {
    // Affects only the full listing; device() goes on answering.
    if (throw_on_devices) throw std::runtime_error("device list unreadable");
    return list;
  }
  std::optional<platform::AudioDeviceInfo> device(int index) override {
    // Negative and too large indexes give no device instead of an error.
    if (index < 0 || index >= static_cast<int>(list.size())) return std::nullopt;
    return list[static_cast<size_t>(index)];
  }
  int default_input_device() override { return default_in; }
  int default_output_device() override { return default_out; }
  std::unique_ptr<platform::AudioStream> open_duplex(const platform::DuplexStreamParams&,
                                                     platform::AudioBlockCallback,
                                                     std::string* error) override {
    // The error pointer may be null here.
    if (error) *error = "fake host";
    return nullptr;
  }
  std::unique_ptr<platform::AudioPlayback> play(int, std::shared_ptr<const std::vector<float>>, int,
                                                int, std::string* error) override {
    if (error) *error = "fake host";
    return nullptr;
  }
};

// The host API sequence of the common Windows build, and one with WASAPI elsewhere.
inline std::vector<platform::AudioHostApi> windows_host_apis() {
  using platform::HostApiType;
  // Position and index agree, so WASAPI is 2, matching cable_host(1, 2).
  return {{0, "MME", HostApiType::kMme},
          {1, "Windows DirectSound", HostApiType::kDirectSound},
          {2, "Windows WASAPI", HostApiType::kWasapi},
          {3, "Windows WDM-KS", HostApiType::kWdmKs}};
}

}  // namespace tavro::testing
