// Start-up cost: time from exec to the end of the load-time set-up (the first line of the
// main sequence, "[INIT] System Status: ..."), and the resident memory at that moment.
// Runs a copy of the executable in a temporary folder, so its data stays there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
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

int main() {
  fs::path dir = fs::temp_directory_path() / ("tavro-bench-startup-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::copy_file(TAVRO_EXE, dir / "tavro", fs::copy_options::overwrite_existing);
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
  fs::remove_all(dir);
  if (ms.empty()) {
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
  return 0;
}
