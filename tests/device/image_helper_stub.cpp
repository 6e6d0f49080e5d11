// The image helper as the tests start it: the program's own helper behind "--convert-image",
// and helpers that misbehave on purpose, chosen by the first argument: "--crash" (ends by a
// signal), "--hang" (never answers), "--garbage" (answers rows that are not rows, and OK),
// "--silent" (ends well without a word).
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "device/image_converter.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string how = args.empty() ? "" : args[0];
  if (how == "--crash") {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  if (how == "--hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (how == "--garbage") {
    for (int i = 0; i < 85; ++i) std::printf("%s\n", std::string(340, 'x').c_str());
    std::printf("OK\n");
    return 0;
  }
  if (how == "--silent") return 0;
  if (how == "--convert-image") return tavro::run_image_helper({args.begin() + 1, args.end()});
  return 2;
}
