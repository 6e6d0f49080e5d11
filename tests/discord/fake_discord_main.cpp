// The stand-in client as a program of its own, for tests that run the real tavro: its
// process name contains "Discord", and it listens as discord-ipc-3 where tavro looks
// (Linux: $XDG_RUNTIME_DIR).
//
// Prints "READY" once listening. Commands on standard input, one per line:
//   voice <mute 0|1> <deaf 0|1>   the user changes the voice state
//   quit
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_discord.h"

int main() {
  tavro::testing::FakeDiscord discord;
  std::printf("READY\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "voice") {
      int mute = 0, deaf = 0;
      in >> mute >> deaf;
      discord.push_voice(mute != 0, deaf != 0);
    } else if (cmd == "quit") {
      break;
    }
    std::printf("OK %s subscribed=%d\n", cmd.c_str(), discord.open_connections());
    std::fflush(stdout);
  }
  return 0;
}
