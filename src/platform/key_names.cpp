// The key-name table shared by every injector (no OS calls here).
#include <algorithm>
#include <array>
#include <atomic>

#include "platform/key_injector.h"

namespace tavro::platform {
namespace {

// The order matters only for duplicate names, where find_key would return the first. Several names
// may share a code ("esc" and "escape" are both 0x1B), so a code does not lead back to one name.
// Plain "ctrl", "shift" and "alt" have codes of their own beside the left and right keys, while
// "win" is the same code as "winleft". A new name must be lower case to fit the lookup contract;
// to_array takes the size from the list.
constexpr std::array KEYS = std::to_array<KeyDef>({
    // Letters and digits.
    {"a", 0x41},
    {"b", 0x42},
    {"c", 0x43},
    {"d", 0x44},
    {"e", 0x45},
    {"f", 0x46},
    {"g", 0x47},
    {"h", 0x48},
    {"i", 0x49},
    {"j", 0x4A},
    {"k", 0x4B},
    {"l", 0x4C},
    {"m", 0x4D},
    {"n", 0x4E},
    {"o", 0x4F},
    {"p", 0x50},
    {"q", 0x51},
    {"r", 0x52},
    {"s", 0x53},
    {"t", 0x54},
    {"u", 0x55},
    {"v", 0x56},
    {"w", 0x57},
    {"x", 0x58},
    {"y", 0x59},
    {"z", 0x5A},
    {"0", 0x30},
    {"1", 0x31},
    {"2", 0x32},
    {"3", 0x33},
    {"4", 0x34},
    {"5", 0x35},
    {"6", 0x36},
    {"7", 0x37},
    {"8", 0x38},
    {"9", 0x39},
    // Function keys.
    {"f1", 0x70},
    {"f2", 0x71},
    {"f3", 0x72},
    {"f4", 0x73},
    {"f5", 0x74},
    {"f6", 0x75},
    {"f7", 0x76},
    {"f8", 0x77},
    {"f9", 0x78},
    {"f10", 0x79},
    {"f11", 0x7A},
    {"f12", 0x7B},
    {"f13", 0x7C},
    {"f14", 0x7D},
    {"f15", 0x7E},
    {"f16", 0x7F},
    {"f17", 0x80},
    {"f18", 0x81},
    {"f19", 0x82},
    {"f20", 0x83},
    {"f21", 0x84},
    {"f22", 0x85},
    {"f23", 0x86},
    {"f24", 0x87},
    // Navigation.
    {"left", 0x25},
    {"up", 0x26},
    {"right", 0x27},
    {"down", 0x28},
    {"home", 0x24},
    {"end", 0x23},
    {"pageup", 0x21},
    {"pgup", 0x21},
    {"pagedown", 0x22},
    {"pgdn", 0x22},
    // Editing and the rest of the main block.
    {"backspace", 0x08},
    {"tab", 0x09},
    {"enter", 0x0D},
    {"return", 0x0D},
    {"esc", 0x1B},
    {"escape", 0x1B},
    {"space", 0x20},
    {"insert", 0x2D},
    {"delete", 0x2E},
    {"del", 0x2E},
    {"capslock", 0x14},
    {"numlock", 0x90},
    {"scrolllock", 0x91},
    {"printscreen", 0x2C},
    {"prtsc", 0x2C},
    {"pause", 0x13},
    {"apps", 0x5D},
    {"menu", 0x5D},
    {";", 0xBA},
    {"=", 0xBB},
    {",", 0xBC},
    {"-", 0xBD},
    {".", 0xBE},
    {"/", 0xBF},
    {"`", 0xC0},
    {"[", 0xDB},
    {"\\", 0xDC},
    {"]", 0xDD},
    {"'", 0xDE},
    // Modifiers, with their left and right keys. The aliases of the key text are also
    // names here, so an injector that is handed unaliased text understands them.
    {"ctrl", 0x11},
    {"ctrlleft", 0xA2},
    {"ctrlright", 0xA3},
    {"control", 0x11},
    {"shift", 0x10},
    {"shiftleft", 0xA0},
    {"shiftright", 0xA1},
    {"alt", 0x12},
    {"altleft", 0xA4},
    {"altright", 0xA5},
    {"option", 0x12},
    {"win", 0x5B},
    {"winleft", 0x5B},
    {"winright", 0x5C},
    {"meta", 0x5B},
    {"command", 0x5B},
    // Numeric keypad.
    {"num0", 0x60},
    {"num1", 0x61},
    {"num2", 0x62},
    {"num3", 0x63},
    {"num4", 0x64},
    {"num5", 0x65},
    {"num6", 0x66},
    {"num7", 0x67},
    {"num8", 0x68},
    {"num9", 0x69},
    {"multiply", 0x6A},
    {"add", 0x6B},
    {"separator", 0x6C},
    {"subtract", 0x6D},
    {"decimal", 0x6E},
    {"divide", 0x6F},
    // Volume and media.
    {"volumemute", 0xAD},
    {"volumedown", 0xAE},
    {"volumeup", 0xAF},
    {"nexttrack", 0xB0},
    {"prevtrack", 0xB1},
    {"stop", 0xB2},
    {"playpause", 0xB3},
});

// Microseconds as a plain count, one value for the whole process, atomic so that it can be changed
// while injectors on other threads read it.
std::atomic<long long> g_pause_us{0};

}  // namespace

// The span views the static table itself, so it stays valid for the life of the program and no one
// has to free it.
std::span<const KeyDef> key_table() { return KEYS; }

// A linear search that compares names byte for byte: "ctrl" is found, "Ctrl" gives nullptr. A
// found pointer refers into the static table, so callers may keep it but must not delete it.
const KeyDef* find_key(std::string_view name) {
  auto it = std::find_if(KEYS.begin(), KEYS.end(), [&](const KeyDef& k) { return k.name == name; });
  return it == KEYS.end() ? nullptr : &*it;
}

// Relaxed order is enough because no other data is published along with the number. A reader on
// another thread sees either the old pause or the new one, never a mixture.
void set_key_event_pause(std::chrono::microseconds pause) {
  g_pause_us.store(pause.count(), std::memory_order_relaxed);
}

// Reads the current value on each call, so a copy held by the caller does not follow later
// changes.
std::chrono::microseconds key_event_pause() {
  return std::chrono::microseconds(g_pause_us.load(std::memory_order_relaxed));
}

}  // namespace tavro::platform
