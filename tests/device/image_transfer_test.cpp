// The transfer and its worker against a fake deck: a thread that takes the lines from the
// send queue and acknowledges the image lines, or stops acknowledging after some rows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "device/face_cache.h"
#include "device/face_image.h"
#include "device/image_store.h"
#include "device/image_transfer.h"
#include "fake_deck.h"
#include "image_fixtures.h"
#include "image_test_support.h"
#include "platform/image_codec.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::FakeDeck;
using testing::ImageRuntime;
using testing::LogCapture;
using testing::wait_until;
using testing::write_file;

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
  Deck& deck() { return *env_.deck; }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const Json& p : testing::payloads(*env_.sink, "sync_progress"))
      out.push_back(p["percent"]);
    return out;
  }

  ImageRuntime env_;
  FakeDeck deck_{*env_.deck};
  std::string png_;
  std::vector<std::string> expected_rows_;
};

TEST_F(ImageTransfer, SendsEightySevenAcknowledgedLines) {
  LogCapture log;
  ASSERT_TRUE(upload_image_to_arduino(deck(), "0123456789abcdef.png", "0123456789abcdef"));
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
  ASSERT_TRUE(upload_image_to_arduino(deck(), "0123456789abcdef.png", "0123456789abcdef", fast));
  EXPECT_TRUE(log.contains("DEBUG: Timeout IMG_BEGIN for 0123456789abcdef (Attempt 1)"));
  EXPECT_TRUE(log.contains("DEBUG: Timeout IMG_BEGIN for 0123456789abcdef (Attempt 2)"));
  EXPECT_TRUE(log.contains("DEBUG: Sent IMG_BEGIN (Attempt 3/3)"));

  deck_.begins_to_ignore = 3;
  deck_.clear();
  EXPECT_FALSE(upload_image_to_arduino(deck(), "0123456789abcdef.png", "0123456789abcdef", fast));
  EXPECT_TRUE(log.contains("DEBUG: Final failure for IMG_BEGIN 0123456789abcdef"));
  EXPECT_EQ(deck_.lines().size(), 3u);
}

// The program's stop ends a transfer waiting on a deck that will never answer at once, not
// after its time-outs (here long enough that the test would hang without it).
TEST_F(ImageTransfer, TheProgramsStopEndsAWaitingTransfer) {
  LogCapture log;
  deck_.begins_to_ignore = 3;
  TransferTimings patient;
  patient.begin_wait = std::chrono::minutes(10);
  std::atomic<int> result{-1};
  std::thread transfer([&] {
    result = upload_image_to_arduino(deck(), "0123456789abcdef.png", "0123456789abcdef", patient);
  });
  ASSERT_TRUE(wait_until([&] { return !deck_.lines().empty(); }));
  rt().stopping.set();
  transfer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(log.contains("DEBUG: Transfer of 0123456789abcdef ended by the program's stop"));
  EXPECT_EQ(deck_.lines().size(), 1u);  // no second IMG_BEGIN
}

TEST_F(ImageTransfer, FailuresBeforeSending) {
  LogCapture log;
  write_file(env_.paths().UPLOAD_FOLDER / "broken.png", "not a png at all");
  EXPECT_FALSE(upload_image_to_arduino(deck(), "broken.png", "broken"));
  EXPECT_TRUE(log.contains("Upload process error: cannot identify image file"));
  EXPECT_FALSE(upload_image_to_arduino(deck(), "absent.png", "absent"));
  EXPECT_TRUE(log.contains("DEBUG Error: File not found " +
                           (env_.paths().UPLOAD_FOLDER / "absent.png").string()));
  EXPECT_FALSE(upload_image_to_arduino(deck(), "../config.json", "."));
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
  deck().image_requests().push({4, "0123456789abcdef"});
  deck().image_requests().push({4, "0123456789abcdef"});
  ImageUploadWorker worker(deck(), [&](Deck& d, int slot, const RecordPtr& rec) {
    std::lock_guard<std::mutex> lock(faces_mu);
    faces.emplace_back(slot, d.runtime().state.record_json(rec));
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
  deck().image_requests().push({4, "0123456789abcdef"});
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

// An upload queued while a redraw's transfer runs goes out between two of its rows; the
// redraw's transfer is then sent again, whole, before the requests queued behind it.
TEST_F(ImageTransfer, AnUploadInterruptsARedrawTransferWhichIsSentAgainAfter) {
  LogCapture log;
  write_file(env_.paths().UPLOAD_FOLDER / "fedcba9876543210.png", png_);
  // Records as before, and queues the upload when the first transfer is ten rows in.
  class UploadMidway : public EventSink {
   public:
    UploadMidway(Deck& deck, std::shared_ptr<EventSink> next)
        : deck_(deck), next_(std::move(next)) {}
    void emit(std::string_view event, const Json* payload) override {
      next_->emit(event, payload);
      if (event == "sync_progress" && ++rows_ == 10) {
        deck_.image_requests().push_urgent({7, "fedcba9876543210"});
      }
    }

   private:
    Deck& deck_;
    std::shared_ptr<EventSink> next_;
    int rows_ = 0;
  };
  rt().events.attach(std::make_shared<UploadMidway>(deck(), env_.sink));
  deck().image_requests().push({4, "0123456789abcdef"});
  deck().image_requests().push({5, "def_missing"});
  ImageUploadWorker worker(deck(), {});
  ASSERT_TRUE(wait_until([&] { return testing::payloads(*env_.sink, "sync_end").size() == 3; },
                         std::chrono::seconds(10)));

  std::vector<std::string> begins;
  std::size_t rows_before_upload = 0;
  for (const std::string& line : deck_.lines()) {
    if (line.rfind("IMG_BEGIN:", 0) == 0) begins.push_back(line.substr(10));
    if (begins.size() == 1 && line.rfind("IMG_DAT:", 0) == 0) ++rows_before_upload;
  }
  EXPECT_EQ(begins,
            (std::vector<std::string>{"0123456789abcdef", "fedcba9876543210", "0123456789abcdef"}));
  EXPECT_EQ(rows_before_upload, 10u);
  const auto lines = deck_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "IMG_END"), 2);
  EXPECT_TRUE(log.contains("DEBUG: Transfer of 0123456789abcdef gives way after row 10"));
  EXPECT_TRUE(log.contains("DEBUG: Internal worker successfully pushed fedcba9876543210"));
  EXPECT_TRUE(log.contains("DEBUG: Internal worker successfully pushed 0123456789abcdef"));
  // The request queued behind it is still taken.
  ASSERT_TRUE(wait_until(
      [&] { return log.contains("DEBUG Error: Worker could not find file for def_missing"); }));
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
  ImageUploadWorker worker(deck(), {});
  deck().image_requests().push({1, "nothing_here"});
  deck().image_requests().push({2, "holiday"});
  deck().image_requests().push({3, "def_discord_unmu"});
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

// The committed rows of the default images are those the codec makes of them now (after a
// default image changes, build the "default_face_rows" target).
TEST(DefaultFaceRows, ShippedRowsAreThoseOfTheImages) {
  const char* src = std::getenv("TAVRO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const Paths shipped = Paths::with(fs::path(src) / "web", fs::path(src) / "web");
  int images = 0;
  for (const auto& e : fs::directory_iterator(default_image_folder(shipped))) {
    const std::string name = e.path().filename().string();
    if (name.rfind("def_", 0) != 0 || e.path().extension() != ".png") continue;
    ++images;
    const auto rows = read_default_face_rows(shipped, name);
    ASSERT_TRUE(rows.has_value()) << name << " has no rows that match it";
    std::vector<std::string> converted;
    std::string error;
    ASSERT_TRUE(prepare_face_rows(e.path(), &converted, &error)) << name << ": " << error;
    EXPECT_EQ(*rows, converted) << name;
  }
  EXPECT_GE(images, 25);
}

}  // namespace
}  // namespace tavro
