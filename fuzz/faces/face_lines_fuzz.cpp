// Builds the face line of arbitrary records (JSON, or raw bytes as colour, image and title)
// and checks that each is one device line: no line end inside, and the fields before the
// text free of the separator's surprises (a colour of six hex digits, a plain image id).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log.h"
#include "device/faces.h"

namespace {

struct Harness {
  Harness()
      : rt(tavro::Paths::with(std::filesystem::temp_directory_path(),
                              std::filesystem::temp_directory_path())) {
    tavro::set_log_sink([](const std::string&) {});
  }
  tavro::Runtime rt;
};

bool hex6(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void check(tavro::Runtime& rt, const tavro::Json& record) {
  const std::string line = tavro::face_line(rt, 7, record);
  if (line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  const bool image = line.rfind("BTN_IMG:7,", 0) == 0;
  if (!image && line.rfind("BTN:7,", 0) != 0) __builtin_trap();
  std::string_view rest(line);
  rest.remove_prefix(image ? 10 : 6);
  const size_t c1 = rest.find(',');
  if (c1 == std::string_view::npos || !hex6(rest.substr(0, c1))) __builtin_trap();
  rest.remove_prefix(c1 + 1);
  if (image) {
    const size_t c2 = rest.find(',');
    if (c2 == std::string_view::npos) __builtin_trap();
    for (char c : rest.substr(0, c2)) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      if (!ok) __builtin_trap();
    }
    rest.remove_prefix(c2 + 1);
  }
  // The text: printable ASCII without the separator.
  for (char c : rest) {
    if (c < 0x20 || c > 0x7E || c == ',') __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const tavro::Json parsed = tavro::Json::parse(input, nullptr, false);
  if (parsed.is_object()) check(h->rt, parsed);
  // Raw bytes as the three free fields of a few types.
  const size_t a = size / 3, b = 2 * size / 3;
  const std::string color(input.substr(0, a)), image(input.substr(a, b - a)),
      title(input.substr(b));
  for (const char* type : {"delay", "url", "stats", "spotify", ""}) {
    check(h->rt, tavro::Json{{"type", type}, {"color", color}, {"image", image}, {"title", title}});
    check(h->rt, tavro::Json{{"type", type}, {"color", color}, {"title", title}});
  }
  return 0;
}
