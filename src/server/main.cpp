// Tavro: the desktop controller of the touch macro deck.
#include <string>
#include <vector>

#include "platform/signals.h"
#include "server/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Before any thread starts, so that only the main thread takes the termination request.
  tavro::platform::block_termination_signals();
  tavro::Switches switches = tavro::parse_switches(args);
  tavro::App app(tavro::resolve_paths());
  return app.run(switches);
}
