// Face image transfer: the wall time of one 85 x 85 transfer to the virtual deck paced at
// 500000 baud, against the wire's lower bound for the bytes that crossed it both ways (10
// bits a byte, each row waiting for its acknowledgement, so the two directions add up); the
// time to convert a 4000 x 3000 JPEG upload; and the first face on a fresh deck: an upload
// for slot 0 while the deck, just connected, asks for its 15 default images, from the
// upload's request until the deck's screen shows it.
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "device/device_link.h"
#include "device/face_image.h"
#include "device/faces.h"
#include "device/image_routes.h"
#include "device/image_store.h"
#include "device/image_transfer.h"
#include "device/virtual_deck.h"
#include "one_deck.h"
#include "platform/image_codec.h"
#include "platform/services.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes a copy, so the caller's order is kept. The vector must not be empty. An even count gives
// the upper of the two middle values: index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A synthetic picture whose colour values wrap at 256: at x = 40, y = 0 the red value 280 becomes
// 24.
std::string make_jpeg(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = static_cast<uint8_t>((x ^ y) & 0xFF);
    }
  // libvips does not copy this memory, so px has to stay alive until the JPEG has been written.
  auto img = vips::VImage::new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 90));
  std::string out(static_cast<const char*>(buf), len);
  // The encoder allocated buf with GLib, so it is released with g_free() once its bytes are copied
  // into out.
  g_free(buf);
  return out;
}

// Times two separate paths over the same JPEG bytes, five rounds each: what an upload costs before
// it is stored, and what turning a file into deck rows costs.
void bench_conversion(const fs::path& dir) {
  const std::string jpeg = make_jpeg(4000, 3000);
  std::vector<double> upload, deck;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto fitted = tavro::cover_crop_rgb(jpeg, tavro::STORE_IMAGE_SIZE);
    auto png = tavro::encode_png(fitted.value);
    upload.push_back(ms_since(t));
    if (!fitted.ok() || !png.ok()) {
      std::printf("image_convert_error: %s%s\n", fitted.error.c_str(), png.error.c_str());
      return;
    }
    const fs::path file = dir / "big.jpg";
    std::ofstream(file, std::ios::binary) << jpeg;
    // The clock restarts after the file is written and closed, so the write is not part of the
    // deck figure.
    t = Clock::now();
    std::vector<std::string> rows;
    std::string error;
    tavro::prepare_face_rows(file, &rows, &error);
    deck.push_back(ms_since(t));
  }
  std::printf("jpeg_4000x3000_bytes: %zu bytes\n", jpeg.size());
  std::printf("convert_upload_4000x3000_jpeg: %.1f ms (decode, cover-crop to 120, PNG)\n",
              median(upload));
  std::printf("convert_deck_4000x3000_jpeg: %.1f ms (decode, stretch to 85, mask, rows)\n",
              median(deck));
}

// Notes the first transfer's start.
class FirstTransfer : public tavro::EventSink {
 public:
  // Called by the event source while first_face_once() waits in wait(), so started_ is set under
  // the lock and the waiter is woken after the lock is released.
  void emit(std::string_view event, const tavro::Json*) override {
    if (event != "sync_start") return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a start that came before the wait as well as spurious wakeups. False
    // means the time ran out.
    return cv_.wait_for(lock, timeout, [this] { return started_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset, so one object reports only the first transfer.
  bool started_ = false;
};

// True when the screen's cell `slot` shows `rows` inside the deck's rounded border.
bool cell_shows(const std::string& screen_png, int slot, const std::vector<std::string>& rows) {
  auto img = vips::VImage::new_from_buffer(screen_png.data(), screen_png.size(), "");
  // Keeps the first three bands, so an alpha channel in the screenshot does not shift the 3-byte
  // pixel steps below.
  img = img.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR);
  // Cells lie 95 pixels apart, five to a row, from (10, 20). Slot 7 is column 2, row 1, so its
  // corner is (200, 115).
  const int x0 = 10 + (slot % 5) * 95;
  const int y0 = 20 + (slot / 5) * 95;
  const int n = tavro::FACE_IMAGE_SIZE;
  auto cell = img.extract_area(x0, y0, n, n).copy_memory();
  size_t len = 0;
  auto* px = static_cast<uint8_t*>(cell.write_to_memory(&len));
  // Checked first, so the loops never index past the buffer.
  bool same = len == static_cast<size_t>(n) * n * 3;
  // Of the pixels 0 to 84, the outer four on each side belong to the border and are left out.
  for (int y = 4; same && y <= 80; ++y)
    for (int x = 4; same && x <= 80; ++x) {
      // Distance to the rectangle 16..68, which is zero inside it. Pixels more than 11 away are
      // skipped, which rounds the corners: (8, 8) gives 64 + 64 = 128 > 121 and is skipped, (9, 8)
      // gives 49 + 64 = 113 and is compared.
      const int dx = x - std::clamp(x, 16, 68);
      const int dy = y - std::clamp(y, 16, 68);
      if (dx * dx + dy * dy > 11 * 11) continue;
      const uint8_t* p = px + (static_cast<size_t>(y) * n + x) * 3;
      // A row is hex text with four digits per pixel, so pixel 10 starts at character 40.
      const auto want = static_cast<uint16_t>(std::stoul(rows[y].substr(x * 4, 4), nullptr, 16));
      // The screen pixel is reduced to the same 16 bits as the row before comparing, and the first
      // difference ends both loops.
      same = tavro::rgb565(p[0], p[1], p[2]) == want;
    }
  g_free(px);
  return same;
}

// One fresh deck: milliseconds from the upload's request to its face on the screen, or a
// negative value when it never showed.
double first_face_once(const fs::path& dir, const fs::path& sim, int run) {
  // Gives each run its own data, flash and registry folders, so no image from an earlier run is
  // already on the deck.
  const std::string tag = std::to_string(run);
  tavro::Paths paths =
      tavro::Paths::with(fs::path(TAVRO_SOURCE_DIR) / "web", dir / ("fresh-data-" + tag));
  tavro::create_data_folders(paths);
  tavro::VirtualDeck deck;
  tavro::VirtualDeck::StartOptions options;
  options.simulator = sim;
  options.flash_dir = dir / ("fresh-flash-" + tag);  // an empty deck
  options.registry_dir = dir / ("fresh-registry-" + tag);
  if (std::string err = deck.start(options); !err.empty()) return -1;
  const std::string port = deck.port();
  OneDeck services({port, "Tavro Virtual Deck (" + port + ")"}, dir / "no-registry");
  tavro::Runtime rt(paths, services);
  rt.state.replace_pages(rt.config.load_config(rt.state));
  // A page of 15 buttons with default images, which the empty deck holds none of.
  const char* defaults[] = {"key",     "play",   "next",   "prev",       "volup",
                            "voldown", "sleep",  "folder", "back",       "web",
                            "app",     "action", "twitch", "soundboard", "youtube"};
  const tavro::GridPtr grid = rt.get_current_grid();
  for (int slot = 0; slot < 15; ++slot) {
    rt.state.set_slot(
        grid, std::to_string(slot),
        tavro::make_record(
            {{"type", "hotkey"}, {"image", std::string("def_") + defaults[slot] + ".png"}}));
  }
  // Attached before the link starts, so the first sync_start cannot be missed.
  auto first = std::make_shared<FirstTransfer>();
  rt.events.attach(first);
  tavro::DeviceLink::Callbacks callbacks;
  tavro::Deck out(rt);
  // The lambda refers to out, which is declared before link and so outlives it.
  callbacks.on_connected = [&out] { out.redraw(); };
  tavro::DeviceLink link(out, callbacks);
  tavro::ImageUploadWorker worker(out);
  tavro::RouteTable routes;
  tavro::register_image_routes(routes, out);
  link.start_serial_worker();
  link.start_hardware_loop();
  // Stays negative when no transfer starts, the upload is refused, its rows cannot be prepared or
  // the face never shows.
  double ms = -1;
  // The deck has drawn its faces and asked for the default images: the first is under way.
  if (first->wait(std::chrono::seconds(30))) {
    const std::string b = "----benchBoundary";
    tavro::HttpRequest req;
    req.method = "POST";
    req.path = "/api/upload_image";
    req.headers["content-type"] = "multipart/form-data; boundary=" + b;
    // The form is built by hand: field id holds slot 0 and field image the JPEG.
    req.body = "--" + b + "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n0\r\n--" + b +
               "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"x.jpg\"\r\n\r\n" +
               make_jpeg(300, 200) + "\r\n--" + b + "--\r\n";
    tavro::HttpHandler handler;
    // The handler is looked up and called directly, so no HTTP server or socket is part of the
    // time.
    routes.find(req, &handler);
    // Taken after the request is built, so encoding the test JPEG is not counted.
    const auto t0 = Clock::now();
    const tavro::HttpResponse reply = handler(req);
    std::vector<std::string> rows;
    std::string error;
    if (reply.status == 200 &&
        tavro::prepare_face_rows(
            paths.UPLOAD_FOLDER / tavro::Json::parse(reply.body)["filename"].get<std::string>(),
            &rows, &error)) {
      // Polls the screen, so the result includes the last screenshot, its decoding and up to one
      // 10 ms sleep.
      while (Clock::now() - t0 < std::chrono::seconds(30)) {
        const auto screen = deck.screen_png();
        if (screen.error.empty() && screen.status == 200 && cell_shows(screen.body, 0, rows)) {
          ms = ms_since(t0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // The link is stopped while the deck it talks to is still running.
  link.stop();
  deck.stop();
  return ms;
}

void bench_first_face(const fs::path& dir, const fs::path& sim) {
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    const double ms = first_face_once(dir, sim, run);
    // One failed run ends the benchmark without a median, so the printed figures always stand for
    // five good runs.
    if (ms < 0) {
      std::printf("first_face_on_fresh_deck: run %d failed\n", run);
      return;
    }
    times.push_back(ms);
  }
  std::printf(
      "first_face_on_fresh_deck: %.0f ms median, %.0f ms most of %zu (upload request to the "
      "face on the screen while the deck asks for its default images; goal <= 1500)\n",
      median(times), *std::max_element(times.begin(), times.end()), times.size());
}

}  // namespace

int main(int argc, char** argv) {
  // libvips has to be initialised before bench_conversion() makes its first image.
  if (VIPS_INIT(argv[0]) != 0) return 1;
  (void)argc;
  const fs::path dir =
      fs::temp_directory_path() / ("tavro-bench-image-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Needs no simulator, so it runs before the check that may skip the rest.
  bench_conversion(dir);

  const fs::path sim = fs::path(TAVRO_BINARY_DIR) / "sim" / "tavro-deck-sim";
  if (!fs::is_regular_file(sim)) {
    std::printf("image_transfer: skipped (no simulator at %s)\n", sim.string().c_str());
    fs::remove_all(dir);
    return 0;
  }

  // Log lines: the transfer's own and every received deck line, with their times.
  std::mutex mu;
  // Filled by the log sink from whichever thread logs, hence the mutex around every use.
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  tavro::set_log_sink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(Clock::now(), line);
  });

  bench_first_face(dir, sim);

  tavro::Paths paths = tavro::Paths::with(dir / "base", dir / "data");
  tavro::create_data_folders(paths);
  tavro::VirtualDeck deck;
  tavro::VirtualDeck::StartOptions options;
  options.simulator = sim;
  options.flash_dir = dir / "flash";
  options.registry_dir = dir / "registry";
  if (std::string err = deck.start(options); !err.empty()) {
    std::printf("image_transfer: skipped (%s)\n", err.c_str());
    return 0;
  }
  const std::string port = deck.port();
  OneDeck services({port, "Tavro Virtual Deck (" + port + ")"}, dir / "no-registry");
  tavro::Runtime rt(paths, services);
  tavro::Deck deck_out(rt);
  // No callbacks here, unlike in first_face_once(), so connecting does not set off a redraw
  // through on_connected that would mix with the timed transfers.
  tavro::DeviceLink link(deck_out, {});
  link.start_serial_worker();
  link.start_hardware_loop();
  // Waits at most 400 x 50 ms = 20 s for the connection.
  for (int i = 0; i < 400 && !link.has_connection(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // boot chatter settles

  // A photo-like image, as uploads are stored.
  {
    auto fitted = tavro::cover_crop_rgb(make_jpeg(300, 200), tavro::STORE_IMAGE_SIZE);
    std::ofstream(paths.UPLOAD_FOLDER / "0123456789abcdef.png", std::ios::binary)
        << tavro::encode_png(fitted.value).value;
  }

  const int runs = 7;
  // One entry per successful run. A failed run adds nothing, so these may hold fewer than seven
  // values.
  std::vector<double> wall, call, ratio;
  size_t bytes_out = 0, bytes_in = 0;
  for (int i = 0; i < runs; ++i) {
    {
      // Drops the lines of earlier runs and of the pause between them, so the received bytes
      // counted below belong to this run.
      std::lock_guard<std::mutex> lock(mu);
      lines.clear();
    }
    const auto t0 = Clock::now();
    const bool ok = tavro::upload_image_to_arduino(deck_out, "0123456789abcdef.png", "0123456789abcdef");
    const auto t1 = Clock::now();
    if (!ok) {
      std::printf("image_transfer: run %d failed\n", i);
      continue;
    }
    // The transfer proper starts when IMG_BEGIN is queued (after the conversion and the
    // 0.1 s pause before it).
    Clock::time_point begin = t0;
    size_t in = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [t, line] : lines) {
        // The sink's own timestamp marks the start. Without such a line, begin stays at t0 and the
        // conversion is counted too.
        if (line == "DEBUG: Sent IMG_BEGIN (Attempt 1/3)") begin = t;
        // Takes off the six characters of the prefix: "RX <- OK" counts as 2 + 2 = 4 bytes.
        if (line.rfind("RX <- ", 0) == 0) in += line.size() - 6 + 2;  // the line and CR LF
      }
    }
    // Each row is IMG_DAT: (8 bytes) plus 85 x 4 hex digits and a newline (341). With 27 bytes for
    // IMG_BEGIN and 8 for IMG_END that makes 27 + 680 + 28985 + 8 = 29700 bytes.
    const size_t out = std::string("IMG_BEGIN:0123456789abcdef\n").size() +
                       85 * std::string("IMG_DAT:").size() + 85 * 341 +
                       std::string("IMG_END\n").size();
    // The 29700 bytes to the deck alone take 297000 bits / 500000 baud = 594 ms; the replies come
    // on top.
    const double bound_ms = (out + in) * 10.0 / 500000.0 * 1000.0;
    const double wall_ms = std::chrono::duration<double, std::milli>(t1 - begin).count();
    wall.push_back(wall_ms);
    call.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ratio.push_back(wall_ms / bound_ms);
    bytes_out = out;
    bytes_in = in;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The sink refers to mu and lines, which are locals of main(), so it is taken out once the runs
  // are over.
  tavro::set_log_sink({});
  // median() needs at least one value, so nothing is printed when every run failed.
  if (!wall.empty()) {
    // Uses the byte counts of the last successful run, while the ratio below is the median of each
    // run's own ratio.
    const double bound = (bytes_out + bytes_in) * 10.0 / 500000.0 * 1000.0;
    std::printf("transfer_bytes_to_deck: %zu bytes\n", bytes_out);
    std::printf("transfer_bytes_from_deck: %zu bytes\n", bytes_in);
    std::printf("transfer_wire_lower_bound: %.1f ms\n", bound);
    std::printf("transfer_wall: %.1f ms (median of %zu, IMG_BEGIN queued to ACK_IMG_END)\n",
                median(wall), wall.size());
    std::printf(
        "transfer_call: %.1f ms (whole upload_image_to_arduino, with conversion and the 100 ms "
        "pause)\n",
        median(call));
    std::printf("ratio: %.2f (goal <= 1.3)\n", median(ratio));
  }
  link.stop();
  deck.stop();
  fs::remove_all(dir);
  return 0;
}
