// End to end on the virtual deck, paced at 500000 baud: the upload route, the transfer
// worker, the device link and the deck firmware in the simulator. Each test starts its own
// simulator with its own flash store; the deck's screen is compared pixel by pixel.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>

#include "device/device_link.h"
#include "device/face_image.h"
#include "device/faces.h"
#include "device/image_routes.h"
#include "device/image_store.h"
#include "device/image_transfer.h"
#include "device/virtual_deck.h"
#include "image_fixtures.h"
#include "image_test_support.h"
#include "platform/image_codec.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::ImageRuntime;
using testing::LogCapture;
using testing::payloads;
using testing::wait_until;
using testing::write_file;

fs::path simulator_path() { return TAVRO_SIM; }

// The pixels of one cell of the screen, as RGB565 values.
std::vector<uint16_t> screen_cell(const std::string& png, int slot) {
  auto img = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  img = img.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR);
  const int x0 = 10 + (slot % 5) * 95;
  const int y0 = 20 + (slot / 5) * 95;
  auto cell = img.extract_area(x0, y0, FACE_IMAGE_SIZE, FACE_IMAGE_SIZE).copy_memory();
  size_t len = 0;
  auto* px = static_cast<uint8_t*>(cell.write_to_memory(&len));
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 2 < len; i += 3) out.push_back(rgb565(px[i], px[i + 1], px[i + 2]));
  g_free(px);
  return out;
}

// The pixels inside the deck's 3-pixel rounded border, where the image shows through.
bool inside_border(int x, int y) {
  const int dx = x - std::clamp(x, 16, 68);
  const int dy = y - std::clamp(y, 16, 68);
  return x >= 4 && y >= 4 && x <= 80 && y <= 80 && dx * dx + dy * dy <= 11 * 11;
}

// How many pixels inside the border differ from the expected rows.
int mismatches(const std::vector<uint16_t>& cell, const std::vector<std::string>& rows) {
  if (cell.size() != FACE_IMAGE_SIZE * FACE_IMAGE_SIZE || rows.size() != FACE_IMAGE_SIZE) return -1;
  int bad = 0;
  for (int y = 0; y < FACE_IMAGE_SIZE; ++y)
    for (int x = 0; x < FACE_IMAGE_SIZE; ++x) {
      if (!inside_border(x, y)) continue;
      const auto want = static_cast<uint16_t>(std::stoul(rows[y].substr(x * 4, 4), nullptr, 16));
      if (cell[y * FACE_IMAGE_SIZE + x] != want) ++bad;
    }
  return bad;
}

std::vector<std::string> expected_rows(const fs::path& file) {
  std::vector<std::string> rows;
  std::string error;
  EXPECT_TRUE(prepare_face_rows(file, &rows, &error)) << error;
  return rows;
}

class ImageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_regular_file(simulator_path()))
      GTEST_SKIP() << "no simulator at " << simulator_path();
  }
  void TearDown() override {
    worker_.reset();
    link_.reset();
    if (deck_) deck_->stop();
  }

  // Starts the simulator, the device link (with the full redraw on connecting) and the
  // worker, and waits for the connection.
  void start(unsigned long long capacity = 0) {
    deck_ = std::make_unique<VirtualDeck>();
    VirtualDeck::StartOptions options;
    options.simulator = simulator_path();
    options.flash_dir = env_.dir / "flash";
    options.registry_dir = env_.dir / "registry";
    options.capacity = capacity;
    ASSERT_EQ(deck_->start(options), "");
    const std::string port = deck_->port();
    env_.services.set_serial_ports({{port, "Tavro Virtual Deck (" + port + ")"}});
    DeviceLink::Callbacks callbacks;
    callbacks.on_connected = [this] { out().redraw(); };
    link_ = std::make_unique<DeviceLink>(out(), callbacks);
    link_->start_serial_worker();
    link_->start_hardware_loop();
    worker_ = std::make_unique<ImageUploadWorker>(out());
    register_image_routes(routes_, out());
    ASSERT_TRUE(wait_until([&] { return link_->has_connection(); }, std::chrono::seconds(20)));
  }

  Runtime& rt() { return *env_.rt; }
  Deck& out() { return *env_.deck; }  // the deck's output side

  HttpResponse upload(int slot, const std::string& image) {
    const std::string b = "----e2eBoundary";
    const std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" +
        std::to_string(slot) + "\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"x.png\"\r\n\r\n" + image +
        "\r\n--" + b + "--\r\n";
    HttpRequest req;
    req.method = "POST";
    req.path = "/api/upload_image";
    req.body = body;
    req.headers["content-type"] = "multipart/form-data; boundary=" + b;
    HttpHandler handler;
    EXPECT_EQ(routes_.find(req, &handler), RouteTable::Match::kFound);
    return handler(req);
  }

  // Waits until the cell shows the rows inside its border.
  bool cell_shows(int slot, const std::vector<std::string>& rows,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
    int last = -2;
    const bool ok = wait_until(
        [&] {
          auto png = deck_->screen_png();
          if (!png.error.empty() || png.status != 200) return false;
          last = mismatches(screen_cell(png.body, slot), rows);
          return last == 0;
        },
        timeout);
    if (!ok) {
      // The deck's own view tells a line that never arrived from an image never asked for,
      // and its loop passes, taken twice, whether its loop still runs.
      auto deck_state = [this] {
        const auto state = deck_->state();
        return state.error.empty() ? state.body : state.error;
      };
      const std::string first = deck_state();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ADD_FAILURE() << "slot " << slot << ": " << last
                    << " pixels differ; the deck's state: " << first
                    << "\nhalf a second later: " << deck_state();
    }
    return ok;
  }

  // Sets slot `slot` of the current page to `record`, as an edit would, and draws it.
  void set_record(int slot, Json record) {
    const GridPtr grid = rt().get_current_grid();
    rt().state.set_slot(grid, std::to_string(slot), make_record(std::move(record)));
    out().update_slot(slot, rt().state.slot(grid, std::to_string(slot)));
  }

  ImageRuntime env_;
  RouteTable routes_;
  std::unique_ptr<VirtualDeck> deck_;
  std::unique_ptr<DeviceLink> link_;
  std::unique_ptr<ImageUploadWorker> worker_;
};

TEST_F(ImageEndToEnd, UploadThroughTheRouteEndsOnTheScreen) {
  start();
  LogCapture log;
  const auto img = testing::make_image(300, 200, 3, [](int x, int y) -> std::array<uint8_t, 4> {
    return {static_cast<uint8_t>(x * 255 / 299), static_cast<uint8_t>(y * 255 / 199),
            static_cast<uint8_t>((x + y) % 256), 255};
  });
  const auto reply = upload(6, testing::encode(img, ".png"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string filename = Json::parse(reply.body)["filename"];
  const std::string id = image_id_for(filename);
  ASSERT_TRUE(cell_shows(6, expected_rows(env_.paths().UPLOAD_FOLDER / filename)));
  EXPECT_TRUE(log.contains("DEBUG: Internal worker successfully pushed " + id));

  std::vector<int> want;
  for (int y = 0; y < 85; ++y) want.push_back((y + 1) * 100 / 85);
  std::vector<int> got;
  for (const Json& p : payloads(*env_.sink, "sync_progress")) got.push_back(p["percent"]);
  ASSERT_GE(got.size(), 85u);
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 85), want);
  const auto updated = payloads(*env_.sink, "grid_updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["id"], "6");
  EXPECT_EQ(updated[0]["payload"]["image"], filename);
  EXPECT_EQ(payloads(*env_.sink, "sync_start")[0]["img_id"], id);
}

TEST_F(ImageEndToEnd, DefaultImageStretchedAndHandPlacedJpegFoundByPrefix) {
  write_file(default_image_folder(env_.paths()) / "def_wide.png",
             testing::encode(
                 testing::make_image(200, 40, 3,
                                     [](int x, int) -> std::array<uint8_t, 4> {
                                       return x < 100 ? std::array<uint8_t, 4>{250, 200, 0, 255}
                                                      : std::array<uint8_t, 4>{0, 80, 250, 255};
                                     }),
                 ".png"));
  write_file(env_.paths().UPLOAD_FOLDER / "holiday.jpg",
             testing::encode(
                 testing::make_image(
                     64, 48, 3,
                     [](int x, int y) -> std::array<uint8_t, 4> {
                       return {static_cast<uint8_t>(x * 4), 120, static_cast<uint8_t>(y * 5), 255};
                     }),
                 ".jpg"));
  start();
  set_record(3, Json{{"image", "def_wide.png"}});
  set_record(9, Json{{"image", "holiday.jpg"}});
  EXPECT_TRUE(cell_shows(3, expected_rows(default_image_folder(env_.paths()) / "def_wide.png")));
  EXPECT_TRUE(cell_shows(9, expected_rows(env_.paths().UPLOAD_FOLDER / "holiday.jpg")));
}

TEST_F(ImageEndToEnd, DeckThatStopsAcknowledgingThenRecovers) {
  start();
  LogCapture log;
  const fs::path file = env_.paths().UPLOAD_FOLDER / "0123456789abcdef.png";
  write_file(file, testing::solid_png(85, 85, 200, 40, 90));
  // The simulator's pid is in its registration's name.
  int pid = 0;
  for (auto& e : fs::directory_iterator(env_.dir / "registry")) {
    std::smatch m;
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, m, std::regex("deck-([0-9]+)\\.json"))) pid = std::stoi(m[1]);
  }
  ASSERT_GT(pid, 0);

  out().image_requests().push({2, "0123456789abcdef"});
  ASSERT_TRUE(wait_until([&] { return payloads(*env_.sink, "sync_progress").size() >= 20; },
                         std::chrono::seconds(20)));
  ::kill(pid, SIGSTOP);  // the deck freezes mid-transfer
  ASSERT_TRUE(wait_until([&] { return payloads(*env_.sink, "sync_end").size() == 1; },
                         std::chrono::seconds(10)));
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(log.contains_prefix("DEBUG: Timeout IMG_DAT row "));
  EXPECT_FALSE(log.contains("DEBUG: Internal worker successfully pushed 0123456789abcdef"));

  // The worker takes the next request, and this one arrives.
  set_record(2, Json{{"image", "0123456789abcdef.png"}});
  EXPECT_TRUE(cell_shows(2, expected_rows(file)));
  EXPECT_TRUE(log.contains("DEBUG: Internal worker successfully pushed 0123456789abcdef"));
}

TEST_F(ImageEndToEnd, FullFileStoreIsReclaimedAndTheImageStillArrives) {
  // Room for the calibration and one image, and not even for opening a second: files take
  // their size in 256-byte pages plus one page, and opening one needs two free pages. The
  // calibration takes 2 pages and an image 58, so 61 pages leave 1 free after the first.
  start(61 * 256);
  LogCapture log;
  write_file(env_.paths().UPLOAD_FOLDER / "aaaaaaaaaaaaaaaa.png",
             testing::solid_png(20, 20, 255, 0, 0));
  write_file(env_.paths().UPLOAD_FOLDER / "bbbbbbbbbbbbbbbb.png",
             testing::solid_png(20, 20, 0, 0, 255));
  set_record(0, Json{{"image", "aaaaaaaaaaaaaaaa.png"}});
  ASSERT_TRUE(cell_shows(0, expected_rows(env_.paths().UPLOAD_FOLDER / "aaaaaaaaaaaaaaaa.png")));
  set_record(1, Json{{"image", "bbbbbbbbbbbbbbbb.png"}});
  EXPECT_TRUE(cell_shows(1, expected_rows(env_.paths().UPLOAD_FOLDER / "bbbbbbbbbbbbbbbb.png")));
  EXPECT_TRUE(log.contains_prefix("RX <- DEBUG Error: SPIFFS FULL. Reclaiming memory..."));
}

}  // namespace
}  // namespace tavro
