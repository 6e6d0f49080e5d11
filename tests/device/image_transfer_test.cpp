// The transfer and its worker against a fake deck: a thread that takes the lines from the
// send queue and acknowledges the image lines, or stops acknowledging after some rows.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "device/face_cache.h"
#include "device/face_image.h"
#include "device/image_codec.h"
#include "device/image_transfer.h"
#include "image_fixtures.h"
#include "image_test_support.h"
#include "scripted_converter.h"

namespace tavro {
namespace {

using testing::ImageRuntime;
using testing::LogCapture;
using testing::wait_until;
using testing::write_file;

class FakeDeck {
 public:
  explicit FakeDeck(Runtime& rt) : rt_(rt), thread_([this](std::stop_token s) { run(s); }) {}

  // Acknowledge only this many IMG_DAT rows per transfer (-1: all).
  std::atomic<int> rows_to_ack{-1};
  // Ignore this many IMG_BEGIN lines before answering.
  std::atomic<int> begins_to_ignore{0};

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  void run(std::stop_token stop) {
    int rows = 0;
    while (!stop.stop_requested()) {
      auto e = rt_.serial_queue.pop_for(std::chrono::milliseconds(20));
      if (!e) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(e->line);
      }
      bool ack = false;
      if (e->line.rfind("IMG_BEGIN:", 0) == 0) {
        rows = 0;
        if (begins_to_ignore > 0) {
          --begins_to_ignore;
        } else {
          ack = true;
        }
      } else if (e->line.rfind("IMG_DAT:", 0) == 0) {
        ack = rows_to_ack < 0 || rows < rows_to_ack;
        ++rows;
      } else if (e->line == "IMG_END") {
        ack = true;
      }
      if (ack) rt_.ack_event.set();
    }
  }

  Runtime& rt_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

class ImageTransfer : public ::testing::Test {
 protected:
  ImageTransfer() {
    // A 40 x 30 image: left half orange, right half teal.
    const auto img = testing::make_image(40, 30, 3, [](int x, int) -> std::array<uint8_t, 4> {
      return x < 20 ? std::array<uint8_t, 4>{255, 128, 0, 255}
                    : std::array<uint8_t, 4>{0, 128, 128, 255};
    });
    png_ = testing::encode(img, ".png");
    write_file(env_.paths().UPLOAD_FOLDER / "0123456789abcdef.png", png_);
    auto fitted = stretch_rgb(png_, 85, 85);
    expected_rows_ = face_rows(fitted.value);
  }

  Runtime& rt() { return *env_.rt; }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const Json& p : testing::payloads(*env_.sink, "sync_progress"))
      out.push_back(p["percent"]);
    return out;
  }

  ImageRuntime env_;
  FakeDeck deck_{*env_.rt};
  std::string png_;
  std::vector<std::string> expected_rows_;
};

TEST_F(ImageTransfer, SendsEightySevenAcknowledgedLines) {
  LogCapture log;
  ASSERT_TRUE(upload_image_to_arduino(rt(), "0123456789abcdef.png", "0123456789abcdef"));
  const auto lines = deck_.lines();
  ASSERT_EQ(lines.size(), 87u);
  EXPECT_EQ(lines.front(), "IMG_BEGIN:0123456789abcdef");
  for (int y = 0; y < 85; ++y) EXPECT_EQ(lines[1 + y], "IMG_DAT:" + expected_rows_[y]) << y;
  EXPECT_EQ(lines.back(), "IMG_END");
  EXPECT_EQ(expected_rows_[42].substr(40, 4), "FC00");  // orange, inside the mask
  EXPECT_EQ(expected_rows_[0].substr(0, 4), "0000");    // corner outside the mask

  std::vector<int> want;
  for (int y = 0; y < 85; ++y) want.push_back((y + 1) * 100 / 85);
  EXPECT_EQ(percents(), want);
  EXPECT_EQ((std::vector<int>(want.begin(), want.begin() + 6)),
            (std::vector<int>{1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(want.back(), 100);
  EXPECT_TRUE(log.contains("DEBUG: Starting upload of 0123456789abcdef to Arduino..."));
  EXPECT_TRUE(log.contains("DEBUG: Sent IMG_BEGIN (Attempt 1/3)"));
}

TEST_F(ImageTransfer, BeginIsRetried) {
  LogCapture log;
  deck_.begins_to_ignore = 2;
  TransferTimings fast;
  fast.begin_wait = std::chrono::milliseconds(150);
  ASSERT_TRUE(upload_image_to_arduino(rt(), "0123456789abcdef.png", "0123456789abcdef", fast));
  EXPECT_TRUE(log.contains("DEBUG: Timeout IMG_BEGIN for 0123456789abcdef (Attempt 1)"));
  EXPECT_TRUE(log.contains("DEBUG: Timeout IMG_BEGIN for 0123456789abcdef (Attempt 2)"));
  EXPECT_TRUE(log.contains("DEBUG: Sent IMG_BEGIN (Attempt 3/3)"));

  deck_.begins_to_ignore = 3;
  deck_.clear();
  EXPECT_FALSE(upload_image_to_arduino(rt(), "0123456789abcdef.png", "0123456789abcdef", fast));
  EXPECT_TRUE(log.contains("DEBUG: Final failure for IMG_BEGIN 0123456789abcdef"));
  EXPECT_EQ(deck_.lines().size(), 3u);
}

TEST_F(ImageTransfer, FailuresBeforeSending) {
  LogCapture log;
  write_file(env_.paths().UPLOAD_FOLDER / "broken.png", "not a png at all");
  EXPECT_FALSE(upload_image_to_arduino(rt(), "broken.png", "broken"));
  EXPECT_TRUE(log.contains("Upload process error: cannot identify image file"));
  EXPECT_FALSE(upload_image_to_arduino(rt(), "absent.png", "absent"));
  EXPECT_TRUE(log.contains("DEBUG Error: File not found " +
                           (env_.paths().UPLOAD_FOLDER / "absent.png").string()));
  EXPECT_FALSE(upload_image_to_arduino(rt(), "../config.json", "."));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(deck_.lines().empty());  // the conversion runs before anything is sent
}

TEST_F(ImageTransfer, WorkerSurvivesADeckThatStopsAcknowledging) {
  LogCapture log;
  const GridPtr grid = rt().get_current_grid();
  rt().state.set_record_field(rt().state.slot(grid, "4"), "image", "0123456789abcdef.png");
  std::vector<std::pair<int, Json>> faces;
  std::mutex faces_mu;

  deck_.rows_to_ack = 10;
  // Both requests wait before the worker starts, so the first sees one more behind it.
  rt().image_upload_queue.push({4, "0123456789abcdef"});
  rt().image_upload_queue.push({4, "0123456789abcdef"});
  ImageUploadWorker worker(rt(), [&](Runtime& r, int slot, const RecordPtr& rec) {
    std::lock_guard<std::mutex> lock(faces_mu);
    faces.emplace_back(slot, r.state.record_json(rec));
  });
  ASSERT_TRUE(wait_until([&] { return testing::payloads(*env_.sink, "sync_end").size() == 2; },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(log.contains("DEBUG: Timeout IMG_DAT row 10"));
  auto lines = deck_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "IMG_END"), 0);
  EXPECT_TRUE(faces.empty());  // no face line after a failure
  const auto starts = testing::payloads(*env_.sink, "sync_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], (Json{{"queue_size", 2}, {"img_id", "0123456789abcdef"}}));
  EXPECT_EQ(starts[1], (Json{{"queue_size", 1}, {"img_id", "0123456789abcdef"}}));

  // The deck recovers; the worker takes the next request.
  deck_.rows_to_ack = -1;
  deck_.clear();
  rt().image_upload_queue.push({4, "0123456789abcdef"});
  ASSERT_TRUE(wait_until([&] { return testing::payloads(*env_.sink, "sync_end").size() == 3; },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(log.contains("DEBUG: Internal worker successfully pushed 0123456789abcdef"));
  EXPECT_EQ(deck_.lines().back(), "IMG_END");
  std::lock_guard<std::mutex> lock(faces_mu);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].first, 4);
  EXPECT_EQ(faces[0].second["image"], "0123456789abcdef.png");
  EXPECT_EQ(env_.sink->events().back().event, "sync_end");
  EXPECT_EQ(env_.sink->events().back().payload, Json::object());
}

TEST_F(ImageTransfer, WorkerFindsFilesByPrefixAndDropsUnknownIds) {
  LogCapture log;
  // A hand-placed JPEG, named in no particular way, and a default image of another size.
  const auto jpeg = testing::encode(testing::make_image(640, 480, 3,
                                                        [](int, int) -> std::array<uint8_t, 4> {
                                                          return {0, 0, 255, 255};
                                                        }),
                                    ".jpg");
  write_file(env_.paths().UPLOAD_FOLDER / "holiday.photo.jpg", jpeg);
  write_file(env_.paths().BASE_DIR / "static" / "uploads" / "def_discord_unmute.png",
             testing::solid_png(200, 50, 0, 255, 0));
  ImageUploadWorker worker(rt(), {});
  rt().image_upload_queue.push({1, "nothing_here"});
  rt().image_upload_queue.push({2, "holiday"});
  rt().image_upload_queue.push({3, "def_discord_unmu"});
  ASSERT_TRUE(wait_until([&] { return testing::payloads(*env_.sink, "sync_end").size() == 2; },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(log.contains("DEBUG Error: Worker could not find file for nothing_here"));
  EXPECT_EQ(testing::payloads(*env_.sink, "sync_start")[0]["img_id"], "holiday");
  EXPECT_TRUE(log.contains("DEBUG: Internal worker successfully pushed holiday"));
  EXPECT_TRUE(log.contains("DEBUG: Internal worker successfully pushed def_discord_unmu"));
  const auto lines = deck_.lines();
  ASSERT_EQ(lines.size(), 2u * 87u);
  EXPECT_EQ(lines[1].substr(8 + 42 * 4, 4), "001F");       // blue JPEG
  EXPECT_EQ(lines[87 + 1].substr(8 + 42 * 4, 4), "07E0");  // green default, stretched
  EXPECT_EQ(lines[87 + 85].substr(8 + 42 * 4, 4), "07E0");
}

TEST_F(ImageTransfer, AfterARestartTheRowsComeFromTheCacheWithoutTheCodec) {
  ASSERT_TRUE(upload_image_to_arduino(rt(), "0123456789abcdef.png", "0123456789abcdef"));

  // The same data folder in a new process, whose converter must not be called.
  auto converter = std::make_shared<testing::ScriptedConverter>();
  converter->fail = true;
  Runtime restarted(env_.paths());
  restarted.image_converter = converter;
  FakeDeck deck(restarted);
  ASSERT_TRUE(upload_image_to_arduino(restarted, "0123456789abcdef.png", "0123456789abcdef"));
  EXPECT_EQ(converter->calls, 0);
  const auto lines = deck.lines();
  ASSERT_EQ(lines.size(), 87u);
  for (int y = 0; y < 85; ++y) EXPECT_EQ(lines[1 + y], "IMG_DAT:" + expected_rows_[y]) << y;
}

TEST_F(ImageTransfer, StaleOrDamagedCacheEntriesAreRebuilt) {
  namespace fs = std::filesystem;
  const std::string name = "0123456789abcdef.png";
  const fs::path image = env_.paths().UPLOAD_FOLDER / name;
  const fs::path entry = face_cache_folder(env_.paths()) / (name + ".rows");
  auto converter = std::make_shared<testing::ScriptedConverter>();
  rt().image_converter = converter;

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"image touched",
       [&] { fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(5)); }},
      {"image replaced", [&] { write_file(image, testing::solid_png(9, 9, 1, 2, 3)); }},
      {"entry cut short", [&] { fs::resize_file(entry, fs::file_size(entry) / 2); }},
      {"entry cut at a row's end",
       [&] {
         std::string text = testing::read_file(entry);
         write_file(entry, text.substr(0, text.rfind('\n', text.size() - 6) + 1));
       }},
      {"a row damaged",
       [&] {
         std::string text = testing::read_file(entry);
         text[text.size() - 100] = 'g';
         write_file(entry, text);
       }},
      {"bytes after the end", [&] { write_file(entry, testing::read_file(entry) + "AAAA\n"); }},
      {"another image's entry",
       [&] {
         std::string text = testing::read_file(entry);
         text.replace(text.find(name), 1, "f");
         write_file(entry, text);
       }},
      {"entry removed", [&] { fs::remove(entry); }},
  };
  char digit = '0';  // one hexadecimal digit per case
  std::vector<std::string> rows;
  std::string error;
  ASSERT_TRUE(prepare_face_rows(rt(), name, image, &rows, &error)) << error;
  for (const Case& c : cases) {
    c.spoil();
    converter->digit = ++digit;
    const int before = converter->calls;
    ASSERT_TRUE(prepare_face_rows(rt(), name, image, &rows, &error)) << c.what << ": " << error;
    EXPECT_EQ(converter->calls, before + 1) << c.what;
    EXPECT_EQ(rows, testing::ScriptedConverter::rows_of(digit)) << c.what;
    // Rewritten: the next read is served from it again.
    ASSERT_TRUE(prepare_face_rows(rt(), name, image, &rows, &error));
    EXPECT_EQ(converter->calls, before + 1) << c.what;
    EXPECT_EQ(rows, testing::ScriptedConverter::rows_of(digit)) << c.what;
  }
  // A conversion that fails leaves no entry behind and the transfer sends nothing.
  fs::remove(entry);
  converter->fail = true;
  LogCapture log;
  EXPECT_FALSE(upload_image_to_arduino(rt(), name, "0123456789abcdef"));
  EXPECT_TRUE(log.contains("Upload process error: the codec was needed"));
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace tavro
