// Synthetic keyboard input: the table of key names and the injectors that send them.
//
// A key is named by a lower-case name ("ctrl", "m", "f13", "volumemute", ...). Every name
// stands for one Windows virtual-key code, which is the key's identity on every OS: the
// Windows injectors send it as it is, the Linux ones translate it to an X keysym or an
// evdev key code.
//
// Thread contract: the table is immutable. An injector may be called from any thread;
// each one serialises its own sends (one combination's events are never split by another
// send through the same injector).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

struct KeyDef {
  std::string_view name;
  std::uint8_t vk;  // Windows virtual-key code
};

// Every key name, synonyms included ("control" and "ctrl" are both here).
std::span<const KeyDef> key_table();

// The key of a name (exact match, lower case); nullptr for a name not in the table.
const KeyDef* find_key(std::string_view name);

// Sends keys. Implementations: XTest and uinput (Linux), SendInput by virtual-key code
// and by scan code (Windows), and the test fake.
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;

  // A short name for log lines ("XTest", "uinput", "SendInput", ...).
  virtual std::string name() const = 0;

  // Presses `keys` in order and releases them in reverse order. An empty list sends
  // nothing. Every name must be in the key table: with an unknown name nothing is sent and
  // the error names it. Returns the empty text on success, else the error.
  virtual std::string send(const std::vector<std::string>& keys) = 0;
};

// The old single-event call (Windows keybd_event): one key down or up by virtual-key code.
class KeyEventSender {
 public:
  virtual ~KeyEventSender() = default;
  virtual void key_event(std::uint8_t code, bool key_up) = 0;
};

struct KeyBackendOptions {
  // Linux: the X display for XTest; empty takes $DISPLAY.
  std::string x_display;
  // Linux: the uinput device node of the fallback.
  std::string uinput_path = "/dev/uinput";
};

struct KeyBackends {
  std::unique_ptr<KeyInjector> primary;
  std::unique_ptr<KeyInjector> fallback;
  std::unique_ptr<KeyEventSender> key_events;  // nullptr where the OS has no such call
};

// The injectors of this OS. Nothing is opened yet: each injector connects on first use
// and reports a failure to connect as the error of that send.
KeyBackends make_key_backends(const KeyBackendOptions& options = {});

// The pause that an injector inserts after each key event it sends (0 at start). The
// program sets it to 0 once at start-up; a pause would only slow every combination down.
void set_key_event_pause(std::chrono::microseconds pause);
std::chrono::microseconds key_event_pause();

}  // namespace tavro::platform
