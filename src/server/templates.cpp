/*
 * Expands a template by scanning its text once from left to right, copying plain text through and
 * replacing tags as they are met. An include re-enters the same function one level deeper with the
 * same folder and variables, and its finished output is appended in place, so an error at any
 * depth ends the whole render by exception. Nothing is cached: a file is read again for each
 * include.
 */
#include "server/templates.h"

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "http/http_util.h"

namespace tavro {
namespace {

// The outermost file is depth 0, so depths 0 to 16 render and depth 17 throws. This is what ends a
// file that includes itself.
constexpr int kMaxIncludeDepth = 16;

// A tag's inside without its blanks and the "-" of white-space control ("{%- x -%}").
std::string_view trim_tag(std::string_view s) { return text::trim(s, " \t\n\r-"); }

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// "include 'x'" or "include \"x\"" -> x.
bool parse_include(std::string_view tag, std::string* file) {
  constexpr std::string_view kWord = "include";
  if (tag.substr(0, kWord.size()) != kWord) return false;
  std::string_view rest = trim_tag(tag.substr(kWord.size()));
  if (rest.size() < 2) return false;
  const char q = rest.front();
  if ((q != '\'' && q != '"') || rest.back() != q) return false;
  rest = rest.substr(1, rest.size() - 2);
  // The same quote inside the name, as in 'a' 'b', makes this no include, and the tag is then
  // copied through as text.
  if (rest.find(q) != std::string_view::npos) return false;
  *file = std::string(rest);
  return true;
}

std::string render(const std::filesystem::path& dir, std::string_view name,
                   const TemplateVars& vars, int depth) {
  if (depth > kMaxIncludeDepth) throw TemplateError("template includes nest too deeply");
  const auto file = http::safe_join(dir, name);
  if (!file) throw TemplateError("template not found: " + std::string(name));
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw TemplateError("template not readable: " + std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();

  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string::npos || open + 1 >= text.size()) {
      out.append(text, pos, std::string::npos);
      break;
    }
    const char kind = text[open + 1];
    if (kind != '{' && kind != '%') {
      out.append(text, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    const char* closing = kind == '{' ? "}}" : "%}";
    const size_t close = text.find(closing, open + 2);
    // A tag that is never closed turns the rest of the file into plain text, including later tags
    // of the other kind.
    if (close == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    const std::string_view inner =
        trim_tag(std::string_view(text).substr(open + 2, close - open - 2));
    std::string include;
    if (kind == '{' && is_identifier(inner)) {
      // The value goes to the output and is not scanned again, so braces inside it stay literal.
      auto it = vars.find(inner);
      if (it != vars.end()) out += it->second;
    } else if (kind == '%' && parse_include(inner, &include)) {
      out += render(dir, include, vars, depth + 1);
    } else {
      out.append(text, open, close + 2 - open);  // not ours: copied as it stands
    }
    pos = close + 2;
  }
  return out;
}

}  // namespace

std::string render_template(const std::filesystem::path& templates_dir, std::string_view name,
                            const TemplateVars& vars) {
  return render(templates_dir, name, vars, 0);
}

}  // namespace tavro
