// Libraries opened at run time: a system library opens and gives its symbols; a missing
// library or symbol is a value, not a crash.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/shared_library.h"

namespace tavro::platform {
namespace {

// One library every Linux and every Windows system has, with a symbol it exports.
struct Known {
  const char* library;
  const char* symbol;
};
constexpr Known kKnown[] = {{"libc.so.6", "strlen"}, {"kernel32.dll", "GetTickCount"}};

TEST(SharedLibrary, OpensASystemLibraryAndFindsItsSymbols) {
  int opened = 0;
  for (const Known& k : kKnown) {
    std::string error;
    auto lib = open_shared_library(k.library, &error);
    if (!lib) {
      EXPECT_FALSE(error.empty()) << k.library;
      continue;
    }
    ++opened;
    EXPECT_NE(lib->symbol(k.symbol), nullptr) << k.symbol;
    EXPECT_EQ(lib->symbol("tavro_no_such_symbol"), nullptr);
  }
  EXPECT_EQ(opened, 1);
}

TEST(SharedLibrary, AMissingLibraryIsAnError) {
  for (const char* name : {"libtavro-no-such-library.so.1", "tavro-no-such-library.dll", ""}) {
    std::string error;
    EXPECT_EQ(open_shared_library(name, &error), nullptr) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

}  // namespace
}  // namespace tavro::platform
