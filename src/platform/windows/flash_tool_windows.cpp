// Windows: arduino-cli.exe searched in PATH (SearchPathW), then in Tavro's folders, the
// Arduino IDE 2's bundled copy and the Arduino CLI install folders; its environment gets
// the system folders, the shell and the temporary and profile folders that a tool started
// without a shell needs.
// Implements platform/flash_tool.h. Needs kernel32, shell32 (the profile folder).
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/flash_tool.h"

namespace tavro::platform {
namespace fs = std::filesystem;

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Variables by name without regard to case, keeping the first spelling seen.
class Vars {
 public:
  // Works on a copy, so set never changes the caller's environment.
  explicit Vars(const Environment& env) : env_(env) {}
  std::optional<std::string> get(const std::string& name) const {
    for (const auto& [n, v] : env_)
      if (upper(n) == upper(name)) return v;
    return std::nullopt;
  }
  // A non-empty value, else nullopt.
  std::optional<std::string> value(const std::string& name) const {
    auto v = get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  }
  void set(const std::string& name, const std::string& value) {
    // Replaces the value in place and keeps the spelling: setting "PATH" where "Path" exists
    // updates that entry instead of adding a second one. If names differ only in case, the first
    // is used, as in get.
    for (auto& [n, v] : env_)
      if (upper(n) == upper(name)) {
        v = value;
        return;
      }
    env_.emplace_back(name, value);
  }
  const Environment& all() const { return env_; }

 private:
  Environment env_;
};

std::string expand(const std::wstring& text) {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = ExpandEnvironmentStringsW(text.c_str(), buf, MAX_PATH * 2);
  // The count includes the terminator and exceeds the buffer size when the text does not fit. An
  // undefined variable is no failure: its %NAME% stays in the text.
  if (n == 0 || n > MAX_PATH * 2) return {};
  return fs::path(buf).string();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload turns an unreachable or malformed path into false instead of an
  // exception, so the search goes on to the next candidate.
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> find_flash_tool(const FlashToolDirs& dirs) {
  wchar_t found[MAX_PATH];
  if (SearchPathW(nullptr, L"arduino-cli", L".exe", MAX_PATH, found, nullptr) > 0)
    return fs::path(found);
  const char* bundled =
      "\\Programs\\arduino-ide\\resources\\app\\lib\\backend\\resources"
      "\\arduino-cli.exe";
  // The order is the priority, since the first existing file wins: the caller's three folders come
  // before the IDE's copy and the fixed install folders.
  const std::vector<fs::path> candidates = {
      dirs.data_dir / "arduino-cli.exe",
      dirs.base_dir / "arduino-cli.exe",
      dirs.working_dir / "arduino-cli.exe",
      fs::path(expand(L"%LOCALAPPDATA%") + bundled),
      fs::path(expand(L"%USERPROFILE%\\AppData\\Local") + bundled),
      fs::path("C:\\Program Files\\Arduino CLI\\arduino-cli.exe"),
      fs::path("C:\\Program Files (x86)\\Arduino CLI\\arduino-cli.exe"),
  };
  for (const fs::path& c : candidates)
    if (is_file(c)) return c;
  return std::nullopt;
}

FlashToolEnvironment flash_tool_environment(const Environment& own, const std::string& home) {
  Vars vars(own);
  // value treats an empty variable as unset, so an empty SystemRoot falls through to WINDIR and
  // then to the fixed folder.
  const std::string root =
      vars.value("SystemRoot").value_or(vars.value("WINDIR").value_or("C:\\WINDOWS"));
  const std::string sys32 = root + "\\System32";
  std::string path = sys32 + ";" + root + ";" + sys32 + "\\Wbem;" + sys32 +
                     "\\WindowsPowerShell\\v1.0;" + root + "\\SysWOW64";
  // The system folders stand ahead of the inherited PATH, so their programs are found first. With
  // root C:\WINDOWS and PATH D:\bin, the result starts with C:\WINDOWS\System32 and ends with
  // D:\bin.
  if (auto existing = vars.value("PATH")) path += ";" + *existing;
  vars.set("PATH", path);
  vars.set("SystemRoot", root);
  vars.set("WINDIR", root);
  vars.set("COMSPEC", sys32 + "\\cmd.exe");
  std::string pathext =
      vars.value("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
  // Compared in upper case so that ".exe" counts as present; ".COM;.BAT" becomes ".EXE;.COM;.BAT".
  if (upper(pathext).find(".EXE") == std::string::npos) pathext = ".EXE;" + pathext;
  vars.set("PATHEXT", pathext);
  const std::string temp = vars.value("TEMP").value_or(root + "\\Temp");
  vars.set("TEMP", temp);
  // TMP follows TEMP even if it was set differently before.
  vars.set("TMP", temp);
  vars.set("USERPROFILE", home);
  // Derived from home, not from the inherited value, so that both profile variables name the same
  // user's folders.
  vars.set("LOCALAPPDATA", home + "\\AppData\\Local");
  return {vars.all(), root};
}

std::string user_home_directory() {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)))
    out = fs::path(path).string();
  // Runs on failure too: the shell function requires the caller to free the pointer either way,
  // and CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return out;
}

}  // namespace tavro::platform
