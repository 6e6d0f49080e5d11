#include "device/image_routes.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "core/files.h"
#include "core/log.h"
#include "device/face_cache.h"
#include "device/face_image.h"
#include "device/image_converter.h"
#include "device/image_store.h"
#include "http/multipart.h"

namespace tavro {
namespace fs = std::filesystem;

namespace {

HttpResponse failure(const std::string& error, int status) {
  return HttpResponse::json(Json{{"success", false}, {"error", error}}, status);
}

HttpResponse upload_image(Deck& deck, const FaceUpdater& update_face, const HttpRequest& req) {
  Runtime& rt = deck.runtime();
  // A body that is not a readable multipart form has no image part either.
  MultipartForm form;
  std::string parse_error;
  const bool parsed = parse_multipart(req.header("content-type"), req.body, &form, &parse_error);
  if (!parsed) log_line("[ERROR] upload_image: " + parse_error);
  const MultipartPart* file = parsed ? form.file("image") : nullptr;
  if (!file) return failure("No file", 400);
  const MultipartPart* id = form.field("id");
  const std::string slot_key = id ? std::string(id->data) : std::string();
  if (!is_slot_key(slot_key)) return failure("Invalid slot id", 400);

  // Decode and fit before anything is stored or changed: a file that is not an image leaves
  // no file and no record behind.
  auto fitted = image_converter(rt).fit_upload(file->data);
  if (!fitted.ok()) return failure(fitted.error, 500);

  const std::string filename = new_upload_name();
  const fs::path stored = rt.paths.UPLOAD_FOLDER / filename;
  std::string write_error;
  if (!write_new_file(stored, fitted.value.png, &write_error)) {
    return failure(write_error, 500);
  }
  // The deck rows came with the conversion: the transfers that follow need no second one.
  if (auto stamp = file_stamp(stored)) {
    if (std::string err = write_face_cache(rt.paths, filename, *stamp, fitted.value.rows);
        !err.empty()) {
      log_line("DEBUG Warning: face rows of " + filename + " not cached: " + err);
    }
  }

  const GridPtr grid = rt.get_current_grid();
  RecordPtr record = rt.state.slot(grid, slot_key);
  if (!record) {
    record = make_record();
    rt.state.set_slot(grid, slot_key, record);
  }
  rt.state.update_record(record, [&](Json& r) {
    r["image"] = filename;
    r["title"] = "";
  });
  const std::string save_error = rt.save_config();

  // The record keeps its new image in memory when the save fails; the answer says so.
  const int slot = *text::parse_int<int>(slot_key);  // is_slot_key has checked it
  // Ahead of the redraw's requests: the image just chosen is the one being looked at.
  deck.image_requests().push_urgent({slot, image_id_for(filename)});
  if (update_face) update_face(deck, slot, record);
  rt.events.emit("grid_updated", Json{{"id", slot_key}, {"payload", rt.state.record_json(record)}});
  if (!save_error.empty()) {
    return failure("Could not save the configuration: " + save_error, 500);
  }
  return HttpResponse::json(Json{{"success", true}, {"filename", filename}});
}

HttpResponse serve_upload(Runtime& rt, const HttpRequest& req) {
  const auto path = resolve_store_file(rt.paths, req.path_rest);
  HttpResponse r;
  if (!path) {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "Not Found";
    return r;
  }
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in) {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "Not Found";
    return r;
  }
  r.content_type = image_content_type(req.path_rest);
  r.body = std::move(ss).str();
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

HttpResponse list_assets(Runtime& rt) {
  std::vector<std::string> names;
  std::string error;
  if (!list_uploaded_images(rt.paths, &names, &error)) {
    return HttpResponse::json(Json{{"success", false}, {"error", error}});
  }
  return HttpResponse::json(Json{{"success", true}, {"assets", names}});
}

}  // namespace

bool is_slot_key(std::string_view key) {
  if (key.empty() || key.size() > 2) return false;
  for (char c : key)
    if (c < '0' || c > '9') return false;
  if (key.size() == 2 && key[0] == '0') return false;
  return *text::parse_int<int>(key) < SLOT_COUNT;
}

void register_image_routes(RouteTable& routes, Deck& deck, FaceUpdater update_face) {
  Runtime& rt = deck.runtime();
  routes.add("POST", "/api/upload_image", [&deck, update_face](const HttpRequest& req) {
    return upload_image(deck, update_face, req);
  });
  routes.add("GET", "/static/uploads/<filename>",
             [&rt](const HttpRequest& req) { return serve_upload(rt, req); });
  routes.add("GET", "/api/assets/all", [&rt](const HttpRequest&) { return list_assets(rt); });
}

}  // namespace tavro
