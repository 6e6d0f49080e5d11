// Test helper: HOME points at a temporary directory while a TempHome lives (the virtual
// microphone's device definition goes into ~/.asoundrc), and back to what it was after.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace tavro::testing {

class TempHome {
 public:
  TempHome() {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const TempDir& dir() const { return dir_; }
  std::filesystem::path asoundrc() const { return dir_ / ".asoundrc"; }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

}  // namespace tavro::testing
