// Windows serial ports: COM ports with their friendly names through SetupAPI; DTR/RTS
// through EscapeCommFunction; stale bytes through PurgeComm.
// Implements: list_hardware_serial_ports, serial_permission_advice (always empty: a COM port
// that refuses access is held by another program), clear_modem_lines, discard_serial_buffers.
// Needs: setupapi, advapi32 (both part of every Windows).
#include <windows.h>

#include <setupapi.h>

#include <string>

#include "platform/serial_port_controls.h"
#include "platform/serial_ports.h"

namespace tavro::platform {

namespace {

// The "Ports (COM & LPT)" device class.
const GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The length is measured first and then filled in. Empty input returns early, as the conversion
// rejects a length of 0.
std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Registry string sizes normally count the terminator: "COM3" is stored as 10 bytes, which makes 5
// characters, and this cuts them back to 4.
std::wstring trim_nul(std::wstring s) {
  while (!s.empty() && s.back() == L'\0') s.pop_back();
  return s;
}

}  // namespace

std::vector<SerialPortInfo> list_hardware_serial_ports() {
  std::vector<SerialPortInfo> ports;
  // DIGCF_PRESENT leaves out devices that are installed but not plugged in now.
  HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return ports;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    std::wstring port_name;
    // The port's name is a value in the device's hardware key. This call reports failure as
    // INVALID_HANDLE_VALUE, not null.
    HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key != INVALID_HANDLE_VALUE) {
      wchar_t buf[256] = {};
      // In bytes, with one character held back, so the zeroed buffer stays terminated even if the
      // stored text is not.
      DWORD size = sizeof(buf) - sizeof(wchar_t);
      DWORD type = 0;
      if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
              ERROR_SUCCESS &&
          type == REG_SZ) {
        port_name = trim_nul(std::wstring(buf, size / sizeof(wchar_t)));
      }
      RegCloseKey(key);
    }
    // Also skips devices whose name could not be read, since `port_name` is then still empty.
    if (port_name.rfind(L"COM", 0) != 0) continue;  // LPT ports and the like
    wchar_t friendly[512] = {};
    std::wstring description;
    if (SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, nullptr,
                                          reinterpret_cast<BYTE*>(friendly),
                                          sizeof(friendly) - sizeof(wchar_t), nullptr)) {
      // The friendly name is for display, such as "USB Serial Port (COM3)"; without one the port
      // name serves for both fields.
      description = friendly;
    } else {
      description = port_name;
    }
    ports.push_back({utf8(port_name), utf8(description)});
  }
  SetupDiDestroyDeviceInfoList(set);
  return ports;
}

std::string serial_permission_advice(const std::string&) { return {}; }

std::string serial_permission_advice_text(const std::string& port, const std::string&) {
  return "This user may not open " + port + ".";
}

std::string clear_modem_lines(SerialHandle handle) {
  bool ok = EscapeCommFunction(handle, CLRDTR) != 0;
  // The call stands before `&& ok` so that RTS is cleared even when clearing DTR failed; the other
  // way round, short-circuiting would skip it.
  ok = EscapeCommFunction(handle, CLRRTS) != 0 && ok;
  if (ok) return {};
  return "EscapeCommFunction failed (error " + std::to_string(GetLastError()) + ")";
}

void discard_serial_buffers(SerialHandle handle) {
  // The CLEAR flags empty the driver's two buffers; the ABORT flags also end reads and writes
  // still pending on the handle, which then return unfinished.
  PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
}

}  // namespace tavro::platform
