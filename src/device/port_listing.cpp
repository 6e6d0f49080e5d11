/*
 * Builds the list of ports on which a deck may be found. Virtual decks are read from small JSON
 * files, each of which has to pass tests of ownership, content and a living process before its
 * port counts; the hardware ports come straight from the platform services.
 */
#include "device/port_listing.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/ownership.h"
#include "platform/process.h"

namespace tavro {

namespace fs = std::filesystem;

std::vector<platform::SerialPortInfo> list_registered_decks(const fs::path& dir,
                                                            std::vector<std::string>* skipped) {
  std::vector<platform::SerialPortInfo> decks;
  std::error_code ec;
  // No registry folder simply means no virtual decks, so nothing is added to `skipped`.
  if (!fs::exists(dir, ec)) return decks;
  auto skip = [&](const fs::path& path, const std::string& why) {
    if (skipped) skipped->push_back(path.string() + ": " + why);
  };
  // Ownership of the folder is settled before its entries are listed, and that of each file before
  // it is opened.
  if (std::string why = platform::why_not_own(dir); !why.empty()) {
    skip(dir, why);
    return decks;
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("deck-", 0) == 0 && it->path().extension() == ".json")
      files.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    if (std::string why = platform::why_not_own(file); !why.empty()) {
      skip(file, why);
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    // With exceptions off, broken or empty content gives a discarded value, which is not an
    // object, so one bad file does not stop the others from being read.
    nlohmann::json entry = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!entry.is_object()) continue;
    const auto port = entry.find("port");
    const auto pid = entry.find("pid");
    if (port == entry.end() || !port->is_string() || port->get<std::string>().empty()) continue;
    if (pid == entry.end() || !pid->is_number_integer()) continue;
    if (!platform::process_alive(pid->get<long>())) continue;  // left behind by a dead deck
    std::string description;
    if (auto d = entry.find("description"); d != entry.end() && d->is_string()) description = *d;
    decks.push_back({port->get<std::string>(), description});
  }
  return decks;
}

std::vector<platform::SerialPortInfo> list_serial_ports(platform::Services& services,
                                                        std::vector<std::string>* skipped) {
  std::vector<platform::SerialPortInfo> ports = services.serial_ports();
  std::vector<platform::SerialPortInfo> decks =
      list_registered_decks(services.deck_registry_dir(), skipped);
  ports.insert(ports.end(), decks.begin(), decks.end());
  return ports;
}

}  // namespace tavro
