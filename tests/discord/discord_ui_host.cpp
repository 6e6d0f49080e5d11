// The UI's Discord panel against the stand-ins, for the browser test: the control server
// with the UI, the page routes and the Discord link, an in-process stand-in client and a
// loopback token endpoint.
//
// Usage: discord_ui_host --base DIR --data DIR
// Prints "PORT <n>" once listening, with its API token in DATA/tavro/api-token. Commands on
// standard input, one per line:
//   voice <mute 0|1> <deaf 0|1>   the user changes the voice state in the client
//   token <grant|400|401|stall>   how the token endpoint answers
//   quit
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "device/faces.h"
#include "discord/discord_subsystem.h"
#include "fake_discord.h"
#include "fake_token_endpoint.h"
#include "ipc_env.h"
#include "pages/page_routes.h"
#include "platform/api_token.h"
#include "server/control_server.h"
#include "server/server_routes.h"

int main(int argc, char** argv) {
  using namespace tavro;
  std::filesystem::path base, data;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--base") base = argv[i + 1];
    if (flag == "--data") data = argv[i + 1];
  }
  if (base.empty() || data.empty()) {
    std::fprintf(stderr, "usage: discord_ui_host --base DIR --data DIR\n");
    return 2;
  }
  testing::use_private_ipc_dir(data);
  testing::FakeDiscord discord;
  testing::FakeTokenEndpoint endpoint;

  Runtime rt(Paths::with(base, data));
  create_data_folders(rt.paths);
  rt.state.replace_pages(rt.config.load_config(rt.state));
  Deck deck(rt);
  RouteTable routes;
  ControlServer server(routes, ServerOptions{"127.0.0.1", 0, {}});
  rt.events.attach(server.channel());
  register_server_routes(routes, rt);
  register_page_routes(routes, deck);
  DiscordOptions options;
  options.token_host = endpoint.base();
  options.http = platform::make_http_client();
  options.process_names = [] { return std::vector<std::string>{"Discord"}; };
  DiscordSubsystem subsystem(deck, options);
  subsystem.install(rt, routes);
  register_subsystems_route(routes, {"server", "pages", subsystem.name()});

  if (std::string err = server.listen(); !err.empty()) {
    std::fprintf(stderr, "listen failed: %s\n", err.c_str());
    return 1;
  }
  // The token file goes to the private runtime folder (XDG_RUNTIME_DIR is `data`).
  if (std::string err = platform::publish_api_token(server.api_token()); !err.empty()) {
    std::fprintf(stderr, "token file: %s\n", err.c_str());
    return 1;
  }
  std::thread serving([&server] { server.serve(); });
  subsystem.start();
  std::printf("PORT %u\n", static_cast<unsigned>(server.port()));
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
    } else if (cmd == "token") {
      std::string mode;
      in >> mode;
      using Mode = testing::FakeTokenEndpoint::Mode;
      endpoint.set_mode(mode == "400"     ? Mode::kBadRequest
                        : mode == "401"   ? Mode::kUnauthorized
                        : mode == "stall" ? Mode::kStall
                                          : Mode::kGrant);
    } else if (cmd == "quit") {
      break;
    }
    std::printf("OK %s\n", cmd.c_str());
    std::fflush(stdout);
  }
  subsystem.stop();
  server.stop();
  serving.join();
  return 0;
}
