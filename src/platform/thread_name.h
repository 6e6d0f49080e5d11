// Names the calling thread, so that debuggers and `top -H` show what each thread is.
#pragma once

#include <string>

namespace tavro::platform {

// Linux keeps the first 15 characters.
void set_thread_name(const std::string& name);

}  // namespace tavro::platform
