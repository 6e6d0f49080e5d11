/*
 * Scans a line for numbers from left to right and gives the whole part of the first one that a
 * percent sign follows.
 */
#include "firmware/flash_progress.h"

#include <cctype>

#include "base/text.h"

namespace tavro {

namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<int> flash_progress_percent(std::string_view line) {
  if (line.find("Writing at") == std::string_view::npos &&
      line.find("Compressed") == std::string_view::npos)
    return std::nullopt;
  size_t i = 0;
  while (i < line.size()) {
    if (!is_digit(line[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && is_digit(line[i])) ++i;
    const std::string_view whole = line.substr(start, i - start);
    // j looks ahead while i stays put: in "0x00010000... (45 %)" the runs 0 and 00010000 fail and
    // 45 passes.
    size_t j = i;
    if (j + 1 < line.size() && line[j] == '.' && is_digit(line[j + 1])) {
      ++j;
      while (j < line.size() && is_digit(line[j])) ++j;
    }
    while (j < line.size() && line[j] == ' ') ++j;
    // At most nine digits, so the value fits an int.
    if (j < line.size() && line[j] == '%' && whole.size() <= 9) return *text::parse_int<int>(whole);
  }
  return std::nullopt;
}

}  // namespace tavro
