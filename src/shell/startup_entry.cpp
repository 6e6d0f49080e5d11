/*
 * Handles one POST request by building the platform's autostart entry for the executable, making
 * its folder, clearing obsolete entries and writing the file, then answers with JSON.
 */
#include "shell/startup_entry.h"

#include <system_error>

#include "platform/autostart.h"
#include "platform/durable_file.h"
#include "platform/paths.h"

namespace tavro {
namespace fs = std::filesystem;

void register_startup_entry_route(RouteTable& routes, std::function<fs::path()> executable) {
  // An empty function selects the running executable; the path is looked up at each request, not
  // at registration.
  if (!executable) executable = platform::executable_path;
  routes.add("POST", "/api/create_startup", [executable](const HttpRequest&) {
    // A missing folder variable or a folder that cannot be made throws: the generic answer.
    const platform::AutostartEntry entry = platform::autostart_entry(executable());
    fs::create_directories(entry.file.parent_path());
    for (const fs::path& old : entry.obsolete) {
      std::error_code ignored;
      // Best effort: an old entry that cannot be removed does not keep the new one from being
      // written.
      fs::remove(old, ignored);
    }
    if (std::string err = platform::write_file_synced(entry.file, entry.content); !err.empty()) {
      return HttpResponse::json(Json{{"success", false}, {"error", err}}, 500);
    }
    return HttpResponse::json(Json{{"success", true}, {"message", entry.message}});
  });
}

}  // namespace tavro
