// The whole program in-process: the load-time set-up with the program's subsystems, the
// device link on a deck played by the test, the server on a free port, and ordered stops
// while actions, an authorisation and touches still run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "../audio/fake_audio.h"
#include "../device/pty_deck.h"
#include "../discord/discord_test_support.h"
#include "../monitors/monitor_fakes.h"
#include "app/startup.h"
#include "app/subsystems.h"
#include "audio/audio_subsystem.h"
#include "audio/mixer_subsystem.h"
#include "backup/backup_subsystem.h"
#include "device/image_converter.h"
#include "discord/discord_subsystem.h"
#include "fake_services.h"
#include "firmware/firmware_subsystem.h"
#include "monitors/monitors_subsystem.h"
#include "runtime_fixture.h"
#include "server_test_support.h"
#include "shell/shell_subsystem.h"
#include "test_support.h"
#include "update/update_subsystem.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::PtyDeck;
using testing::TempDir;
using testing::wait_until;

bool logged(const LogCapture& log, const std::string& part) {
  const auto lines = log.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

bool has_line_starting(const PtyDeck& deck, const std::string& prefix) {
  const auto lines = deck.received();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// No window system for the smart profiles: no foreground window, no application.
struct NoWindows : platform::AppWindows {
  platform::ActiveProcess active_window_process() override { return {}; }
  platform::WindowApps running_apps() override { return {}; }
};

// The program's subsystems, in its order, each on stand-ins for what it would ask the
// system for: sound devices and files, the web (weather, Discord's token exchange), the
// secret store, the process list, the media session, the mute state and the windows.
// The firmware, update, shell and backup subsystems need nothing until a route asks.
struct StandIns {
  std::shared_ptr<testing::FakeAudioHost> host = std::make_shared<testing::FakeAudioHost>();
  std::shared_ptr<testing::FakeDecoder> decoder = std::make_shared<testing::FakeDecoder>();
  std::shared_ptr<testing::FakeDefaultOutput> out = std::make_shared<testing::FakeDefaultOutput>();
  std::shared_ptr<testing::FakeHttp> http = std::make_shared<testing::FakeHttp>();
  std::shared_ptr<testing::VolumeScript> volume = std::make_shared<testing::VolumeScript>();

  // With Discord "running", the authorisation reaches the client's stand-in.
  bool discord_running = false;

  std::vector<std::unique_ptr<Subsystem>> subsystems(Deck& deck) const {
    std::vector<std::unique_ptr<Subsystem>> list;
    list.push_back(std::make_unique<FirmwareSubsystem>(deck));
    list.push_back(make_update_subsystem());
    DiscordOptions discord;
    discord.http = http;
    discord.secrets = std::make_shared<testing::SealingSecretStore>();
    discord.process_names = [running = discord_running] {
      return std::vector<std::string>{running ? "Discord" : "bash"};
    };
    discord.timings = testing::quick_timings();
    // The user takes their time over the authorisation, as a real one would.
    discord.timings.decision_timeout = 45.0;
    list.push_back(std::make_unique<DiscordSubsystem>(deck, discord));
    list.push_back(std::make_unique<ShellSubsystem>());
    MonitorsOptions monitors;
    monitors.seams = [this] {
      SystemMonitorSeams seams;
      seams.media = std::make_unique<testing::FakeMedia>();
      seams.open_volume = testing::fake_volume_opener(volume);
      seams.http = http;
      return seams;
    };
    monitors.app_windows = [] { return std::make_unique<NoWindows>(); };
    list.push_back(std::make_unique<MonitorsSubsystem>(deck, monitors));
    list.push_back(
        std::make_unique<AudioSubsystem>(deck, SoundToolDeps{[h = host](std::string*) {
                                           return std::static_pointer_cast<platform::AudioHost>(h);
                                         }}));
    MixerOptions mixer;
    mixer.audio = testing::fake_deps(host, decoder);
    mixer.open_default_output = [o = out](std::string*) {
      return std::static_pointer_cast<platform::DefaultOutput>(o);
    };
    list.push_back(std::make_unique<MixerSubsystem>(mixer));
    list.push_back(std::make_unique<BackupSubsystem>(deck));
    return list;
  }
};

std::vector<std::string> names(const std::vector<std::unique_ptr<Subsystem>>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->name());
  return out;
}

TEST(App, TheStandInListIsTheProgramsOwn) {
  // A subsystem added to the program and not here would go untested by the stops below.
  testing::RuntimeFixture f;
  EXPECT_EQ(names(StandIns().subsystems(f.deck)), names(feature_subsystems(f.deck)));
}

// The Discord voice loop looks for the client's socket in the runtime folder: a private one.
class PrivateRuntimeFolder {
 public:
  explicit PrivateRuntimeFolder(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~PrivateRuntimeFolder() {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(App, ServesADeckTakesEditsAndTouchesAndStopsWithAnActionRunning) {
  TempDir dir;
  PrivateRuntimeFolder runtime_folder(dir.path());
  PtyDeck deck;
  LogCapture log;
  testing::FakeServices services;
  services.set_serial_ports({{deck.port(), "Tavro Test Deck"}});
  StandIns stand_ins;
  stand_ins.decoder->add("tone.wav", testing::constant_sound(480, 1, 0.5f));
  testing::write_file(dir / "sounds" / "tone.wav", "x");
  AppOptions options;
  options.port = 0;
  options.api_token = testing::kTestToken;
  options.subsystems = [&stand_ins](Deck& out) { return stand_ins.subsystems(out); };
  // This executable is not the program: images are decoded here, should any be needed.
  options.image_converter = in_process_image_converter();
  auto app = std::make_unique<App>(Paths::with(dir.path(), dir.path()), options, services);
  app->start_serving(false);
  ASSERT_TRUE(wait_until([&] { return app->port() != 0; }));
  ASSERT_TRUE(wait_until([&] { return deck.count("CLR") >= 1; }));  // the redraw on connect

  // The UI learns from one route which parts this Tavro has, in start order.
  const auto parts = testing::http_request(app->port(), "GET", "/api/subsystems", {}, "");
  ASSERT_EQ(parts.status, 200) << parts.body;
  std::vector<std::string> want = {"deck", "pages", "actions", "server"};
  for (const std::string& name : names(stand_ins.subsystems(app->deck()))) want.push_back(name);
  EXPECT_EQ(Json::parse(parts.body)["subsystems"].get<std::vector<std::string>>(), want);

  // An edit through the API reaches the deck and the configuration file.
  const auto reply = testing::http_request(
      app->port(), "POST", "/api/update", {{"Content-Type", "application/json"}},
      R"({"id":"0","payload":{"type":"delay","value":"60000","label":"Wait"}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(wait_until([&] { return has_line_starting(deck, "BTN:0,"); }));
  std::ifstream config(dir / "config.json");
  const std::string saved((std::istreambuf_iterator<char>(config)), {});
  EXPECT_NE(saved.find("\"60000\""), std::string::npos) << saved;

  // A key button sends through the injectors that the services gave the program.
  ASSERT_EQ(testing::http_request(app->port(), "POST", "/api/update",
                                  {{"Content-Type", "application/json"}},
                                  R"({"id":"1","payload":{"type":"hotkey","value":"Ctrl+C"}})")
                .status,
            200);
  deck.send("TOUCH:1");
  EXPECT_TRUE(wait_until([&] { return !services.primary_keys().sends().empty(); }));
  EXPECT_EQ(services.primary_keys().sends(),
            (std::vector<std::vector<std::string>>{{"ctrl", "c"}}));
  services.advance(DeviceLink::kTouchDebounce);  // the next touch counts

  // A looping sound and a background sequence that waits a minute after its key.
  for (const char* edit : {
           R"({"id":"2","payload":{"type":"soundboard","value":"tone.wav","loop":true,"id":"2"}})",
           R"({"id":"3","payload":{"type":"multi","value":"","actions":[)"
           R"({"type":"hotkey","value":"Ctrl+V"},{"type":"delay","value":"60000"}]}})",
       }) {
    ASSERT_EQ(testing::http_request(app->port(), "POST", "/api/update",
                                    {{"Content-Type", "application/json"}}, edit)
                  .status,
              200)
        << edit;
  }
  deck.send("TOUCH:2");
  ASSERT_TRUE(wait_until([&] { return stand_ins.out->plays().size() == 1; }));
  stand_ins.out->end_all();  // the sound ends: the loop plays it again
  ASSERT_TRUE(wait_until([&] { return stand_ins.out->plays().size() == 2; }));
  services.advance(DeviceLink::kTouchDebounce);
  deck.send("TOUCH:3");
  ASSERT_TRUE(wait_until([&] { return services.primary_keys().sends().size() == 2; }));
  services.advance(DeviceLink::kTouchDebounce);

  // A touch runs the minute-long delay on its own thread ...
  deck.send("TOUCH:0");
  ASSERT_TRUE(wait_until([&] { return logged(log, "Executing: ID=0, Type=delay"); }));
  // ... and the stop waits for none of them: the delays end early on the stop signal, the
  // loop ends, and nothing an action thread uses is gone before it ends.
  app.reset();
  EXPECT_FALSE(logged(log, "Action failed"));
  EXPECT_EQ(stand_ins.out->busy_count(), 0u);  // the looping sound was halted
}

// Every route of the program's index wants the run's token: a server with the App's own
// index, each route answering "reached" so that no handler runs for real.
TEST(App, EveryRouteOfTheIndexWantsTheToken) {
  TempDir dir;
  PrivateRuntimeFolder runtime_folder(dir.path());
  testing::FakeServices services;
  StandIns stand_ins;
  AppOptions options;
  options.port = 0;
  options.api_token = testing::kTestToken;
  options.subsystems = [&stand_ins](Deck& out) { return stand_ins.subsystems(out); };
  options.image_converter = in_process_image_converter();
  App app(Paths::with(dir.path(), dir.path()), options, services);
  RouteTable reached;
  const auto index = app.routes().index();
  ASSERT_GT(index.size(), 30u);
  for (const auto& [method, path] : index)
    reached.add(method, path, [](const HttpRequest&) {
      return HttpResponse::json({{"reached", 1}});
    });
  testing::RunningServer server(reached);

  const std::string token = testing::kTestToken;
  const std::string old = "fedcba9876543210fedcba9876543210";  // another run's
  struct Way {
    const char* what;
    std::map<std::string, std::string> headers;
    bool admitted;
  };
  const Way ways[] = {
      {"no token", {{"Authorization", ""}}, false},
      {"bearer", {{"Authorization", "Bearer " + token}}, true},
      {"cookie", {{"Authorization", ""}, {"Cookie", "tavro_session=" + token}}, true},
      {"old bearer", {{"Authorization", "Bearer " + old}}, false},
      {"old cookie", {{"Authorization", ""}, {"Cookie", "tavro_session=" + old}}, false},
      {"token cut short", {{"Authorization", "Bearer " + token.substr(0, 31)}}, false},
      {"another scheme", {{"Authorization", "Basic " + token}}, false},
      {"another cookie", {{"Authorization", ""}, {"Cookie", "tavro=" + token}}, false},
  };
  for (const auto& [method, path] : index) {
    std::string target = path;
    if (const auto lt = target.find('<'); lt != std::string::npos)
      target = target.substr(0, lt) + "def_1.png";
    const bool open = method == "GET" && path == "/api/ping";
    for (const Way& way : ways) {
      auto headers = way.headers;
      headers["Content-Type"] = "application/json";
      const auto r = testing::http_request(server.port(), method, target, headers, "{}");
      EXPECT_EQ(r.status, way.admitted || open ? 200 : 401)
          << method << " " << target << ", " << way.what;
    }
  }
}

void post_edit(unsigned short port, const std::string& edit) {
  ASSERT_EQ(testing::http_request(port, "POST", "/api/update",
                                  {{"Content-Type", "application/json"}}, edit)
                .status,
            200)
      << edit;
}

// The stop while everything runs at once: a looping sound, a background sequence in a
// minute-long delay, a Discord authorisation waiting on the user, and a stream of touches
// on the deck. Each round ends with no action thread left behind and the sound halted; the
// sanitizers catch a subsystem used after it is gone. TAVRO_APP_STOP_ROUNDS sets the rounds
// (a few by default; 200 for a long run); the slowest stop is printed.
TEST(App, StopsWithinMomentsWhateverRuns) {
  const char* rounds_env = std::getenv("TAVRO_APP_STOP_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  std::chrono::steady_clock::duration slowest{};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    PrivateRuntimeFolder runtime_folder(dir.path());
    testing::use_private_ipc_dir(dir.path());
    testing::FakeDiscord discord;
    discord.set([](auto& s) { s.authorize = testing::FakeDiscord::Authorize::kNever; });
    PtyDeck deck;
    testing::FakeServices services;
    services.set_serial_ports({{deck.port(), "Tavro Test Deck"}});
    StandIns stand_ins;
    stand_ins.discord_running = true;
    stand_ins.decoder->add("tone.wav", testing::constant_sound(480, 1, 0.5f));
    testing::write_file(dir / "sounds" / "tone.wav", "x");
    AppOptions options;
    options.port = 0;
    options.api_token = testing::kTestToken;
    options.subsystems = [&stand_ins](Deck& out) { return stand_ins.subsystems(out); };
    options.image_converter = in_process_image_converter();
    auto app = std::make_unique<App>(Paths::with(dir.path(), dir.path()), options, services);
    app->start_serving(false);
    ASSERT_TRUE(wait_until([&] { return app->port() != 0; }));
    ASSERT_TRUE(wait_until([&] { return deck.count("CLR") >= 1; }));
    const unsigned short port = app->port();
    post_edit(port, R"({"id":"1","payload":{"type":"hotkey","value":"Ctrl+C"}})");
    post_edit(
        port,
        R"({"id":"2","payload":{"type":"soundboard","value":"tone.wav","loop":true,"id":"2"}})");
    post_edit(port, R"({"id":"3","payload":{"type":"multi","value":"","actions":[)"
                    R"({"type":"hotkey","value":"Ctrl+V"},{"type":"delay","value":"60000"}]}})");

    deck.send("TOUCH:2");
    ASSERT_TRUE(wait_until([&] { return stand_ins.out->plays().size() == 1; }));
    services.advance(DeviceLink::kTouchDebounce);
    deck.send("TOUCH:3");
    ASSERT_TRUE(wait_until([&] { return services.primary_keys().sends().size() == 1; }));

    auto authorisation = std::async(std::launch::async, [port] {
      try {
        testing::http_request(port, "POST", "/api/auth/discord",
                              {{"Content-Type", "application/json"}},
                              R"({"clientId":"9","secret":"s"})");
      } catch (const std::exception&) {
        // The server may close the connection as it stops.
      }
    });
    ASSERT_TRUE(wait_until([&] {
      const auto c = discord.commands();
      return std::count(c.begin(), c.end(), "AUTHORIZE") == 1;
    }));

    std::atomic<bool> touching{true};
    std::thread toucher([&] {
      while (touching) {
        services.advance(DeviceLink::kTouchDebounce);
        deck.send("TOUCH:1");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    ASSERT_TRUE(wait_until([&] { return services.primary_keys().sends().size() >= 4; }));

    const auto start = std::chrono::steady_clock::now();
    app.reset();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    touching = false;
    toucher.join();
    authorisation.wait();
    EXPECT_EQ(stand_ins.out->busy_count(), 0u);  // the looping sound was halted
  }
  std::printf("slowest of %d stops: %lld ms\n", rounds,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

}  // namespace
}  // namespace tavro
