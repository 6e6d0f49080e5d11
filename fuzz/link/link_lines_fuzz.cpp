// Feeds arbitrary deck output, cut into lines, to the device link's line dispatch.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/log.h"
#include "device/device_link.h"
#include "device/line_protocol.h"

namespace {

// The members are built in declaration order, and each needs the one before it: the deck takes the
// runtime, the link takes the deck.
struct Harness {
  Harness()
      : rt(tavro::Paths::with(std::filesystem::temp_directory_path(),
                              std::filesystem::temp_directory_path())),
        deck(rt),
        link(deck, tavro::DeviceLink::Callbacks{}) {
    tavro::set_log_sink([](const std::string&) {});
  }
  tavro::Runtime rt;
  tavro::Deck deck;
  tavro::DeviceLink link;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and never deleted, so state that one input leaves in the deck or link
  // carries over to the next.
  static Harness* h = new Harness();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t nl = input.find('\n');
    // Without a line end nl is npos and substr takes the rest: "a\nb" gives "a", then "b", then
    // the loop breaks.
    std::string_view raw = input.substr(0, nl);
    const std::string line = tavro::decode_device_line(raw);
    tavro::DeviceLine parsed = tavro::classify_device_line(line);
    if (parsed.kind == tavro::DeviceLine::Kind::kImageRequest &&
        (parsed.image_id.find('\n') != std::string::npos || line.empty())) {
      __builtin_trap();
    }
    h->link.handle_line(raw);
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  // The queue outlives this input, so it is emptied here to keep image requests from piling up
  // across runs.
  while (h->deck.image_requests().pop_for(std::chrono::milliseconds(0))) {
  }
  return 0;
}
