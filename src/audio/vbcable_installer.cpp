/*
 * Fetches the VB-Cable package, unpacks it in a new temporary directory, checks the installer's
 * signature and launches it with elevated rights. install_vbcable fixes the order and stops at the
 * first failure, while the work itself is done by the functions in VbcableSteps;
 * system_vbcable_steps fills these with the real ones. The text-returning steps report success as
 * an empty string and failure as the reason.
 */
#include "audio/vbcable_installer.h"

#include <cstdio>
#include <fstream>
#include <random>

#include "audio/zip_extract.h"
#include "core/log.h"
#include "platform/code_signature.h"
#include "platform/zip_archive.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

fs::path new_temp_dir(std::string* error) {
  std::random_device rd;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    *error = "no temporary directory: " + ec.message();
    return {};
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The text takes 14 characters plus 16 hex digits and the terminator, 31 of the 40 bytes.
    char name[40];
    std::snprintf(name, sizeof name, "tavro-vbcable-%08x%08x", rd(), rd());
    // Returns false without an error when the directory already exists, and the loop then tries
    // another name. Only a directory created by this very call is used, so it starts out empty.
    if (fs::create_directory(base / name, ec)) return base / name;
    // A real error, such as missing permission, would not go away with another name, so it ends
    // the attempts.
    if (ec) {
      *error = "cannot create " + (base / name).string() + ": " + ec.message();
      return {};
    }
  }
  *error = "cannot create a temporary directory in " + base.string();
  return {};
}

std::string extract_file(const fs::path& zip, const fs::path& dir) {
  std::string error;
  std::unique_ptr<platform::ZipArchive> archive = platform::open_zip_archive(zip, &error);
  if (!archive) return error;
  return extract_zip_into(*archive, dir);
}

}  // namespace

std::string download_package(const VbcableDownload& download, const fs::path& file) {
  if (!download.http) return "no HTTP client";
  // Opened before the request, so an unwritable place fails without any network traffic.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return "cannot write " + file.string();
  platform::HttpClientRequest request;
  request.url = download.url;
  request.headers = {{"User-Agent", "Mozilla/5.0"}};
  request.connect_timeout = download.connect_timeout;
  request.idle_timeout = download.idle_timeout;
  request.timeout = download.timeout;
  bool write_failed = false;
  const platform::HttpClientResponse response =
      download.http->fetch(request, [&](std::string_view chunk) {
        if (!out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
          // Returning false asks the client to end the transfer; the flag records that the disk,
          // not the network, was the cause.
          write_failed = true;
          return false;
        }
        return true;
      });
  // Closing writes out what is still buffered, so a full disk may show only here; the stream is
  // therefore checked afterwards. Write failures are reported ahead of the response's own error,
  // which could otherwise hide the cause.
  out.close();
  if (write_failed || !out) return "cannot write " + file.string();
  if (!response.error.empty()) return "Download failed: " + response.error;
  if (!response.ok()) return "Download failed: HTTP " + std::to_string(response.status);
  return {};
}

VbcableSteps system_vbcable_steps(VbcableDownload download) {
  VbcableSteps steps;
  steps.make_temp_dir = new_temp_dir;
  // The settings are moved into the function object, so they live as long as the steps do.
  steps.download = [download = std::move(download)](const fs::path& zip) {
    return download_package(download, zip);
  };
  steps.extract = extract_file;
  steps.verify_signature = [](const fs::path& exe) { return platform::verify_code_signature(exe); };
  steps.launch = [](const fs::path& exe, const std::string& parameters) {
    return platform::launch_elevated(exe, parameters);
  };
  return steps;
}

InstallOutcome install_vbcable(const VbcableSteps& steps) {
  // Logs the reason and returns it as the outcome, so each failing step ends in a single return.
  auto fail = [](const std::string& error) {
    log_line("[DEBUG] Auto-Installer failed: " + error);
    return InstallOutcome{false, error};
  };
  log_line("[DEBUG] Downloading VB-Cable package...");
  std::string error;
  const fs::path dir = steps.make_temp_dir(&error);
  if (dir.empty()) return fail(error);
  const fs::path zip = dir / "vbcable.zip";
  if (std::string err = steps.download(zip); !err.empty()) return fail(err);

  log_line("[DEBUG] Extracting Virtual Cable Setup...");
  if (std::string err = steps.extract(zip, dir); !err.empty()) return fail(err);

  const fs::path installer = dir / VBCABLE_INSTALLER;
  log_line("[DEBUG] Spawning Installer: " + installer.string());
  std::error_code ec;
  if (!fs::is_regular_file(installer, ec)) {
    return fail(std::string(VBCABLE_INSTALLER) + " is not in the downloaded package");
  }
  // The check must come before the launch, which gives the program elevated rights. The detailed
  // reason goes to the log only; the caller gets a general message.
  if (std::string why = steps.verify_signature(installer); !why.empty()) {
    log_line("[DEBUG] Installer signature refused: " + why);
    return fail("Installer signature check failed");
  }
  const platform::ElevatedLaunch launched = steps.launch(installer, VBCABLE_PARAMETERS);
  if (!launched.error.empty()) return fail(launched.error);
  // Values up to 32 mean failure, as with the Windows ShellExecute call; a code of 5 is reported
  // as "(Code 5)".
  if (launched.code <= 32) {
    return fail("Elevation denied or execution failed (Code " + std::to_string(launched.code) +
                ")");
  }
  // Success means the launch was accepted; whether the driver ended up installed is not checked
  // here.
  return InstallOutcome{true, {}};
}

}  // namespace tavro
