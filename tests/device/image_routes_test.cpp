// The image routes through a route table, as the server calls them.
#include <gtest/gtest.h>

#include "device/image_routes.h"
#include "device/image_store.h"
#include "image_fixtures.h"
#include "image_test_support.h"

namespace tavro {
namespace {

using testing::ImageRuntime;
using testing::read_file;
using testing::write_file;

// The content type sent by upload() and the body built by multipart_body() must name the same
// boundary. In the body two dashes precede it at each part, and two more follow it at the end.
const std::string kBoundary = "----tavroBoundary7MA4YWxk";

// Builds a form of up to two parts. An empty id leaves out the id part and a null image the file
// part; with neither given, an empty id part stays, so the form still has one part. The file name
// is inserted unescaped and must not contain a quote.
std::string multipart_body(const std::string& id, const std::string* image,
                           const std::string& filename = "photo.png") {
  std::string b;
  if (!id.empty() || image == nullptr) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" + id + "\r\n";
  }
  if (image) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *image + "\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

// Runs the handlers in the test's own thread, with no socket between. routes_ is declared after
// env_, so it is destroyed before the deck its handlers were registered with.
class ImageRoutes : public ::testing::Test {
 protected:
  ImageRoutes() {
    register_image_routes(routes_, *env_.deck, [this](Deck&, int slot, const RecordPtr& rec) {
      // The record becomes JSON during the call, so a later change to it cannot alter what a test
      // compares.
      face_updates_.emplace_back(slot, env_.rt->state.record_json(rec));
    });
  }

  HttpResponse call(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& type = "") {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!type.empty()) req.headers["content-type"] = type;
    HttpHandler handler;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function must return a response.
    EXPECT_EQ(routes_.find(req, &handler), RouteTable::Match::kFound) << path;
    return handler(req);
  }
  HttpResponse upload(const std::string& body,
                      const std::string& type = "multipart/form-data; boundary=" + kBoundary) {
    return call("POST", "/api/upload_image", body, type);
  }
  // Directory order is unspecified, so callers compare a single name or just the count. A missing
  // folder makes the iterator throw.
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(env_.paths().UPLOAD_FOLDER))
      names.push_back(e.path().filename().string());
    return names;
  }

  ImageRuntime env_;
  RouteTable routes_;
  std::vector<std::pair<int, Json>> face_updates_;
};

// A deck that has just connected asks for its default images; an upload made meanwhile is
// transferred before them, and two uploads keep their order.
TEST_F(ImageRoutes, UploadsGoAheadOfQueuedRedrawRequests) {
  auto& queue = env_.deck->image_requests();
  for (int slot = 0; slot < 3; ++slot) queue.push({slot, "def_play"});
  const std::string png = testing::solid_png(20, 20, 10, 200, 30);
  // The queue holds 0, 1, 2 at this point: 4 goes in front, 5 behind 4 but still before 0, and the
  // plain push of 6 then lands at the end.
  const auto first = upload(multipart_body("4", &png));
  const auto second = upload(multipart_body("5", &png));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  queue.push({6, "def_next"});  // the deck asks again, after the uploads

  std::vector<int> order;
  // A zero wait gives nothing back once the queue is empty, which ends the loop.
  while (auto request = queue.pop_for(std::chrono::milliseconds(0)))
    order.push_back(request->first);
  EXPECT_EQ(order, (std::vector<int>{4, 5, 0, 1, 2, 6}));

  // A full redraw empties the queue, urgent requests with the rest.
  upload(multipart_body("7", &png));
  queue.push({8, "def_next"});
  // The clear must also forget that 7 was urgent: if it still counted as one waiting upload, 10
  // could be placed behind 9.
  queue.clear();
  queue.push({9, "def_next"});
  upload(multipart_body("10", &png));
  order.clear();
  while (auto request = queue.pop_for(std::chrono::milliseconds(0)))
    order.push_back(request->first);
  EXPECT_EQ(order, (std::vector<int>{10, 9}));
}

TEST_F(ImageRoutes, UploadStoresFitsAndQueues) {
  // The source is deliberately not square: a result that kept its proportions, 120 x 80, would
  // fail the size checks below.
  const std::string png = testing::solid_png(300, 200, 10, 200, 30);
  const auto r = upload(multipart_body("7", &png));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = Json::parse(r.body);
  EXPECT_TRUE(reply["success"].get<bool>());
  // The server picks the stored name, so the later checks follow the name in the reply and not the
  // photo.png that was sent.
  const std::string filename = reply["filename"];
  EXPECT_EQ(stored(), std::vector<std::string>{filename});

  // Stored as a 120 x 120 PNG.
  const std::string saved = read_file(env_.paths().UPLOAD_FOLDER / filename);
  // The image reads from these bytes without copying them, so saved has to outlive img.
  auto img = vips::VImage::new_from_buffer(saved.data(), saved.size(), "");
  EXPECT_EQ(img.width(), 120);
  EXPECT_EQ(img.height(), 120);
  EXPECT_EQ(img.bands(), 3);

  // The record, the saved configuration, the queue, the face and the event.
  const Json rec =
      env_.rt->state.record_json(env_.rt->state.slot(env_.rt->get_current_grid(), "7"));
  EXPECT_EQ(rec["image"], filename);
  EXPECT_EQ(rec["title"], "");
  // Read straight after the handler has returned, so the configuration must already be on disk
  // when the client gets its reply.
  const Json config = Json::parse(read_file(env_.paths().CONFIG_FILE));
  EXPECT_EQ(config["main"]["7"]["image"], filename);
  auto request = env_.deck->image_requests().pop_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->first, 7);
  // The request carries the first 16 characters of the file name as its image id:
  // 0123456789abcdef.png would be queued as 0123456789abcdef.
  EXPECT_EQ(request->second, filename.substr(0, 16));
  ASSERT_EQ(face_updates_.size(), 1u);
  EXPECT_EQ(face_updates_[0].first, 7);
  EXPECT_EQ(face_updates_[0].second["image"], filename);
  const auto updated = testing::payloads(*env_.sink, "grid_updated");
  ASSERT_EQ(updated.size(), 1u);
  // The event names the slot as text, while the queue and the face callback use a number. Its
  // payload is the whole record, not only the changed image.
  EXPECT_EQ(updated[0], (Json{{"id", "7"}, {"payload", rec}}));
}

TEST_F(ImageRoutes, UploadAddsARecordToASlotWithout) {
  // The page is replaced by an empty grid, so the upload finds no record to change and has to
  // create one that is visible through this same grid.
  const GridPtr grid = std::make_shared<Grid>();
  env_.rt->state.set_page(env_.rt->state.get(&StateFields::current_page), grid);
  const std::string png = testing::solid_png(10, 10, 1, 2, 3);
  ASSERT_EQ(upload(multipart_body("3", &png)).status, 200);
  const Json rec = env_.rt->state.record_json(env_.rt->state.slot(grid, "3"));
  EXPECT_TRUE(rec["image"].is_string());
}

TEST_F(ImageRoutes, HostileUploadsAreRefusedAndChangeNothing) {
  const std::string png = testing::solid_png(30, 20, 200, 0, 0);
  const std::string text = "definitely not an image";
  // The dimensions come to 3.6 billion pixels, and the table below expects a refusal for size, not
  // a failed decode.
  const std::string bomb = testing::bomb_png(60000, 60000);
  const std::string gif = testing::many_frame_gif(3000);
  const std::string good = multipart_body("4", &png);
  const std::string type = "multipart/form-data; boundary=" + kBoundary;
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    int status;
    std::string error;  // empty: success expected
  };
  // The rows go from the form to the slot id to the image. The first two kinds answer 400, an
  // image that cannot be converted 500. Slot 07 is refused although it reads as the number 7, so
  // an id has to be in its exact form.
  const std::vector<Case> cases = {
      // Whatever keeps the form from being read, there is no image part: "No file".
      {"truncated multipart", type, good.substr(0, good.size() / 2), 400, "No file"},
      {"missing boundary", "multipart/form-data", good, 400, "No file"},
      {"not multipart", "application/json", "{\"id\":\"4\"}", 400, "No file"},
      {"boundary given, body empty", type, "", 400, "No file"},
      {"huge part headers", type,
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" +
           std::string(20000, 'a') + "\"\r\n\r\nx\r\n--" + kBoundary + "--",
       400, "No file"},
      {"no file field", type, multipart_body("4", nullptr), 400, "No file"},
      {"no id", type, multipart_body("", &png), 400, "Invalid slot id"},
      {"slot 15", type, multipart_body("15", &png), 400, "Invalid slot id"},
      {"slot 07", type, multipart_body("07", &png), 400, "Invalid slot id"},
      {"slot with path", type, multipart_body("../4", &png), 400, "Invalid slot id"},
      {"not an image", type, multipart_body("4", &text), 500, "cannot identify image file"},
      {"decompression bomb", type, multipart_body("4", &bomb), 500, "image too large"},
  };
  const std::string config_before = read_file(env_.paths().CONFIG_FILE);
  const Json record_before = env_.rt->state.grid_json(env_.rt->get_current_grid());
  for (const Case& c : cases) {
    const auto r = upload(c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Parsing without exceptions turns a malformed reply into a discarded value, so the next check
    // fails with the name of the case instead of ending the test by a throw.
    const Json reply = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << c.what;
    EXPECT_EQ(reply["success"], false) << c.what;
    EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos)
        << c.what << ": " << reply["error"];
    // Checked inside the loop so that a leftover file is blamed on the case that stored it.
    EXPECT_TRUE(stored().empty()) << c.what;
  }
  // The remaining state is compared once for all refusals together: file bytes, grid, queue and
  // events.
  EXPECT_EQ(read_file(env_.paths().CONFIG_FILE), config_before);
  EXPECT_EQ(env_.rt->state.grid_json(env_.rt->get_current_grid()), record_before);
  EXPECT_EQ(env_.deck->image_requests().size(), 0u);
  EXPECT_TRUE(env_.sink->events().empty());

  // Accepted, but only ever as a fresh name inside the upload folder.
  for (const auto& [what, body] : std::vector<std::pair<std::string, std::string>>{
           {"file name with path parts", multipart_body("4", &png, "../../../escape.png")},
           {"gif with many frames", multipart_body("4", &gif, "anim.gif")}}) {
    const auto r = upload(body);
    ASSERT_EQ(r.status, 200) << what << ": " << r.body;
    const std::string name = Json::parse(r.body)["filename"];
    EXPECT_TRUE(std::filesystem::is_regular_file(env_.paths().UPLOAD_FOLDER / name)) << what;
  }
  // Two files mean that the uploads got different names and neither overwrote the other.
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(env_.dir / "escape.png"));
  EXPECT_FALSE(std::filesystem::exists(env_.paths().DATA_DIR / "escape.png"));
}

TEST_F(ImageRoutes, ServesOnlyNamesInsideTheChosenFolder) {
  // Names starting with def_ are served from the static folder, others from the upload folder.
  // Both folders hold def_play.png and abc.png with different contents, so the body shows which
  // one answered.
  write_file(env_.paths().UPLOAD_FOLDER / "abc.png", "uploaded");
  write_file(env_.paths().UPLOAD_FOLDER / "photo.JPG", "jpeg");
  write_file(env_.paths().UPLOAD_FOLDER / "def_play.png", "shadowed");
  write_file(env_.paths().BASE_DIR / "static" / "uploads" / "def_play.png", "default");
  write_file(env_.paths().BASE_DIR / "static" / "uploads" / "abc.png", "not reachable");
  write_file(env_.paths().DATA_DIR / "secret.png", "secret");

  auto r = call("GET", "/static/uploads/abc.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "uploaded");
  EXPECT_EQ(r.content_type, "image/png");
  r = call("GET", "/static/uploads/def_play.png");
  EXPECT_EQ(r.body, "default");
  // The type follows the extension regardless of case.
  EXPECT_EQ(call("GET", "/static/uploads/photo.JPG").content_type, "image/jpeg");
  // A link in the folder that leads out of it is not served; one inside it is.
  std::filesystem::create_symlink(env_.paths().DATA_DIR / "secret.png",
                                  env_.paths().UPLOAD_FOLDER / "link.png");
  // A relative target is resolved from the link's own folder, so this link stays inside it.
  std::filesystem::create_symlink("abc.png", env_.paths().UPLOAD_FOLDER / "alias.png");
  EXPECT_EQ(call("GET", "/static/uploads/alias.png").body, "uploaded");
  // Refusals answer 404 just like the missing file. The def_ entry tries to climb out of the
  // static folder, the others out of the upload folder or below it.
  for (const char* bad : {"missing.png", "../secret.png", "..%2Fsecret.png", "sub/abc.png", "..",
                          "def_../../secret.png", "C:secret.png", "link.png"}) {
    EXPECT_EQ(call("GET", std::string("/static/uploads/") + bad).status, 404) << bad;
  }
}

TEST_F(ImageRoutes, AssetsNewestFirst) {
  const std::string png = testing::solid_png(10, 10, 1, 2, 3);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back(Json::parse(upload(multipart_body("1", &png)).body)["filename"]);
    // Uploads in quick succession could share a timestamp, so the times are set a minute apart,
    // which makes names[2] the newest.
    std::filesystem::last_write_time(
        env_.paths().UPLOAD_FOLDER / names.back(),
        std::filesystem::file_time_type::clock::now() + std::chrono::minutes(i));
  }
  // Neither file may be listed: one is not an image, the other lies in the default folder. All
  // three uploads stay listed although they went to the same slot.
  write_file(env_.paths().UPLOAD_FOLDER / "readme.txt", "x");
  write_file(env_.paths().BASE_DIR / "static" / "uploads" / "def_play.png", "x");
  const Json reply = Json::parse(call("GET", "/api/assets/all").body);
  EXPECT_EQ(reply, (Json{{"success", true}, {"assets", {names[2], names[1], names[0]}}}));

  // With the folder gone the route must still answer in JSON, with an error text.
  std::filesystem::remove_all(env_.paths().UPLOAD_FOLDER);
  const Json failed = Json::parse(call("GET", "/api/assets/all").body);
  EXPECT_EQ(failed["success"], false);
  EXPECT_TRUE(failed["error"].is_string());
}

}  // namespace
}  // namespace tavro
