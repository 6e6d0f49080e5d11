/*
 * Turns HTTP requests into calls on the backup store and the archive functions, and their results
 * into replies. Listing and exporting take no lock here; restoring and importing hold `installing`
 * while they change the configuration. Uploads and backups are parsed before that lock is taken,
 * so a malformed request is answered without waiting for another import. The handlers refer to the
 * caller's deck and lock.
 */
#include "backup/backup_routes.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "http/http_util.h"
#include "http/multipart.h"
#include "http/route_table.h"
#include "pages/navigation.h"

namespace tavro {
namespace fs = std::filesystem;

namespace {

// With the default status a refusal is an ordinary 200 reply, and the client has to look at
// "success". Malformed requests, unknown pages and failed writes pass their own status.
HttpResponse failure(const std::string& error, int status = 200) {
  return HttpResponse::json(Json{{"success", false}, {"error", error}}, status);
}

HttpResponse list_backups(Runtime& rt) {
  Json list = Json::array();
  for (const BackupInfo& b : rt.config.backups().list()) {
    list.push_back(
        Json{{"name", b.name}, {"time", b.time}, {"reason", b.reason}, {"size", b.size}});
  }
  return HttpResponse::json(Json{{"success", true}, {"backups", list}});
}

HttpResponse restore_backup(Deck& deck, Mutex& installing, const HttpRequest& request) {
  Runtime& rt = deck.runtime();
  const Json body = json_body(request);
  const Json name = body.value("name", Json());
  // A name that is absent or not a string ends in the same reply as an unknown backup.
  const auto file =
      name.is_string() ? rt.config.backups().file_of(name.get<std::string>()) : std::nullopt;
  if (!file) return failure("No such backup");
  std::ifstream in(*file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // Parsing without exceptions gives a discarded value for bad text. That is not an object, so the
  // next test catches both broken JSON and JSON of another kind.
  const Json document = Json::parse(buf.str(), nullptr, false);
  if (!in || !document.is_object()) return failure("The backup is not a configuration");
  MutexLock lock(installing);
  (void)rt.config.keep_backup("restore");  // the restore can be undone too
  log_line("[CONFIG] Restoring " + name.get<std::string>());
  if (std::string err = install_document(deck, document); !err.empty()) {
    return failure("Could not save the configuration: " + err, 500);
  }
  return HttpResponse::json(Json{{"success", true}});
}

HttpResponse export_config(Runtime& rt, const HttpRequest& request) {
  const std::optional<std::string> page = http::query_param(request.query, "page");
  std::string error;
  auto archive = export_archive(rt, page, &error);
  // The status depends on the exact words export_archive uses; changing them there turns the 404
  // into a 500.
  if (!archive) return failure(error, error == "Page not found" ? 404 : 500);
  HttpResponse r;
  r.content_type = "application/zip";
  r.body = std::move(archive->bytes);
  r.headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"" + archive->file_name + "\"");
  return r;
}

HttpResponse import_config(Deck& deck, Mutex& installing, const ArchiveLimits& limits,
                           const HttpRequest& request) {
  Runtime& rt = deck.runtime();
  MultipartForm form;
  std::string parse_error;
  if (!parse_multipart(request.header("content-type"), request.body, &form, &parse_error)) {
    return failure("No file", 400);
  }
  const MultipartPart* file = form.file("file");
  if (!file) return failure("No file", 400);
  // An absent or empty `mode` means replace. Any other unknown word is refused before a file is
  // written.
  ImportMode mode = ImportMode::kReplace;
  if (const MultipartPart* m = form.field("mode"); m && !m->data.empty()) {
    if (m->data == "add") {
      mode = ImportMode::kAdd;
    } else if (m->data != "replace") {
      return failure("Unknown mode (replace or add)", 400);
    }
  }
  const MultipartPart* p = form.field("preview");
  const bool preview = p && (p->data == "1" || p->data == "true");

  // The archive is read from a file of our own, removed whatever happens.
  const fs::path upload = rt.paths.DATA_DIR / ("import-" + random_hex(12) + ".zip.tmp");
  std::string write_error;
  if (!write_new_file(upload, file->data, &write_error)) return failure(write_error, 500);
  ImportPlan plan;
  std::string refusal;
  {
    // One hold covers check and install, because the plan's new ids and page lists are worked out
    // against the pages present at the check. Another import in between would make them out of
    // date.
    MutexLock lock(installing);
    refusal = check_import(rt, upload, mode, limits, &plan);
    std::error_code ec;
    // The plan already holds the images and sounds in memory, so the install does not need the
    // upload.
    fs::remove(upload, ec);
    if (refusal.empty() && !preview) {
      if (std::string err = install_import(deck, plan); !err.empty()) {
        return failure("Could not install the archive: " + err, 500);
      }
    }
  }
  if (!refusal.empty()) {
    log_line("[CONFIG] Import refused: " + refusal);
    return failure(refusal);
  }
  // A preview and a real import answer with the same summary; only "preview" tells them apart.
  Json answer = plan.summary();
  answer["success"] = true;
  answer["preview"] = preview;
  return HttpResponse::json(answer);
}

}  // namespace

void register_backup_routes(RouteTable& routes, Deck& deck, Mutex& installing,
                            ArchiveLimits limits) {
  Runtime& rt = deck.runtime();
  routes.add("GET", "/api/backups", [&rt](const HttpRequest&) { return list_backups(rt); });
  routes.add("POST", "/api/backups/restore", [&deck, &installing](const HttpRequest& r) {
    return restore_backup(deck, installing, r);
  });
  routes.add("GET", "/api/export", [&rt](const HttpRequest& r) { return export_config(rt, r); });
  // `limits` is copied because the parameter ends with this function; the deck and the lock are
  // the caller's.
  routes.add("POST", "/api/import", [&deck, &installing, limits](const HttpRequest& r) {
    return import_config(deck, installing, limits, r);
  });
}

}  // namespace tavro
