// Word splitting of command lines (portable: plain text handling, no OS calls).
#include "platform/command_words.h"

namespace tavro::platform {

// Scans the line once from left to right, gathering characters in a word that is pushed at an
// unquoted blank or at the end of the line. Plain and quoted pieces that touch join, so a'b c'"d"
// gives the single word ab cd. An unclosed quote or a final backslash discards the words already
// split as well, while an empty line gives an empty list.
std::optional<std::vector<std::string>> split_command_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (possibly empty: '' is a word)
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word
      // starts.
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      if (line[i + 1] != '\n') word.push_back(line[i + 1]);
      i += 2;
      continue;
    }
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < line.size()) {
          const char e = line[i + 1];
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            word.push_back(e);
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        // A backslash before any other character is kept: "a\b" stays three characters.
        word.push_back(d);
        ++i;
      }
      if (!closed) return std::nullopt;
      continue;
    }
    word.push_back(c);
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace tavro::platform
