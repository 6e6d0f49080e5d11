/*
 * Turns the text of a request into values the server can act on, and answers nullopt or false for
 * what it refuses. split_target decodes the path once and leaves the query encoded, for
 * query_param to decode one value at a time. safe_join checks the text of a relative path first,
 * then the resolved file on disk. Admission builds its lists of hosts and origins once from the
 * port and only reads them afterwards.
 */
#include "http/http_util.h"

#include <algorithm>

#include "base/text.h"

namespace tavro::http {
namespace fs = std::filesystem;
namespace {

bool is_within(const fs::path& root, const fs::path& p) {
  // Compared by component, not by text: /srv/ui-old begins with the characters of /srv/ui but is
  // not inside it.
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<Target> split_target(std::string_view target) {
  const size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  Target t;
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  if (raw_path.empty() || raw_path[0] != '/') return std::nullopt;
  // Looked for before decoding, because afterwards an encoded slash could not be told from a real
  // one: /a%2Fb would become /a/b.
  for (size_t i = 0; i + 2 < raw_path.size(); ++i) {
    if (raw_path[i] != '%') continue;
    const std::string code = text::ascii_lower(raw_path.substr(i + 1, 2));
    if (code == "2f" || code == "5c" || code == "00") return std::nullopt;
  }
  auto decoded = text::percent_decode(raw_path, false);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    const size_t eq = part.find('=');
    const std::string_view key = part.substr(0, eq);
    if (key == name) {
      // For the query "a=1&b", asking for b gives an empty string, which differs from the nullopt
      // of an absent name.
      if (eq == std::string_view::npos) return std::string();
      return text::percent_decode(part.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> safe_join(const fs::path& root, std::string_view rest) {
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  if (rest.find('\\') != std::string_view::npos || rest.find(':') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path joined = root;
  size_t start = 0;
  // The "<=" gives a trailing slash its own empty segment, so "css/" is refused.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view seg = rest.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    joined /= fs::path(std::u8string(seg.begin(), seg.end()));
    start = end + 1;
  }
  std::error_code ec;
  // Both sides are resolved, so a root that is itself reached through a link still matches its
  // files. canonical fails on a path that does not exist, which ends in nullopt here.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(joined, ec);
  if (ec || !is_within(real_root, real)) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string content_type_for(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
  };
  // Only the last extension counts: app.min.js is looked up as .js.
  const std::string ext = text::ascii_lower(file.extension().string());
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

Admission::Admission(unsigned short port) : port_(port) {
  const std::string p = std::to_string(port);
  hosts_ = {"127.0.0.1:" + p, "localhost:" + p};
  origins_ = {"http://127.0.0.1:" + p, "http://localhost:" + p};
}

bool Admission::host_allowed(std::string_view host) const {
  // Host names ignore case, so LOCALHOST passes when its port matches.
  const std::string h = text::ascii_lower(host);
  return std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
}

bool Admission::origin_allowed(std::string_view origin) const {
  if (origin.empty()) return true;
  // An exact match, so the "null" that browsers send for opaque origins is refused.
  return std::find(origins_.begin(), origins_.end(), std::string(origin)) != origins_.end();
}

}  // namespace tavro::http
