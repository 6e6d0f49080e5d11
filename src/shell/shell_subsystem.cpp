/*
 * Hooks the shell into start-up by registering the route that creates the start-up entry.
 */
#include "shell/shell_subsystem.h"

#include "shell/startup_entry.h"

namespace tavro {

void ShellSubsystem::install(Runtime&, RouteTable& routes) { register_startup_entry_route(routes); }

}  // namespace tavro
