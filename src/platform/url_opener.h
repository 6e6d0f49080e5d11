// Opening a web address in the user's default browser.
#pragma once

#include <memory>
#include <string>

namespace tavro::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands `address` to the desktop's opener and returns without waiting for the browser.
  // Returns the failure's text, or empty. The address is not checked here.
  virtual std::string open_url(const std::string& address) = 0;
};

// Linux: xdg-open. Windows: ShellExecuteW with the "open" verb.
std::shared_ptr<UrlOpener> make_url_opener();

}  // namespace tavro::platform
