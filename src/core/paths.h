// The resource and data directories, resolved once at start and fixed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro {

// How the running program was installed, as its resource folder says (the file
// "installed_as" that scripts/package puts there): from the .deb ("package"), from the
// portable archive ("portable"), or neither: a build tree, or an install of one (`cmake
// --install`, scripts/run), which updates from its source.
enum class InstallKind { kDevelopment, kPackage, kPortable };
const char* install_kind_name(InstallKind kind);  // "development", "package", "portable"

struct Paths {
  std::filesystem::path BASE_DIR;       // templates/, static/, default_config.json (read only)
  std::filesystem::path DATA_DIR;       // config.json, uploads/, sounds/, action_log.txt
  std::filesystem::path CONFIG_FILE;    // DATA_DIR / "config.json"
  std::filesystem::path UPLOAD_FOLDER;  // DATA_DIR / "uploads"
  std::filesystem::path SOUNDS_FOLDER;  // DATA_DIR / "sounds"
  std::filesystem::path STARTUP_DIR;    // where leftover files are removed
  std::string executable_name;          // the name leftover ".bak" files are derived from
  bool packaged = false;
  InstallKind install = InstallKind::kDevelopment;

  // Paths with BASE_DIR and DATA_DIR given (tests, or an explicit layout).
  static Paths with(std::filesystem::path base_dir, std::filesystem::path data_dir);
};

// What the resolution looks at; filled from the running process by resolve_paths().
struct PathInputs {
  std::filesystem::path executable;                     // full path of the executable
  std::optional<std::filesystem::path> user_data_root;  // %APPDATA% / XDG config home
};

// Resolves the directories:
//  - packaged: the executable sits in <prefix>/bin and its resources in
//    <prefix>/share/tavro (an installed build). BASE_DIR is that share folder; DATA_DIR is
//    the executable's directory when it holds a config.json, else <user data root>/Tavro,
//    else the executable's directory. BASE_DIR's "installed_as" gives the install kind.
//  - unpackaged (a run from the build tree, resources beside the executable): BASE_DIR and
//    DATA_DIR are the executable's directory.
Paths resolve_paths(const PathInputs& in);
Paths resolve_paths();  // for the running process

// Creates DATA_DIR, then UPLOAD_FOLDER and SOUNDS_FOLDER, with missing parents.
// Returns the error's text, or empty.
std::string create_data_folders(const Paths& paths);

}  // namespace tavro
