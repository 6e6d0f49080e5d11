// Fuzzes the multipart/form-data parser. The first byte picks the Content-Type: three fixed
// boundaries, or (3) the input's first line as the whole Content-Type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string type;
  switch (data[0] % 4) {
    case 0:
      type = "multipart/form-data; boundary=XyZ";
      break;
    case 1:
      type = "multipart/form-data; charset=utf-8; boundary=\"a b'c\"";
      break;
    case 2:
      type = "multipart/form-data; boundary=" + std::string(70, '-');
      break;
    default: {
      const size_t eol = input.find('\n');
      type = std::string(input.substr(0, eol));
      input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    }
  }
  tavro::MultipartForm form;
  std::string error;
  const bool ok = tavro::parse_multipart(type, input, &form, &error);
  if (ok != error.empty()) std::abort();
  for (const auto& part : form.parts) {
    // Every part's data lies inside the body.
    if (part.data.data() < input.data() ||
        part.data.data() + part.data.size() > input.data() + input.size()) {
      std::abort();
    }
  }
  if (ok && form.parts.size() > tavro::MULTIPART_MAX_PARTS) std::abort();
  (void)form.file("image");
  (void)form.field("id");
  return 0;
}
