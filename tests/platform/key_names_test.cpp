// The key-name table: every name the actions and the Discord shortcuts use, with its
// virtual-key code, and the shape of the whole table.
#include <gtest/gtest.h>

#include <set>

#include "platform/key_injector.h"

namespace tavro::platform {
namespace {

TEST(KeyNames, NamedKeysHaveTheirVirtualKeyCodes) {
  // Several names may share a code, as ctrl and control do, while the sided keys have their own.
  // Function keys run on from f1 at 0x70, so f24 is 0x70 + 23 = 0x87.
  const std::pair<const char*, int> cases[] = {
      {"ctrl", 0x11},        {"shift", 0x10},      {"alt", 0x12},        {"win", 0x5B},
      {"control", 0x11},     {"meta", 0x5B},       {"command", 0x5B},    {"option", 0x12},
      {"volumeup", 0xAF},    {"volumedown", 0xAE}, {"volumemute", 0xAD}, {"playpause", 0xB3},
      {"nexttrack", 0xB0},   {"prevtrack", 0xB1},  {"a", 0x41},          {"m", 0x4D},
      {"z", 0x5A},           {"0", 0x30},          {"9", 0x39},          {"f1", 0x70},
      {"f12", 0x7B},         {"f13", 0x7C},        {"f24", 0x87},        {"enter", 0x0D},
      {"esc", 0x1B},         {"space", 0x20},      {"tab", 0x09},        {"backspace", 0x08},
      {"delete", 0x2E},      {"insert", 0x2D},     {"home", 0x24},       {"end", 0x23},
      {"pageup", 0x21},      {"pagedown", 0x22},   {"left", 0x25},       {"up", 0x26},
      {"right", 0x27},       {"down", 0x28},       {"ctrlleft", 0xA2},   {"ctrlright", 0xA3},
      {"shiftleft", 0xA0},   {"shiftright", 0xA1}, {"altleft", 0xA4},    {"altright", 0xA5},
      {"winright", 0x5C},    {"num0", 0x60},       {"num9", 0x69},       {"add", 0x6B},
      {"printscreen", 0x2C}, {"capslock", 0x14},   {";", 0xBA},          {"/", 0xBF},
  };
  for (const auto& [name, vk] : cases) {
    const KeyDef* k = find_key(name);
    // Stops the test before the null pointer of an unknown name is read.
    ASSERT_NE(k, nullptr) << name;
    EXPECT_EQ(k->vk, vk) << name;
  }
}

TEST(KeyNames, TableIsLowerCaseUniqueAndUnpadded) {
  std::set<std::string_view> seen;
  for (const KeyDef& k : key_table()) {
    // The insert reports false for a name already in the set, which is how a duplicate shows up.
    EXPECT_TRUE(seen.insert(k.name).second) << k.name;
    EXPECT_FALSE(k.name.empty());
    for (char c : k.name) {
      EXPECT_FALSE(c >= 'A' && c <= 'Z') << k.name;
      EXPECT_NE(c, ' ') << k.name;
      // A hotkey written Ctrl+C reaches the injectors as ctrl and c, so a plus inside a name would
      // be ambiguous.
      EXPECT_NE(c, '+') << k.name;
    }
  }
  // The lookup is exact, with no case folding or trimming: callers must lower and trim a name
  // first.
  for (const char* unknown : {"", "Ctrl", "ctrl ", " c", "f25", "windows"})
    EXPECT_EQ(find_key(unknown), nullptr) << unknown;
}

// Both injectors check every name before they send anything, so an unknown name sends no
// half of a combination, on every OS, with or without a display.
TEST(KeyInjectors, UnknownNameIsRefusedBeforeAnythingIsSent) {
  KeyBackends b = make_key_backends({});
  for (KeyInjector* inj : {b.primary.get(), b.fallback.get()}) {
    // The valid ctrl comes first on purpose: an injector that checked names while sending would
    // already have pressed it.
    const std::string err = inj->send({"ctrl", "nosuchkey"});
    EXPECT_NE(err.find("unknown key name 'nosuchkey'"), std::string::npos) << err;
    // Searching backwards from position 0 can match only at the start, so the message must open
    // with the injector's own name.
    EXPECT_EQ(err.rfind(inj->name() + ": ", 0), 0u) << err;
    // An empty combination counts as success, not as an error.
    EXPECT_EQ(inj->send({}), "");
  }
}

// The pause is set and read through free functions, so it is shared by the whole process; the test
// leaves it at zero.
TEST(KeyInjectors, EventPauseIsASetting) {
  set_key_event_pause(std::chrono::microseconds(1500));
  EXPECT_EQ(key_event_pause().count(), 1500);
  set_key_event_pause(std::chrono::microseconds(0));
  EXPECT_EQ(key_event_pause().count(), 0);
}

}  // namespace
}  // namespace tavro::platform
