// A parser for multipart/form-data request bodies (file uploads). It copies nothing: the
// parts point into the body. It is written for hostile input: every length is bounded, a
// body that ends early or breaks the framing is refused as a whole, and nothing it reads
// (a file name included) is used for anything but the caller's look-up.
//
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro {

struct MultipartPart {
  std::string name;           // the form field's name
  bool has_filename = false;  // a file part (filename given, possibly empty)
  std::string filename;       // as the client sent it; never a path to use
  std::string content_type;   // the part's Content-Type, if any
  std::string_view data;      // the part's bytes, inside the parsed body
};

struct MultipartForm {
  std::vector<MultipartPart> parts;

  // The first part with this name, or nullptr.
  const MultipartPart* field(std::string_view name) const;
  // The first file part with this name, or nullptr.
  const MultipartPart* file(std::string_view name) const;
};

constexpr size_t MULTIPART_MAX_BOUNDARY = 70;
constexpr size_t MULTIPART_MAX_HEADER_BYTES = 8192;  // one part's header block
constexpr size_t MULTIPART_MAX_PARTS = 64;

// The boundary of a "multipart/form-data; boundary=..." Content-Type, or empty when the
// type is another or the boundary is missing or invalid.
std::string multipart_boundary(std::string_view content_type);

// Parses `body`; on failure returns false and sets `error`. `body` must outlive `out`.
bool parse_multipart(std::string_view content_type, std::string_view body, MultipartForm* out,
                     std::string* error);

}  // namespace tavro
