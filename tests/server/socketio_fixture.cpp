// A Socket.IO server for the Node tests, built on the product's channel code: the control
// server with a test route table and the conformance behaviours:
//  - every connection receives `auth` with its CONNECT payload ({} when none);
//  - `message` is answered with `message-back` and the same arguments, `message-with-ack`
//    and `echo` are acknowledged with their own arguments (binary data included);
//  - `send_binary` makes the server emit `binary` {bytes, nested: [{deep}], text} with binary
//    data and ask for an acknowledgement; what the client acknowledges comes back as
//    `binary_acked` with the same arguments;
//  - unknown namespaces are refused; sessions without CONNECT end after --connect-timeout;
//  - a raw Engine.IO echo endpoint at /engine.io/.
// Test hooks: `burst` {threads, count} broadcasts `tick` {t, i} from several threads at once
// and acknowledges when done; `clear` broadcasts `grid_cleared` without payload; `slow` and
// `fast` (route table handlers) answer `slow-done` after 1 s and `fast-done` at once;
// `echo_payload` broadcasts `payload` with the handler's payload (the first argument).
//
// Usage: socketio_fixture [--port N] [--ping-interval MS] [--ping-timeout MS]
//                         [--connect-timeout MS] [--max-payload BYTES]
// Prints "PORT <n>" once listening, after writing its API token to the token file (under
// the XDG_RUNTIME_DIR it was given); serves until SIGTERM/SIGINT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/api_token.h"
#include "platform/signals.h"
#include "server/control_server.h"

int main(int argc, char** argv) {
  using namespace tavro;
  ServerOptions options{"127.0.0.1", 0, {}};
  options.channel.connect_timeout = std::chrono::milliseconds(1000);
  options.channel.raw_engine_echo = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--port") options.port = static_cast<unsigned short>(value);
    if (flag == "--ping-interval") options.channel.ping_interval = std::chrono::milliseconds(value);
    if (flag == "--ping-timeout") options.channel.ping_timeout = std::chrono::milliseconds(value);
    if (flag == "--connect-timeout")
      options.channel.connect_timeout = std::chrono::milliseconds(value);
    if (flag == "--max-payload") options.channel.max_payload = static_cast<std::size_t>(value);
  }

  RouteTable routes;
  ControlServer server(routes, options);
  SocketIoServer& channel = *server.channel();
  routes.on_event("slow", [&channel](const Json&) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    channel.emit("slow-done", nullptr);
  });
  routes.on_event("fast", [&channel](const Json&) { channel.emit("fast-done", nullptr); });
  routes.on_event("echo_payload", [&channel](const Json& payload) {
    const Json p = payload;
    channel.emit("payload", &p);
  });

  channel.set_connect_hook([](const SocketClient& client, const Json& auth) {
    client.emit(Json::array({"auth", auth}));
  });
  channel.set_event_handler([&](const SocketClient& client, const std::string& event,
                                const Json& args, std::optional<std::uint64_t> ack) {
    if (event == "message") {
      Json out = Json::array({"message-back"});
      for (const auto& a : args) out.push_back(a);
      client.emit(out);
    } else if (event == "message-with-ack" || event == "echo") {
      if (ack) client.ack(*ack, args);
    } else if (event == "burst") {
      const Json spec = args.empty() ? Json::object() : args[0];
      const int threads = spec.value("threads", 4);
      const int count = spec.value("count", 100);
      {
        std::vector<std::jthread> senders;
        for (int t = 0; t < threads; ++t) {
          senders.emplace_back([&channel, t, count] {
            for (int i = 0; i < count; ++i) {
              const Json payload = {{"t", t}, {"i", i}};
              channel.emit("tick", &payload);
            }
          });
        }
      }
      if (ack) client.ack(*ack, Json::array({threads * count}));
    } else if (event == "send_binary") {
      const auto bytes = [](std::initializer_list<std::uint8_t> b) {
        return Json::binary(std::vector<std::uint8_t>(b));
      };
      const Json payload = {{"bytes", bytes({0, 1, 2, 254, 255})},
                            {"nested", Json::array({{{"deep", bytes({42})}}, bytes({})})},
                            {"text", "ž"}};
      client.emit_with_ack(Json::array({"binary", payload}), [client](const Json& answer) {
        Json out = Json::array({"binary_acked"});
        for (const auto& a : answer) out.push_back(a);
        client.emit(out);
      });
    } else if (event == "clear") {
      channel.emit("grid_cleared", nullptr);
    } else if (const EventHandler* handler = routes.event(event)) {
      (*handler)(args.empty() ? Json() : args[0]);
    }
  });

  const std::string error = server.listen();
  if (!error.empty()) {
    std::fprintf(stderr, "listen failed: %s\n", error.c_str());
    return 1;
  }
  if (const std::string err = platform::publish_api_token(server.api_token()); !err.empty()) {
    std::fprintf(stderr, "token file: %s\n", err.c_str());
    return 1;
  }
  std::thread serving([&server] { server.serve(); });
  std::printf("PORT %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  platform::wait_for_termination();
  server.stop();
  serving.join();
  return 0;
}
