// Feeds arbitrary sound upload bodies through the upload route's reading of them: the
// multipart parser, the file part "sound" and the "id" field, then the client's file name
// cleaned into the stored name and the button title. The stored name must be one plain
// file name inside the sounds folder on either system: no "/", "\" or NUL, not "." or "..",
// no trailing dot (Windows would drop it), at most 255 bytes.
// The first byte picks the Content-Type: (0) a browser's boundary, or (1) the input's first
// line as the whole Content-Type.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audio/sound_tools.h"
#include "http/multipart.h"

namespace {

bool inside(std::string_view part, std::string_view body) {
  return part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size();
}

bool plain_stored_name(const std::string& name) {
  return !name.empty() && name.size() <= tavro::kMaxSoundNameBytes && name != "." && name != ".." &&
         name.back() != '.' && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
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
  const tavro::MultipartPart* id = form.field("id");
  if (id && (id->name != "id" || !inside(id->data, body))) std::abort();
  if (!sound) return 0;
  if (!sound->has_filename || sound->name != "sound" || !inside(sound->data, body)) std::abort();

  const std::string stored =
      tavro::upload_sound_name("0123456789abcdef0123456789abcdef", sound->filename);
  if (!plain_stored_name(stored)) std::abort();
  // The cleaning alone, cut to a length of the first byte's choosing.
  const size_t limit = static_cast<size_t>(data[0] >> 1) + 1;
  const std::string cut = tavro::safe_sound_name(sound->filename, limit);
  if (cut.size() > limit || !plain_stored_name(cut)) std::abort();
  (void)tavro::upload_title(sound->filename);
  return 0;
}
