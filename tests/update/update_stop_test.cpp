// The whole program in-process with self-update joined: closing it while an update download
// stalls ends the download instead of waiting for it.
#include <gtest/gtest.h>

#include <future>

#include "../server/server_test_support.h"
#include "app/startup.h"
#include "device/image_converter.h"
#include "fake_services.h"
#include "http_stub.h"
#include "test_support.h"
#include "update/update_subsystem.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::StubReply;
using testing::StubRequest;

TEST(UpdateStop, ClosingTheProgramEndsAStalledDownload) {
  testing::TempDir dir;
  testing::LogCapture log;
  testing::FakeServices services;
  // The update server takes the request and answers nothing for ten minutes.
  testing::HttpStub update_server([](const StubRequest&) {
    return StubReply{200, std::string(2'000'000, 'x'), {}, 10min};
  });
  update_server.start();

  UpdateOptions update;
  update.update_url = update_server.url("/tavro/update.json");
  update.http = platform::make_http_client();
  update.host = platform::update_host();
  update.temp_dir = dir.path();
  update.exit_process = [] {};
  // This test executable is unsigned and has no release key: let the download happen.
  update.build_refusal = [](const std::filesystem::path&, const std::string&) {
    return std::string();
  };
  // The stand-in serves plain HTTP on loopback.
  update.address_refusal = nullptr;
  AppOptions options;
  options.port = 0;
  options.api_token = testing::kTestToken;
  options.subsystems = [update](Deck&) {
    std::vector<std::unique_ptr<Subsystem>> list;
    list.push_back(make_update_subsystem(update));
    return list;
  };
  options.image_converter = in_process_image_converter();
  Paths paths = Paths::with(dir.path(), dir.path());
  paths.install = InstallKind::kPortable;  // an install that updates itself
  auto app = std::make_unique<App>(paths, options, services);
  app->start_serving(false);
  ASSERT_TRUE(testing::wait_until([&] { return app->port() != 0; }));

  const unsigned short port = app->port();
  const std::string body = Json{{"url", update_server.url("/tavro/new")}}.dump();
  auto install = std::async(std::launch::async, [&] {
    try {
      testing::http_request(port, "POST", "/api/do_update", {{"Content-Type", "application/json"}},
                            body);
    } catch (const std::exception&) {
      // The server went away before it could answer: expected.
    }
  });
  ASSERT_TRUE(testing::wait_until([&] { return !update_server.requests().empty(); }));

  auto close = std::async(std::launch::async, [&] { app.reset(); });
  // Far sooner than the stall, or the 30 s a silent download is given.
  ASSERT_EQ(close.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(log.contains("[UPDATE] Error: cancelled"));
  EXPECT_EQ(install.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tavro
