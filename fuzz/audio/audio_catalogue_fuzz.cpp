// Feeds arbitrary output of the --query-audio child, cut into lines the way the parent reads
// them, through the reading of the answer into the microphone and speaker lists. Every
// entry must be well formed and printable as the JSON the catalogue route sends.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_catalogue.h"
#include "core/log.h"

namespace {

bool well_formed(const tavro::Json& entry, const char* direction) {
  return entry.is_object() && entry.contains("id") && entry["id"].is_number_integer() &&
         entry.contains("name") && entry["name"].is_string() && entry.contains(direction) &&
         entry[direction].is_boolean() && entry[direction].get<bool>() &&
         entry.value("engine", std::string()) == "sd_iso";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tavro::set_log_sink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    std::string line(input.substr(0, nl));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  tavro::AudioCatalogue catalogue;
  std::string error;
  const bool ok = tavro::read_audio_answer(lines, catalogue, &error);
  if (ok != error.empty()) __builtin_trap();
  for (const tavro::Json& entry : catalogue.inputs) {
    if (!well_formed(entry, "is_input")) __builtin_trap();
    (void)entry.dump();
  }
  for (const tavro::Json& entry : catalogue.outputs) {
    if (!well_formed(entry, "is_output")) __builtin_trap();
    (void)entry.dump();
  }
  return 0;
}
