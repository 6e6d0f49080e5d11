/*
 * Splits a multipart/form-data body into its parts in one forward pass. parse_multipart takes the
 * boundary from the content type, finds the first delimiter, then loops: end mark or line end,
 * header block, data up to the next delimiter. parse_header_value serves both the content type and
 * the Content-Disposition of the parts. A fault in one part fails the whole call with a message,
 * and success comes only from the closing "--".
 */
#include "http/multipart.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/text.h"

namespace tavro {
namespace {

using text::iequals;

std::string_view trim(std::string_view s) { return text::trim(s, text::kHeaderBlanks); }

// Splits "value; a=b; c=\"d;e\"" into the value and its parameters (names in lower case).
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const {
    // Names are compared exactly, so pass them in lower case; of duplicates the first wins. The
    // pointer leads into this object and is valid no longer than it.
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

HeaderValue parse_header_value(std::string_view text) {
  HeaderValue out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] != ';') ++i;
  out.value = std::string(trim(text.substr(0, i)));
  while (i < n) {
    // Each pass starts on a ';'. The text form-data; name="a;b"; x gives the value form-data, a
    // parameter name holding a;b, and x with an empty value.
    ++i;  // past ';'
    size_t start = i;
    while (i < n && text[i] != '=' && text[i] != ';') ++i;
    std::string name = text::ascii_lower(trim(text.substr(start, i - start)));
    std::string value;
    if (i < n && text[i] == '=') {
      ++i;
      while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < n && text[i] == '"') {
        ++i;
        while (i < n && text[i] != '"') {
          // A backslash takes the next character literally, so an escaped quote does not close the
          // string; a backslash at the very end of the text is kept as it is.
          if (text[i] == '\\' && i + 1 < n) ++i;
          value.push_back(text[i]);
          ++i;
        }
        if (i < n) ++i;  // closing quote
        while (i < n && text[i] != ';') ++i;
      } else {
        start = i;
        while (i < n && text[i] != ';') ++i;
        value = std::string(trim(text.substr(start, i - start)));
      }
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

bool valid_boundary(std::string_view b) {
  // A space is allowed inside a boundary but not as its last character.
  if (b.empty() || b.size() > MULTIPART_MAX_BOUNDARY || b.back() == ' ') return false;
  for (char c : b) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                    std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

}  // namespace

const MultipartPart* MultipartForm::field(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

const MultipartPart* MultipartForm::file(std::string_view name) const {
  // Goes by has_filename, not by the text of the filename, so a file field sent with an empty
  // filename is still found.
  for (const auto& p : parts)
    if (p.name == name && p.has_filename) return &p;
  return nullptr;
}

std::string multipart_boundary(std::string_view content_type) {
  const HeaderValue v = parse_header_value(content_type);
  if (!iequals(v.value, "multipart/form-data")) return {};
  const std::string* b = v.param("boundary");
  if (!b || !valid_boundary(*b)) return {};
  return *b;
}

bool parse_multipart(std::string_view content_type, std::string_view body, MultipartForm* out,
                     std::string* error) {
  // Cleared at the start only: after a failure the parts read before it are still in "out", so
  // check the result first.
  out->parts.clear();
  const HeaderValue type = parse_header_value(content_type);
  if (!iequals(type.value, "multipart/form-data")) return fail(error, "not a multipart form");
  const std::string boundary = multipart_boundary(content_type);
  if (boundary.empty()) return fail(error, "missing or invalid multipart boundary");

  const std::string first = "--" + boundary;
  // The line break before the dashes belongs to the delimiter, so it is not counted as part data.
  const std::string delimiter = "\r\n--" + boundary;

  // Boyer-Moore keeps the scans linear even for bodies built to look almost like the
  // delimiter everywhere.
  const std::boyer_moore_searcher searcher(delimiter.begin(), delimiter.end());
  auto find_delimiter = [&](size_t from) {
    const auto hit = std::search(body.begin() + from, body.end(), searcher);
    return hit == body.end() ? std::string_view::npos : static_cast<size_t>(hit - body.begin());
  };

  // The first delimiter opens the body or follows a preamble line.
  size_t pos;
  // At the very start no line break comes first, so the longer delimiter would not match.
  if (body.substr(0, first.size()) == first) {
    pos = first.size();
  } else {
    pos = find_delimiter(0);
    if (pos == std::string_view::npos) return fail(error, "multipart body has no boundary");
    pos += delimiter.size();
  }

  for (;;) {
    // After a delimiter: "--" closes the body; otherwise optional padding and CRLF.
    if (body.substr(pos, 2) == "--") return true;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return fail(error, "truncated multipart body");
    pos += 2;
    // Tested after the end mark, so a form with exactly MULTIPART_MAX_PARTS parts still passes.
    if (out->parts.size() >= MULTIPART_MAX_PARTS) return fail(error, "too many multipart parts");

    // Header block, up to an empty line.
    const std::string_view rest = body.substr(pos);
    size_t header_end = std::string_view::npos;
    // An empty header block starts with the empty line itself. It is refused further down for
    // lacking Content-Disposition.
    if (rest.substr(0, 2) == "\r\n") {
      header_end = 0;
    } else {
      // For the single header "A: b", e is 4 and header_end 6: the header keeps its line break and
      // the empty line stays outside. The extra 4 bytes let a block just over the limit be found
      // and reported as too large.
      const size_t e = rest.substr(0, MULTIPART_MAX_HEADER_BYTES + 4).find("\r\n\r\n");
      if (e != std::string_view::npos) header_end = e + 2;
    }
    if (header_end == std::string_view::npos) {
      return fail(error, rest.size() > MULTIPART_MAX_HEADER_BYTES
                             ? "multipart part headers too large"
                             : "truncated multipart body");
    }
    if (header_end > MULTIPART_MAX_HEADER_BYTES)
      return fail(error, "multipart part headers too large");

    MultipartPart part;
    bool disposition = false;
    std::string_view headers = rest.substr(0, header_end);
    while (!headers.empty()) {
      const size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail(error, "malformed multipart header");
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = line.substr(colon + 1);
      if (iequals(name, "content-disposition")) {
        const HeaderValue v = parse_header_value(value);
        if (!iequals(v.value, "form-data")) return fail(error, "multipart part is not form-data");
        const std::string* n = v.param("name");
        if (!n) return fail(error, "multipart part without a name");
        part.name = *n;
        if (const std::string* f = v.param("filename")) {
          part.has_filename = true;
          part.filename = *f;
        }
        disposition = true;
      } else if (iequals(name, "content-type")) {
        part.content_type = std::string(trim(value));
      }
    }
    if (!disposition) return fail(error, "multipart part without Content-Disposition");
    // The 2 skips the empty line, whether header_end is 0 or not.
    pos += header_end + 2;

    // Empty data gives end equal to pos, and the part is kept with size 0.
    const size_t end = find_delimiter(pos);
    if (end == std::string_view::npos) return fail(error, "truncated multipart body");
    part.data = body.substr(pos, end - pos);
    out->parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
}

}  // namespace tavro
