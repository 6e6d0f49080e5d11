// Windows: the Unicode operations of platform/unicode.h on the Win32 API.
// Implements: NFKD through NormalizeString(NormalizationKD), combining marks found with
// the combining blocks and GetStringTypeW (non-spacing, not a letter), case through
// LCMapStringEx. Invalid UTF-8 bytes are dropped before conversion. Needs: normaliz (MinGW-w64).
#include <windows.h>

#include <string>

#include "core/text.h"
#include "platform/unicode.h"

namespace tavro::platform {
namespace {

// Combining marks: the combining blocks, and other non-spacing characters that are not
// letters.
bool is_combining(wchar_t c) {
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
      (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
      (c >= 0xFE20 && c <= 0xFE2F) || c == 0x3099 || c == 0x309A) {
    return true;
  }
  WORD type = 0;
  return GetStringTypeW(CT_CTYPE3, &c, 1, &type) && (type & C3_NONSPACING) && !(type & C3_ALPHA);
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
  for (wchar_t c : norm) {
    if (!is_combining(c)) out.push_back(c);
  }
  return narrow(out);
}

std::string to_upper(std::string_view utf8) { return map_case(utf8, LCMAP_UPPERCASE); }
std::string to_lower(std::string_view utf8) { return map_case(utf8, LCMAP_LOWERCASE); }

}  // namespace tavro::platform
