// Self-update: the manifest check, the download with its integrity, size and signature
// tests, and the hand-over to the guardian that puts the new version in place after this
// process has ended. What an update may replace follows how Tavro was installed
// (Paths::install): a package is its package manager's to update, so it is never swapped
// (the check names the new .deb when the manifest offers one); where updates replace the
// whole folder (Linux) only a portable install is swapped, a development build updates from
// its source; elsewhere (Windows) the executable is swapped.
//
// Thread contract: check_update and do_update run on request threads and block them; at
// most one do_update runs at a time (a second is refused). Their network requests end early
// ("cancelled") once stop() has been called or UpdateOptions::stop_requested answers true, so
// a stop never waits for a stalled download. The guardian launcher is a thread of its own
// that ends the process; stop() joins it where a test kept the process, and none is started
// once a stop has been asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "core/paths.h"
#include "platform/http_client.h"
#include "platform/update_host.h"

namespace tavro {

// Why `url` is no address to download an update from, or empty: a network address must
// be https:// (http:// and every other scheme are refused); a path is fine.
std::string refuse_insecure_address(const std::string& url);

struct UpdateOptions {
  std::string update_url;  // UPDATE_URL: an HTTPS address or a local manifest file
  std::string public_key;  // the release key the signature test checks against
  std::shared_ptr<platform::HttpClient> http;
  platform::UpdateHost host;
  // Where the guardian script is written.
  std::filesystem::path temp_dir;
  // The process the guardian waits for (this one).
  long process_id = 0;
  // Ends the process once the guardian has been started.
  std::function<void()> exit_process;
  std::chrono::milliseconds launch_delay{500};
  // How long the local manifest read may take.
  std::chrono::milliseconds local_read_limit{2000};
  // Why this build can accept no update at all, or empty (asked before anything is
  // fetched). Tests of the steps after the transfer replace it.
  std::function<std::string(const std::filesystem::path& running_exe,
                            const std::string& public_key)>
      build_refusal = platform::update_refusal;
  // Why a download address is refused, or empty: only https:// addresses go to the network
  // (local paths and shares stay). Tests whose stand-in serves plain HTTP replace it.
  std::function<std::string(const std::string& url)> address_refusal = refuse_insecure_address;
  // The program's stop signal (the subsystem sets it); may be empty. Called from request
  // threads, so it must be quick and thread-safe.
  std::function<bool()> stop_requested;
};

// The options of this build: UPDATE_URL from the build setting, overridden by the
// environment variable TAVRO_UPDATE_URL; the release key built in; the system's HTTP
// client, files and process exit.
UpdateOptions default_update_options();

class UpdateService {
 public:
  UpdateService(const Paths& paths, UpdateOptions options);
  ~UpdateService();

  // The replies of GET /api/check_update and POST /api/do_update (body: {url} or empty).
  // A successful check also says how this install takes the update: `install` (its kind),
  // `can_install`, `how` (when it cannot: who updates it instead) and, for a package,
  // `package_url` (the manifest's `deb`, when given).
  Json check_update();
  Json do_update(const Json& body);

  // Cancels the running requests, refuses new ones and joins the launcher (only returns
  // when exit_process did not end the process). Any thread.
  void stop();

 private:
  Json check_manifest();
  // Why this install takes no update from here (its package manager or its source updates
  // it), or empty.
  std::string install_refusal() const;
  Json download_and_hand_over(const std::string& url);
  // Unpacks the verified archive `download` beside the install's folder and starts the
  // guardian that swaps the two folders.
  Json hand_over_folder(const std::filesystem::path& download, long long timestamp);
  Json start_launcher(const std::filesystem::path& script_path, const std::string& text);
  std::string fetch_to_file(const std::string& url, const std::filesystem::path& file,
                            std::uintmax_t& total, std::uintmax_t& expected);
  std::optional<std::string> fetch_companion(const std::string& fetched_from, bool local,
                                             const std::string& suffix);
  bool stopping() const;

  Paths paths_;
  UpdateOptions options_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  Mutex launcher_mu_;  // the hand-over against stop()
  std::jthread launcher_ GUARDED_BY(launcher_mu_);
};

}  // namespace tavro
