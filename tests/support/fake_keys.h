// Test fakes of the key injection and endpoint volume seams.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/endpoint_volume.h"
#include "platform/key_injector.h"

namespace tavro::testing {

// Records every send; fails each send with `error` when it is set.
class FakeKeyInjector : public platform::KeyInjector {
 public:
  explicit FakeKeyInjector(std::string name = "fake") : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string send(const std::vector<std::string>& keys) override {
    std::lock_guard<std::mutex> lock(mu_);
    sends_.push_back(keys);
    return error_;
  }
  void fail_with(std::string error) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::move(error);
  }
  std::vector<std::vector<std::string>> sends() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sends_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::string error_;
  std::vector<std::vector<std::string>> sends_;
};

class FakeKeyEventSender : public platform::KeyEventSender {
 public:
  void key_event(std::uint8_t code, bool key_up) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.emplace_back(code, key_up);
  }
  std::vector<std::pair<int, bool>> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, bool>> events_;
};

// An endpoint whose mute state (or read failure) the test sets.
class FakeEndpointVolume : public platform::EndpointVolume {
 public:
  explicit FakeEndpointVolume(platform::MuteRead result) : result_(std::move(result)) {}
  platform::MuteRead get_mute() override { return result_; }

 private:
  platform::MuteRead result_;
};

// An opener for KeyServices::open_endpoint_volume: a muted/unmuted endpoint, a failing
// read (`read_error`), or a failing open (`open_error`).
struct FakeEndpoint {
  bool muted = false;
  std::string read_error;
  std::string open_error;
  int opened = 0;

  platform::EndpointOpen open() {
    ++opened;
    platform::EndpointOpen out;
    if (!open_error.empty()) {
      out.error = open_error;
      return out;
    }
    platform::MuteRead r;
    if (read_error.empty())
      r.muted = muted;
    else
      r.error = read_error;
    out.volume = std::make_unique<FakeEndpointVolume>(std::move(r));
    return out;
  }
};

}  // namespace tavro::testing
