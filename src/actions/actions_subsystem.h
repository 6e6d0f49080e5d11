// The actions as a subsystem: the UI's "execute_action" event and the key, media-key,
// volume and mute action types (actions/keys.h).
//
// Thread contract: as Subsystem (http/subsystem.h); stop drops the action types.
#pragma once

#include "actions/dispatcher.h"
#include "actions/keys.h"
#include "core/registration.h"
#include "device/deck.h"
#include "http/subsystem.h"

namespace tavro {

class ActionsSubsystem : public Subsystem {
 public:
  // `deck` must outlive the subsystem.
  explicit ActionsSubsystem(Deck& deck) : deck_(deck) {}
  const char* name() const override { return "actions"; }
  void install(Runtime&, RouteTable& routes) override {
    register_action_events(routes, deck_);
    registrations_ = register_key_actions(deck_);
  }
  void stop() override { registrations_.clear(); }

 private:
  Deck& deck_;
  Registrations registrations_;
};

}  // namespace tavro
