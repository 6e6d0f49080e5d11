/*
 * Orders dotted version strings by parsing each into a vector of numbers and comparing the vectors
 * position by position. Text that fails to parse has no order at all, and the newer-than check
 * turns that into false.
 */
#include "update/versions.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavro {
namespace {

std::optional<std::vector<std::uint64_t>> parts_of(std::string_view text) {
  std::vector<std::uint64_t> parts;
  size_t start = 0;
  while (true) {
    // With no dot left, find gives npos and min makes it the end of the text. After a trailing
    // dot, as in "1.", start already equals that end, so the part is empty and refused.
    const size_t dot = std::min(text.find('.', start), text.size());
    if (dot == start || dot - start > 9) return std::nullopt;  // empty or absurdly long
    std::uint64_t value = 0;
    for (size_t i = start; i < dot; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    parts.push_back(value);
    if (dot == text.size()) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parts_of(a);
  const auto pb = parts_of(b);
  if (!pa || !pb) return std::nullopt;
  for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    const std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  const std::optional<int> order = compare_versions(offered, running);
  return order && *order > 0;
}

}  // namespace tavro
