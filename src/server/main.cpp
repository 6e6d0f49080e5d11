// Tavro: the desktop controller of the touch macro deck.
#include <string>
#include <vector>

#include "server/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tavro::Switches switches = tavro::parse_switches(args);
  tavro::App app(tavro::resolve_paths());
  return app.run(switches);
}
