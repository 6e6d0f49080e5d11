// The page template engine: `{{ name }}` variables and `{% include 'file' %}` includes,
// nothing more. Included files are looked up below the templates folder only, and are
// rendered with the same variables. Any other text is copied unchanged.
//
// Reads files on the calling thread; no shared state.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro {

struct TemplateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using TemplateVars = std::map<std::string, std::string, std::less<>>;

// Renders `name` (a path relative to `templates_dir`). A variable without a value renders
// empty. Throws TemplateError when a file is missing or outside `templates_dir`, or when
// includes nest too deeply.
std::string render_template(const std::filesystem::path& templates_dir, std::string_view name,
                            const TemplateVars& vars);

}  // namespace tavro
