// The desktop shell's part of start-up: its route. The front end itself runs from the main
// sequence (shell/front_end.h), not from a thread of its own.
#pragma once

#include "http/subsystem.h"

namespace tavro {

class ShellSubsystem final : public Subsystem {
 public:
  const char* name() const override { return "shell"; }
  void install(Runtime& rt, RouteTable& routes) override;
};

}  // namespace tavro
