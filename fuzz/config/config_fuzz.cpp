// Feeds arbitrary bytes as config.json to the loader: it must always start with pages that
// hold "main" (the loaded ones or the fallback) and a save of them must parse again.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "core/log.h"

namespace {
const std::filesystem::path& dir() {
  static const std::filesystem::path d = [] {
    auto p = std::filesystem::temp_directory_path() /
             ("tavro-fuzz-config-" + std::to_string(getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return d;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    tavro::set_log_sink({});
    return std::freopen("/dev/null", "w", stdout) != nullptr;
  }();
  (void)quiet;
  tavro::Paths paths = tavro::Paths::with(dir(), dir());
  {
    std::ofstream out(paths.CONFIG_FILE, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tavro::DeckState state;
  tavro::ConfigStore store(paths);
  tavro::PageMap pages = store.load_config(state);
  if (pages.find("main") == pages.end()) std::abort();
  state.replace_pages(std::move(pages));
  if (!tavro::Json::accept(tavro::config_text(state.config_document()))) std::abort();
  return 0;
}
