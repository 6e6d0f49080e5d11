/*
 * Checks a manifest for a newer version and, on request, fetches that version and prepares its
 * installation. A check only reads and replies. An update passes the refusals that need no
 * download, then transfers the file, tests its length, size, signature and signed version, and
 * writes a guardian script. A delayed thread starts that script and ends the process, which lets
 * the guardian swap the files. One flag admits a single update at a time, and a mutex orders the
 * launcher's creation against a stop. Failures come back as JSON replies with success set to
 * false.
 */
#include "update/update_service.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "base/version.h"
#include "core/log.h"
#include "platform/durable_file.h"
#include "platform/thread_name.h"
#include "update/guardian.h"
#include "update/versions.h"

#ifndef TAVRO_UPDATE_URL
#define TAVRO_UPDATE_URL "https://updates.tavro.app/tavro/update.json"
#endif
#ifndef TAVRO_UPDATE_PUBLIC_KEY
#define TAVRO_UPDATE_PUBLIC_KEY ""
#endif

namespace tavro {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 8192;

bool is_http_url(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

// The manifest file at `path`, read on a thread of its own that is abandoned (not stopped)
// when it overruns `limit`: a slow share cannot hold the check.
std::optional<Json> read_local_manifest(const std::string& path, std::chrono::milliseconds limit) {
  // Shared with the thread, because after a timeout this function has returned while the reader
  // may still have to set its result.
  auto result = std::make_shared<std::promise<std::optional<Json>>>();
  std::future<std::optional<Json>> future = result->get_future();
  std::thread([path, result] {
    platform::set_thread_name("update-manifest");
    std::optional<Json> manifest;
    try {
      std::error_code ec;
      const fs::path file = fs::u8path(path);
      if (fs::exists(file, ec) && !fs::is_directory(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Parsing with exceptions off turns bad text into a discarded value, which is not an
        // object, so a broken file gives the same result as a missing one.
        Json parsed = Json::parse(text.str(), nullptr, false);
        if (parsed.is_object() && !parsed.empty()) manifest = std::move(parsed);
      }
    } catch (const std::exception&) {
      // A failed read falls back to the address.
    }
    result->set_value(std::move(manifest));
  }).detach();
  // A timeout looks like an absent file to the caller, which then treats the same text as a
  // network address.
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string text_member(const Json& manifest, const char* name) {
  auto it = manifest.find(name);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr const char* kPackageManaged =
    "Tavro was installed from its package: your package manager updates it.";
constexpr const char* kDevelopmentBuild =
    "This is a development build: update its source and build it again.";

Json reply_from(const Json& manifest) {
  // Thrown rather than returned: check_manifest turns it into a failure reply. Missing members are
  // no error; without a version, latest is null and has_update is false.
  if (!manifest.is_object()) throw std::runtime_error("the update manifest is not a JSON object");
  Json latest = manifest.contains("version") ? manifest["version"] : Json(nullptr);
  Json url = manifest.contains("url") ? manifest["url"] : Json(nullptr);
  Json notes = manifest.contains("notes") ? manifest["notes"] : Json("");
  // Only a newer version is an update: an older or equal one, or none, is not offered.
  const bool has_update =
      latest.is_string() && is_newer_version(latest.get<std::string>(), VERSION);
  Json reply{{"success", true}, {"current", VERSION}, {"latest", latest},
             {"url", url},      {"notes", notes},     {"has_update", has_update}};
  // The new version's .deb, for an install from the package.
  if (std::string deb = text_member(manifest, "deb"); !deb.empty()) reply["package_url"] = deb;
  return reply;
}

// Where the path of `url` ends: at its query, its fragment or its end. A '?' inside the
// fragment starts no query.
size_t path_end(const std::string& url) {
  const size_t hash = url.find('#');
  const size_t q = url.find('?');
  // For "a?b#c" the query at 1 comes before the fragment at 3, giving 1. For "a#b?c" the fragment
  // at 1 wins. With neither, both searches give npos and the size is returned.
  return q < hash ? q : std::min(hash, url.size());
}

// `url` with `suffix` put at the end of its path (before any query and fragment).
std::string with_suffix(const std::string& url, const std::string& suffix) {
  std::string out = url;
  return out.insert(path_end(url), suffix);
}

// `url` with t={timestamp} added to its query ("?t=" when it has none, "&t=" when it has
// one), before any fragment: the fragment is never sent.
std::string with_timestamp(const std::string& url, long long timestamp) {
  const size_t hash = std::min(url.find('#'), url.size());
  const bool has_query = url.find('?') < hash;
  std::string out = url;
  return out.insert(hash, (has_query ? "&t=" : "?t=") + std::to_string(timestamp));
}

std::string random_suffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

std::string refuse_insecure_address(const std::string& url) {
  const size_t colon = url.find("://");
  // Text without "://" counts as a path and is accepted.
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "https") return {};
  return "only https:// addresses are accepted, not " + scheme + "://";
}

UpdateOptions default_update_options() {
  UpdateOptions o;
  const char* env = std::getenv("TAVRO_UPDATE_URL");
  // A variable that is set but empty counts as unset, and the build's address is used.
  o.update_url = env && *env ? std::string(env) : std::string(TAVRO_UPDATE_URL);
  o.public_key = TAVRO_UPDATE_PUBLIC_KEY;
  o.http = platform::make_http_client();
  o.host = platform::update_host();
  o.temp_dir = platform::guardian_temp_dir();
  o.exit_process = [] { platform::exit_now(); };
  o.process_id = platform::current_process_id();
  return o;
}

UpdateService::UpdateService(const Paths& paths, UpdateOptions options)
    : paths_(paths), options_(std::move(options)) {}

// The launcher thread uses this object's options, so it must be joined before the members go.
UpdateService::~UpdateService() { stop(); }

void UpdateService::stop() {
  std::jthread launcher;
  {
    // Setting the flag and taking the thread under one lock leaves two cases: the launcher is
    // already stored and gets joined here, or start_launcher sees the stop and creates none. The
    // join happens after the lock is released, so a waiting start_launcher is not held up for the
    // launch delay. A second call finds no thread and returns.
    MutexLock lock(launcher_mu_);
    stopped_ = true;
    launcher = std::move(launcher_);
  }
  if (launcher.joinable()) launcher.join();
}

bool UpdateService::stopping() const {
  return stopped_ || (options_.stop_requested && options_.stop_requested());
}

std::string UpdateService::install_refusal() const {
  // The package test comes first because it holds on every platform; the portable test applies
  // only where updates replace the whole folder. An empty result lets the update go on.
  if (paths_.install == InstallKind::kPackage) return kPackageManaged;
  if (options_.host.whole_folder && paths_.install != InstallKind::kPortable) {
    return kDevelopmentBuild;
  }
  return {};
}

Json UpdateService::check_update() {
  Json reply = check_manifest();
  // A failed check goes back as it is, without the install members.
  if (!reply.value("success", false)) return reply;
  // How this install takes the update: from here, or (with the why) from elsewhere.
  const std::string refusal = install_refusal();
  reply["install"] = install_kind_name(paths_.install);
  reply["can_install"] = refusal.empty();
  if (!refusal.empty()) reply["how"] = refusal;
  // reply_from adds the package address whenever the manifest has one, so it is taken out again
  // for installs that cannot use it.
  if (paths_.install != InstallKind::kPackage) reply.erase("package_url");
  return reply;
}

Json UpdateService::check_manifest() {
  try {
    // The setting is tried as a file first. A network address normally names no existing file, so
    // the read gives nothing and the request below follows.
    if (auto manifest = read_local_manifest(options_.update_url, options_.local_read_limit)) {
      return reply_from(*manifest);
    }
    platform::HttpClientRequest req;
    req.url = options_.update_url;
    req.timeout = std::chrono::seconds(5);
    // Asks the server for an uncompressed body, since the body goes to the JSON parser as it
    // arrives.
    req.headers = {{"Accept-Encoding", "identity"}};
    req.cancelled = [this] { return stopping(); };
    // Reached with a path only when the local read gave no manifest; the message then names the
    // path instead of leaving the client to fail on it.
    if (!is_http_url(req.url)) throw std::runtime_error("No such file or address: " + req.url);
    const platform::HttpClientResponse res = options_.http->fetch(req);
    if (!res.error.empty()) throw std::runtime_error(res.error);
    if (res.status != 200) {
      return Json{{"success", false}, {"error", "Server error"}, {"status", res.status}};
    }
    Json manifest = Json::parse(res.body, nullptr, false);
    if (manifest.is_discarded()) throw std::runtime_error("the update manifest is not JSON");
    return reply_from(manifest);
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"error", e.what()}};
  }
}

// Runs the cheap refusals first, then settles the address, and only then claims the running flag.
// The early returns therefore need not clear it.
Json UpdateService::do_update(const Json& body) {
  // An install that something else updates says so before fetching anything, as does a
  // build that accepts no update at all.
  if (std::string refused = install_refusal(); !refused.empty()) {
    log_line("[UPDATE] " + refused);
    return Json{{"success", false}, {"error", refused}};
  }
  std::error_code ec;
  const fs::path exe_path = fs::absolute(paths_.STARTUP_DIR / paths_.executable_name, ec);
  // An unset callback refuses nothing. The exact reason goes to the log, while the caller gets the
  // same general message as for a failed signature after a download.
  if (std::string refused =
          options_.build_refusal ? options_.build_refusal(exe_path, options_.public_key) : "";
      !refused.empty()) {
    log_line("[UPDATE] Signature check failed: " + refused);
    return Json{{"success", false}, {"error", "Download failed (signature check)"}};
  }
  // The address in the request takes precedence; a body that is not an object, or a url that is
  // not a string, counts as none given.
  std::string url = body.is_object() ? text_member(body, "url") : std::string();
  if (url.empty() && is_http_url(options_.update_url)) {
    // The fallback reads the manifest over the network only, never from a local file.
    platform::HttpClientRequest req;
    req.url = options_.update_url;
    req.timeout = std::chrono::seconds(5);
    req.cancelled = [this] { return stopping(); };
    const platform::HttpClientResponse res = options_.http->fetch(req);
    // Any failure here leaves the address empty, so the single test below reports them all.
    if (res.error.empty() && res.status == 200) {
      const Json manifest = Json::parse(res.body, nullptr, false);
      if (manifest.is_object()) url = text_member(manifest, "url");
    }
  }
  if (url.empty()) {
    return Json{{"success", false}, {"error", "No URL provided and could not fetch fallback"}};
  }
  // Placed after the fallback so that an address from the manifest is tested just like one from
  // the request.
  if (std::string why = options_.address_refusal ? options_.address_refusal(url) : "";
      !why.empty()) {
    log_line("[UPDATE] Refused the address " + url + ": " + why);
    return Json{{"success", false}, {"error", "Download failed (" + why + ")"}};
  }
  // Two transfers must never write the new executable at once.
  if (running_.exchange(true)) {
    return Json{{"success", false}, {"error", "An update is already in progress"}};
  }
  Json reply;
  // Exceptions must end here: one that escaped would leave the running flag set, and every later
  // update would be refused until a restart.
  try {
    reply = download_and_hand_over(url);
  } catch (const std::exception& e) {
    log_line(std::string("[UPDATE] Error: ") + e.what());
    reply = Json{{"success", false}, {"error", e.what()}};
  }
  // After a hand-over the process is about to end: the flag stays set.
  if (!reply.value("success", false)) running_ = false;
  return reply;
}

Json UpdateService::download_and_hand_over(const std::string& url) {
  log_line(std::string("[UPDATE] Starting update sequence v") + VERSION);
  const auto timestamp = static_cast<long long>(std::time(nullptr));
  const fs::path exe_path = fs::absolute(paths_.STARTUP_DIR / paths_.executable_name);
  const fs::path exe_dir = exe_path.parent_path();
  const fs::path new_exe_path = exe_dir / options_.host.new_executable_name;
  // Appended to the whole name, not put in place of the extension: tavro.exe becomes
  // tavro.exe.bak, the same name the executable guardian moves the old file to.
  const fs::path bak_path = fs::path(exe_path.native() + fs::path(".bak").native());
  std::error_code ec;
  // Clears what an earlier attempt may have left under the same name.
  if (fs::exists(new_exe_path, ec)) fs::remove(new_exe_path, ec);
  if (fs::exists(bak_path, ec)) {
    if (!fs::remove(bak_path, ec) || ec) {
      log_line("[UPDATE] Warning: Could not remove old bak: " + ec.message());
    }
  }

  // An expected size of 0 means the length is unknown.
  std::uintmax_t total = 0, expected = 0;
  // The file system decides, not the look of the text: whatever names an existing regular file is
  // copied, and the rest is downloaded.
  const bool local = fs::is_regular_file(fs::u8path(url), ec);
  if (local) {
    log_line("[UPDATE] Copying from local path: " + url);
    fs::copy_file(fs::u8path(url), new_exe_path, fs::copy_options::overwrite_existing);
    // Gives the copy its source's modification time, which copy_file does not promise to keep.
    fs::last_write_time(new_exe_path, fs::last_write_time(fs::u8path(url)));
    // A copy has no announced length, so both sizes are set alike and the next test passes; the
    // minimum size still applies.
    total = expected = fs::file_size(new_exe_path);
  } else {
    // The changing query keeps a cache that goes by the full address from answering with an older
    // file.
    const std::string download_url = with_timestamp(url, timestamp);
    log_line("[UPDATE] Downloading from " + download_url);
    if (std::string err = fetch_to_file(download_url, new_exe_path, total, expected);
        !err.empty()) {
      throw std::runtime_error(err);
    }
  }
  log_line("[UPDATE] Transfer complete: " + std::to_string(total) + " bytes");

  // With 1000 bytes announced and 600 received the file is deleted and refused; with 0 announced
  // there is nothing to compare.
  if (expected > 0 && expected != total) {
    log_line("[UPDATE] ERROR: Corrupted download! Expected " + std::to_string(expected) + ", got " +
             std::to_string(total) + " bytes.");
    fs::remove(new_exe_path, ec);
    return Json{{"success", false}, {"error", "Download failed (integrity check)"}};
  }
  if (total < options_.host.min_size) {
    log_line("[UPDATE] ERROR: File too small (" + std::to_string(total) +
             " bytes). Corrupted download cache.");
    fs::remove(new_exe_path, ec);
    return Json{{"success", false}, {"error", "Download failed (file too small, cache issue)"}};
  }
  // The callback gets the original address, not the timestamped one, because fetch_companion adds
  // the suffix and a timestamp of its own.
  const platform::SignatureVerdict verdict = platform::verify_update_signature(
      new_exe_path, exe_path,
      [&](const std::string& suffix) { return fetch_companion(url, local, suffix); },
      options_.public_key);
  std::string refused = verdict.refusal;
  // A version that cannot be compared gets its own reason here, before the newer-version test.
  // Both tests use the version reported by the signature check, not the one in the manifest.
  if (refused.empty() && !compare_versions(verdict.version, VERSION)) {
    refused = "the signed data names no version (\"" + verdict.version + "\")";
  }
  if (!refused.empty()) {
    log_line("[UPDATE] Signature check failed: " + refused);
    fs::remove(new_exe_path, ec);
    return Json{{"success", false}, {"error", "Download failed (signature check)"}};
  }
  // An older signed release must not come back as an update.
  if (!is_newer_version(verdict.version, VERSION)) {
    const std::string why =
        "version " + verdict.version + " is not newer than this version " + VERSION;
    log_line("[UPDATE] Refused: " + why);
    fs::remove(new_exe_path, ec);
    return Json{{"success", false}, {"error", "Download failed (" + why + ")"}};
  }
  // Here the download is an archive, so the permission and unblocking steps below, meant for an
  // executable, are passed over.
  if (options_.host.whole_folder) return hand_over_folder(new_exe_path, timestamp);
  // A download arrives without the execute permission the guardian's start needs.
  fs::permissions(new_exe_path,
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  if (platform::unblock_needed()) {
    // A returned value is the error text. It is only logged, and the hand-over goes on.
    if (auto err = platform::unblock_download(new_exe_path)) {
      log_line("[UPDATE] Warning: Unblock-File failed: " + *err);
    } else {
      log_line("[UPDATE] File unblocked successfully.");
    }
  }

  log_line("[UPDATE] Launching decoupled PowerShell guardian v2...");
  // Filled by position: the order must match the fields of GuardianValues, where the log, target
  // and new file share one type and a mix-up would still compile.
  GuardianValues values{exe_dir / options_.host.transcript_name, exe_path, new_exe_path,
                        options_.process_id, exe_dir};
  return start_launcher(options_.temp_dir / ("tavro_update_" + std::to_string(timestamp) + ".ps1"),
                        powershell_guardian(values));
}

Json UpdateService::hand_over_folder(const fs::path& download, long long timestamp) {
  std::error_code ec;
  // Everything is named after the install's folder: for /opt/tavro/bin the root is /opt/tavro, and
  // its siblings are /opt/tavro.unpack, /opt/tavro.new and /opt/tavro.bak.
  fs::path exe_dir = fs::absolute(paths_.STARTUP_DIR).lexically_normal();
  // A normalized path that ends in a slash has an empty file name, and its parent is the same
  // folder without the slash. Without this step the root would come out as bin itself.
  if (exe_dir.filename().empty()) exe_dir = exe_dir.parent_path();  // "…/bin/"
  const fs::path root = exe_dir.parent_path();  // a portable install: <root>/bin/tavro
  const fs::path parent = root.parent_path();
  const fs::path unpacked = parent / (root.filename().native() + fs::path(".unpack").native());
  const fs::path fresh = parent / (root.filename().native() + fs::path(".new").native());
  const fs::path backup = parent / (root.filename().native() + fs::path(".bak").native());
  // The top of a file system has no name and no place beside it for the new folder and the backup.
  if (root.filename().empty() || parent == root) {
    fs::remove(download, ec);
    throw std::runtime_error("Tavro's folder " + root.string() + " cannot be replaced");
  }
  // Unpacked beside the install (one file system, so the guardian only renames), and checked:
  // one folder that is a portable Tavro.
  fs::remove_all(unpacked, ec);
  fs::remove_all(fresh, ec);
  // Creation returns false when the folder still exists, so leftovers that could not be removed
  // stop the update instead of mixing with the new files.
  if (!fs::create_directory(unpacked, ec) || ec) {
    fs::remove(download, ec);
    throw std::runtime_error("Could not write beside Tavro's folder: " + unpacked.string());
  }
  log_line("[UPDATE] Unpacking the new version beside " + root.string());
  std::string err = platform::unpack_update_archive(download, unpacked);
  // Removed whether or not unpacking worked. The archive lies in the old bin folder, and the
  // guardian would carry it into the new one.
  fs::remove(download, ec);
  std::vector<fs::path> top;
  for (fs::directory_iterator it(unpacked, ec), end; err.empty() && !ec && it != end;
       it.increment(ec)) {
    top.push_back(it->path());
  }
  // The count is tested first because the later tests read the first entry. An earlier unpacking
  // error skips them all and is kept as the reason.
  if (err.empty() &&
      (top.size() != 1 || !fs::is_directory(top[0], ec) ||
       !fs::is_regular_file(top[0] / "bin" / paths_.executable_name, ec) ||
       resolve_paths({top[0] / "bin" / paths_.executable_name, std::nullopt}).install !=
           InstallKind::kPortable)) {
    err = "the update is not a portable Tavro";
  }
  if (err.empty()) {
    std::error_code moved;
    // The folder inside the archive may have any name; the rename gives it the fixed one that the
    // guardian is told about.
    fs::rename(top[0], fresh, moved);
    if (moved) err = "Could not move the new version into place: " + moved.message();
  }
  // Runs on success too, when the checked folder has already been moved out.
  fs::remove_all(unpacked, ec);
  if (!err.empty()) {
    log_line("[UPDATE] Error: " + err);
    fs::remove_all(fresh, ec);
    return Json{{"success", false}, {"error", "Download failed (" + err + ")"}};
  }
  log_line("[UPDATE] Launching decoupled shell guardian v2...");
  // Filled by position like the executable's values, but in the field order of
  // FolderGuardianValues, with the process id last.
  FolderGuardianValues values{exe_dir / options_.host.transcript_name,
                              root,
                              fresh,
                              backup,
                              paths_.executable_name,
                              options_.process_id};
  return start_launcher(options_.temp_dir / ("tavro_update_" + std::to_string(timestamp) + ".sh"),
                        posix_folder_guardian(values));
}

// Puts the script in place, then leaves its start to a delayed thread, so the success reply can be
// returned before the process ends. That reply means the hand-over is scheduled, not that the
// guardian has started.
Json UpdateService::start_launcher(const fs::path& script, const std::string& text) {
  std::error_code ec;
  // Written under a name nobody can guess, then renamed into place.
  const fs::path staging = fs::path(script.native() + fs::path("." + random_suffix()).native());
  if (std::string err = platform::write_file_synced(staging, text); !err.empty()) {
    throw std::runtime_error(err);
  }
  if (std::string err = platform::replace_file(staging, script); !err.empty()) {
    fs::remove(staging, ec);
    throw std::runtime_error(err);
  }
  // Held from the stop test until the thread is stored; otherwise a stop could slip in between and
  // return without joining a launcher created just afterwards.
  MutexLock lock(launcher_mu_);
  // A stop that came during the transfer: this process is ending anyway, without a hand-over.
  if (stopping()) {
    // No launcher will run the script now, so it is removed. The exception makes do_update clear
    // the running flag.
    fs::remove(script, ec);
    throw std::runtime_error("cancelled");
  }
  launcher_ = std::jthread([this, script] {
    platform::set_thread_name("update-launcher");
    std::this_thread::sleep_for(options_.launch_delay);
    if (std::string err = platform::start_guardian(script); !err.empty()) {
      log_line("[UPDATE] Error: " + err);  // the process ends all the same
    }
    if (options_.exit_process) options_.exit_process();
  });
  // Success also tells do_update to keep the running flag set.
  return Json{{"success", true}};
}

// Streams the body into the file and reports through two counters that the caller must start at 0.
// An empty result does not prove a full transfer: a body shorter than announced also returns
// empty, and the caller's size comparison refuses it.
std::string UpdateService::fetch_to_file(const std::string& download_url, const fs::path& file,
                                         std::uintmax_t& total, std::uintmax_t& expected) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return "Could not write " + file.string();
  platform::HttpClientRequest req;
  req.url = download_url;
  req.connect_timeout = std::chrono::seconds(30);
  req.timeout = std::chrono::hours(1);
  req.idle_timeout = std::chrono::seconds(30);
  req.cancelled = [this] { return stopping(); };
  bool write_failed = false;
  // The false result reports a failed write to the client, and write_failed records that the disk
  // was the cause. That is tested first below, ahead of the client's own error.
  const platform::HttpClientResponse res = options_.http->fetch(req, [&](std::string_view data) {
    while (!data.empty()) {
      const size_t n = std::min(kChunk, data.size());
      out.write(data.data(), static_cast<std::streamsize>(n));
      if (!out) {
        write_failed = true;
        return false;
      }
      total += n;
      data.remove_prefix(n);
    }
    return true;
  });
  // Closed before returning so that buffered bytes are written out before the caller verifies the
  // file.
  out.close();
  if (write_failed) return "Could not write " + file.string();
  const std::string length = res.header("content-length");
  // A length that is not a whole number is no length: the size check is then skipped.
  if (!length.empty())
    expected = text::parse_int<std::uintmax_t>(length, text::kLenient).value_or(0);
  // Status 0 is not judged here; the error text below decides that case.
  if (res.status != 0 && (res.status < 200 || res.status >= 300)) {
    return "Download failed: HTTP " + std::to_string(res.status);
  }
  // Tested before the short-transfer rule: a cancel after 600 of 1000 bytes is reported as
  // cancelled, whereas another error at that point returns empty and becomes an integrity failure.
  if (res.error == "cancelled") return res.error;
  // A transfer cut short is the integrity check's case, not a plain failure.
  if (!res.error.empty() && !(expected > 0 && total < expected)) return res.error;
  return {};
}

std::optional<std::string> UpdateService::fetch_companion(const std::string& base, bool local,
                                                          const std::string& suffix) {
  // For a local update the companion lies beside the file, its name being the path with the suffix
  // added.
  if (local) {
    std::ifstream in(fs::u8path(base + suffix), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  platform::HttpClientRequest req;
  req.url = with_timestamp(with_suffix(base, suffix), static_cast<long long>(std::time(nullptr)));
  req.timeout = std::chrono::seconds(30);
  req.cancelled = [this] { return stopping(); };
  const platform::HttpClientResponse res = options_.http->fetch(req);
  // A body over 65536 bytes is treated like a failed request: the verifier gets no companion.
  if (!res.ok() || res.body.size() > 64 * 1024) return std::nullopt;
  return res.body;
}

}  // namespace tavro
