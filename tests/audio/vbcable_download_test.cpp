// The driver installation from download to launch, against a loopback HTTPS stand-in for
// the driver server: its misbehaviours and the package's faults each stop the installation
// before anything is started, and a good package starts the installer as the driver wants
// it. The signature check and the launcher are stand-ins here (the real check is in
// vbcable_extract_test.cpp).
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "audio/vbcable_installer.h"
#include "https_stub.h"
#include "test_support.h"
#include "zip_writer.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::StubReply;
using testing::ZipFixtureEntry;

// A loopback port nobody listens on.
unsigned short closed_port() {
  // Port 0 lets the system pick a free port. The acceptor closes on return, so the number names a
  // port that was listening a moment ago and now refuses; it is asked for right before use because
  // nothing reserves it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

const char* kPath = "/Download_CABLE/VBCABLE_Driver_Pack43.zip";

TEST(VbcableInstall, EachFaultStopsBeforeTheInstallerStartsAndAGoodPackageStartsIt) {
  // The third field of an entry asks for deflated data; README.txt leaves it out, so the good
  // package mixes both kinds.
  const std::string good = testing::zip_bytes(
      {{"VBCABLE_Setup_x64.exe", "MZ signed installer", true}, {"README.txt", "hello"}});
  // A launch code above 32 means the installer started, as with ShellExecute. The rows for 32 and
  // 33 pin that border from both sides.
  struct Case {
    const char* what;
    StubReply reply;
    bool refused = false;         // the address answers nothing at all
    std::string signature_error;  // what the signature check says
    long launch_code = 42;
    std::string error;  // expected (substring); empty: success
  };
  // Rows that must fail before the launch still carry launch code 42, a success. If such a fault
  // slipped through, the launch would succeed and the row would fail. The short body is announced
  // 100 bytes longer than what is sent, so the download can't take the end of the connection for
  // the end of the file.
  const Case cases[] = {
      {"server stalls", {200, good, {}, std::chrono::seconds(5)}, false, "", 42, "Download failed"},
      {"connection refused", {}, true, "", 42, "Download failed"},
      {"not found", {404, "no"}, false, "", 42, "Download failed: HTTP 404"},
      {"garbage body", {200, "<html>busy</html>"}, false, "", 42, "not a readable ZIP archive"},
      {"body ends short",
       {200, good, {}, {}, false, {}, good.size() + 100},
       false,
       "",
       42,
       "Download failed"},
      {"climbing entry",
       {200, testing::zip_bytes({{"VBCABLE_Setup_x64.exe", "MZ"}, {"../evil.exe", "MZ"}})},
       false,
       "",
       42,
       "Archive entry refused"},
      {"installer missing",
       {200, testing::zip_bytes({{"VBCABLE_Setup_x86.exe", "MZ"}})},
       false,
       "",
       42,
       "VBCABLE_Setup_x64.exe is not in the downloaded package"},
      {"signature refused",
       {200, good},
       false,
       "no signature",
       42,
       "Installer signature check failed"},
      {"elevation denied",
       {200, good},
       false,
       "",
       5,
       "Elevation denied or execution failed (Code 5)"},
      {"execution failed",
       {200, good},
       false,
       "",
       32,
       "Elevation denied or execution failed (Code 32)"},
      {"installed", {200, good}, false, "", 33, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    testing::HttpsStub stub(dir.path(), [&](const testing::StubRequest&) { return c.reply; });
    stub.start();
    VbcableDownload download;
    // The client is given the stub's own CA file, since no system store knows that certificate.
    download.http = platform::make_http_client({stub.ca_file()});
    download.url =
        c.refused ? "https://127.0.0.1:" + std::to_string(closed_port()) + kPath : stub.url(kPath);
    // The stalled reply takes 5 s, longer than both limits, so that row ends by timeout instead of
    // waiting for the body.
    download.idle_timeout = std::chrono::seconds(1);
    download.timeout = std::chrono::seconds(3);
    // Download and extraction stay the real ones; the three steps replaced below are the folder,
    // the signature check and the launch.
    VbcableSteps steps = system_vbcable_steps(download);
    const fs::path temp = dir / "temp";
    // The folder sits one level below `dir`, so "../evil.exe" would land in `dir`, where the end
    // of the loop looks for it.
    steps.make_temp_dir = [&](std::string*) {
      fs::create_directories(temp);
      return temp;
    };
    std::vector<fs::path> verified;
    // An empty string accepts the installer, any other text refuses it. The path is recorded to
    // compare it with the one launched.
    steps.verify_signature = [&](const fs::path& exe) {
      verified.push_back(exe);
      return c.signature_error;
    };
    std::vector<std::pair<fs::path, std::string>> launched;
    steps.launch = [&](const fs::path& exe, const std::string& parameters) {
      launched.emplace_back(exe, parameters);
      return platform::ElevatedLaunch{c.launch_code, {}};
    };
    testing::LogCapture log;

    const InstallOutcome outcome = install_vbcable(steps);

    if (c.error.empty()) {
      EXPECT_TRUE(outcome.success) << outcome.error;
      // The whole list is compared, so an additional, missing or reordered log line fails too.
      EXPECT_EQ(log.lines(),
                (std::vector<std::string>{
                    "[DEBUG] Downloading VB-Cable package...",
                    "[DEBUG] Extracting Virtual Cable Setup...",
                    "[DEBUG] Spawning Installer: " + (temp / "VBCABLE_Setup_x64.exe").string()}));
    } else {
      EXPECT_FALSE(outcome.success);
      EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
      EXPECT_TRUE(log.contains("[DEBUG] Auto-Installer failed: " + outcome.error));
    }
    // True for the success row and for codes 5 and 32, where the launcher ran and reported a
    // failure. "not found" has an error and code 42, so it expects no launch at all.
    const bool reached_launch = c.error.empty() || c.launch_code <= 32;
    // ASSERT, because launched[0] is read below.
    ASSERT_EQ(launched.size(), reached_launch ? 1u : 0u);
    if (reached_launch) {
      // The file checked must be the very file started, and it is checked exactly once.
      EXPECT_EQ(verified, std::vector<fs::path>{temp / "VBCABLE_Setup_x64.exe"});
      EXPECT_EQ(launched[0].first, temp / "VBCABLE_Setup_x64.exe");
      EXPECT_EQ(launched[0].second, "-i -h");
    }
    EXPECT_FALSE(fs::exists(dir / "evil.exe"));
    // In the refused row the address is the closed port, so the stub never sees a request.
    if (!c.refused) {
      ASSERT_FALSE(stub.requests().empty());
      EXPECT_EQ(stub.requests()[0].target, kPath);
      EXPECT_EQ(stub.requests()[0].headers["user-agent"], "Mozilla/5.0");
    }
  }
}

}  // namespace
}  // namespace tavro
