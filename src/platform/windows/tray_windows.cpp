// Windows: the tray front end of platform/front_end.h. A notification-area icon
// (Shell_NotifyIconW) owned by a hidden window, whose popup menu opens on a right or left
// click; the icon comes back after Explorer restarts ("TaskbarCreated").
// Needs: shell32, user32, gdi32.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstring>
#include <cwchar>

#include "platform/front_end.h"
#include "platform/windows/win_loop.h"

namespace tavro::platform {
namespace {

// Shows an icon in the notification area and runs the callback of the menu item the user picks.
// open_tray builds a NotifyIconTray, whose create makes the hidden window first and then the icon
// that reports to it. From there the inherited message loop drives the code: window_proc offers a
// message to handle_common, then opens the menu on a click or adds the icon again when the taskbar
// is rebuilt. shown_ records whether an icon is registered, so a removal on quit is not repeated
// by the destructor.
constexpr UINT kIconMessage = WM_APP + 41;
constexpr wchar_t kClassName[] = L"TavroTrayWindow";

// A 32-bit icon from ARGB pixels (the alpha channel is its mask).
HICON make_icon(int size, const std::vector<uint32_t>& argb) {
  // The pixel count must match exactly, because the copy below fills the whole bitmap: a size of
  // 16 needs 256 words, or 1024 bytes. Rows of 32-bit pixels need no padding.
  if (size <= 0 || argb.size() != static_cast<size_t>(size) * size) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  std::memcpy(bits, argb.data(), argb.size() * 4);  // BGRA in memory = 0xAARRGGBB words
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are released here whether or not the icon was
  // made.
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

// Thread contract: WindowLoop's; the icon and the menu are handled on the loop's thread.
class NotifyIconTray final : public WindowLoop {
 public:
  explicit NotifyIconTray(const TraySpec& spec) : spec_(spec) {}
  ~NotifyIconTray() override {
    remove_icon();
    // Only the icon from make_icon is owned; the stock icon that icon_data falls back to is shared
    // and must not be destroyed.
    if (icon_) DestroyIcon(icon_);
  }

  bool create(std::string* error) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // fails harmlessly when already registered
    // A hidden top-level window (not message-only: it must receive TaskbarCreated).
    HWND h = CreateWindowExW(0, kClassName, L"Tavro", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             instance, this);
    if (!h) {
      *error = "cannot create the tray's window (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    // icon_data takes its window from hwnd(), so this must come before add_icon.
    set_hwnd(h);
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    icon_ = make_icon(spec_.icon_size, spec_.icon_argb);
    if (!add_icon()) {
      *error = "Shell_NotifyIconW refused the icon";
      return false;
    }
    return true;
  }

 protected:
  // quit calls this before DestroyWindow, while hwnd() still names the window the icon was added
  // with.
  void on_quit() override { remove_icon(); }

 private:
  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd();
    data.uID = 1;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon_ ? icon_ : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    const std::wstring tip = widen_utf8(spec_.tooltip);
    // The zeroed struct and a count one below the array size keep the text terminated; a longer
    // tooltip is cut.
    wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
    return data;
  }

  bool add_icon() {
    NOTIFYICONDATAW data = icon_data();
    shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    return shown_;
  }

  void remove_icon() {
    if (!shown_) return;
    NOTIFYICONDATAW data = icon_data();
    Shell_NotifyIconW(NIM_DELETE, &data);
    shown_ = false;
  }

  void show_menu() {
    HMENU menu = CreatePopupMenu();
    for (size_t i = 0; i < spec_.items.size(); ++i) {
      // Commands count from 1 because TrackPopupMenu returns 0 when nothing is picked: the second
      // item gets 2 and is found again at items[1].
      AppendMenuW(menu, MF_STRING, i + 1, widen_utf8(spec_.items[i].label).c_str());
    }
    POINT at;
    GetCursorPos(&at);
    SetForegroundWindow(hwnd());  // so that the menu closes when the user clicks elsewhere
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd(), nullptr));
    // Forces a switch back to this window's queue after the menu; without it the next menu can
    // vanish as soon as it opens.
    PostMessageW(hwnd(), WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= 1 && chosen <= spec_.items.size() && spec_.items[chosen - 1].on_select) {
      spec_.items[chosen - 1].on_select();
    }
  }

  static LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM wparam, LPARAM lparam) {
    // The object arrives through CreateWindowExW's last argument. Messages sent before this one
    // find no object and go to DefWindowProcW.
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<NotifyIconTray*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self) {
      if (self->handle_common(msg, lparam)) return 0;
      if (msg == kIconMessage) {
        const UINT event = LOWORD(lparam);
        if (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU) {
          self->show_menu();
        }
        return 0;
      }
      // The id is 0 until create registers the message, and WM_NULL, which show_menu posts, is 0
      // too; the second test keeps them apart.
      if (msg == self->taskbar_created_ && msg != 0) {
        self->shown_ = false;
        self->add_icon();
        return 0;
      }
    }
    return DefWindowProcW(h, msg, wparam, lparam);
  }

  TraySpec spec_;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  bool shown_ = false;
};

}  // namespace

std::unique_ptr<MainLoop> open_tray(const TraySpec& spec, std::string* error) {
  auto tray = std::make_unique<NotifyIconTray>(spec);
  std::string why;
  if (!tray->create(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return tray;
}

}  // namespace tavro::platform
