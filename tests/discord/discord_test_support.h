// The Discord link under test: a runtime in a temporary directory, the stand-in client, the
// loopback token endpoint, a secret store that seals in memory, recorded key sends, and
// short waits.
#pragma once

#include <atomic>
#include <memory>
#include <set>

#include "actions/keys.h"
#include "discord/discord_routes.h"
#include "discord/discord_service.h"
#include "discord/discord_subsystem.h"
#include "fake_discord.h"
#include "fake_keys.h"
#include "fake_token_endpoint.h"
#include "http/route_table.h"
#include "ipc_env.h"
#include "json_request.h"
#include "pages/page_routes.h"
#include "runtime_fixture.h"

namespace tavro::testing {

// "Protects" by sealing the text (the same text gives the same seal) in hexadecimal behind a
// marker; remembers what it forgot.
class SealingSecretStore : public platform::UserSecretStore {
 public:
  // Each byte becomes two hexadecimal digits, high half first, so "A" (0x41) gives SEALED:41. With
  // refuse set it returns nothing, which sends the caller to its plain-text fallback.
  std::optional<std::string> protect(std::string_view plain, std::string* error) override {
    if (refuse) {
      if (error) *error = "no Secret Service";
      return std::nullopt;
    }
    static const char* hex = "0123456789abcdef";
    std::string out = "SEALED:";
    // The unsigned type matters: a byte above 0x7f in a signed char would turn into a negative
    // index.
    for (unsigned char c : plain) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }
  std::optional<std::string> unprotect(std::string_view stored, std::string* error) override {
    // Counted before any check, so questions that end in a refusal count too.
    ++unprotects;
    if (refuse_unprotect) {
      if (error) *error = "the keyring is locked";
      return std::nullopt;
    }
    if (stored.substr(0, 7) != "SEALED:") {
      if (error) *error = "not sealed";
      return std::nullopt;
    }
    std::string out;
    // 7 is the length of the marker. In SEALED:41 the single pair starts at 7 and gives 65, "A";
    // the i + 1 bound leaves out a digit without a partner.
    for (size_t i = 7; i + 1 < stored.size(); i += 2) {
      out += static_cast<char>(std::stoi(std::string(stored.substr(i, 2)), nullptr, 16));
    }
    return out;
  }
  // Only notes the text: a forgotten seal can still be unprotected, since the seal itself carries
  // the content.
  void forget(std::string_view stored) override {
    std::lock_guard<std::mutex> lock(mu);
    forgotten.insert(std::string(stored));
  }
  bool refuse = false;
  std::atomic<bool> refuse_unprotect{false};
  std::atomic<int> unprotects{0};  // how often the store was asked to unprotect
  // Guards forgotten, which routes may fill from another thread.
  std::mutex mu;
  std::set<std::string> forgotten;
};

// Short waits that keep the tests fast. The two kinds of unit need care: the timeouts are seconds
// as floating-point numbers, the other waits are chrono durations.
inline DiscordTimings quick_timings() {
  DiscordTimings t;
  t.retry_wait = std::chrono::milliseconds(200);
  t.pending_wait = std::chrono::milliseconds(100);
  t.answer_timeout = 0.5;
  t.follow_timeout = 0.2;
  // Far beyond the stand-in's slowest decision (800 ms), also on a busy machine.
  t.decision_timeout = 3.0;
  t.handoff = std::chrono::milliseconds(300);
  t.token_exchange = std::chrono::milliseconds(2000);
  return t;
}

class DiscordFixture {
 public:
  DiscordFixture() {
    use_private_ipc_dir(fx.dir.path());
    secrets = std::make_shared<SealingSecretStore>();
    DiscordOptions options;
    options.application_id = "1000000000000000001";
    options.token_host = endpoint.base();
    options.http = platform::make_http_client();
    options.secrets = secrets;
    // Reads the flag at each call, so a test can change it after construction. The list without a
    // client still holds discord-helper, so a match on part of the name would wrongly count as
    // running.
    options.process_names = [this] {
      return discord_process ? std::vector<std::string>{"bash", "Discord"}
                             : std::vector<std::string>{"bash", "discord-helper"};
    };
    options.timings = quick_timings();
    subsystem = std::make_unique<DiscordSubsystem>(fx.deck, options);
    subsystem->install(fx.rt, routes);
    register_page_routes(routes, fx.deck);
    auto keys = std::make_shared<KeyServices>();
    auto primary = std::make_unique<FakeKeyInjector>("primary");
    // The plain pointer is taken before ownership moves away; it stays valid because the runtime
    // holds the key services until the fixture ends.
    injector = primary.get();
    keys->backends.primary = std::move(primary);
    keys->backends.fallback = std::make_unique<FakeKeyInjector>("fallback");
    fx.rt.keys = keys;
  }
  // Stops the loop while the members it works with still exist; they are destroyed only after this
  // body.
  ~DiscordFixture() { subsystem->stop(); }

  DiscordService& discord() { return *subsystem->service(); }

  HttpResponse call(const std::string& method, const std::string& path,
                    const std::optional<Json>& body = std::nullopt) {
    HttpRequest request = testing::json_request(method, path, body);
    HttpHandler handler;
    // An unknown route gives a 404 as a response instead of calling an empty handler.
    if (routes.find(request, &handler) != RouteTable::Match::kFound) return HttpResponse{404};
    return handler(request);
  }
  Json reply(const std::string& method, const std::string& path,
             const std::optional<Json>& body = std::nullopt) {
    return Json::parse(call(method, path, body).body);
  }

  std::filesystem::path token_file() const { return fx.rt.paths.DATA_DIR / "discord_tokens.json"; }
  // The second place where a token may lie: beside the data folder instead of in it.
  std::filesystem::path parent_token_file() const {
    return fx.rt.paths.DATA_DIR.parent_path() / "discord_tokens.json";
  }
  bool authorized() { return fx.rt.state.get(&StateFields::discord_authorized); }

  // The order matters: members are destroyed in reverse, so the subsystem goes before the
  // endpoint, the routes and the runtime it was built on.
  RuntimeFixture fx;
  RouteTable routes;
  FakeTokenEndpoint endpoint;
  std::shared_ptr<SealingSecretStore> secrets;
  std::atomic<bool> discord_process{true};
  std::unique_ptr<DiscordSubsystem> subsystem;
  FakeKeyInjector* injector = nullptr;
};

}  // namespace tavro::testing
