/*
 * Runs command lines through split_command_words and compares the words that come back. A line
 * that can be split gives a vector, which may be empty; one that ends inside a quote or after a
 * lone backslash gives no value at all.
 */
#include "platform/command_words.h"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

using Words = std::vector<std::string>;

TEST(CommandWords, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    const char* line;
    Words words;
  };
  // Quoted text joins whatever touches it, so pre'quoted'post is one word, while a bare '' still
  // yields an empty one.
  const Case cases[] = {
      {"notepad", {"notepad"}},
      {"  code   --new-window  ", {"code", "--new-window"}},
      {"vlc '/music/My Songs/a b.mp3'", {"vlc", "/music/My Songs/a b.mp3"}},
      {R"(app "say \"hi\" to \$HOME" x)", {"app", "say \"hi\" to $HOME", "x"}},
      {R"(app "a\nb")", {"app", "a\\nb"}},  // other escapes stay as written
      {R"(app a\ b\'c)", {"app", "a b'c"}},
      {"app '' \"\"", {"app", "", ""}},
      {"app pre'quoted'post", {"app", "prequotedpost"}},
      {"echo $HOME `id` *.txt ; rm -rf / > out | x && y",
       {"echo", "$HOME", "`id`", "*.txt", ";", "rm", "-rf", "/", ">", "out", "|", "x", "&&", "y"}},
      {"", {}},
      {"   \t ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto words = split_command_words(c.line);
    // Blank lines must pass this too: no words is still a value.
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, c.words);
  }
}

TEST(CommandWords, RefusesUnfinishedQuoting) {
  for (const char* line : {"app 'open", "app \"open", "app trailing\\"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(split_command_words(line).has_value());
  }
}

}  // namespace
}  // namespace tavro::platform
