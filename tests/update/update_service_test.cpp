// The update check and download against a loopback stand-in for the update server: the
// replies, every refusal before the hand-over (integrity, size, signature, status), the
// addresses asked for, and a stop during a stalled request.
#include "update/update_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "base/version.h"
#include "http_stub.h"
#include "test_support.h"
#include "update/versions.h"

namespace tavro {
namespace {
namespace fs = std::filesystem;
using testing::HttpStub;
using testing::StubReply;
using testing::StubRequest;
using namespace std::chrono_literals;

// A well-formed minisign public key that signed nothing here: on Linux a download then
// fetches its signature file and is refused for want of one.
constexpr const char* kSomeReleaseKey = "RWQBAgMEBQYHCCgpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH";

// Whether `target` is `prefix` followed by a whole number and nothing else.
bool is_stamped(const std::string& target, const std::string& prefix) {
  if (target.rfind(prefix, 0) != 0 || target.size() == prefix.size()) return false;
  return std::all_of(target.begin() + static_cast<std::ptrdiff_t>(prefix.size()), target.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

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
    o.public_key = kSomeReleaseKey;
    // The test executable is unsigned on Windows: let the transfers happen.
    o.build_refusal = [](const fs::path&, const std::string&) { return std::string(); };
    // The stand-in serves plain HTTP on loopback.
    o.address_refusal = nullptr;
    o.http = platform::make_http_client();
    o.host = platform::update_host();
    o.temp_dir = dir.path();
    o.exit_process = [this] { exited = true; };
    o.launch_delay = 0ms;
    return o;
  }
  // An install that takes updates from here on every system.
  Paths paths(InstallKind install = InstallKind::kPortable) {
    Paths p = Paths::with(dir.path(), dir.path() / "app");
    p.STARTUP_DIR = dir.path() / "app";
    p.install = install;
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
      {R"({"version":"1.0.10","url":"https://x/t"})", "1.0.10", false},
      {R"({"version":"1.0.9","url":"https://x/t"})", "1.0.9", false},
      {R"({"version":"1.0.12","url":"https://x/t"})", "1.0.12", true},
      {R"({"version":"1.1","url":"https://x/t"})", "1.1", true},
      {R"({"version":"latest","url":"https://x/t"})", "latest", false},
      {R"({"url":"https://x/t"})", nullptr, false},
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

// How each install takes an update: the check says it, and an install that something else
// updates refuses the download before asking for anything. A package is never swapped; where
// an update replaces the whole folder, only a portable install is.
TEST_F(UpdateServiceTest, TheInstallKindDecidesWhoUpdates) {
  serve("/tavro/update.json",
        StubReply{
            200,
            R"({"version":"9.0.0","url":"https://x/t","deb":"https://x/tavro_9.0.0_amd64.deb"})"});
  const std::string package =
      "Tavro was installed from its package: your package manager updates it.";
  const std::string source = "This is a development build: update its source and build it again.";
  struct Case {
    InstallKind install;
    bool whole_folder;
    std::string refusal;  // "" when it installs from here
  };
  const Case cases[] = {
      {InstallKind::kPackage, true, package},    {InstallKind::kPackage, false, package},
      {InstallKind::kDevelopment, true, source}, {InstallKind::kDevelopment, false, ""},
      {InstallKind::kPortable, true, ""},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(install_kind_name(c.install)) +
                             (c.whole_folder ? ", whole folder" : ", executable");
    UpdateOptions o = options();
    o.host.whole_folder = c.whole_folder;
    UpdateService service(paths(c.install), std::move(o));
    const Json check = service.check_update();
    EXPECT_EQ(check["install"], install_kind_name(c.install)) << name;
    EXPECT_EQ(check["can_install"], c.refusal.empty()) << name;
    EXPECT_EQ(check.value("how", ""), c.refusal) << name;
    EXPECT_EQ(check.contains("package_url"), c.install == InstallKind::kPackage) << name;
    if (c.refusal.empty()) continue;
    const size_t asked = stub.requests().size();
    EXPECT_EQ(service.do_update(Json{{"url", stub.url("/tavro/new")}}),
              (Json{{"success", false}, {"error", c.refusal}}))
        << name;
    EXPECT_EQ(stub.requests().size(), asked) << name;
  }
  EXPECT_EQ(UpdateService(paths(InstallKind::kPackage), options()).check_update()["package_url"],
            "https://x/tavro_9.0.0_amd64.deb");
  EXPECT_FALSE(exited);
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
      // Unsigned (Windows) or without a signature file (Linux).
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

TEST_F(UpdateServiceTest, EveryTransferAsksForAFreshAddress) {
  // The timestamp joins the query ("?t=" without one, "&t=" with one) and goes before any
  // fragment, which is never sent; the signature's suffix goes at the end of the path.
  struct Case {
    std::string url;       // path of the download's address
    std::string download;  // the target asked for, before the timestamp's digits
    std::string signature;
  };
  const Case cases[] = {
      {"/tavro/new", "/tavro/new?t=", "/tavro/new.minisig?t="},
      {"/tavro/new?channel=beta",
       "/tavro/new?channel=beta&t=", "/tavro/new.minisig?channel=beta&t="},
      {"/tavro/new#notes?v=2", "/tavro/new?t=", "/tavro/new.minisig?t="},
      {"/tavro/new?channel=beta#notes",
       "/tavro/new?channel=beta&t=", "/tavro/new.minisig?channel=beta&t="},
  };
  serve("/tavro/new", StubReply{200, std::string(platform::update_host().min_size + 1, 'x')});
  UpdateService service(paths(), options());
  for (const Case& c : cases) {
    const size_t before = stub.requests().size();
    // No signature file is served: refused after both requests.
    EXPECT_EQ(service.do_update(Json{{"url", stub.url(c.url)}})["error"],
              "Download failed (signature check)")
        << c.url;
    const auto requests = stub.requests();
    ASSERT_GT(requests.size(), before) << c.url;
    EXPECT_TRUE(is_stamped(requests[before].target, c.download)) << requests[before].target;
    // Linux fetches the signature file beside the download; Windows reads the file itself.
    for (size_t i = before + 1; i < requests.size(); ++i)
      EXPECT_TRUE(is_stamped(requests[i].target, c.signature)) << requests[i].target;
  }
}

TEST(UpdateVersions, CompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"1.0.11", "1.0.9", 1},
      {"1.0.9", "1.0.11", -1},
      {"1.0.11", "1.0.11", 0},
      {"1.0.11.0", "1.0.11", 0},
      {"1.0.11.1", "1.0.11", 1},
      {"2", "1.99.99", 1},
      {"01.0.11", "1.0.11", 0},
      {"", "1.0.11", {}},
      {"1..1", "1.0.11", {}},
      {"1.0.11-rc1", "1.0.11", {}},
      {"v1.0.12", "1.0.11", {}},
      {"1.0.", "1.0.11", {}},
      {"1.0.99999999999", "1.0.11", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    if (c.order) {
      EXPECT_EQ(compare_versions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
    }
  }
}

// Only https:// goes to the network: a plain-HTTP address (even on loopback) or any other
// scheme is refused before anything is asked for, from the body and from the manifest.
TEST_F(UpdateServiceTest, DownloadAddressesOtherThanHttpsAreRefused) {
  serve("/tavro/new", StubReply{200, std::string(platform::update_host().min_size + 1, 'x')});
  UpdateOptions o = options();
  o.address_refusal = refuse_insecure_address;
  UpdateService service(paths(), std::move(o));
  const std::string plain = stub.url("/tavro/new");
  ASSERT_EQ(plain.rfind("http://127.0.0.1:", 0), 0u);
  struct Case {
    std::string url;
    std::string scheme;
  };
  const Case cases[] = {
      {plain, "http"},
      {"HTTP" + plain.substr(4), "http"},
      {"ftp" + plain.substr(4), "ftp"},
      {"file:///etc/passwd", "file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service.do_update(Json{{"url", c.url}}),
              (Json{{"success", false},
                    {"error", "Download failed (only https:// addresses are accepted, not " +
                                  c.scheme + "://)"}}))
        << c.url;
  }
  serve("/tavro/update.json", StubReply{200, Json{{"url", plain}}.dump()});
  EXPECT_EQ(service.do_update(Json::object())["error"],
            "Download failed (only https:// addresses are accepted, not http://)");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);  // the manifest alone
  EXPECT_EQ(requests[0].target, "/tavro/update.json");
  EXPECT_FALSE(fs::exists(new_exe()));
  EXPECT_EQ(refuse_insecure_address("https://updates.example/tavro"), "");
  EXPECT_EQ(refuse_insecure_address("C:/share/Tavro.exe"), "");
  EXPECT_EQ(refuse_insecure_address("\\\\server\\share\\Tavro.exe"), "");
}

TEST_F(UpdateServiceTest, ABuildThatAcceptsNoUpdateRefusesBeforeFetchingAnything) {
  serve("/tavro/update.json", StubReply{200, Json{{"url", stub.url("/tavro/new")}}.dump()});
  serve("/tavro/new", StubReply{200, std::string(platform::update_host().min_size + 1, 'x')});
  // Linux: no usable release key; Windows: this unsigned test executable.
  for (const char* key : {"", "untrusted comment: no key\nnot base64 at all"}) {
    UpdateOptions o = options();
    o.public_key = key;
    o.build_refusal = platform::update_refusal;
    UpdateService service(paths(), std::move(o));
    testing::LogCapture log;
    const Json refused = Json{{"success", false}, {"error", "Download failed (signature check)"}};
    EXPECT_EQ(service.do_update(Json{{"url", stub.url("/tavro/new")}}), refused) << key;
    EXPECT_EQ(service.do_update(Json::object()), refused) << key;  // nor the manifest
    EXPECT_TRUE(log.contains_prefix("[UPDATE] Signature check failed: ")) << key;
  }
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_FALSE(fs::exists(new_exe()));
}

TEST_F(UpdateServiceTest, AStopEndsAStalledCheckOrDownload) {
  // The stand-in takes the requests and answers none of them for ten minutes.
  const StubReply stalled{200, std::string(2'000'000, 'x'), {}, 10min};
  serve("/tavro/update.json", stalled);
  serve("/tavro/new", stalled);
  struct Case {
    const char* name;
    bool download;
    bool through_options;  // the program's stop signal, else UpdateService::stop()
  };
  const Case cases[] = {
      {"check, stop()", false, false},
      {"download, stop()", true, false},
      {"check, stop signal", false, true},
      {"download, stop signal", true, true},
  };
  for (const Case& c : cases) {
    std::atomic<bool> stop_signal{false};
    UpdateOptions o = options();
    o.stop_requested = [&] { return stop_signal.load(); };
    UpdateService service(paths(), std::move(o));
    const size_t before = stub.requests().size();
    auto reply = std::async(std::launch::async, [&] {
      return c.download ? service.do_update(Json{{"url", stub.url("/tavro/new")}})
                        : service.check_update();
    });
    ASSERT_TRUE(testing::wait_until([&] { return stub.requests().size() > before; })) << c.name;
    if (c.through_options) {
      stop_signal = true;
    } else {
      service.stop();
    }
    // Far sooner than the stall, or the 30 s a silent download is given.
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << c.name;
    EXPECT_EQ(reply.get(), (Json{{"success", false}, {"error", "cancelled"}})) << c.name;
    EXPECT_FALSE(exited) << c.name;
  }
}

}  // namespace
}  // namespace tavro
