// The update check and download against a loopback stand-in for the update server: the
// replies, and every refusal before the hand-over (integrity, size, signature, status).
#include "update/update_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "http_stub.h"
#include "server/version.h"
#include "test_support.h"

namespace tavro {
namespace {
namespace fs = std::filesystem;
using testing::HttpStub;
using testing::StubReply;
using testing::StubRequest;
using namespace std::chrono_literals;

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "app");
    stub.set_handler([this](const StubRequest& r) { return route(r); });
    stub.start();
  }

  UpdateOptions options() {
    UpdateOptions o;
    o.update_url = stub.url("/tavro/update.json");
    o.http = platform::make_http_client();
    o.host = platform::update_host();
    o.temp_dir = dir.path();
    o.exit_process = [this] { exited = true; };
    o.launch_delay = 0ms;
    return o;
  }
  Paths paths() {
    Paths p = Paths::with(dir.path(), dir.path() / "app");
    p.STARTUP_DIR = dir.path() / "app";
    return p;
  }
  fs::path new_exe() { return dir.path() / "app" / platform::update_host().new_executable_name; }

  StubReply route(const StubRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string path = r.target.substr(0, r.target.find('?'));
    auto it = replies.find(path);
    return it == replies.end() ? StubReply{404, "not found"} : it->second;
  }
  void serve(const std::string& path, StubReply reply) {
    std::lock_guard<std::mutex> lock(mu);
    replies[path] = std::move(reply);
  }

  testing::TempDir dir;
  HttpStub stub;
  std::mutex mu;
  std::map<std::string, StubReply> replies;
  std::atomic<bool> exited{false};
};

TEST_F(UpdateServiceTest, CheckAnswersFromTheManifest) {
  struct Case {
    std::string manifest;
    Json latest;
    bool has_update;
  };
  const Case cases[] = {
      {R"({"version":"1.0.11","url":"https://x/t","notes":"n"})", "1.0.11", false},
      {R"({"version":"1.0.10","url":"https://x/t"})", "1.0.10", true},
      {R"({"url":"https://x/t"})", nullptr, true},
  };
  UpdateService service(paths(), options());
  for (const Case& c : cases) {
    serve("/tavro/update.json", StubReply{200, c.manifest});
    const Json reply = service.check_update();
    EXPECT_EQ(reply["success"], true) << c.manifest;
    EXPECT_EQ(reply["current"], VERSION);
    EXPECT_EQ(reply["latest"], c.latest) << c.manifest;
    EXPECT_EQ(reply["has_update"], c.has_update) << c.manifest;
    EXPECT_TRUE(reply["notes"].is_string());
  }
  EXPECT_EQ(stub.requests().back().headers.at("accept-encoding"), "identity");

  serve("/tavro/update.json", StubReply{503, "busy"});
  EXPECT_EQ(service.check_update(),
            (Json{{"success", false}, {"error", "Server error"}, {"status", 503}}));
  serve("/tavro/update.json", StubReply{200, "<html>not json"});
  EXPECT_EQ(service.check_update()["success"], false);
}

TEST_F(UpdateServiceTest, LocalManifestIsReadWithoutTheNetwork) {
  UpdateOptions o = options();
  o.update_url = (dir.path() / "update.json").string();
  testing::write_file(dir.path() / "update.json", R"({"version":"9.0.0","url":"C:/share/t.exe"})");
  UpdateService service(paths(), std::move(o));
  const Json reply = service.check_update();
  EXPECT_EQ(reply["latest"], "9.0.0");
  EXPECT_EQ(reply["url"], "C:/share/t.exe");
  EXPECT_TRUE(stub.requests().empty());

  // A missing file fails as an address would, without a request either.
  UpdateOptions gone = options();
  gone.update_url = (dir.path() / "missing.json").string();
  EXPECT_EQ(UpdateService(paths(), std::move(gone)).check_update()["success"], false);
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(UpdateServiceTest, RefusalsRemoveTheNewFileAndKeepGoing) {
  struct Case {
    const char* name;
    StubReply reply;
    std::string error;
  };
  const std::string big(platform::update_host().min_size + 1, 'x');
  const Case cases[] = {
      {"cut short", StubReply{200, std::string(19'000'000, 'x'), {}, 0ms, false, "", 20'000'000},
       "Download failed (integrity check)"},
      {"too small", StubReply{200, std::string(500'000, 'x')},
       "Download failed (file too small, cache issue)"},
      // Unsigned (Windows) or without a signature file and release key (Linux).
      {"unsigned", StubReply{200, big}, "Download failed (signature check)"},
  };
  for (const Case& c : cases) {
    serve("/tavro/new", c.reply);
    testing::write_file(new_exe(), "left over from an earlier attempt");
    UpdateService service(paths(), options());
    const Json reply = service.do_update(Json{{"url", stub.url("/tavro/new")}});
    EXPECT_EQ(reply, (Json{{"success", false}, {"error", c.error}})) << c.name;
    EXPECT_FALSE(fs::exists(new_exe())) << c.name;
    EXPECT_FALSE(exited) << c.name;
  }
  // Every download asked for a new address.
  const auto requests = stub.requests();
  EXPECT_NE(requests.at(0).target.find("/tavro/new?t="), std::string::npos);
}

TEST_F(UpdateServiceTest, FailedTransfersAnswerTheirText) {
  UpdateService service(paths(), options());
  testing::write_file(new_exe(), "left over");
  Json reply = service.do_update(Json{{"url", stub.url("/tavro/missing")}});
  EXPECT_EQ(reply["success"], false);
  EXPECT_NE(reply["error"].get<std::string>().find("404"), std::string::npos);
  EXPECT_FALSE(fs::exists(new_exe()) && testing::read_file(new_exe()) == "left over");

  // No address given and none to be had from the manifest.
  serve("/tavro/update.json", StubReply{500, ""});
  EXPECT_EQ(service.do_update(Json::object()),
            (Json{{"success", false}, {"error", "No URL provided and could not fetch fallback"}}));
}

TEST_F(UpdateServiceTest, ASecondInstallWhileOneRunsIsRefused) {
  serve("/tavro/new", StubReply{200, std::string(1000, 'x'), {}, 1500ms});
  UpdateService service(paths(), options());
  Json first;
  std::thread t([&] { first = service.do_update(Json{{"url", stub.url("/tavro/new")}}); });
  ASSERT_TRUE(testing::wait_until([&] { return !stub.requests().empty(); }));
  EXPECT_EQ(service.do_update(Json{{"url", stub.url("/tavro/new")}}),
            (Json{{"success", false}, {"error", "An update is already in progress"}}));
  t.join();
  EXPECT_EQ(first["error"], "Download failed (file too small, cache issue)");
  EXPECT_EQ(stub.requests().size(), 1u);
}

}  // namespace
}  // namespace tavro
