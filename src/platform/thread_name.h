// Naming the calling thread, so debuggers and process listings show what it does.
#pragma once

#include <string_view>

namespace tavro::platform {

// Linux: pthread_setname_np (cut to 15 bytes). Windows: SetThreadDescription where the
// system has it. Failures are ignored.
void set_thread_name(std::string_view name);

}  // namespace tavro::platform
