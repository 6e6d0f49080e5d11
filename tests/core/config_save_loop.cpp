// Saves the configuration in a loop until it is killed: slot "0" of "main" carries the
// number of the save as its title. Used by the crash test.
#include <cstdio>
#include <string>

#include "core/config.h"
#include "core/log.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tavro::set_log_sink({});
  std::freopen("/dev/null", "w", stdout);
  tavro::Paths paths = tavro::Paths::with(argv[1], argv[1]);
  tavro::DeckState state;
  tavro::ConfigStore store(paths);
  tavro::GridPtr grid = state.get_current_grid();
  for (long n = 0;; ++n) {
    state.set_slot(grid, "0", tavro::make_record(tavro::Json{{"title", std::to_string(n)}}));
    store.save_config(state);
  }
}
