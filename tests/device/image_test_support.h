// A runtime and its deck in a temporary directory with recorded UI events, for the image
// tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "device/deck.h"
#include "fake_services.h"
#include "test_support.h"

namespace tavro::testing {

// The payloads of the recorded events of one name.
inline std::vector<Json> payloads(const RecordingSink& sink, const std::string& name) {
  std::vector<Json> out;
  for (const auto& e : sink.named(name)) out.push_back(e.payload.value_or(Json()));
  return out;
}

struct ImageRuntime {
  TempDir dir;
  FakeServices services{FakeServices::Time::kSystem};
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<Deck> deck;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  ImageRuntime() {
    Paths paths = Paths::with(dir / "base", dir / "data");
    create_data_folders(paths);
    std::filesystem::create_directories(paths.BASE_DIR / "static" / "uploads");
    rt = std::make_unique<Runtime>(paths, services);
    rt->events.attach(sink);
    deck = std::make_unique<Deck>(*rt);
  }
  const Paths& paths() const { return rt->paths; }
};

}  // namespace tavro::testing
