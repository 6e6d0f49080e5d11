// The pages as a subsystem: the grid, the button editor and the page list routes
// (pages/page_routes.h). Navigation itself needs no threads of its own.
//
// Thread contract: as Subsystem (http/subsystem.h).
#pragma once

#include "device/deck.h"
#include "pages/page_routes.h"
#include "http/subsystem.h"

namespace tavro {

class PagesSubsystem : public Subsystem {
 public:
  // `deck` must outlive the subsystem.
  explicit PagesSubsystem(Deck& deck) : deck_(deck) {}
  const char* name() const override { return "pages"; }
  void install(Runtime&, RouteTable& routes) override { register_page_routes(routes, deck_); }

 private:
  Deck& deck_;
};

}  // namespace tavro
