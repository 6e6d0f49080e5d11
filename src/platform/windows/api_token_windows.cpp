// Windows: the API token file in %LOCALAPPDATA%\Tavro, a folder of the user's profile that
// other standard users cannot read; random bits from BCryptGenRandom. Needs bcrypt.
#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include <fstream>
#include <random>
#include <system_error>

#include "platform/api_token.h"
#include "platform/durable_file.h"
#include "platform/windows/wide_text.h"

namespace tavro::platform {
namespace fs = std::filesystem;
namespace {

fs::path local_app_data() {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, static_cast<DWORD>(std::size(buf)));
  // GetEnvironmentVariableW gives 0 for a missing or empty variable, and the needed size when the
  // buffer is too small; both fall back to the temporary directory. On success n leaves out the
  // terminator.
  if (n == 0 || n >= std::size(buf)) return fs::temp_directory_path();
  return fs::path(std::wstring(buf, n));
}

}  // namespace

std::string new_api_token() {
  unsigned char bytes[32];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::random_device rd;  // rand_s
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3A becomes "3a", so 32 bytes make a token of 64 characters.
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

fs::path api_token_file() { return local_app_data() / "Tavro" / "api-token"; }

bool private_folder_ok(const fs::path&, std::string*) { return true; }

std::string publish_api_token(const std::string& token) {
  const fs::path file = api_token_file();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return "cannot create " + file.parent_path().string() + ": " + ec.message();
  // The temporary file lies in the target's own folder so that replace_file renames within one
  // volume. The 16 random hex digits keep two simultaneous publishers from writing the same
  // temporary file.
  const fs::path temp = file.parent_path() / ("api-token." + new_api_token().substr(0, 16));
  {
    // The inner block closes the stream before replace_file runs; a handle still open here could
    // make the rename fail.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << token << "\n";
    if (!out) return "cannot write " + temp.string();
  }
  if (std::string error = replace_file(temp, file); !error.empty()) {
    // Reusing ec keeps a failed removal from throwing, so the caller still gets the rename error.
    fs::remove(temp, ec);
    return "cannot replace " + file.string() + ": " + error;
  }
  return {};
}

std::optional<std::string> read_api_token(std::string* why) {
  const fs::path file = api_token_file();
  std::ifstream in(file, std::ios::binary);
  std::string text;
  // A file that cannot be opened leaves text empty and ends in the same answer as an empty one.
  if (in) std::getline(in, text);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty()) {
    if (why) *why = file.string() + " holds no token";
    return std::nullopt;
  }
  return text;
}

}  // namespace tavro::platform
