// The sound library and the audio page's tools: POST /api/upload_sound, GET /api/list_sounds,
// POST /api/record_sound (a recording from the default input onto a button) and
// POST /api/test_sound (a short tone on the primary device).
//
// Thread contract: handlers run on their request's thread, several at once. Each recording
// runs on a thread of its own ("sound-record"), owned here: shutdown() (also run by the
// destructor) ends the recordings still running, without writing their files, and joins
// them. The owner keeps this object alive while the routes can be called.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "core/sync.h"
#include "core/task_group.h"
#include "device/deck.h"
#include "http/route_table.h"
#include "platform/audio_host.h"

namespace tavro {

struct SoundToolDeps {
  // The audio device library, or nullptr with the reason when it is unavailable. Empty:
  // platform::open_audio_host.
  std::function<std::shared_ptr<platform::AudioHost>(std::string* error)> host;
};

class SoundTools {
 public:
  // `deck` must outlive the tools.
  SoundTools(Deck& deck, SoundToolDeps deps);
  ~SoundTools() { shutdown(); }
  SoundTools(const SoundTools&) = delete;
  SoundTools& operator=(const SoundTools&) = delete;

  void register_routes(RouteTable& routes);
  void shutdown();

 private:
  HttpResponse upload_sound(const HttpRequest& req);
  HttpResponse list_sounds();
  HttpResponse record_sound(const HttpRequest& req);
  HttpResponse test_sound();
  // The recording job; failures go to the error output.
  void record_job(std::string slot_key, int duration, std::string filename);
  std::shared_ptr<platform::AudioHost> host(std::string* error);

  Deck& deck_;
  Runtime& rt_;
  SoundToolDeps deps_;
  Event closing_;
  TaskGroup jobs_;
};

}  // namespace tavro
