/*
 * Points XDG_RUNTIME_DIR at the given folder, overwriting any earlier value.
 */
#include <stdlib.h>

#include "ipc_env.h"

namespace tavro::testing {

void use_private_ipc_dir(const std::filesystem::path& dir) {
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

}  // namespace tavro::testing
