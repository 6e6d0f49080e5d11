// The outgoing side of the UI event channel, as the rest of the program sees it.
//
// Thread contract: emit may be called from any thread at any time, returns at once and never
// fails towards the caller. Until a channel is attached, events are dropped (no UI can be
// connected then anyway).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/mutex.h"

namespace tavro {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is null for an event without payload (`grid_cleared`).
  virtual void emit(std::string_view event, const Json* payload) = 0;
};

class Emitter {
 public:
  void attach(std::shared_ptr<EventSink> sink) {
    MutexLock lock(mu_);
    sink_ = std::move(sink);
  }
  void emit(std::string_view event, const Json& payload) const { send(event, &payload); }
  void emit(std::string_view event) const { send(event, nullptr); }

 private:
  void send(std::string_view event, const Json* payload) const {
    std::shared_ptr<EventSink> sink;
    {
      MutexLock lock(mu_);
      sink = sink_;
    }
    if (sink) sink->emit(event, payload);
  }
  mutable Mutex mu_;
  std::shared_ptr<EventSink> sink_ GUARDED_BY(mu_);
};

}  // namespace tavro
