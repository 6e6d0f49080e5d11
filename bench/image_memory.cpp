// Resident memory of a running Tavro on a deck with face images. Runs a copy of the executable
// with the deck simulator (--virtual-deck --hidden) in a private folder, on a page of 15
// buttons that each show an uploaded image, and prints VmRSS, RssAnon and RssFile of Tavro's
// own process:
//  - at start, before any image was touched (the first transfer has not begun);
//  - after the full redraw on connecting, when the empty deck asked for all 15 images;
//  - after a second full redraw (POST /api/refresh; the deck holds the images now);
//  - after a new upload through POST /api/upload_image and its transfers;
//  - after a restart with the same data on an empty deck (all 15 images again).
// Serves on 127.0.0.1:5000 like the program, so it needs that port free.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/image_codec.h"

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void print_memory(pid_t pid, const char* when) {
  auto mb = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf("%s_vmrss: %.1f MB\n", when, mb(status_kib(pid, "VmRSS")));
  std::printf("%s_rss_anon: %.1f MB\n", when, mb(status_kib(pid, "RssAnon")));
  std::printf("%s_rss_file: %.1f MB\n", when, mb(status_kib(pid, "RssFile")));
  std::fflush(stdout);
}

// The files whose pages make up most of RssFile: name and resident KiB, largest first.
void print_largest_files(pid_t pid, size_t count) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_file;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      const size_t slash = line.find('/');
      current = slash == std::string::npos ? std::string() : line.substr(slash);
    } else if (!current.empty() && line.rfind("Rss:", 0) == 0) {
      by_file[fs::path(current).filename().string()] += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (auto& [name, kib] : by_file) sorted.emplace_back(kib, name);
  std::sort(sorted.rbegin(), sorted.rend());
  for (size_t i = 0; i < sorted.size() && i < count; ++i) {
    std::printf("  resident file: %-32s %.1f MB\n", sorted[i].second.c_str(),
                static_cast<double>(sorted[i].first) / 1024.0);
  }
}

// One request to the running program; the status, or -1 when it could not be made.
int request(const std::string& method, const std::string& target, const std::string& body,
            const std::string& content_type, std::string* reply = nullptr) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), 5000});
    bhttp::request<bhttp::string_body> req(method == "POST" ? bhttp::verb::post : bhttp::verb::get,
                                           target, 11);
    req.set(bhttp::field::host, "127.0.0.1:5000");
    if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(socket, req);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    if (reply) *reply = res.body();
    return static_cast<int>(res.result_int());
  } catch (const std::exception&) {
    return -1;
  }
}

// A 120 x 120 PNG, as uploads are stored, different for every seed.
std::string pattern_png(int seed) {
  tavro::RgbImage img{120, 120, std::vector<uint8_t>(120 * 120 * 3)};
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 120; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * 120 + x) * 3];
      p[0] = static_cast<uint8_t>(x * 2 + seed * 17);
      p[1] = static_cast<uint8_t>(y * 2 + seed * 5);
      p[2] = static_cast<uint8_t>((x ^ y) + seed * 31);
    }
  return tavro::encode_png(img).value;
}

// A running copy of the program whose output lines are counted.
class Program {
 public:
  Program(const fs::path& dir) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
      setenv("TAVRO_REGISTRY_DIR", (dir / "run" / "tavro").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
      setenv("HOME", dir.c_str(), 1);
      unsetenv("DISPLAY");
      for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy"}) {
        setenv(proxy, "http://127.0.0.1:9", 1);
      }
      setenv("no_proxy", "127.0.0.1,localhost", 1);
      if (chdir(dir.c_str()) != 0) _exit(127);
      const std::string exe = (dir / "tavro").string();
      execl(exe.c_str(), exe.c_str(), "--virtual-deck", "--hidden", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char chunk[4096];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          const std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          if (line.rfind("DEBUG: Internal worker successfully pushed", 0) == 0) ++pushed_;
          if (line.rfind("DEBUG: Starting upload of", 0) == 0) last_activity_ = Clock::now();
          if (line.find("EXEC ERROR") != std::string::npos ||
              line.find("Upload process error") != std::string::npos) {
            std::printf("tavro: %s\n", line.c_str());
          }
        }
      }
      close(fd);
    });
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  int pushed() const { return pushed_; }

  // Waits until at least `count` transfers have ended well and none started for a while.
  bool wait_pushed(int count, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pushed_ >= count && Clock::now() - last_activity_.load() > 2s) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<int> pushed_{0};
  std::atomic<Clock::time_point> last_activity_{Clock::now()};
};

bool wait_connected(std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::string body;
    if (request("GET", "/api/grid", "", "", &body) == 200) {
      try {
        if (tavro::Json::parse(body).value("status", false)) return true;
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Starts the program, waits for the 15 transfers of the first redraw, prints the figures.
bool run_empty_deck(const fs::path& dir, const char* label, bool first, Program** out) {
  fs::remove_all(dir / "virtual_deck");  // the deck's flash store: the deck holds no image
  auto* p = new Program(dir);
  *out = p;
  if (!wait_connected(30s)) {
    std::puts("image_memory: the virtual deck never connected");
    return false;
  }
  if (first) print_memory(p->pid(), "connected_before_images");
  if (!p->wait_pushed(15, 120s)) {
    std::printf("image_memory: only %d transfers ended\n", p->pushed());
    return false;
  }
  print_memory(p->pid(), label);
  if (first) print_largest_files(p->pid(), 8);
  return true;
}

}  // namespace

int main() {
  if (request("GET", "/api/ping", "", "") > 0) {
    std::puts("image_memory: skipped (port 5000 is taken)");
    return 0;
  }
  const fs::path sim = fs::path(TAVRO_BINARY_DIR) / "sim" / "tavro-deck-sim";
  if (!fs::is_regular_file(sim)) {
    std::puts("image_memory: skipped (no deck simulator)");
    return 0;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("tavro-bench-memory-" + std::to_string(getpid()));
  fs::create_directories(dir / "uploads");
  fs::create_directories(dir / "sim");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  fs::copy_file(TAVRO_EXE, dir / "tavro", fs::copy_options::overwrite_existing);
  for (const char* res : {"templates", "static"}) {
    fs::create_directory_symlink(fs::path(TAVRO_SOURCE_DIR) / "web" / res, dir / res);
  }
  fs::copy_file(fs::path(TAVRO_SOURCE_DIR) / "web" / "default_config.json",
                dir / "default_config.json");
  fs::create_symlink(sim, dir / "sim" / "tavro-deck-sim");
  fs::create_symlink(sim, dir / "tavro-deck-sim");

  // A page of 15 image buttons, their images uploaded earlier.
  tavro::Json page = tavro::Json::object();
  for (int i = 0; i < 15; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%016x.png", 0xabc000 + i);
    std::ofstream(dir / "uploads" / name, std::ios::binary) << pattern_png(i);
    page[std::to_string(i)] =
        tavro::Json{{"type", ""}, {"image", name}, {"title", ""}, {"color", "141b29"}};
  }
  std::ofstream(dir / "config.json") << tavro::Json{{"main", page}}.dump(4);

  bool ok = true;
  Program* p = nullptr;
  ok = run_empty_deck(dir, "first_redraw", true, &p);
  if (ok) {
    request("POST", "/api/refresh", "{}", "application/json");
    std::this_thread::sleep_for(3s);
    print_memory(p->pid(), "second_redraw");

    const std::string boundary = "----tavroBench";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n3\r\n--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"image\"; "
                             "filename=\"new.png\"\r\nContent-Type: image/png\r\n\r\n" +
                             pattern_png(99) + "\r\n--" + boundary + "--\r\n";
    const int before = p->pushed();
    const int status =
        request("POST", "/api/upload_image", body, "multipart/form-data; boundary=" + boundary);
    if (status != 200) std::printf("image_memory: upload answered %d\n", status);
    p->wait_pushed(before + 1, 60s);
    print_memory(p->pid(), "after_upload");
  }
  delete p;
  p = nullptr;
  if (ok) {
    std::this_thread::sleep_for(1s);  // port 5000 released
    ok = run_empty_deck(dir, "restart_redraw", false, &p);
    delete p;
  }
  std::puts("goal: at most 30 MB VmRSS on a deck with images");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
