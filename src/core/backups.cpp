/*
 * Copies the configuration file into a folder of timestamped files, and lists, finds and thins out
 * those copies. The file name carries each copy's details: backup_name writes time and reason into
 * it, and parse_name reads them back for list and file_of. Both keep methods take mu_ and go
 * through keep_locked, which writes under a temporary name, moves the result into place and then
 * prunes. mu_ also guards the clock and last_kept_, which spaces out the backups made for edits.
 */
#include "core/backups.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "platform/durable_file.h"
#include "platform/ownership.h"

namespace tavro {
namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

struct UtcParts {
  int year, month, day, hours, minutes, seconds, millis;
};

// Floor rounds towards the past, also before 1970, so the time of day is never negative: one
// millisecond before the epoch gives 1969-12-31 23:59:59.999.
UtcParts utc_parts(chr::system_clock::time_point t) {
  const auto ms = chr::floor<chr::milliseconds>(t);
  const auto day = chr::floor<chr::days>(ms);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{ms - day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          static_cast<int>(hms.subseconds().count())};
}

// "config-20261218-080503-123-edit.json": sorts by time as text.
std::string backup_name(chr::system_clock::time_point t, std::string_view reason) {
  const UtcParts p = utc_parts(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "config-%04d%02d%02d-%02d%02d%02d-%03d-", p.year, p.month, p.day,
                p.hours, p.minutes, p.seconds, p.millis);
  // The reason must be lower-case letters only: name_pattern accepts nothing else, so a copy with
  // another reason would be neither listed nor pruned.
  return std::string(buf) + std::string(reason) + ".json";
}

const std::regex& name_pattern() {
  static const std::regex re(
      R"(config-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})-(\d{3})-([a-z]+)\.json)");
  return re;
}

std::optional<BackupInfo> parse_name(const std::string& name) {
  std::smatch m;
  if (!std::regex_match(name, m, name_pattern())) return std::nullopt;
  BackupInfo info;
  info.name = name;
  info.time = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "T" + m[4].str() + ":" +
              m[5].str() + ":" + m[6].str() + "." + m[7].str() + "Z";
  info.reason = m[8].str();
  return info;
}

}  // namespace

std::string utc_text(chr::system_clock::time_point t) {
  const UtcParts p = utc_parts(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.year, p.month, p.day,
                p.hours, p.minutes, p.seconds, p.millis);
  return buf;
}

BackupStore::BackupStore(fs::path config, fs::path folder, WallClock now)
    : config_(std::move(config)), folder_(std::move(folder)), now_(std::move(now)) {}

// Forgets the last backup time, since a time from the old clock cannot be compared with one from
// the new.
void BackupStore::set_clock(WallClock now) {
  MutexLock lock(mu_);
  now_ = std::move(now);
  last_kept_.reset();
}

std::string BackupStore::keep(std::string_view reason) {
  MutexLock lock(mu_);
  bool made = false;
  return keep_locked(reason, &made);
}

std::string BackupStore::keep_for_edit() {
  MutexLock lock(mu_);
  const auto now = now_();
  // A clock set back makes the difference negative, which would pass as under a minute; the middle
  // test lets the backup go ahead then. After a backup at 08:05:00, an edit at 08:05:59 is skipped
  // and one at 08:06:00 is not.
  if (last_kept_ && now >= *last_kept_ && now - *last_kept_ < kEditInterval) return {};
  bool made = false;
  return keep_locked("edit", &made);
}

std::string BackupStore::keep_locked(std::string_view reason, bool* made) {
  std::error_code ec;
  if (!fs::is_regular_file(config_, ec)) return {};  // nothing saved yet
  std::string text;
  {
    std::ifstream in(config_, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    if (!in) return "cannot read " + config_.string();
    text = buf.str();
  }
  fs::create_directories(folder_, ec);
  if (ec) return "cannot create " + folder_.string() + ": " + ec.message();
  (void)platform::keep_private(folder_);
  auto t = now_();
  fs::path target = folder_ / backup_name(t, reason);
  // Replacing the target would lose the earlier copy, so the name moves on: with 080503-123-edit
  // taken, 080503-124-edit is tried.
  while (fs::exists(target, ec)) {  // two backups within one millisecond
    t += chr::milliseconds(1);
    target = folder_ / backup_name(t, reason);
  }
  // The added ".tmp" does not match name_pattern, so list leaves out a half-written copy.
  const fs::path tmp = target.string() + ".tmp";
  std::string error = platform::write_file_synced(tmp, text);
  if (error.empty()) error = platform::replace_file(tmp, target);
  if (!error.empty()) {
    fs::remove(tmp, ec);
    log_line("[ERROR] backup of the configuration FAILED: " + error);
    return error;
  }
  *made = true;
  // Set only once the copy is in place, so a failed backup does not hold back the next edit's.
  last_kept_ = now_();  // the next edit finds this one
  log_line("[CONFIG] Backup kept: " + target.filename().string());
  prune();
  return {};
}

void BackupStore::prune() {
  std::vector<BackupInfo> all = list();
  // The list is newest first, so the oldest are at the end: of 51 backups only index 50 goes.
  for (size_t i = kKept; i < all.size(); ++i) {
    std::error_code ec;
    fs::remove(folder_ / all[i].name, ec);
  }
}

std::vector<BackupInfo> BackupStore::list() const {
  std::vector<BackupInfo> out;
  std::error_code ec;
  // A missing folder sets ec, which gives an empty list.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto info = parse_name(it->path().filename().string());
    if (!info) continue;
    info->size = it->file_size(ec);
    out.push_back(std::move(*info));
  }
  std::sort(out.begin(), out.end(),
            [](const BackupInfo& a, const BackupInfo& b) { return a.name > b.name; });
  return out;
}

std::optional<fs::path> BackupStore::file_of(std::string_view name) const {
  const std::string n(name);
  if (!parse_name(n)) return std::nullopt;  // also refuses any path
  const fs::path file = folder_ / n;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace tavro
