// Feeds arbitrary sound upload bodies through the multipart parser and the look-ups the
// upload route makes before it stores anything: the file part "sound" and the "id" field.
// The first byte picks the Content-Type: (0) a browser's boundary, or (1) the input's first
// line as the whole Content-Type.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/multipart.h"

namespace {

bool inside(std::string_view part, std::string_view body) {
  return part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string type = "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW";
  if (data[0] % 2 == 1) {
    const size_t eol = body.find('\n');
    type = std::string(body.substr(0, eol));
    body = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 1);
  }
  tavro::MultipartForm form;
  std::string error;
  const bool ok = tavro::parse_multipart(type, body, &form, &error);
  if (ok != error.empty()) std::abort();
  if (!ok) return 0;  // the route answers the error and looks no further
  const tavro::MultipartPart* sound = form.file("sound");
  if (sound && (!sound->has_filename || sound->name != "sound" || !inside(sound->data, body)))
    std::abort();
  const tavro::MultipartPart* id = form.field("id");
  if (id && (id->name != "id" || !inside(id->data, body))) std::abort();
  if (sound && id && sound == id) std::abort();
  return 0;
}
