// Linux system load: CPU time counters from the "cpu" line of /proc/stat and physical
// memory from /proc/meminfo (in use = MemTotal - MemAvailable).
#include <fstream>
#include <sstream>
#include <string>

#include "platform/system_load.h"

namespace tavro::platform {

std::optional<CpuTimes> read_cpu_times(std::string* error) {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!in || !std::getline(in, line) || line.rfind("cpu ", 0) != 0) {
    if (error) *error = "cannot read the cpu line of /proc/stat";
    return std::nullopt;
  }
  // user nice system idle iowait irq softirq steal (guest times are inside user and nice)
  std::istringstream fields(line.substr(4));
  uint64_t v[8] = {};
  int n = 0;
  while (n < 8 && fields >> v[n]) ++n;
  if (n < 4) {
    if (error) *error = "too few fields in the cpu line of /proc/stat";
    return std::nullopt;
  }
  CpuTimes t;
  for (int i = 0; i < n; ++i) t.total += v[i];
  const uint64_t idle = v[3] + (n > 4 ? v[4] : 0);
  t.busy = t.total - idle;
  return t;
}

std::optional<MemoryUse> read_memory_use(std::string* error) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  MemoryUse m;
  bool have_total = false, have_available = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    if (key == "MemTotal:") {
      m.total = value * 1024;
      have_total = true;
    } else if (key == "MemAvailable:") {
      m.available = value * 1024;
      have_available = true;
    }
    if (have_total && have_available) return m;
  }
  if (error) *error = "MemTotal or MemAvailable missing from /proc/meminfo";
  return std::nullopt;
}

}  // namespace tavro::platform
