// Tavro: the desktop controller of the touch macro deck.
#include <iostream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "audio/audio_catalogue.h"
#include "base/version.h"
#include "device/image_converter.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The image helper converts one image and ends: none of the program's set-up runs in it.
  if (!args.empty() && args[0] == "--convert-image") {
    return tavro::run_image_helper({args.begin() + 1, args.end()});
  }
  const tavro::CommandLine command_line = tavro::parse_command_line(args);
  if (!command_line.error.empty()) {
    std::cerr << "tavro: " << command_line.error << "\n\n" << tavro::usage_text();
    return 2;
  }
  if (command_line.help) {
    std::cout << tavro::usage_text();
    return 0;
  }
  if (command_line.version) {
    std::cout << "Tavro " << tavro::VERSION << "\n";
    return 0;
  }
  const tavro::Switches& switches = command_line.switches;
  // The audio query child answers and ends, before anything else: it opens no output,
  // creates no folders and leaves the data folder it shares with its parent alone.
  if (switches.query_audio) return tavro::run_audio_query();
  // Before any thread starts, so that only the main thread takes the termination request.
  tavro::platform::block_termination_signals();
  tavro::App app(tavro::resolve_paths());
  return app.run(switches);
}
