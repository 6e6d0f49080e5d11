// Start-up cost: time from exec to the end of the load-time set-up (the first line of the
// main sequence, "[INIT] System Status: ..."), and the resident memory at that moment.
// Then, when Xvfb is installed, the resident memory of the window mode once the UI has
// loaded: Tavro's own process and the web view's processes (its descendants) apart.
// Runs a copy of the executable in a temporary folder, so its data stays there.
// Usage: bench_startup [TAVRO_EXECUTABLE] (default: this build's tavro).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// A field of /proc/<pid>/status in KiB: VmRSS (all resident pages, shared library code
// included) or RssAnon (the process's own memory).
static long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Proportional set size in KiB (shared pages divided among the processes that map them).
static long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

static pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Every process below `root`.
static std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> all, found;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') all.push_back(std::atoi(e->d_name));
    }
    closedir(d);
  }
  for (pid_t p : all) {
    for (pid_t up = parent_of(p); up > 1; up = parent_of(up)) {
      if (up == root) {
        found.push_back(p);
        break;
      }
    }
  }
  return found;
}

// Established TCP connections to local port 5000 (the page's requests and its socket).
static int connections_to_5000() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  int n = 0;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state == "01" && local.size() > 5 && local.substr(local.size() - 4) == "1388") ++n;
  }
  return n;
}

// Window mode under its own Xvfb: starts tavro without --hidden, waits until the page has
// connected and its processes have settled, and prints the memory figures.
static void window_memory(const fs::path& dir) {
  if (system("command -v Xvfb > /dev/null") != 0) {
    std::puts("window_mode: skipped (no Xvfb)");
    return;
  }
  for (const char* module : {"tavro-window", "libtavro_tray.so"}) {
    fs::copy_file(fs::path(TAVRO_BINARY_DIR) / module, dir / module,
                  fs::copy_options::overwrite_existing);
  }
  for (const char* res : {"templates", "static"}) {
    std::error_code ec;
    fs::create_directory_symlink(fs::path(TAVRO_SOURCE_DIR) / "web" / res, dir / res, ec);
  }
  int display_pipe[2];
  if (pipe(display_pipe) != 0) return;
  pid_t xvfb = fork();
  if (xvfb == 0) {
    dup2(display_pipe[1], 3);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(display_pipe[1]);
  char number[32] = {};
  ssize_t got = read(display_pipe[0], number, sizeof number - 1);
  close(display_pipe[0]);
  if (got <= 0) {
    std::puts("window_mode: skipped (Xvfb did not start)");
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return;
  }
  const std::string display = ":" + std::to_string(std::atoi(number));
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus left behind
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string exe = (dir / "tavro").string();
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Loaded: the page holds connections, and the web view's memory has stopped growing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  long last = -1;
  int steady = 0;
  long own_rss = -1, own_anon = -1, own_pss = -1, view_rss = 0, view_pss = 0;
  size_t view_count = 0;
  while (std::chrono::steady_clock::now() < deadline && steady < 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (connections_to_5000() == 0) continue;
    view_rss = view_pss = 0;
    const auto children = descendants(pid);
    view_count = children.size();
    for (pid_t c : children) {
      view_rss += std::max(0L, status_kib(c, "VmRSS"));
      view_pss += std::max(0L, pss_kib(c));
    }
    own_rss = status_kib(pid, "VmRSS");
    own_anon = status_kib(pid, "RssAnon");
    own_pss = pss_kib(pid);
    const long total = own_rss + view_rss;
    steady = (last > 0 && std::labs(total - last) < 1024) ? steady + 1 : 0;
    last = total;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  if (own_rss < 0) {
    std::puts("window_mode: the page never connected");
    return;
  }
  auto mb = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf("window_tavro_rss: %.1f MB (anonymous %.1f MB, pss %.1f MB)\n", mb(own_rss),
              mb(own_anon), mb(own_pss));
  std::printf("window_webview_rss: %.1f MB over %zu processes (pss %.1f MB)\n", mb(view_rss),
              view_count, mb(view_pss));
  std::printf("goal: Tavro's own process under 30 MB in window mode\n");
}

// With an argument, the executable to measure instead of this build's (to compare builds).
int main(int argc, char** argv) {
  const fs::path exe_source = argc > 1 ? fs::path(argv[1]) : fs::path(TAVRO_EXE);
  fs::path dir = fs::temp_directory_path() / ("tavro-bench-startup-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::copy_file(exe_source, dir / "tavro", fs::copy_options::overwrite_existing);
  fs::copy_file(fs::path(TAVRO_SOURCE_DIR) / "web" / "default_config.json",
                dir / "default_config.json", fs::copy_options::overwrite_existing);
  const int runs = 20;
  std::vector<double> ms;
  std::vector<long> rss, anon;
  for (int i = 0; i < runs; ++i) {
    int out[2];
    if (pipe(out) != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string exe = (dir / "tavro").string();
      execl(exe.c_str(), exe.c_str(), "--hidden", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string buf;
    char chunk[4096];
    bool seen = false;
    while (!seen) {
      ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      seen = buf.find("[INIT] System Status:") != std::string::npos;
    }
    auto end = std::chrono::steady_clock::now();
    if (seen) {
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      rss.push_back(status_kib(pid, "VmRSS"));
      anon.push_back(status_kib(pid, "RssAnon"));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
  }
  if (ms.empty()) {
    fs::remove_all(dir);
    std::puts("startup: the program never reached its main sequence");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::sort(rss.begin(), rss.end());
  std::sort(anon.begin(), anon.end());
  std::printf("startup_p50: %.1f ms\n", ms[ms.size() / 2]);
  std::printf("startup_max: %.1f ms\n", ms.back());
  std::printf("rss_after_setup_p50: %.1f MB\n", static_cast<double>(rss[rss.size() / 2]) / 1024.0);
  std::printf("rss_anon_after_setup_p50: %.1f MB (without shared library pages)\n",
              static_cast<double>(anon[anon.size() / 2]) / 1024.0);
  std::printf("goal: startup well under 100 ms, rss well under 20 MB\n");
  window_memory(dir);
  fs::remove_all(dir);
  return 0;
}
