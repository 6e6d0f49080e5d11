// Windows system load: CPU times from GetSystemTimes (kernel time includes idle time) and
// physical memory from GlobalMemoryStatusEx. Needs only kernel32.
#include <windows.h>

#include "platform/system_load.h"

namespace tavro::platform {
namespace {

uint64_t ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

std::optional<CpuTimes> read_cpu_times(std::string* error) {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) {
    if (error) *error = "GetSystemTimes failed (error " + std::to_string(GetLastError()) + ")";
    return std::nullopt;
  }
  CpuTimes t;
  t.total = ticks(kernel) + ticks(user);
  t.busy = t.total - ticks(idle);
  return t;
}

std::optional<MemoryUse> read_memory_use(std::string* error) {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) {
    if (error)
      *error = "GlobalMemoryStatusEx failed (error " + std::to_string(GetLastError()) + ")";
    return std::nullopt;
  }
  return MemoryUse{m.ullTotalPhys, m.ullAvailPhys};
}

}  // namespace tavro::platform
