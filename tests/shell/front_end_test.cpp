// The portable parts of the front ends: which addresses the window keeps, the tray icon,
// and the headless main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_codec.h"
#include "platform/main_loop.h"
#include "platform/web_origin.h"
#include "shell/front_end.h"
#include "test_support.h"

namespace tavro {
namespace {
namespace fs = std::filesystem;

TEST(WindowAddresses, OnlyTheUiOriginStaysInTheView) {
  const std::string home = "http://127.0.0.1:5000";
  struct Case {
    const char* address;
    bool stays;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://127.0.0.1:5000", true},
           {"http://127.0.0.1:5000/static/js/app.js?x=1#top", true},
           {"HTTP://127.0.0.1:5000/", true},
           {"about:blank", true},
           {"blob:http://127.0.0.1:5000/4f1c", true},
           {"http://127.0.0.1:5001/", false},
           {"http://127.0.0.1/", false},
           {"https://127.0.0.1:5000/", false},
           {"http://localhost:5000/", false},
           {"http://127.0.0.1:5000@evil.example/", false},
           {"http://127.0.0.1:50000/", false},
           {"https://example.com/", false},
           {"blob:https://example.com/1", false},
           {"mailto:someone@example.com", false},
           {"file:///etc/passwd", false},
           {"", false},
       }) {
    EXPECT_EQ(platform::stays_in_view(home, c.address), c.stays) << c.address;
  }
}

// Links that leave the window: only web and mail addresses reach the system's opener; the
// rest is refused with a log line.
TEST(WindowAddresses, OnlyWebAndMailLinksGoToTheOpener) {
  struct Recorder : platform::UrlOpener {
    std::vector<std::string> opened;
    std::string open_url(const std::string& address) override {
      opened.push_back(address);
      return {};
    }
  };
  auto opener = std::make_shared<Recorder>();
  testing::TempDir dir;
  const auto spec =
      window_spec(Paths::with(dir.path(), dir.path()), opener, ui_token_address("00ff"));
  EXPECT_EQ(spec.url, "http://127.0.0.1:5000/?token=00ff");
  struct Case {
    const char* address;
    bool opened;
  };
  testing::LogCapture log;
  for (const Case& c : std::initializer_list<Case>{
           {"https://example.com/a?b#c", true},
           {"http://127.0.0.1:5999/elsewhere", true},
           {"HTTPS://example.com/", true},
           {"mailto:someone@example.com", true},
           {"file:///etc/passwd", false},
           {"FILE://server/share/x.exe", false},
           {"\\\\server\\share\\x.exe", false},
           {"//server/share", false},
           {"search-ms:query=x", false},
           {"ms-msdt:/id PCWDiagnostic", false},
           {"javascript:alert(1)", false},
           {"smb://server/share", false},
           {"http:example.com", false},
           {"", false},
       }) {
    opener->opened.clear();
    spec.open_external(c.address);
    EXPECT_EQ(opener->opened.size(), c.opened ? 1u : 0u) << c.address;
    if (!c.opened) {
      EXPECT_TRUE(log.contains_prefix(std::string("[WARNING] Refused to open ") + c.address))
          << c.address;
    }
  }
}

TEST(TrayIcon, LogoFittedOrTheTealSquare) {
  testing::TempDir empty;
  const auto fallback = tray_icon_pixels(empty.path());
  ASSERT_EQ(fallback.size(), 64u * 64u);
  for (uint32_t p : fallback) ASSERT_EQ(p, 0xFF00C8C8u);

  testing::write_file(empty / "static" / "logo.png", "not a png");
  EXPECT_EQ(tray_icon_pixels(empty.path()), fallback);

  if (!image_codec_available()) GTEST_SKIP() << "no image codec in this build";
  const char* src = std::getenv("TAVRO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const auto logo = tray_icon_pixels(fs::path(src) / "web");
  ASSERT_EQ(logo.size(), 64u * 64u);
  EXPECT_NE(logo, fallback);
  for (uint32_t p : logo) ASSERT_EQ(p >> 24, 0xFFu);  // opaque
}

TEST(HeadlessLoop, RunsPostedTasksOnItsThreadUntilQuit) {
  auto loop = platform::make_headless_loop();
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> ran{0};
  loop->post([&] { ++ran; });  // before run: runs once run starts
  std::jthread other([&] {
    for (int i = 0; i < 50; ++i) {
      loop->post([&] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        ++ran;
      });
    }
    loop->post([&] { loop->quit(7); });
  });
  EXPECT_EQ(loop->run(), 7);
  EXPECT_EQ(ran.load(), 51);
}

TEST(HeadlessLoop, QuitFromAnotherThreadWakesIt) {
  auto loop = platform::make_headless_loop();
  std::jthread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop->quit(3);
  });
  EXPECT_EQ(loop->run(), 3);
}

}  // namespace
}  // namespace tavro
