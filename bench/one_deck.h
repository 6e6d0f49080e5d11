// For the benchmarks that drive the device link: the system's services with one deck as the
// only serial port and no registered decks.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "platform/services.h"

class OneDeck : public tavro::platform::ServicesWrapper {
 public:
  OneDeck(tavro::platform::SerialPortInfo deck, std::filesystem::path no_registry)
      : ServicesWrapper(tavro::platform::default_services()),
        deck_(std::move(deck)),
        no_registry_(std::move(no_registry)) {}
  std::vector<tavro::platform::SerialPortInfo> serial_ports() override { return {deck_}; }
  std::filesystem::path deck_registry_dir() override { return no_registry_; }

 private:
  tavro::platform::SerialPortInfo deck_;
  std::filesystem::path no_registry_;
};
