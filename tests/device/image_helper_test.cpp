// The helper process that decodes face images: the program's own helper answers like the
// in-process codec, and a helper that crashes, hangs or answers nonsense on a hostile image
// gives the upload (and the transfer) an error while nothing is stored.
#include <gtest/gtest.h>

#include <string_view>

#include "device/face_cache.h"
#include "device/image_converter.h"
#include "device/image_routes.h"
#include "device/image_transfer.h"
#include "image_fixtures.h"
#include "image_test_support.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::ImageRuntime;
using testing::LogCapture;
using testing::write_file;

HelperOptions helper(const fs::path& work_dir, const char* misbehaviour = nullptr) {
  HelperOptions o;
  o.program = TAVRO_IMAGE_HELPER_STUB;
  if (misbehaviour) o.args = {misbehaviour};
  o.work_dir = work_dir;
  // Short only where the helper is meant to hang: a sanitized helper on a loaded machine can
  // take seconds to load the image library and answer.
  const bool hangs = misbehaviour && std::string_view(misbehaviour) == "--hang";
  o.time_limit = hangs ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(30000);
  return o;
}

size_t entries(const fs::path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(ImageHelper, AnswersLikeTheCodecInThisProcess) {
  ImageRuntime env;
  auto converter = helper_image_converter(helper(env.dir / "work"));
  const std::string photo = testing::encode(
      testing::make_image(300, 200, 3,
                          [](int x, int y) -> std::array<uint8_t, 4> {
                            return {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 90, 255};
                          }),
      ".jpg");
  auto here = in_process_image_converter()->fit_upload(photo);
  auto there = converter->fit_upload(photo);
  ASSERT_TRUE(there.ok()) << there.error;
  EXPECT_EQ(there.value.png, here.value.png);
  EXPECT_EQ(there.value.rows, here.value.rows);
  EXPECT_EQ(entries(env.dir / "work"), 0u);  // the hand-over files are gone

  write_file(env.dir / "photo.jpg", photo);
  auto rows = converter->deck_rows(env.dir / "photo.jpg");
  ASSERT_TRUE(rows.ok()) << rows.error;
  EXPECT_EQ(rows.value, in_process_image_converter()->deck_rows(env.dir / "photo.jpg").value);

  // Stretched pixels, as the tray icon takes them.
  auto icon = converter->stretch_file(env.dir / "photo.jpg", 64, 48);
  ASSERT_TRUE(icon.ok()) << icon.error;
  auto icon_here = in_process_image_converter()->stretch_file(env.dir / "photo.jpg", 64, 48);
  EXPECT_EQ(icon.value.width, 64);
  EXPECT_EQ(icon.value.height, 48);
  EXPECT_EQ(icon.value.pixels, icon_here.value.pixels);

  // The codec's own refusal comes back as the error.
  write_file(env.dir / "fake.png", "not a png at all");
  EXPECT_EQ(converter->deck_rows(env.dir / "fake.png").error,
            in_process_image_converter()->deck_rows(env.dir / "fake.png").error);
}

TEST(ImageHelper, AHelperThatFailsGivesTheUploadAndTheTransferTheirError) {
  const std::string boundary = "----tavroHelper";
  const std::string png = testing::solid_png(50, 50, 200, 10, 10);
  const std::string body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n2\r\n--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"x.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      png + "\r\n--" + boundary + "--\r\n";
  struct Case {
    const char* misbehaviour;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"--crash", "image conversion failed (exit code " + std::to_string(128 + SIGSEGV) + ")"},
      {"--hang", "image conversion took too long"},
      {"--garbage", "image conversion failed (exit code 0)"},
      {"--silent", "image conversion failed (exit code 0)"},
  };
  for (const Case& c : cases) {
    ImageRuntime env;
    Runtime& rt = *env.rt;
    Deck& deck = *env.deck;
    rt.image_converter =
        helper_image_converter(helper(face_cache_folder(env.paths()), c.misbehaviour));
    const Json before = rt.state.record_json(rt.state.slot(rt.get_current_grid(), "2"));
    RouteTable routes;
    register_image_routes(routes, deck, {});
    HttpRequest req;
    req.method = "POST";
    req.path = "/api/upload_image";
    req.body = body;
    req.headers["content-type"] = "multipart/form-data; boundary=" + boundary;
    HttpHandler handler;
    ASSERT_EQ(routes.find(req, &handler), RouteTable::Match::kFound);
    const HttpResponse r = handler(req);
    EXPECT_EQ(r.status, 500) << c.misbehaviour;
    EXPECT_EQ(Json::parse(r.body), (Json{{"success", false}, {"error", c.error}}))
        << c.misbehaviour;
    EXPECT_EQ(entries(env.paths().UPLOAD_FOLDER), 0u) << c.misbehaviour;
    EXPECT_EQ(entries(face_cache_folder(env.paths())), 0u) << c.misbehaviour;
    EXPECT_EQ(rt.state.record_json(rt.state.slot(rt.get_current_grid(), "2")), before);
    EXPECT_FALSE(deck.image_requests().pop_for(std::chrono::milliseconds(0)));

    // A file placed by hand: the transfer gives up before sending anything.
    write_file(env.paths().UPLOAD_FOLDER / "hostile.png", png);
    LogCapture log;
    EXPECT_FALSE(upload_image_to_arduino(deck, "hostile.png", "hostile"));
    EXPECT_TRUE(log.contains("Upload process error: " + c.error)) << c.misbehaviour;
    EXPECT_FALSE(deck.queue().pop_for(std::chrono::milliseconds(0)));
  }
}

}  // namespace
}  // namespace tavro
