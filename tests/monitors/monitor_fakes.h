// Fakes of the monitors' seams: a media session, an endpoint volume and an HTTP client
// whose answers the test sets, and the slot numbers of the deck lines a test saw queued.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/endpoint_volume.h"
#include "platform/http_client.h"
#include "platform/media_session.h"

namespace tavro::testing {

struct FakeMedia : platform::MediaSessions {
  platform::MediaInfo next;
  platform::MediaInfo current() override { return next; }
};

// The shared side of FakeVolume: what the next read gives, and how often it was opened.
struct VolumeScript {
  std::optional<bool> muted = false;  // nullopt: the read fails
  bool open_fails = false;
  std::string open_error = "no endpoint";
  int opened = 0;
};

struct FakeVolume : platform::EndpointVolume {
  explicit FakeVolume(std::shared_ptr<VolumeScript> s) : script(std::move(s)) {}
  platform::MuteRead get_mute() override {
    if (!script->muted) return {std::nullopt, "device gone"};
    return {script->muted, {}};
  }
  std::shared_ptr<VolumeScript> script;
};

inline std::function<platform::EndpointOpen()> fake_volume_opener(
    std::shared_ptr<VolumeScript> script) {
  return [script]() -> platform::EndpointOpen {
    if (script->open_fails) return {nullptr, script->open_error};
    ++script->opened;
    return {std::make_unique<FakeVolume>(script), {}};
  };
}

struct FakeHttp : platform::HttpClient {
  platform::HttpClientResponse answer;
  std::vector<platform::HttpClientRequest> requests;
  platform::HttpClientResponse fetch(const platform::HttpClientRequest& request,
                                     const platform::HttpBodySink&) override {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(request);
    return answer;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }
  std::mutex mu;
};

// The slots that "BTN:" and "BTN_IMG:" lines draw, in order.
inline std::vector<int> drawn_slots(const std::vector<std::string>& lines) {
  static const std::regex re("^BTN(_IMG)?:([0-9]+),.*");
  std::vector<int> out;
  std::smatch m;
  for (const std::string& l : lines) {
    if (std::regex_match(l, m, re)) out.push_back(std::stoi(m[2]));
  }
  return out;
}

}  // namespace tavro::testing
