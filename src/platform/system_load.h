// System-wide CPU time counters and physical memory use, for the CPU and memory monitor.
//
// Thread contract: the functions are independent of each other and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::platform {

// Cumulative CPU time of all processors since boot, in the platform's own unit. The load
// between two samples is (busy delta) / (total delta).
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// Physical memory in bytes: the total and what is available to new work without swapping.
struct MemoryUse {
  uint64_t total = 0;
  uint64_t available = 0;
};

// nullopt with `error` filled when the counters cannot be read.
std::optional<CpuTimes> read_cpu_times(std::string* error);
std::optional<MemoryUse> read_memory_use(std::string* error);

}  // namespace tavro::platform
