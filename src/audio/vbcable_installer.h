// The virtual cable driver's installation on Windows: download the driver package, unpack
// it into a new temporary folder, check the installer's code signature and start it with
// administrator rights. Each step is a dependency, so the sequence runs anywhere with
// stand-ins; system_vbcable_steps() wires the real ones.
//
// Thread contract: install_vbcable runs on its caller's thread (a request thread) and
// blocks it for the whole download; the steps are called on that thread, one after another.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/elevated_launch.h"
#include "platform/http_client.h"

namespace tavro {

inline constexpr const char* VBCABLE_URL =
    "https://download.vb-audio.com/Download_CABLE/VBCABLE_Driver_Pack43.zip";
inline constexpr const char* VBCABLE_INSTALLER = "VBCABLE_Setup_x64.exe";
inline constexpr const char* VBCABLE_PARAMETERS = "-i -h";

struct VbcableDownload {
  std::shared_ptr<platform::HttpClient> http;
  std::string url = VBCABLE_URL;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};  // nothing received
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};        // the whole transfer
};

// Writes the package at `download.url` to `file`. Empty on success, else why not.
std::string download_package(const VbcableDownload& download, const std::filesystem::path& file);

struct VbcableSteps {
  // A new, empty folder; empty path and `error` when none can be made.
  std::function<std::filesystem::path(std::string* error)> make_temp_dir;
  // Each returns empty on success, else why not.
  std::function<std::string(const std::filesystem::path& zip)> download;
  std::function<std::string(const std::filesystem::path& zip, const std::filesystem::path& dir)>
      extract;
  std::function<std::string(const std::filesystem::path& exe)> verify_signature;
  std::function<platform::ElevatedLaunch(const std::filesystem::path& exe,
                                         const std::string& parameters)>
      launch;
};

// The real steps: a folder under the system's temporary directory, `download` through its
// client, the archive opened with the platform's ZIP reader and unpacked with
// extract_zip_into, the platform's code-signature check and elevated launch.
VbcableSteps system_vbcable_steps(VbcableDownload download);

struct InstallOutcome {
  bool success = false;
  std::string error;
};

// The whole installation, with its log lines. The temporary folder is left in place.
InstallOutcome install_vbcable(const VbcableSteps& steps);

}  // namespace tavro
