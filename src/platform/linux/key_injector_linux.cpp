// Linux key injection.
//
// Implements: the "XTest" injector (the XTEST extension of the X server, through XCB; a
// keysym that the keymap lacks in its first column is sent through a borrowed spare
// keycode, mapped for the send and restored afterwards) and the "uinput" injector (a
// virtual keyboard created through /dev/uinput on first use and kept while the injector
// lives). make_key_backends gives XTest as primary, uinput as fallback, and no
// KeyEventSender (Linux has no keybd_event; the media actions use the primary instead).
// Not implemented: injection through a Wayland compositor's own protocols; on Wayland only
// X clients (XWayland) see XTest events and only uinput reaches native clients.
// Packages: libxcb1-dev, libxcb-xtest0-dev, x11proto-dev (keysym values).
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "platform/key_injector.h"

namespace tavro::platform {
namespace {

// Windows virtual-key code -> X keysym (0 for none).
xcb_keysym_t vk_to_keysym(std::uint8_t vk) {
  // Letters, digits, function keys and keypad digits are consecutive in both numberings, so an
  // offset is enough: 0x43 gives XK_a + 2, which is XK_c. The lowercase keysym is the one needed,
  // because keycode_for compares only the unshifted first column of the keymap.
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  // A keymap that has a navigation symbol in the first column of its keypad keys gives no match
  // for these digits, and send then borrows a spare keycode for them.
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    // The codes that name no side (0x10, 0x11, 0x12) are sent as the left-hand key.
    case 0x10:
      return XK_Shift_L;
    case 0x11:
      return XK_Control_L;
    case 0x12:
      return XK_Alt_L;
    case 0x13:
      return XK_Pause;
    case 0x14:
      return XK_Caps_Lock;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      // X calls Page Up Prior and Page Down Next.
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2C:
      return XK_Print;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    case 0x5C:
      return XK_Super_R;
    case 0x5D:
      return XK_Menu;
    case 0x6A:
      return XK_KP_Multiply;
    case 0x6B:
      return XK_KP_Add;
    case 0x6C:
      return XK_KP_Separator;
    case 0x6D:
      return XK_KP_Subtract;
    case 0x6E:
      return XK_KP_Decimal;
    case 0x6F:
      return XK_KP_Divide;
    case 0x90:
      return XK_Num_Lock;
    case 0x91:
      return XK_Scroll_Lock;
    case 0xA0:
      return XK_Shift_L;
    case 0xA1:
      return XK_Shift_R;
    case 0xA2:
      return XK_Control_L;
    case 0xA3:
      return XK_Control_R;
    case 0xA4:
      return XK_Alt_L;
    case 0xA5:
      return XK_Alt_R;
    case 0xAD:
      return XF86XK_AudioMute;
    case 0xAE:
      return XF86XK_AudioLowerVolume;
    case 0xAF:
      return XF86XK_AudioRaiseVolume;
    case 0xB0:
      return XF86XK_AudioNext;
    case 0xB1:
      return XF86XK_AudioPrev;
    case 0xB2:
      return XF86XK_AudioStop;
    case 0xB3:
      return XF86XK_AudioPlay;
    case 0xBA:
      // The punctuation codes from here on stand for the unshifted symbols of a US layout.
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    default:
      // No X keysym has the value 0, so send can take it as "none" and report the key by name.
      return 0;
  }
}

// Windows virtual-key code -> evdev key code (0 for none).
unsigned vk_to_evdev(std::uint8_t vk) {
  // Evdev codes follow the rows of a physical keyboard, not the alphabet (KEY_A is 30, KEY_B is
  // 48), so letters need a table where the keysyms needed only an offset.
  static constexpr unsigned LETTERS[26] = {
      KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
      KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  // KEY_0 comes after KEY_9 in evdev, so adding an offset to KEY_0 would give wrong keys. The
  // table is indexed by the digit itself.
  static constexpr unsigned DIGITS[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                          KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
  // The evdev function keys have gaps in their numbering, for instance between F10 and F11.
  static constexpr unsigned FKEYS[24] = {KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,
                                         KEY_F7,  KEY_F8,  KEY_F9,  KEY_F10, KEY_F11, KEY_F12,
                                         KEY_F13, KEY_F14, KEY_F15, KEY_F16, KEY_F17, KEY_F18,
                                         KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};
  static constexpr unsigned KEYPAD[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                          KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
  // The range checks keep each index inside its table: 0x5A - 0x41 is 25, the last letter, and
  // 0x87 - 0x70 is 23, the last function key.
  if (vk >= 0x41 && vk <= 0x5A) return LETTERS[vk - 0x41];
  if (vk >= 0x30 && vk <= 0x39) return DIGITS[vk - 0x30];
  if (vk >= 0x70 && vk <= 0x87) return FKEYS[vk - 0x70];
  if (vk >= 0x60 && vk <= 0x69) return KEYPAD[vk - 0x60];
  switch (vk) {
    case 0x08:
      return KEY_BACKSPACE;
    case 0x09:
      return KEY_TAB;
    case 0x0D:
      return KEY_ENTER;
    case 0x10:
      return KEY_LEFTSHIFT;
    case 0x11:
      return KEY_LEFTCTRL;
    case 0x12:
      return KEY_LEFTALT;
    case 0x13:
      return KEY_PAUSE;
    case 0x14:
      return KEY_CAPSLOCK;
    case 0x1B:
      return KEY_ESC;
    case 0x20:
      return KEY_SPACE;
    case 0x21:
      return KEY_PAGEUP;
    case 0x22:
      return KEY_PAGEDOWN;
    case 0x23:
      return KEY_END;
    case 0x24:
      return KEY_HOME;
    case 0x25:
      return KEY_LEFT;
    case 0x26:
      return KEY_UP;
    case 0x27:
      return KEY_RIGHT;
    case 0x28:
      return KEY_DOWN;
    case 0x2C:
      // Evdev has a single code for Print Screen and SysRq.
      return KEY_SYSRQ;
    case 0x2D:
      return KEY_INSERT;
    case 0x2E:
      return KEY_DELETE;
    case 0x5B:
      return KEY_LEFTMETA;
    case 0x5C:
      return KEY_RIGHTMETA;
    case 0x5D:
      return KEY_COMPOSE;
    case 0x6A:
      return KEY_KPASTERISK;
    case 0x6B:
      return KEY_KPPLUS;
    case 0x6C:
      return KEY_KPCOMMA;
    case 0x6D:
      return KEY_KPMINUS;
    case 0x6E:
      return KEY_KPDOT;
    case 0x6F:
      return KEY_KPSLASH;
    case 0x90:
      return KEY_NUMLOCK;
    case 0x91:
      return KEY_SCROLLLOCK;
    case 0xA0:
      return KEY_LEFTSHIFT;
    case 0xA1:
      return KEY_RIGHTSHIFT;
    case 0xA2:
      return KEY_LEFTCTRL;
    case 0xA3:
      return KEY_RIGHTCTRL;
    case 0xA4:
      return KEY_LEFTALT;
    case 0xA5:
      return KEY_RIGHTALT;
    case 0xAD:
      return KEY_MUTE;
    case 0xAE:
      return KEY_VOLUMEDOWN;
    case 0xAF:
      return KEY_VOLUMEUP;
    case 0xB0:
      return KEY_NEXTSONG;
    case 0xB1:
      return KEY_PREVIOUSSONG;
    case 0xB2:
      return KEY_STOPCD;
    case 0xB3:
      return KEY_PLAYPAUSE;
    case 0xBA:
      return KEY_SEMICOLON;
    case 0xBB:
      return KEY_EQUAL;
    case 0xBC:
      return KEY_COMMA;
    case 0xBD:
      return KEY_MINUS;
    case 0xBE:
      return KEY_DOT;
    case 0xBF:
      return KEY_SLASH;
    case 0xC0:
      return KEY_GRAVE;
    case 0xDB:
      return KEY_LEFTBRACE;
    case 0xDC:
      return KEY_BACKSLASH;
    case 0xDD:
      return KEY_RIGHTBRACE;
    case 0xDE:
      return KEY_APOSTROPHE;
    default:
      return 0;
  }
}

// The keys of a combination, or the error naming the first unknown one.
std::string resolve(const std::vector<std::string>& keys, std::vector<std::uint8_t>& vks) {
  // Codes are appended in the order of the names, so vks[i] belongs to keys[i]; XTest's send
  // relies on that to name a key in its errors. After an error vks holds only the keys before the
  // unknown one and must not be used.
  for (const std::string& k : keys) {
    const KeyDef* def = find_key(k);
    if (!def) return "unknown key name '" + k + "'";
    vks.push_back(def->vk);
  }
  return {};
}

void pause_after_event() {
  const auto pause = key_event_pause();
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

// ---------------------------------------------------------------------------------------
// XTest

// How long X clients get to fetch a changed keymap before and after a borrowed keycode is
// used. A client translates a key event with the keymap it holds when it reads the event.
constexpr auto BORROW_SETTLE = std::chrono::milliseconds(50);

// Sends through one X connection that is opened by the first send and kept for later ones, along
// with a cached copy of the server's keymap. One mutex guards both, so sends run one at a time. A
// lost connection is dropped and the next send opens a new one.
class XTestInjector final : public KeyInjector {
 public:
  explicit XTestInjector(std::string display) : display_(std::move(display)) {}
  // Takes no lock, so no send may still be running when the injector is destroyed.
  ~XTestInjector() override { disconnect(); }

  std::string name() const override { return "XTest"; }

  // Presses the keys in the given order and releases them in reverse: Ctrl and C become Ctrl down,
  // C down, C up, Ctrl up. An empty string means success. All keys are resolved to keycodes before
  // the first request that changes anything, so an unknown or unmappable key leaves the server
  // untouched.
  std::string send(const std::vector<std::string>& keys) override {
    std::vector<std::uint8_t> vks;
    if (std::string err = resolve(keys, vks); !err.empty()) return "XTest: " + err;
    // An empty combination succeeds without needing an X display.
    if (vks.empty()) return {};
    MutexLock lock(mu_);
    if (std::string err = connect(); !err.empty()) return err;
    // Must come before the keycode lookup, which would otherwise use a stale keymap. The server
    // also announces the changes made for borrowed keycodes, so the send after a borrow reloads
    // the keymap here.
    take_mapping_notices();

    // Keycodes: the first-column match, else a borrowed spare keycode.
    std::vector<xcb_keycode_t> codes;
    // Planned borrowings, as keycode and keysym. They are only collected here; the server's keymap
    // changes once every key has a code.
    std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>> borrowed;
    for (std::size_t i = 0; i < vks.size(); ++i) {
      const xcb_keysym_t ks = vk_to_keysym(vks[i]);
      if (ks == 0) return "XTest: key '" + keys[i] + "' has no X keysym";
      xcb_keycode_t code = keycode_for(ks);
      if (code == 0) {
        // A keysym that occurs twice in the combination shares one borrowed keycode instead of
        // using up a second one.
        for (const auto& [c, s] : borrowed)
          if (s == ks) code = c;
      }
      if (code == 0) {
        code = spare_keycode(borrowed);
        if (code == 0) return "XTest: no free keycode to send key '" + keys[i] + "'";
        borrowed.emplace_back(code, ks);
      }
      codes.push_back(code);
    }

    if (!borrowed.empty()) {
      // The sync makes sure the server has applied the new mappings, and the sleep then gives the
      // clients time to fetch them. Pressing earlier could make a client see a key without a
      // symbol.
      for (const auto& [code, ks] : borrowed) map_keycode(code, ks);
      if (std::string err = sync(); !err.empty()) return err;
      std::this_thread::sleep_for(BORROW_SETTLE);
    }

    // The results are checked only after the last release has been issued, so a refused press does
    // not keep the releases from being sent.
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_keycode_t code : codes) {
      cookies.push_back(fake(XCB_KEY_PRESS, code));
      pause_after_event();
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      cookies.push_back(fake(XCB_KEY_RELEASE, *it));
      pause_after_event();
    }
    std::string result;
    for (xcb_void_cookie_t c : cookies) {
      // Returns null for an accepted event, otherwise an error the caller must free. The loop goes
      // on after the first error to free the others, but only the first is reported. Once it ends,
      // the server has dealt with every event, so the mappings can be withdrawn.
      if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
        if (result.empty())
          result = "XTest: the X server refused a key event (error " +
                   std::to_string(e->error_code) + ")";
        std::free(e);
      }
    }

    if (!borrowed.empty()) {
      // Waits 100 ms, twice the settle time, because a client that reads the event after the
      // mapping is gone can no longer translate it.
      std::this_thread::sleep_for(BORROW_SETTLE * 2);
      // Keysym 0 is NoSymbol. Borrowed keycodes had nothing but NoSymbol before, so this puts them
      // back as they were.
      for (const auto& [code, ks] : borrowed) map_keycode(code, 0);
      if (std::string err = sync(); !err.empty() && result.empty()) result = err;
    }
    // An XCB connection in the error state never recovers. Dropping it here lets the next send
    // connect afresh.
    if (conn_ && xcb_connection_has_error(conn_)) {
      disconnect();
      if (result.empty()) result = "XTest: lost the connection to X display '" + shown() + "'";
    }
    return result;
  }

 private:
  // Still valid after disconnect, which leaves the display name alone.
  std::string shown() const REQUIRES(mu_) { return used_display_; }

  // Does nothing when already connected. Every failure leaves conn_ null, so the next send tries
  // again from the start and, when no display was configured, reads DISPLAY anew.
  std::string connect() REQUIRES(mu_) {
    if (conn_) return {};
    used_display_ = display_;
    if (used_display_.empty()) {
      const char* env = std::getenv("DISPLAY");
      used_display_ = env ? env : "";
    }
    if (used_display_.empty()) {
      const char* wl = std::getenv("WAYLAND_DISPLAY");
      if (wl && *wl) return "XTest: no X display in this Wayland session (DISPLAY is not set)";
      return "XTest: no X display (DISPLAY is not set)";
    }
    int screen = 0;
    conn_ = xcb_connect(used_display_.c_str(), &screen);
    // xcb_connect does not return null on failure; it returns a connection in the error state,
    // which still has to be released through disconnect.
    if (xcb_connection_has_error(conn_)) {
      disconnect();
      return "XTest: cannot connect to X display '" + used_display_ + "'";
    }
    // The reply belongs to the connection's extension cache and must not be freed.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_test_id);
    if (!ext || !ext->present) {
      disconnect();
      return "XTest: the X server on '" + used_display_ + "' has no XTEST extension";
    }
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    min_keycode_ = setup->min_keycode;
    max_keycode_ = setup->max_keycode;
    if (!load_keymap()) {
      disconnect();
      return "XTest: cannot read the keymap of X display '" + used_display_ + "'";
    }
    return {};
  }

  // Clears the cached keymap together with the connection, since another server may have a
  // different one. Harmless to call when not connected.
  void disconnect() REQUIRES(mu_) {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    keysyms_.clear();
  }

  // Fills keysyms_ with one row of per_code_ keysyms for each keycode, starting at min_keycode_.
  // With the common range 8 to 255 the count is 248, which fits the 8-bit request field. When no
  // reply arrives the previous table stays as it was.
  bool load_keymap() REQUIRES(mu_) {
    const int count = max_keycode_ - min_keycode_ + 1;
    auto cookie = xcb_get_keyboard_mapping(conn_, min_keycode_, static_cast<std::uint8_t>(count));
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(conn_, cookie, nullptr);
    if (!reply) return false;
    per_code_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int n = xcb_get_keyboard_mapping_keysyms_length(reply);
    // The keysyms lie inside the reply, so they are copied before it is freed.
    keysyms_.assign(syms, syms + n);
    std::free(reply);
    // With rows of zero length the lookups would have no columns to compare, so such a keymap
    // counts as unreadable.
    return per_code_ > 0;
  }

  // Reloads the keymap when the server announced a change since the last send.
  void take_mapping_notices() REQUIRES(mu_) {
    bool changed = false;
    // Empties the whole event queue, so several notices lead to a single reload.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      // The mask removes the top bit, which marks events sent by another client.
      if ((ev->response_type & 0x7f) == XCB_MAPPING_NOTIFY) changed = true;
      std::free(ev);
    }
    if (changed) load_keymap();
  }

  // Looks only at the first column, because no modifier is added to reach a shifted symbol. With
  // min_keycode_ 8 and per_code_ 7, keycode 38 has its first keysym at index 30 * 7 = 210. The
  // lowest matching code wins, and 0 means none, as X keycodes start at 8.
  xcb_keycode_t keycode_for(xcb_keysym_t ks) const REQUIRES(mu_) {
    for (int code = min_keycode_; code <= max_keycode_; ++code) {
      const std::size_t i = static_cast<std::size_t>(code - min_keycode_) * per_code_;
      if (i < keysyms_.size() && keysyms_[i] == ks) return static_cast<xcb_keycode_t>(code);
    }
    return 0;
  }

  // A keycode is spare only when all its columns are NoSymbol. One whose row runs past the end of
  // the table is not, since its contents are unknown.
  bool is_spare(int code) const REQUIRES(mu_) {
    const std::size_t i = static_cast<std::size_t>(code - min_keycode_) * per_code_;
    for (std::size_t j = 0; j < per_code_; ++j)
      if (i + j >= keysyms_.size() || keysyms_[i + j] != 0) return false;
    return true;
  }

  // Searches from the highest keycode down. The codes in taken must be skipped explicitly: they
  // still look empty in keysyms_, because their mappings have not been sent yet. Returns 0 when
  // nothing is left.
  xcb_keycode_t spare_keycode(
      const std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>>& taken) const REQUIRES(mu_) {
    for (int code = max_keycode_; code >= min_keycode_; --code) {
      if (!is_spare(code)) continue;
      bool used = false;
      for (const auto& t : taken) used = used || t.first == code;
      if (!used) return static_cast<xcb_keycode_t>(code);
    }
    return 0;
  }

  // Puts the keysym in both the plain and the shifted column, so a Shift held in the same
  // combination does not change the symbol. Keysym 0 clears the keycode. The request is only
  // queued here; sync pushes it out and waits.
  void map_keycode(xcb_keycode_t code, xcb_keysym_t ks) REQUIRES(mu_) {
    const xcb_keysym_t syms[2] = {ks, ks};
    xcb_change_keyboard_mapping(conn_, 1, code, 2, syms);
  }

  // XCB_CURRENT_TIME asks for no delay in the server. The root window and coordinates have no
  // meaning for key events. The checked form is needed so that send can ask for each event's
  // error.
  xcb_void_cookie_t fake(std::uint8_t type, xcb_keycode_t code) REQUIRES(mu_) {
    return xcb_test_fake_input_checked(conn_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  // One round trip: everything sent before has been handled by the server.
  std::string sync() REQUIRES(mu_) {
    // The focus itself is of no interest; this is a small request that has a reply, and the server
    // handles one client's requests in order.
    xcb_get_input_focus_reply_t* r =
        xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    if (!r) return "XTest: lost the connection to X display '" + shown() + "'";
    std::free(r);
    return {};
  }

  const std::string display_;
  Mutex mu_;
  // The display picked by the last connect: display_, or DISPLAY when that is empty.
  std::string used_display_ GUARDED_BY(mu_);
  xcb_connection_t* conn_ GUARDED_BY(mu_) = nullptr;
  int min_keycode_ GUARDED_BY(mu_) = 0;
  int max_keycode_ GUARDED_BY(mu_) = 0;
  std::size_t per_code_ GUARDED_BY(mu_) = 0;
  // The flat keymap: column c of a keycode is at (code - min_keycode_) * per_code_ + c.
  std::vector<xcb_keysym_t> keysyms_ GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------------------
// uinput

// Time the input stack needs to pick up a new device before its events reach anyone.
constexpr auto UINPUT_SETTLE = std::chrono::milliseconds(200);

// Types through a kernel virtual keyboard that the first send creates and later sends reuse. The
// mutex covers the descriptor and is held for a whole combination, so two combinations cannot
// interleave on the device.
class UinputInjector final : public KeyInjector {
 public:
  explicit UinputInjector(std::string path) : path_(std::move(path)) {}
  ~UinputInjector() override {
    if (fd_ >= 0) {
      ioctl(fd_, UI_DEV_DESTROY);
      close(fd_);
    }
  }

  std::string name() const override { return "uinput"; }

  std::string send(const std::vector<std::string>& keys) override {
    std::vector<std::uint8_t> vks;
    if (std::string err = resolve(keys, vks); !err.empty()) return "uinput: " + err;
    if (vks.empty()) return {};
    MutexLock lock(mu_);
    if (std::string err = open_device(); !err.empty()) return err;
    std::vector<unsigned> codes;
    for (std::uint8_t vk : vks) codes.push_back(vk_to_evdev(vk));
    for (unsigned c : codes) {
      if (std::string err = emit(c, 1); !err.empty()) return err;
      pause_after_event();
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      if (std::string err = emit(*it, 0); !err.empty()) return err;
      pause_after_event();
    }
    return {};
  }

 private:
  // Creates the device on first use. fd_ is set only after every step has succeeded, so a failed
  // attempt leaves it at -1 and the next send tries again.
  std::string open_device() REQUIRES(mu_) {
    if (fd_ >= 0) return {};
    // O_CLOEXEC matters because the virtual keyboard belongs to the open descriptor, and a child
    // process should not inherit it.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, since building the message may overwrite errno.
      const int err = errno;
      std::string msg = "uinput: cannot open " + path_ + ": " + std::strerror(err);
      if (err == EACCES || err == EPERM)
        msg += " (without an X display keys need write access to " + path_ +
               "; grant it with a udev rule, see README)";
      else if (err == ENOENT)
        msg += " (load the uinput kernel module)";
      return msg;
    }
    // Event types and keys have to be declared before UI_DEV_CREATE; the kernel drops events for
    // keys the device did not declare. The steps stop at the first failure, which keeps its errno
    // for the message below.
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    for (const KeyDef& k : key_table()) {
      if (!ok) break;
      ok = ioctl(fd, UI_SET_KEYBIT, vk_to_evdev(k.vk)) == 0;
    }
    if (ok) {
      uinput_setup setup{};
      setup.id.bustype = BUS_VIRTUAL;
      setup.id.vendor = 0x1209;
      setup.id.product = 0x7461;
      // setup starts zeroed and the copy stops one byte short of the field, so the name is always
      // terminated.
      std::strncpy(setup.name, "Tavro virtual keyboard", UINPUT_MAX_NAME_SIZE - 1);
      ok = ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    }
    if (!ok) {
      // Read before close, which could replace it.
      const int err = errno;
      ::close(fd);
      return "uinput: cannot create a virtual keyboard on " + path_ + ": " + std::strerror(err);
    }
    fd_ = fd;
    // Slept once per device, with the lock held, so no other send can write before the device has
    // been picked up.
    std::this_thread::sleep_for(UINPUT_SETTLE);
    return {};
  }

  // Value 1 is a press and 0 a release. The SYN_REPORT goes out in the same write, because readers
  // act on a key change only when the report is complete.
  std::string emit(unsigned code, int value) REQUIRES(mu_) {
    input_event ev[2]{};
    ev[0].type = EV_KEY;
    ev[0].code = static_cast<std::uint16_t>(code);
    ev[0].value = value;
    ev[1].type = EV_SYN;
    ev[1].code = SYN_REPORT;
    if (::write(fd_, ev, sizeof ev) != static_cast<ssize_t>(sizeof ev))
      return std::string("uinput: write failed: ") + std::strerror(errno);
    return {};
  }

  const std::string path_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
};

}  // namespace

// Building the injectors opens neither the display nor the device; each does so on its first send
// with keys. A missing X server or an unwritable uinput path therefore shows up as an error from
// send, not here.
KeyBackends make_key_backends(const KeyBackendOptions& options) {
  KeyBackends b;
  b.primary = std::make_unique<XTestInjector>(options.x_display);
  b.fallback = std::make_unique<UinputInjector>(options.uinput_path);
  return b;
}

}  // namespace tavro::platform
