// Capability-based heap of the virtual deck: plain host allocations. With the board option
// image_heap off, requests larger than 1024 bytes fail, as on a board short of memory.
#pragma once

#include <cstddef>
#include <cstdint>

#define MALLOC_CAP_8BIT (1 << 2)
#define MALLOC_CAP_DEFAULT (1 << 12)

void* heap_caps_malloc(size_t size, uint32_t caps);
void heap_caps_free(void* ptr);
