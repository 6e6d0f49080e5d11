// Windows: the Unicode operations of platform/unicode.h on the Win32 API.
// Implements: NFKD through NormalizeString(NormalizationKD), combining marks found with
// GetStringTypeW (C3_NONSPACING), case through LCMapStringEx. Needs: normaliz (MinGW-w64).
#include <windows.h>

#include <string>

#include "platform/unicode.h"

namespace tavro::platform {
namespace {

std::wstring widen(std::string_view text) {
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
    WORD type = 0;
    if (GetStringTypeW(CT_CTYPE3, &c, 1, &type) && (type & C3_NONSPACING)) continue;
    out.push_back(c);
  }
  return narrow(out);
}

std::string to_upper(std::string_view utf8) { return map_case(utf8, LCMAP_UPPERCASE); }
std::string to_lower(std::string_view utf8) { return map_case(utf8, LCMAP_LOWERCASE); }

}  // namespace tavro::platform
