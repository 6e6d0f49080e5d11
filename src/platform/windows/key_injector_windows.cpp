// Windows key injection.
//
// Implements: the "SendInput" injector (virtual-key codes, one SendInput call per
// combination so that no other input lands between its events), the "scan codes" injector
// (the same keys sent as hardware scan codes through SendInput with KEYEVENTF_SCANCODE,
// which some games read instead of virtual keys), and the KeyEventSender (keybd_event).
// Not implemented: input into windows of a higher integrity level than the program (UIPI
// drops it; SendInput then reports fewer inserted events, which is returned as the error).
// Libraries: user32.
#include <windows.h>

#include <mutex>
#include <thread>

#include "platform/key_injector.h"

namespace tavro::platform {
namespace {

// Keys whose events carry KEYEVENTF_EXTENDEDKEY.
bool is_extended(std::uint8_t vk) {
  switch (vk) {
    case VK_PRIOR:
    case VK_NEXT:
    case VK_END:
    case VK_HOME:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_INSERT:
    case VK_DELETE:
    case VK_SNAPSHOT:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
    case VK_DIVIDE:
    case VK_NUMLOCK:
    case VK_RCONTROL:
    case VK_RMENU:
    case VK_VOLUME_MUTE:
    case VK_VOLUME_DOWN:
    case VK_VOLUME_UP:
    case VK_MEDIA_NEXT_TRACK:
    case VK_MEDIA_PREV_TRACK:
    case VK_MEDIA_STOP:
    case VK_MEDIA_PLAY_PAUSE:
      return true;
    default:
      return false;
  }
}

std::string resolve(const std::vector<std::string>& keys, std::vector<std::uint8_t>& vks) {
  for (const std::string& k : keys) {
    const KeyDef* def = find_key(k);
    if (!def) return "unknown key name '" + k + "'";
    vks.push_back(def->vk);
  }
  return {};
}

// Sends the events (presses in order, then releases in reverse) in one SendInput call, or
// one call per event when a pause is set.
std::string send_inputs(const char* who, std::vector<INPUT>& downs) {
  std::vector<INPUT> events = downs;
  for (auto it = downs.rbegin(); it != downs.rend(); ++it) {
    INPUT up = *it;
    up.ki.dwFlags |= KEYEVENTF_KEYUP;
    events.push_back(up);
  }
  const auto pause = key_event_pause();
  UINT inserted = 0;
  if (pause.count() <= 0) {
    inserted = SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT));
  } else {
    for (INPUT& e : events) {
      inserted += SendInput(1, &e, sizeof(INPUT));
      std::this_thread::sleep_for(pause);
    }
  }
  if (inserted != events.size()) {
    return std::string(who) + ": inserted " + std::to_string(inserted) + " of " +
           std::to_string(events.size()) + " key events (error " + std::to_string(GetLastError()) +
           ")";
  }
  return {};
}

class VirtualKeyInjector final : public KeyInjector {
 public:
  std::string name() const override { return "SendInput"; }
  std::string send(const std::vector<std::string>& keys) override {
    std::vector<std::uint8_t> vks;
    if (std::string err = resolve(keys, vks); !err.empty()) return "SendInput: " + err;
    if (vks.empty()) return {};
    std::vector<INPUT> downs;
    for (std::uint8_t vk : vks) {
      INPUT in{};
      in.type = INPUT_KEYBOARD;
      in.ki.wVk = vk;
      in.ki.dwFlags = is_extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0;
      downs.push_back(in);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return send_inputs("SendInput", downs);
  }

 private:
  std::mutex mu_;
};

class ScanCodeInjector final : public KeyInjector {
 public:
  std::string name() const override { return "scan codes"; }
  std::string send(const std::vector<std::string>& keys) override {
    std::vector<std::uint8_t> vks;
    if (std::string err = resolve(keys, vks); !err.empty()) return "scan codes: " + err;
    if (vks.empty()) return {};
    std::vector<INPUT> downs;
    for (std::size_t i = 0; i < vks.size(); ++i) {
      const UINT sc = MapVirtualKeyW(vks[i], MAPVK_VK_TO_VSC_EX);
      if ((sc & 0xFF) == 0) return "scan codes: key '" + keys[i] + "' has no scan code";
      INPUT in{};
      in.type = INPUT_KEYBOARD;
      in.ki.wScan = static_cast<WORD>(sc & 0xFF);
      in.ki.dwFlags = KEYEVENTF_SCANCODE;
      if ((sc & 0xFF00) == 0xE000 || is_extended(vks[i])) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
      downs.push_back(in);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return send_inputs("scan codes", downs);
  }

 private:
  std::mutex mu_;
};

class KeybdEventSender final : public KeyEventSender {
 public:
  void key_event(std::uint8_t code, bool key_up) override {
    keybd_event(code, 0, key_up ? KEYEVENTF_KEYUP : 0, 0);
  }
};

}  // namespace

KeyBackends make_key_backends(const KeyBackendOptions&) {
  KeyBackends b;
  b.primary = std::make_unique<VirtualKeyInjector>();
  b.fallback = std::make_unique<ScanCodeInjector>();
  b.key_events = std::make_unique<KeybdEventSender>();
  return b;
}

}  // namespace tavro::platform
