#include "core/paths.h"

#include <fstream>
#include <system_error>

#include "platform/ownership.h"
#include "platform/paths.h"

namespace tavro {
namespace fs = std::filesystem;

const char* install_kind_name(InstallKind kind) {
  switch (kind) {
    case InstallKind::kPackage:
      return "package";
    case InstallKind::kPortable:
      return "portable";
    case InstallKind::kDevelopment:
      break;
  }
  return "development";
}

namespace {

InstallKind install_kind_of(const fs::path& base_dir) {
  std::ifstream in(base_dir / "installed_as");
  std::string word;
  in >> word;
  if (word == "package") return InstallKind::kPackage;
  if (word == "portable") return InstallKind::kPortable;
  return InstallKind::kDevelopment;
}

}  // namespace

Paths Paths::with(fs::path base_dir, fs::path data_dir) {
  Paths p;
  p.BASE_DIR = std::move(base_dir);
  p.DATA_DIR = std::move(data_dir);
  p.CONFIG_FILE = p.DATA_DIR / "config.json";
  p.UPLOAD_FOLDER = p.DATA_DIR / "uploads";
  p.SOUNDS_FOLDER = p.DATA_DIR / "sounds";
  p.STARTUP_DIR = p.DATA_DIR;
  p.executable_name = platform::default_executable_name();
  return p;
}

Paths resolve_paths(const PathInputs& in) {
  std::error_code ec;
  const fs::path exe_dir = in.executable.parent_path();
  const fs::path share = exe_dir.parent_path() / "share" / "tavro";
  const bool packaged = exe_dir.filename() == "bin" && fs::is_directory(share / "templates", ec);
  if (!packaged) {
    Paths p = Paths::with(exe_dir, exe_dir);
    // Unpackaged, the executable is taken to be the default one in DATA_DIR.
    p.STARTUP_DIR = p.DATA_DIR;
    return p;
  }
  fs::path data;
  if (fs::exists(exe_dir / "config.json", ec)) {
    data = exe_dir;
  } else if (in.user_data_root && !in.user_data_root->empty()) {
    data = *in.user_data_root / "Tavro";
  } else {
    data = exe_dir;
  }
  Paths p = Paths::with(share, data);
  p.packaged = true;
  p.install = install_kind_of(share);
  p.STARTUP_DIR = exe_dir;
  p.executable_name = in.executable.filename().string();
  return p;
}

Paths resolve_paths() {
  return resolve_paths(PathInputs{platform::executable_path(), platform::user_data_root()});
}

std::string create_data_folders(const Paths& paths) {
  for (const fs::path& dir : {paths.DATA_DIR, paths.UPLOAD_FOLDER, paths.SOUNDS_FOLDER}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return ec.message() + ": '" + dir.string() + "'";
    // The user's buttons, commands, key log and recordings are the user's alone; folders
    // made by an earlier version are tightened too. A DATA_DIR that is the executable's own
    // folder (a portable or unpackaged copy, or a system folder when no home is known) keeps
    // its mode: that folder is not Tavro's to close.
    if (dir != paths.DATA_DIR || paths.DATA_DIR != paths.STARTUP_DIR) {
      (void)platform::keep_private(dir);
    }
  }
  return {};
}

}  // namespace tavro
