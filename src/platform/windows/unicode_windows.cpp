// Windows: the Unicode operations of platform/unicode.h on the Win32 API.
// Implements: NFKD through NormalizeString(NormalizationKD), combining marks (a non-zero
// canonical combining class) found by NFD's canonical ordering, case through LCMapStringEx. Invalid
// UTF-8 bytes are dropped before conversion. Needs: normaliz (MinGW-w64).
#include <windows.h>

#include <iterator>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/unicode.h"

namespace tavro::platform {
namespace {

// True when the code point in `ch` (one UTF-16 unit, or a surrogate pair) has a non-zero
// canonical combining class. Win32 has no call for the class itself, but canonical ordering
// shows it: NFD puts every mark of a class between 1 and 239 before U+0345, whose class (240)
// is the highest of all.
bool is_combining(std::wstring_view ch) {
  if (ch.size() == 1 && ch[0] < 0x0300) return false;  // nothing before U+0300 combines
  if (ch == L"\u0345") return true;
  std::wstring probe = L"\u0345";
  probe += ch;
  wchar_t out[8] = {};
  const int n = NormalizeString(NormalizationD, probe.data(), static_cast<int>(probe.size()), out,
                                static_cast<int>(std::size(out)));
  return n > 0 && out[0] != L'\u0345';
}

std::wstring widen(std::string_view raw) {
  const std::string text = text::drop_invalid_utf8(raw);
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  }
  return out;
}

std::string map_case(std::string_view utf8, DWORD flag) {
  const std::wstring wide = widen(utf8);
  if (wide.empty()) return {};
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flag, wide.data(),
                              static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return narrow(wide);
  std::wstring out(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, flag, wide.data(), static_cast<int>(wide.size()), out.data(),
                n, nullptr, nullptr, 0);
  return narrow(out);
}

}  // namespace

std::string strip_diacritics(std::string_view utf8) {
  const std::wstring wide = widen(utf8);
  if (wide.empty()) return {};
  int size =
      NormalizeString(NormalizationKD, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  std::wstring norm;
  for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
    norm.assign(static_cast<size_t>(size), L'\0');
    const int got = NormalizeString(NormalizationKD, wide.data(), static_cast<int>(wide.size()),
                                    norm.data(), size);
    if (got > 0) {
      norm.resize(static_cast<size_t>(got));
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      norm.clear();
      break;
    }
    size = -got;  // the new estimate
  }
  if (norm.empty()) norm = wide;
  std::wstring out;
  out.reserve(norm.size());
  for (size_t i = 0; i < norm.size();) {
    const bool pair =
        i + 1 < norm.size() && IS_HIGH_SURROGATE(norm[i]) && IS_LOW_SURROGATE(norm[i + 1]);
    const std::wstring_view ch(norm.data() + i, pair ? 2 : 1);
    if (!is_combining(ch)) out.append(ch);
    i += ch.size();
  }
  return narrow(out);
}

std::string to_upper(std::string_view utf8) { return map_case(utf8, LCMAP_UPPERCASE); }
std::string to_lower(std::string_view utf8) { return map_case(utf8, LCMAP_LOWERCASE); }

}  // namespace tavro::platform
