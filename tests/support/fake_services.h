// The platform services for tests: a clock that moves only when the test says, and fakes or
// nulls for the system facilities. Build the Runtime or the App with one:
//
//   FakeServices services;                       // fake clock, no ports, no desktop
//   services.set_serial_ports({{deck.port(), "Tavro Test Deck"}});
//   App app(Paths::with(dir, dir), options, services);
//   services.advance(5s);                        // wakes every wait due by then
//
// FakeServices(FakeServices::Time::kSystem) keeps the fakes but runs on the steady clock,
// for tests whose timing is that of real I/O.
//
// Thread contract: every member may be called from any thread. The clock's waits run on the
// subsystems' threads while the test thread advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "fake_keys.h"
#include "platform/services.h"
#include "test_support.h"

namespace tavro::testing {

// Time that moves only on advance(). Its waits wake when time reaches their deadline or a
// stop is requested.
class FakeClock : public platform::Clock {
 public:
  time_point now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  bool wait_until(std::stop_token stop, time_point deadline) override {
    // The stop wakes the wait through a callback that takes the same mutex, so a stop
    // requested between the check and the sleep is never lost. The callback is made before
    // the lock is taken (it runs at once when the stop is already requested) and ends after
    // it is given back.
    std::stop_callback wake(stop, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      time_cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    const auto entry = deadlines_.insert(deadline);
    changed_.notify_all();
    time_cv_.wait(lock, [&] { return now_ >= deadline || stop.stop_requested(); });
    const bool reached = now_ >= deadline;
    deadlines_.erase(entry);
    changed_.notify_all();
    lock.unlock();
    return reached && !stop.stop_requested();
  }

  // Moves time on; every wait whose deadline is reached returns.
  void advance(duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    time_cv_.notify_all();
    changed_.notify_all();
  }

  // Waits, in real time up to `limit`, until at least `n` threads wait on this clock and
  // none of them is past its deadline: every wait that an advance ended has returned, and
  // the threads that wait again are back. False on the limit.
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return deadlines_.size() >= n && (deadlines_.empty() || *deadlines_.begin() > now_);
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable time_cv_;      // waits for time to reach their deadlines
  std::condition_variable_any changed_;  // wait_for_sleepers
  // Well away from the clock's epoch, so that no "not yet" value looks like a time.
  time_point now_ = time_point(std::chrono::hours(1000));
  std::multiset<time_point> deadlines_;
};

class FakeServices : public platform::Services {
 public:
  enum class Time { kFake, kSystem };
  explicit FakeServices(Time time = Time::kFake)
      : time_(time),
        primary_(std::make_shared<FakeKeyInjector>("fake primary")),
        fallback_(std::make_shared<FakeKeyInjector>("fake fallback")),
        key_events_(std::make_shared<FakeKeyEventSender>()) {}

  // The fake clock (also there, but unused, with Time::kSystem).
  FakeClock& fake_clock() { return fake_clock_; }
  void advance(platform::Clock::duration d) { fake_clock_.advance(d); }

  // What the program's injectors sent; make one fail with FakeKeyInjector::fail_with.
  FakeKeyInjector& primary_keys() { return *primary_; }
  FakeKeyInjector& fallback_keys() { return *fallback_; }
  FakeKeyEventSender& key_events() { return *key_events_; }

  // Desktop fakes, read when the App is built; empty members do nothing.
  void set_desktop(platform::DesktopServices desktop) {
    std::lock_guard<std::mutex> lock(mu_);
    desktop_ = std::move(desktop);
  }
  // The default endpoint's mute state; without one (the default) opening it fails.
  void set_endpoint_muted(std::optional<bool> muted) {
    std::lock_guard<std::mutex> lock(mu_);
    endpoint_muted_ = muted;
  }
  void set_serial_ports(std::vector<platform::SerialPortInfo> ports) {
    std::lock_guard<std::mutex> lock(mu_);
    ports_ = std::move(ports);
  }
  // The advice for ports this user may not open (by port name); none by default.
  void set_permission_advice(std::map<std::string, std::string> advice) {
    std::lock_guard<std::mutex> lock(mu_);
    advice_ = std::move(advice);
  }
  // Default: an empty folder of this object's own, so no deck of another run is seen.
  void set_deck_registry_dir(std::filesystem::path dir) {
    std::lock_guard<std::mutex> lock(mu_);
    registry_dir_ = std::move(dir);
  }
  void set_admin(bool admin) {
    std::lock_guard<std::mutex> lock(mu_);
    admin_ = admin;
  }

  platform::Clock& clock() override {
    if (time_ == Time::kSystem) return platform::steady_clock();
    return fake_clock_;
  }
  platform::DesktopServices desktop() override {
    std::lock_guard<std::mutex> lock(mu_);
    return desktop_;
  }
  platform::KeyBackends key_backends() override {
    platform::KeyBackends b;
    b.primary = std::make_unique<SharedInjector>(primary_);
    b.fallback = std::make_unique<SharedInjector>(fallback_);
    b.key_events = std::make_unique<SharedKeyEvents>(key_events_);
    return b;
  }
  platform::EndpointOpen open_endpoint_volume() override {
    std::lock_guard<std::mutex> lock(mu_);
    platform::EndpointOpen out;
    if (!endpoint_muted_) {
      out.error = "no playback endpoint (fake)";
      return out;
    }
    platform::MuteRead r;
    r.muted = *endpoint_muted_;
    out.volume = std::make_unique<FakeEndpointVolume>(std::move(r));
    return out;
  }
  std::vector<platform::SerialPortInfo> serial_ports() override {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
  }
  std::string serial_permission_advice(const std::string& port) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = advice_.find(port);
    return it == advice_.end() ? std::string() : it->second;
  }
  std::filesystem::path deck_registry_dir() override {
    std::lock_guard<std::mutex> lock(mu_);
    return registry_dir_ ? *registry_dir_ : own_registry_.path();
  }
  bool is_admin() override {
    std::lock_guard<std::mutex> lock(mu_);
    return admin_;
  }

 private:
  // The program owns its injectors; these hand each send on to the test's recorders.
  struct SharedInjector : platform::KeyInjector {
    explicit SharedInjector(std::shared_ptr<FakeKeyInjector> t) : target(std::move(t)) {}
    std::string name() const override { return target->name(); }
    std::string send(const std::vector<std::string>& keys) override { return target->send(keys); }
    std::shared_ptr<FakeKeyInjector> target;
  };
  struct SharedKeyEvents : platform::KeyEventSender {
    explicit SharedKeyEvents(std::shared_ptr<FakeKeyEventSender> t) : target(std::move(t)) {}
    void key_event(std::uint8_t code, bool key_up) override { target->key_event(code, key_up); }
    std::shared_ptr<FakeKeyEventSender> target;
  };

  const Time time_;
  FakeClock fake_clock_;
  std::shared_ptr<FakeKeyInjector> primary_;
  std::shared_ptr<FakeKeyInjector> fallback_;
  std::shared_ptr<FakeKeyEventSender> key_events_;
  TempDir own_registry_;
  std::mutex mu_;
  platform::DesktopServices desktop_;
  std::optional<bool> endpoint_muted_;
  std::vector<platform::SerialPortInfo> ports_;
  std::map<std::string, std::string> advice_;
  std::optional<std::filesystem::path> registry_dir_;
  bool admin_ = true;
};

}  // namespace tavro::testing
