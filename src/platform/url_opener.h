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
  // The same for an address that carries a secret (the UI's token address), so that no other
  // user can read it on its way to the browser. Linux, where every user can read a
  // program's arguments: the browser opens an owner-only page beside the token file that
  // leads on to the address. Windows: as open_url (other users cannot read the arguments).
  virtual std::string open_secret_url(const std::string& address) { return open_url(address); }
};

// Linux: xdg-open. Windows: ShellExecuteW with the "open" verb.
std::shared_ptr<UrlOpener> make_url_opener();

}  // namespace tavro::platform
